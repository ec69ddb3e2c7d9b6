import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  activeSpeed,
  chordLabel,
  chordRefusal,
  counterLines,
  eventLine,
  filterDescription,
  healthLine,
  heardRule,
  leaveSummary,
  levelClass,
  listOverrides,
  preferenceStatus,
  rulesCheck,
  sampleCheck,
  setOverride,
  shownProviders,
  sysAudioState,
  testResultLine,
  toggleLanguage,
  wordCount,
} from './settings.js';

test('the active polish speed is the nearest row, the earlier on a tie, "balanced" without a number', () => {
  const speeds = [
    { id: 'fast', deadlineMs: 600 },
    { id: 'balanced', deadlineMs: 1200 },
    { id: 'careful', deadlineMs: 2500 },
  ];
  const cases = [
    [1600, 'balanced'],
    [900, 'fast'],
    [undefined, 'balanced'],
    [Number.NaN, 'balanced'],
    ['1200', 'balanced'],
    [99999, 'careful'],
    [0, 'fast'],
  ];
  for (const [stored, id] of cases) assert.equal(activeSpeed(speeds, stored)?.id, id, `stored ${stored}`);
  assert.equal(activeSpeed([{ id: 'a', deadlineMs: 5 }], undefined).id, 'a', 'no "balanced" row: the first');
  assert.equal(activeSpeed([], 900), null);
});

test('the language toggle keeps the last language, promotes a new primary and respects the limit', () => {
  const prefs = (primary, set, auto = true) => ({ primary, set, auto });
  const cases = [
    ['only language stays', prefs('en', ['en']), 'en', 3, prefs('en', ['en'])],
    ['removing the primary', prefs('de', ['de', 'fr', 'en'], false), 'de', 3, prefs('fr', ['fr', 'en'], false)],
    ['removing another', prefs('de', ['de', 'fr']), 'fr', 3, prefs('de', ['de'])],
    ['appended at the end', prefs('en', ['en']), 'es', 3, prefs('en', ['en', 'es'])],
    ['full set takes no more', prefs('en', ['en', 'es', 'fr']), 'de', 3, prefs('en', ['en', 'es', 'fr'])],
  ];
  for (const [name, before, code, max, after] of cases) assert.deepEqual(toggleLanguage(before, code, max), after, name);
});

test('list overrides: known styles only, sorted by character code; a blank id changes nothing', () => {
  const map = { 'com.b': 'plain', Zed: 'off', 'com.a': 'markdown', 'com.x': 'fancy' };
  assert.deepEqual(listOverrides(map), [['Zed', 'off'], ['com.a', 'markdown'], ['com.b', 'plain']]);
  assert.deepEqual(setOverride(map, '  com.x ', 'plain')['com.x'], 'plain', 'an unknown style is replaced');
  assert.equal(setOverride(map, '   ', 'plain'), map);
  assert.deepEqual(setOverride(undefined, 'a', 'off'), { a: 'off' });
});

test('chord labels and the refusal of system, menu and bare chords', () => {
  const c = (code, mods = '') => ({
    code, ctrl: mods.includes('c'), alt: mods.includes('a'), shift: mods.includes('s'), cmd: mods.includes('m'),
  });
  assert.equal(chordLabel(c('Space', 'cam')), 'Ctrl+Alt+Super+Space');
  assert.equal(chordLabel(c('Digit3', 'csm')), 'Ctrl+Shift+Super+3');
  const cases = [
    [c('KeyM', 'm'), false, "Super+M is the desktop's Minimize — pick another chord"],
    [c('KeyJ', 'm'), false, 'Super+J is an app menu shortcut in every app — add Ctrl or Alt'],
    [c('Digit3', 'csm'), false, "Ctrl+Shift+Super+3 is the desktop's screenshot to the clipboard — pick another chord"],
    [c('Space', 'cam'), false, null],
    [c('KeyM', 'cm'), false, null],
    [c('KeyQ'), false, 'Q needs Ctrl, Alt or Super — Murmel holds it in every app'],
    [c('Escape'), true, null],
    [c('F13'), true, null],
    [c('F20'), true, null],
    [c('F21'), true, 'F21 would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super'],
    [c('F5', 's'), true, 'Shift+F5 would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super'],
    [c('KeyQ'), true, 'Q would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super'],
    [c('Escape', 'am'), true, "Alt+Super+Escape is the desktop's Force Quit — pick another chord"],
  ];
  for (const [chord, bare, want] of cases) assert.equal(chordRefusal(chord, bare), want, chordLabel(chord));
});

test('health, counter and event lines', () => {
  const health = {
    permissions: { microphone: 'granted', accessibility: 'denied', post_event: 'granted' },
    model: { selected: null, loaded: false },
    hotkey: { chord: 'Ctrl+Alt+Super+Space', registered: true },
    meeting: { state: 'idle', lastStage: 'none' },
    insert: { lastPath: 'ax', lastOutcome: 'ok' },
  };
  assert.equal(healthLine(health),
    'mic=granted at-spi=denied hold-key=? paste-keys=granted · model=none loaded=no · hotkey=Ctrl+Alt+Super+Space registered=yes · meeting=idle stage=none · insert=ax outcome=ok');
  assert.deepEqual(counterLines({ b: { last: 1, count: 2, max: 3 }, a: { last: 4, count: 5, max: 6 } }),
    ['a  last=4 count=5 max=6', 'b  last=1 count=2 max=3']);
  const ts = Date.UTC(2026, 2, 2, 9, 41, 7, 250);
  assert.equal(eventLine({ tsMs: ts, level: 'warn', module: 'paste', msg: 'slow', fields: { z: 1, a: 2 } }),
    '09:41:07.250Z WARN paste slow a=2 z=1');
  assert.equal(eventLine({ tsMs: 'soon', level: 'info', module: 'm', msg: 'x' }), 'soon INFO m x');
  assert.deepEqual(['error', 'Warn', 'debug', undefined].map(levelClass), ['error', 'warn', 'info', 'info']);
});

test('providers: unwired kinds are hidden, leave summary and test result lines', () => {
  const view = { wiredKinds: ['bundled'], providers: [{ id: 'bundled', kind: 'bundled' }, { id: 'x', kind: 'anthropic' }] };
  assert.deepEqual(shownProviders(view).map((p) => p.id), ['bundled']);
  assert.equal(leaveSummary([{ task: 'notes', host: 'a.example' }, { task: 'polish', host: 'b.example' }]),
    'Notes go to a.example · Polish goes to b.example');
  assert.equal(leaveSummary([]), null);
  assert.equal(testResultLine({ ok: false, latencyMs: 812, error: 'HTTP 401' }), 'Failed after 812 ms — HTTP 401');
  assert.equal(testResultLine({ ok: false, latencyMs: 5 }), 'Failed after 5 ms — unknown error');
  assert.equal(testResultLine({ ok: true, latencyMs: 40, reply: 'pong' }), 'Connected in 40 ms — replied “pong”');
});

test('system-audio state: the settings link follows a verdict that is not "granted"', () => {
  const gate = { available: true, message: "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server). Meeting notes still record your microphone." };
  const run = (verdict) => ({ hasRun: true, lastRunAt: 'not a date', verdict });
  const rows = [
    [{ ...gate, available: false }, run('granted'), 'idle', false, false],
    [gate, null, 'idle', true, false],
    [gate, { hasRun: false }, 'idle', true, false],
    [gate, run('granted'), 'ok', true, false],
    [gate, run('looks_denied'), 'bad', true, true],
    [gate, run('unavailable'), 'idle', false, false],
    [gate, run('failed'), 'bad', true, true],
    [gate, run('ran'), 'idle', true, true],
  ];
  for (const [g, rec, tone, canRun, link] of rows) {
    const s = sysAudioState(g, rec);
    assert.deepEqual([s.tone, s.canRun, s.link], [tone, canRun, link], JSON.stringify(rec));
  }
  assert.match(sysAudioState(gate, run('ran')).line, /^Permission check ran on not a date\./);
  // The native gate message already ends with the microphone clause: it is said once,
  // with one full stop, and added only to a message that lacks it.
  const line = (message) => sysAudioState({ available: false, message }, null).line;
  const said = "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server). Meeting notes still record your microphone.";
  assert.equal(line(said), said);
  assert.equal(line(`${said}.`), said);
  assert.equal(line('No monitor source'), 'No monitor source. Meeting notes still record your microphone.');
  assert.equal(line('No monitor source.'), 'No monitor source. Meeting notes still record your microphone.');
  assert.equal(line(''), 'Meeting notes still record your microphone.');
});

test('sample and rules checks use the limits of the reply', () => {
  const words = (n) => Array.from({ length: n }, (_, i) => `w${i}`).join(' \n ');
  const ctx = (samples) => ({
    writingSamples: samples.map((w, i) => ({ id: i, words: w })),
    maxSamples: 3, minSampleWords: 20, maxSampleWordsTotal: 320, maxRulesWords: 80,
  });
  const cases = [
    [words(19), [], '19 of at least 20 words — paste a whole email or message you wrote.'],
    [words(20), [], null],
    [words(40), [150, 140], '40 words — only 30 more fit the 320-word budget.'],
    [words(30), [150, 140], null],
    [words(25), [300, 10], '25 words — only 10 more fit the 320-word budget.'],
    ['', [1, 2, 3], 'You have 3 samples — remove one to add another.'],
  ];
  for (const [text, samples, want] of cases) assert.equal(sampleCheck(text, ctx(samples)), want, `${wordCount(text)} words`);
  assert.equal(rulesCheck(words(80), ctx([])), null);
  assert.equal(rulesCheck(words(81), ctx([])), '81 words — keep custom rules under 80.');
  assert.deepEqual(['', '   ', ' a  b\tc '].map(wordCount), [0, 0, 3]);
});

test('preference status, filter descriptions and the heard rule', () => {
  const cases = [
    [{ retractedAt: 't', appliedAt: 't' }, 'retracted'],
    [{ retractedAt: 't' }, 'discarded'],
    [{ active: true, appliedAt: 't' }, 'active'],
    [{ active: true }, 'pending'],
    [{ active: false, appliedAt: 't' }, 'pending'],
  ];
  for (const [p, want] of cases) assert.equal(preferenceStatus(p), want, JSON.stringify(p));
  const filters = [
    ['*', 'everything I dictate'],
    ['mode:email', 'email'],
    ['app:org.gnome.Evolution', 'Evolution'],
    ['app:org.example.editor', 'org.example.editor'],
    ['lang:fr', 'French'],
    ['lang:nl', 'nl'],
    ['site:example.com', 'site:example.com'],
  ];
  for (const [f, want] of filters) assert.equal(filterDescription(f), want, f);
  assert.equal(heardRule('Never use exclamation marks!!'), 'never use exclamation marks');
  assert.equal(heardRule('Sign off with Sam.'), 'sign off with Sam');
});
