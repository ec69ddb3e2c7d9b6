import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  acceptCard, acceptProgress, afterStateOn, blindLine, capsuleBox, cardHint, cardText, cardWarning, chipOf, flowOnStage,
  flowOnStatus, flowOnTranscript, gateOnCancelled, gateOnPermission, gateOnRecording, handsFreeLine, hitbox,
  newSpring, nextLanguage, pickTip, progressLabel, roundRect, sameRect, secureInputOf, shortError, shownPhase,
  springAtRest, springKick, springStep, stillRecordingLine, wordReadout,
} from './pill.js';
import { estimatorStep, lengthClass, newEstimator, phaseLine, reactionLine, thinkingLine, tierOf } from './pillLines.js';

test('gate: permissions and the take edges', () => {
  const cases = [
    [gateOnPermission('blocked', 'authorized'), 'idle', 'granted while blocked returns to idle'],
    [gateOnPermission('waiting', 'authorized'), 'idle'],
    [gateOnPermission('listening', 'authorized'), 'listening', 'granted while a take runs changes nothing'],
    [gateOnPermission('idle', 'not_determined'), 'waiting'],
    [gateOnPermission('listening', 'denied'), 'blocked'],
    [gateOnRecording('blocked', true), 'blocked'],
    [gateOnRecording('cancelled', false), 'cancelled', 'a late "recording" false keeps cancelled'],
    [gateOnRecording('cancelled', true), 'listening'],
    [gateOnRecording('idle', true), 'listening'],
    [gateOnRecording('listening', false), 'idle'],
    [gateOnCancelled('waiting'), 'waiting'],
    [gateOnCancelled('listening'), 'cancelled'],
  ];
  for (const [got, want, why] of cases) assert.equal(got, want, why);
});

test('flow: stages, transcripts and statuses', () => {
  const cases = [
    [flowOnStage('listening', 'done', 0), 'empty', 'done with no words is empty'],
    [flowOnStage('thinking', 'done', 4), 'done'],
    [flowOnStage('idle', 'done', 4), 'idle', 'stages only move a running take'],
    [flowOnStage('transcribing', 'decoding'), 'transcribing'],
    [flowOnStage('listening', 'decoding'), 'thinking'],
    [flowOnStage('pasting', 'paste_confirmed'), 'pasting'],
    [flowOnStage('polishing', 'nonsense'), 'polishing'],
    [flowOnTranscript({ wordCount: 0 }), 'empty'],
    [flowOnTranscript({ word_count: 3 }), 'done'],
    [flowOnTranscript({}), 'done', 'no count counts as one word'],
    [flowOnStatus('listening', { busy: true }), 'thinking', 'busy without progress while listening'],
    [flowOnStatus('idle', { recording: true, handsFree: true }), 'listening-locked'],
    [flowOnStatus('transcribing', { busy: true }), 'transcribing'],
    [flowOnStatus('thinking', { busy: true, engineLoading: true }), 'model-loading'],
    [flowOnStatus('idle', { lastError: 'boom' }), 'idle', 'an error while idle leaves idle'],
    [flowOnStatus('thinking', { lastError: 'boom' }), 'error'],
    [flowOnStatus('listening', {}), 'thinking'],
    [flowOnStatus('transcribing', {}), 'empty'],
    [flowOnStatus('pasting', {}), 'pasting'],
  ];
  for (const [got, want, why] of cases) assert.equal(got, want, why);
});

test('shown phase: priority, and Secure Input only replaces a resting pill', () => {
  const secure = { app: null, chord: null };
  assert.equal(shownPhase('cancelled', 'thinking', null), 'cancelled');
  assert.equal(shownPhase('idle', 'listening', secure), 'listening');
  assert.equal(shownPhase('idle', 'idle', secure), 'blind');
  assert.equal(shownPhase('blocked', 'listening', null), 'blocked');
  const a = secureInputOf({ secureInputBlocked: true, secureInputApp: ' Vault ', dictateChordRegistered: true, dictateToggleLabel: 'Ctrl+Alt+Space' });
  assert.deepEqual(a, { app: 'Vault', chord: 'Ctrl+Alt+Space' });
  assert.equal(secureInputOf({ secureInputBlocked: true, secureInputApp: 'Vault', dictateChordRegistered: true, dictateToggleLabel: 'Ctrl+Alt+Space ' }, a), a);
  assert.equal(secureInputOf({ secureInputBlocked: false }, a), null);
  assert.equal(blindLine(a, 'F13'), "F13 is blocked by Vault's secure field — Ctrl+Alt+Space still works");
  assert.equal(blindLine({ app: null, chord: null }), "Right Ctrl is blocked by another app's secure field — click to dictate");
});

test('progress: only sane, advancing values are taken', () => {
  const first = acceptProgress(null, { chunk: 2, of: 5, words_so_far: 10 });
  assert.deepEqual(first, { chunk: 2, of: 5, wordsSoFar: 10 });
  assert.equal(progressLabel(first), 'Transcribing — chunk 2 of 5');
  const refused = [
    [null, { chunk: 1, of: 1, words_so_far: 0 }],
    [null, { chunk: 0, of: 3, words_so_far: 0 }],
    [null, { chunk: 4, of: 3, words_so_far: 0 }],
    [null, { chunk: 1, of: 3, words_so_far: -1 }],
    [null, { chunk: '1', of: 3, words_so_far: 0 }],
    [null, { chunk: 1, of: Infinity, words_so_far: 0 }],
    [null, null],
    [first, { chunk: 1, of: 5, words_so_far: 20 }],
    [first, { chunk: 2, of: 5, words_so_far: 20 }],
    [first, { chunk: 3, of: 6, words_so_far: 20 }],
    [first, { chunk: 3, of: 5, words_so_far: 9 }],
  ];
  for (const [held, v] of refused) assert.equal(acceptProgress(held, v), null, JSON.stringify(v));
  assert.deepEqual(acceptProgress(first, { chunk: 3, of: 5, words_so_far: 10 }), { chunk: 3, of: 5, wordsSoFar: 10 });
});

test('capsule box: strips turn into columns at a side dock, banners never do', () => {
  assert.deepEqual(capsuleBox('listening', 'left', false), { orientation: 'column', length: 102.5, thickness: 30, waveAxis: 'x' });
  assert.deepEqual(capsuleBox('listening', 'bottom', false), { orientation: 'row', length: 102.5, thickness: 30, waveAxis: 'y' });
  assert.deepEqual(capsuleBox('done', 'right', false), { orientation: 'row', length: 152, thickness: 30, waveAxis: 'y' });
  assert.equal(capsuleBox('idle', 'bottom', true).length, 136, 'a meeting widens the resting pill');
});

test('lines: still recording, hands-free and errors fit the pill', () => {
  assert.equal(stillRecordingLine('F13'), 'Still recording — F13 to stop');
  assert.equal(stillRecordingLine('Ctrl+Alt+Super+Space+Shift+Long'), 'Recording — Ctrl+Alt+Super+Space+Shift+Long to stop');
  assert.equal(handsFreeLine('F13'), 'Hands-free — F13 to stop');
  assert.equal(handsFreeLine('Ctrl+Alt+Shift+Space'), 'Ctrl+Alt+Shift+Space to stop');
  assert.equal(shortError('error:   The   microphone stopped'), 'The microphone stopped');
  assert.equal(shortError('The speech engine could not start the model this time'), 'The speech engine could not…');
  assert.equal(shortError('Abcdefghijklmnopqrstuvwxyz0123456789 x'), 'Abcdefghijklmnopqrstuvwxyz012345…');
});

test('word readout: decoded words versus a live estimate with its rate', () => {
  assert.equal(wordReadout({ progress: null, phase: 'idle', estimate: 3, seconds: 9 }), null);
  assert.deepEqual(wordReadout({ progress: { wordsSoFar: 40 }, phase: 'transcribing', estimate: 3, seconds: 0 }), {
    words: 40,
    rateText: 'wpm',
    title: '40 words decoded',
  });
  assert.deepEqual(wordReadout({ progress: null, phase: 'listening', estimate: 10.4, seconds: 2 }).rateText, 'wpm');
  assert.deepEqual(wordReadout({ progress: null, phase: 'listening', estimate: 10.4, seconds: 6 }), {
    words: 10,
    rateText: '~100',
    title: 'About 10 words so far · about 100 words per minute (estimate until the text is decoded)',
  });
});

test('companion: tiers, classes, reactions and tones', () => {
  assert.equal(lengthClass(5), 'tiny');
  assert.equal(lengthClass(6), 'short');
  assert.ok(['got it!', 'on it.', 'okay!'].includes(reactionLine(5, 'friendly')));
  assert.ok(['nice, got that.', 'you got it.'].includes(reactionLine(6, 'friendly')));
  assert.equal(reactionLine(7, 'rude'), 'say less.');
  assert.equal(phaseLine('idle', 'off'), 'ready when you are!');
  assert.equal(phaseLine('empty', 'rose'), 'i heard only quiet 🌹');
  assert.equal(thinkingLine('friendly', 3, 0), '');
  assert.equal(thinkingLine('rude', 100, 4), 'typing, typing…');
  assert.deepEqual([7.9, 8, 24, 25, 59, 60, 249, 250].map(tierOf), ['quick', 'notes', 'notes', 'desk', 'desk', 'essay', 'essay', 'saga']);
});

test('estimator: silence stays at 0 words; quick chatters every 11 s in turn', () => {
  const s = newEstimator();
  const said = [];
  for (let i = 0; i < 24 * 10; i++) {
    const out = estimatorStep(s, 0.1, 0, 'rude');
    assert.equal(out.words, 0);
    if (out.say) said.push([Math.round(s.wall * 10) / 10, out.say]);
  }
  // The first step enters "quick" (no entry line); chatter follows 11 s after it, then every 11 s.
  assert.deepEqual(said, [
    [11.1, 'talk already…'],
    [22.1, 'i\'m waiting…'],
  ]);
  const talk = newEstimator();
  let entry = null;
  for (let i = 0; i < 40; i++) {
    const out = estimatorStep(talk, 0.1, i % 2 ? 0.5 : 0.3, 'friendly');
    if (out.say && !entry) entry = out.say;
  }
  assert.equal(entry, 'ooh, lots to say!', 'reaching "notes" says its entry line');
});

test('spring: a press settles pressed; reduced motion jumps', () => {
  const s = newSpring();
  springKick(s, 'press');
  for (let i = 0; i < 120 && !springAtRest(s); i++) springStep(s, 1 / 60);
  assert.ok(springAtRest(s));
  assert.ok(Math.abs(s.value - 1) < 0.01);
  springKick(s, 'release');
  assert.ok(s.velocity < -60, 'the release kicks back');
  springStep(s, 5);
  assert.ok(s.value < 1, 'one frame advances at most 1/15 s');
  const r = newSpring();
  springKick(r, 'dock', true);
  assert.deepEqual([r.value, r.velocity, springAtRest(r)], [0, 0, true]);
});

test('hit box: overlays alone while up; rounding decides what is new', () => {
  const base = { x: 130, y: 120, w: 40, h: 8 };
  assert.deepEqual(hitbox(base, null, [null, null]), base);
  assert.deepEqual(hitbox(base, { x: 120, y: 100, w: 10, h: 10 }, []), { x: 120, y: 100, w: 50, h: 28 });
  assert.deepEqual(hitbox(base, null, [{ x: 8, y: 6, w: 284, h: 60 }, null]), { x: 8, y: 6, w: 284, h: 60 });
  assert.ok(sameRect(roundRect({ x: 1.2, y: 2, w: 3, h: 4 }), roundRect({ x: 0.9, y: 2.4, w: 3, h: 4 })));
});

test('copy card: shape, text cut, warning and hints', () => {
  assert.equal(acceptCard({ text: '' }), null);
  assert.equal(acceptCard({ text: 'x', repairService: 3 }), null);
  assert.ok(acceptCard({ text: 'x', repairService: null }));
  const cut = cardText('a'.repeat(200));
  assert.equal(cut, `${'a'.repeat(139)}…`);
  assert.equal(cardText('  one \n\n two  '), 'one two');
  assert.equal(cardWarning({ blockedPermissions: ['Accessibility'] }), "Murmel can't type here: Accessibility is off.");
  assert.equal(
    cardWarning({ blockedPermissions: ['A', 'B', 'C'], product: 'Murmel Beta' }),
    "Murmel Beta can't type here: A, B and C are off.",
  );
  assert.equal(cardHint({ reason: 'ax_unverified' }, true), 'It may already be in — if not, press Ctrl+V.');
  assert.equal(cardHint({ reason: 'ax_unverified' }, false), 'Press Copy, then Ctrl+V.');
  assert.equal(cardHint({ reason: 'x', repairService: 'ax' }, true), 'Copied — press Ctrl+V. Repair to auto-insert.');
});

test('tips: first never-shown condition, once per page, not after 20 takes or a week', () => {
  const now = 10 * 24 * 3600 * 1000;
  const ledger = { shown: [], firstSeenMs: now - 1000, successfulTakes: 0, meetingsRecorded: 0 };
  const last = { textFieldFocused: false };
  assert.equal(pickTip({ ledger, takes: 1, last, shownThisPage: false, now }), 'no-text-field');
  assert.equal(pickTip({ ledger: { ...ledger, shown: ['no-text-field'] }, takes: 1, last, shownThisPage: false, now }), null);
  assert.equal(pickTip({ ledger: { ...ledger, shown: ['no-text-field'] }, takes: 3, last, shownThisPage: false, now }), 'meetings');
  assert.equal(pickTip({ ledger, takes: 1, last: { textFieldFocused: true, appCategory: 'code' }, shownThisPage: false, now }), 'code-editor');
  assert.equal(pickTip({ ledger, takes: 1, last, shownThisPage: true, now }), null);
  assert.equal(pickTip({ ledger: { ...ledger, successfulTakes: 19 }, takes: 1, last, shownThisPage: false, now }), null);
  assert.equal(pickTip({ ledger: { ...ledger, firstSeenMs: 0 }, takes: 1, last, shownThisPage: false, now }), null);
});

test('language chip: label, title and the auto → EN → DE → auto cycle', () => {
  const offered = [{ code: 'en', name: 'English' }, { code: 'de', name: 'German' }, { code: 'fr', name: 'French' }];
  let options = { prefs: { primary: 'en', set: ['de', 'en'], auto: true }, offered, supportsDetect: true };
  assert.deepEqual(chipOf(options), { label: 'Auto DE/EN', title: 'Detecting German or English. Click to switch.', warn: false, detect: true });
  const seen = [];
  for (let i = 0; i < 3; i++) {
    const next = nextLanguage(options);
    seen.push(next.auto ? 'auto' : next.primary);
    options = { ...options, prefs: next };
  }
  assert.deepEqual(seen, ['en', 'de', 'auto']);
  assert.equal(chipOf({ prefs: { primary: 'en', set: ['en'] }, offered }), null);
  const noted = chipOf({ prefs: { primary: 'de', set: ['en', 'de'], auto: false }, offered, notice: 'Model is English-only' });
  assert.deepEqual(noted, { label: 'DE', title: 'Dictating in German. Model is English-only', warn: true, detect: false });
});

test('meeting after-state: percent never falls, ends clear with their sentences', () => {
  let a = afterStateOn(null, { id: 'm', state: 'transcribing', percent: 40.4 }, 'm');
  a = afterStateOn(a, { id: 'm', state: 'transcribing', percent: 35 }, 'm');
  assert.deepEqual(a, { kind: 'processing', percent: 40, summarizing: false, id: 'm' });
  assert.equal(afterStateOn(a, { id: 'other', state: 'complete' }, 'm'), a, 'another meeting is not ours');
  assert.equal(afterStateOn(a, { id: 'm', state: 'summarizing' }, 'm').summarizing, true);
  assert.equal(afterStateOn(a, { id: 'm', state: 'notes_failed', error: ' ' }, 'm').sentence, 'Murmel could not transcribe this meeting.');
  assert.equal(afterStateOn(a, { id: 'm', state: 'partial' }, 'm').kind, 'ready');
});

test('characters: ids required, no second one under a taken id, unknown styles fall back', async () => {
  const { registerCharacter, characterFor } = await import('./pill.js');
  const classic = { id: 'classic', label: 'Classic' };
  const reg = registerCharacter(new Map(), classic);
  assert.equal(registerCharacter(reg, classic), reg, 'registering the same one again is harmless');
  assert.throws(() => registerCharacter(reg, { id: '  ' }), { message: 'registerCharacter: a character needs an id' });
  assert.throws(() => registerCharacter(reg, { id: 'classic' }), { message: 'registerCharacter: "classic" is already registered' });
  assert.equal(characterFor(reg, 'nope'), classic);
});
