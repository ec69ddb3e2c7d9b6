import assert from 'node:assert/strict';
import { test } from 'node:test';
import { attemptLanded, failureKind, micStatusOf, occurrences, progressIndex } from './firstRun.js';

test('the microphone status comes from the report when it has one, else from what was asked', () => {
  const cases = [
    [{ microphoneStatus: 'denied', microphone: false }, false, 'denied'],
    [{ microphoneStatus: 'weird', microphone: true }, false, 'authorized'],
    [{ microphoneStatus: 'weird', microphone: false }, true, 'not_determined'],
    [{ microphone: true }, true, 'authorized'],
    [{ microphone: false }, true, 'denied'],
    [{ microphone: false }, false, 'not_determined'],
    [null, false, 'not_determined'],
  ];
  for (const [report, asked, want] of cases) assert.equal(micStatusOf(report, asked), want, JSON.stringify([report, asked]));
});

test('a take landed only when the field holds its words once more than before the take', () => {
  const done = { doneOk: true, pasted: true, pasteFailed: false, transcript: 'Hello  world' };
  const cases = [
    [{ ...done, baseline: '' }, 'hello world', true],
    [{ ...done, baseline: 'hello world' }, 'Hello world', false],
    [{ ...done, baseline: 'hello world' }, 'hello world\nHELLO   WORLD', true],
    [{ ...done, baseline: '' }, 'say hello worldly', true],
    [{ ...done, baseline: '', pasted: false }, 'hello world', false],
    [{ ...done, baseline: '', pasteFailed: true }, 'hello world', false],
    [{ ...done, baseline: '', doneOk: false }, 'hello world', false],
    [{ ...done, baseline: '', transcript: '   ' }, 'anything', false],
  ];
  for (const [attempt, field, want] of cases) assert.equal(attemptLanded(attempt, field, true), want, JSON.stringify([attempt, field]));
  assert.equal(attemptLanded({ ...done, baseline: '' }, 'hello world', false), false);
  assert.equal(occurrences('aaaa', 'aa'), 2);
});

test('a failed try names the most basic cause first', () => {
  const all = { micStatus: 'authorized', modelReady: true, heard: true, autoPasteOn: true, accessibility: true };
  const cases = [
    [{ micStatus: 'denied', modelReady: false, heard: false }, 'no-mic'],
    [{ modelReady: false, heard: false }, 'no-model'],
    [{ heard: false, autoPasteOn: false }, 'no-speech'],
    [{ autoPasteOn: false, accessibility: false }, 'auto-paste-off'],
    [{ accessibility: false }, 'no-accessibility'],
    [{}, 'paste-refused'],
  ];
  for (const [over, want] of cases) assert.equal(failureKind({ ...all, ...over }), want, JSON.stringify(over));
  assert.deepEqual(['welcome', 'permissions', 'try-it-no-mic', 'done'].map(progressIndex), [0, 1, 3, 4]);
});
