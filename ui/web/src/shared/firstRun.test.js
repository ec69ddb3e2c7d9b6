import assert from 'node:assert/strict';
import { test } from 'node:test';
import { attemptLanded, failureKind, micHint, micRow, micStatusOf, micUsable, occurrences, progressIndex } from './firstRun.js';
import { gateOnPermission, micBlockedLabel, micNote } from './pill.js';

test('the microphone status comes from the report when it has one, else from what was asked', () => {
  const cases = [
    [{ microphoneStatus: 'denied', microphone: false }, false, 'denied'],
    [{ microphoneStatus: 'no_server', microphone: false }, false, 'no_server'],
    [{ microphoneStatus: 'silent', microphone: true }, false, 'silent'],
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

// Each answer of the sound server has its own row on the first run and the Permissions
// page, its own hint on the record buttons and its own note on the pill.
test('every microphone state has its own row, record-button hint and pill note', () => {
  const SOUND = "your desktop's Sound settings (or in pavucontrol)";
  const cases = [
    ['authorized', 'Microphone', 'The sound server offers a microphone. Nothing else to do here.', null, true, 'Check the microphone above to record', 'Mic blocked', 'idle'],
    ['no_server', 'No sound server is running',
      "No sound server answers, so Murmel has nothing to record from. Start PipeWire's pulse server or PulseAudio (systemctl --user start pipewire-pulse, or pulseaudio --start). This row updates on its own.",
      null, false, 'No sound server — start one to record', 'No sound server', 'blocked'],
    ['no_source', 'No microphone found',
      `The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. Plug one in, or choose one as the input in ${SOUND}. This row updates on its own.`,
      'settings', false, 'No microphone — plug one in to record', 'No microphone', 'blocked'],
    ['busy', 'The microphone is busy',
      `Another program holds the microphone. Close that program, or choose another input in ${SOUND}. This row updates on its own.`,
      'settings', false, 'Microphone busy — close the program holding it', 'Mic busy', 'blocked'],
    ['silent', 'The microphone gives only silence',
      `The last recording was silence — the microphone may be muted or turned all the way down. Unmute it or raise its level in ${SOUND}, then try again.`,
      'settings', true, 'Check the microphone above to record', 'Mic blocked', 'idle'],
    ['denied', 'The sound server refused Murmel',
      "The sound server refused Murmel's connection. Check that Murmel runs as your own user and that the sound server's access cookie is readable. This row updates on its own.",
      null, false, 'Microphone refused by the sound server — see above', 'Mic refused', 'blocked'],
    ['restricted', 'Microphone is managed for you',
      'A system policy on this computer decides microphone access, so neither you nor Murmel can change it here. Whoever manages this computer can allow Murmel to use the microphone.',
      null, false, "Microphone restricted by this computer's policy", 'Mic blocked', 'blocked'],
    ['not_determined', 'Microphone',
      'Murmel needs your microphone to hear you. Checking asks the sound server, and this row updates as soon as it answers.',
      'request', false, 'Check the microphone above to record', 'Mic blocked', 'waiting'],
  ];
  for (const [status, title, body, action, usable, hint, note, gate] of cases) {
    assert.deepEqual(micRow(status), { title, body, action }, status);
    assert.equal(micUsable(status), usable, status);
    if (!usable) assert.equal(micHint(status), hint, status);
    assert.equal(micNote(status), note, status);
    assert.equal(gateOnPermission('blocked', status), gate, status);
  }
  assert.equal(micBlockedLabel('no_server'), 'No sound server — open Permissions');
});
