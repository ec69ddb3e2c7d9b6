import assert from 'node:assert/strict';
import { test } from 'node:test';
import { byteSize, consentOpening, entryDescription } from './dialogs.js';

test('sizes: bytes, kilobytes with a decimal below ten, megabytes', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [9 * 1024 + 512, '9.5 KB'], [10 * 1024, '10 KB'], [1023 * 1024, '1023 KB'], [1024 * 1024, '1.0 MB'], [5.25 * 1024 * 1024, '5.3 MB']];
  for (const [n, want] of cases) assert.equal(byteSize(n), want, String(n));
});

test('support entries are described by name, rotated logs by number, others as they are', () => {
  assert.equal(entryDescription('logs/murmel.log'), 'The current log — redacted');
  assert.equal(entryDescription('logs/murmel.log.3'), 'Rotated log 3 — redacted');
  assert.equal(entryDescription('extra.txt'), 'extra.txt');
  assert.equal(entryDescription('toString'), 'toString');
});

test('the notice says what leaves the computer only once the providers were read', () => {
  const local = "Murmel records your computer's microphone and turns it into a transcript here, on this machine.";
  assert.equal(consentOpening(null), local);
  assert.equal(consentOpening([]), `${local} Nothing is uploaded, and no one else can read it.`);
  assert.equal(
    consentOpening([{ task: 'notes', host: 'a.example' }, { task: 'polish', host: 'b.example' }]),
    `${local} You chose a model provider that runs elsewhere, so some of it leaves this computer: Notes go to a.example; Polish goes to b.example.`,
  );
});
