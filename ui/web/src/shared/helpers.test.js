// The small pure helpers: view states, status texts, the build label and the room.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { historyArgs, putFirst } from './boot.js';
import { dayPhase, moodOf, moodWord, positionFraction, scheduledStation, sceneFit, skyAt } from './pixels.js';
import { initialStatus, pillClass, statusText, testBuildLabel } from './status.js';
import { viewStateOf } from './viewState.js';

test('viewStateOf', () => {
  const cases = [
    [[1], false, 'boom', 'error'],
    [[1], true, '', 'loading'],
    [undefined, false, null, 'loading'],
    [[], false, undefined, 'empty'],
    [0, false, undefined, 'empty'],
    [Number.NaN, false, undefined, 'empty'],
    ['  ', false, undefined, 'empty'],
    [new Map(), false, undefined, 'empty'],
    [new Set([1]), false, undefined, 'ready'],
    [3, false, undefined, 'ready'],
    [{}, false, undefined, 'ready'],
  ];
  for (const [data, loading, error, want] of cases) assert.equal(viewStateOf(data, loading, error), want, String(data));
});

test('the status pill reads the message first, then the state', () => {
  const s = { ...initialStatus(), message: '' };
  const cases = [
    [{ message: '  Loading…  ' }, false, 'Loading…', 'ready'],
    [{ recording: true, busy: true }, true, 'Listening', 'recording'],
    [{ busy: true }, false, 'Transcribing…', 'busy'],
    [{ lastError: 'x' }, true, 'Something went wrong', 'error'],
    [{}, true, 'Needs permissions', 'ready'],
    [{}, false, 'Ready — hold Right Ctrl to dictate', 'ready'],
  ];
  for (const [change, needsPerms, text, cls] of cases) {
    assert.equal(statusText({ ...s, ...change }, needsPerms), text);
    assert.equal(pillClass({ ...s, ...change }), cls);
  }
});

test('only a test channel build is labelled', () => {
  assert.equal(testBuildLabel({ channel: '', sha: 'abc', branch: 'x' }), null);
  assert.equal(testBuildLabel({ channel: ' test ', sha: ' 0123456789ab ', branch: ' main ' }), 'TEST BUILD 0123456 · main');
  assert.equal(testBuildLabel({ channel: 'test', sha: '', branch: '' }), 'TEST BUILD local');
});

test('history arguments and event inserts', () => {
  assert.deepEqual(historyArgs('  '), { query: null, limit: 200 });
  assert.deepEqual(historyArgs('x', { createdAt: 't', id: 'i' }), { query: 'x', limit: 200, before: { createdAt: 't', id: 'i' } });
  const list = Array.from({ length: 200 }, (_, i) => ({ id: i }));
  const next = putFirst(list, { id: 5, text: 'new' });
  assert.equal(next.length, 200);
  assert.deepEqual(next[0], { id: 5, text: 'new' });
  assert.equal(next.filter((e) => e.id === 5).length, 1);
  assert.equal(putFirst(list, { id: 'x' }).at(-1).id, 198);
});

test('the room follows the clock: day phase, sky keys and the routine', () => {
  assert.equal(dayPhase(6, 0), 0);
  assert.equal(dayPhase(12, 0), 0.25);
  assert.equal(dayPhase(5, 0), 23 / 24);
  assert.deepEqual(skyAt(0.25), { top: '#7ec8ff', bottom: '#cdeeff', ambient: '#fff2d8', strength: 0, lamp: 0, stars: 0 });
  assert.equal(skyAt(0.75).stars, 1);
  assert.ok(skyAt(0.9).stars < 1 && skyAt(0.9).stars > 0, 'night fades back into dawn');
  const cases = [
    [3, 0, 'nest', 'sleep'],
    [7, 0, 'window', 'look'],
    [7, 7, 'coffee', 'sip'],
    [7, 14, 'window', 'look'],
    [9, 14, 'desk', 'work'],
    [9, 22, 'window', 'look'],
    [12, 7, 'window', 'look'],
    [12, 59, 'plant', 'water'],
    [23, 30, 'nest', 'sleep'],
  ];
  for (const [h, m, station, pose] of cases) {
    const got = scheduledStation(h, m);
    assert.deepEqual([got.station, got.pose], [station, pose], `${h}:${m}`);
  }
});

test('moods and the integer fit of the scene', () => {
  assert.equal(moodWord(moodOf('idle', false, 'sleep'), 'rude'), 'do not disturb');
  assert.equal(moodWord(moodOf('idle', true, 'look'), 'rose'), 'adores you 🌹');
  assert.equal(moodWord(moodOf('listening', false, 'work'), 'anything'), 'listening');
  assert.equal(moodWord('idle', undefined), 'content');
  assert.deepEqual(sceneFit(400, 300, 'contain'), { scale: 2, x: 8, y: 22 });
  assert.deepEqual(sceneFit(400, 300, 'cover'), { scale: 3, x: -88, y: -42 });
  assert.deepEqual(sceneFit(100, 50, 'contain', 0, 1), { scale: 1, x: 0, y: -78 });
  assert.equal(positionFraction('right'), 1);
  assert.equal(positionFraction('25%'), 0.25);
});
