import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  DONE_MS, SCENE_H, SCENE_W, SLEEPY_AFTER_MS, bubbleAt, capsuleRect, chickDue, chickOnLevel, chickOnPhase,
  chickOnProgress, chickOnRecording, chickOnStatus, chickOnTranscript, chickTick, frameDt, framePlan, followerStep,
  hueOf, motionStep, mouthStep, newChick, newFollower, newMouth, propOf, sceneView, settled,
} from './pillMurmelly.js';

// A fixed "random" makes thinking lines every 0.9 + 0.5 × 0.5 = 1.15 s.
const chick = () => newChick(() => 0.5);

test('chick states: status, recording, transcript, gates and progress', () => {
  const c = chick();
  chickOnStatus(c, { recording: false, busy: true }, 0, 'friendly');
  assert.equal(c.state, 'thinking', 'a busy status at start thinks');
  chickOnRecording(c, true, 100, 'friendly');
  assert.equal(c.state, 'listening');
  assert.equal(c.line, '', 'listening starts with an empty bubble');

  // The take is decoded in chunks: the chick types it up, then thinks when progress clears.
  chickOnStatus(c, { busy: true }, 200, 'friendly');
  assert.equal(chickOnProgress(c, { chunk: 2, of: 5, wordsSoFar: 30 }, 300, 'friendly'), true);
  assert.deepEqual([c.state, c.line], ['transcribing', 'big one — nearly there!']);
  assert.equal(chickOnProgress(c, { chunk: 3, of: 5, wordsSoFar: 70 }, 350, 'rude'), true);
  assert.equal(c.line, 'an ESSAY to type…', 'the line follows the tier of the decoded words');
  chickOnProgress(c, null, 400, 'friendly');
  assert.equal(c.state, 'thinking');

  // Done plays 1600 ms; an idle status meanwhile waits for it.
  chickOnTranscript(c, { wordCount: 7 }, 1000, 'rude');
  assert.deepEqual([c.state, c.line], ['done', 'say less.']);
  assert.equal(c.motion.moodTarget, 1);
  assert.equal(c.motion.confetti.length, 10);
  assert.equal(c.motion.confetti.filter((p) => p.heart).length, 3, 'every third is a heart');
  chickOnStatus(c, { recording: false, busy: false }, 1200, 'rude');
  assert.equal(c.state, 'done');
  assert.equal(chickDue(c), 1000 + DONE_MS);
  chickTick(c, 1000 + DONE_MS - 1, 'rude');
  assert.equal(c.state, 'done');
  chickTick(c, 1000 + DONE_MS, 'rude');
  assert.deepEqual([c.state, c.line, c.motion.moodTarget], ['idle', '', 0]);
  chickTick(c, 1000 + DONE_MS + SLEEPY_AFTER_MS, 'rude');
  assert.equal(c.state, 'idle');
  chickTick(c, 1000 + DONE_MS + SLEEPY_AFTER_MS + 1, 'rude');
  assert.equal(c.state, 'sleepy', 'idle for more than 12 s sleeps');

  // A permission gate holds the chick until the page leaves it.
  chickOnPhase(c, 'blocked', 20000, 'friendly');
  assert.equal(c.state, 'blocked');
  chickOnStatus(c, { recording: false, busy: false }, 20100, 'friendly');
  chickOnProgress(c, { chunk: 2, of: 3, wordsSoFar: 3 }, 20100, 'friendly');
  assert.equal(c.state, 'blocked');
  chickOnPhase(c, 'idle', 20200, 'friendly');
  assert.equal(c.state, 'idle');
  // Progress while listening belongs to the take still being spoken.
  chickOnRecording(c, true, 21000, 'friendly');
  chickOnProgress(c, { chunk: 2, of: 3, wordsSoFar: 3 }, 21100, 'friendly');
  assert.equal(c.state, 'listening');
  // A done may be entered again: a second transcript restarts the reaction.
  chickOnTranscript(c, { wordCount: 5 }, 22000, 'friendly');
  chickOnTranscript(c, { wordCount: 6 }, 22500, 'friendly');
  assert.equal(chickDue(c), 22500 + DONE_MS);
  assert.ok(['nice, got that.', 'you got it.'].includes(c.line), '6 words react from "short"');
});

test('thinking lines: by the take length, in turn every 0.9–1.4 s; none for short takes', () => {
  const c = chick();
  chickOnRecording(c, true, 0, 'friendly');
  for (let i = 0; i < 300; i++) chickOnLevel(c, 0.1, i % 2 ? 0.5 : 0.3, 'friendly'); // 30 s of talk
  chickOnStatus(c, { busy: true }, 30000, 'friendly');
  assert.equal(c.words, 75);
  assert.deepEqual([c.state, c.line, propOf(c)], ['thinking', 'one moment, filing…', 'desk']);
  const seen = [];
  for (let t = 30000; t <= 32400; t += 50) if (chickTick(c, t, 'friendly')) seen.push([t, c.line]);
  assert.deepEqual(seen, [
    [31150, 'typing it up…'],
    [32300, 'receptionist mode!'],
  ]);
  const quiet = chick();
  chickOnRecording(quiet, true, 0, 'friendly');
  chickOnStatus(quiet, { busy: true }, 100, 'friendly');
  assert.deepEqual([quiet.line, propOf(quiet), chickDue(quiet)], ['', null, null]);
});

test('listening: the bubble says the estimator\'s lines; silence keeps 0 words and a closed, breathing beak', () => {
  const c = chick();
  chickOnRecording(c, true, 0, 'rude');
  const said = [];
  let breath = 0;
  for (let i = 0; i < 230; i++) {
    if (chickOnLevel(c, 0.1, 0, 'rude')) said.push(c.line);
    motionStep(c, 0.1);
    breath = Math.max(breath, c.motion.mouth.out);
    assert.equal(c.motion.mouth.frame, 'closed');
  }
  assert.equal(c.words, 0);
  assert.deepEqual(said, ['talk already…', 'i\'m waiting…']);
  assert.ok(breath > 0.03 && breath <= 0.06, `the beak breathes (${breath})`);
  assert.equal(chickOnLevel(c, 0.1, 0, 'off'), false);
  // A take that ends on a loud level does not keep the meter (and the frames) going.
  chickOnLevel(c, 0.1, 0.8, 'friendly');
  chickOnRecording(c, false, 30000, 'friendly');
  assert.equal(c.motion.level, 0);
  chickOnLevel(c, 0.1, 0.8, 'friendly');
  chickOnStatus(c, { recording: false, busy: true }, 30100, 'friendly');
  assert.equal(c.motion.level, 0);
});

test('beak: opens with the voice, widens, and steps back with hysteresis at most every 0.05 s', () => {
  const mo = newMouth();
  const frames = [];
  const feed = (level, steps) => {
    for (let i = 0; i < steps; i++) {
      mouthStep(mo, 0.01, level, false);
      if (frames.at(-1) !== mo.frame) frames.push(mo.frame);
    }
  };
  feed(0.3, 30);
  feed(0.05, 40); // target 0.29: down from wide to open, not below 0.12
  assert.equal(mo.frame, 'open');
  feed(0, 60);
  assert.deepEqual(frames, ['closed', 'open', 'wide', 'open', 'closed']);
  const shut = newMouth();
  for (let i = 0; i < 30; i++) mouthStep(shut, 0.01, 1, true);
  assert.equal(shut.frame, 'closed', 'done keeps the beak shut');
  // A loud voice would open and widen at once; the second change waits 0.05 s.
  const quick = newMouth();
  const changes = [];
  for (let i = 1; i <= 20; i++) {
    const before = quick.frame;
    mouthStep(quick, 0.01, 1, false);
    if (quick.frame !== before) changes.push([quick.frame, i]);
  }
  assert.deepEqual(changes, [['open', 2], ['wide', 7]]);
});

test('motion: followers settle even on long steps; a done hop lands; everything settles back', () => {
  const f = newFollower(3.4, 0.7, 1.4);
  for (let i = 0; i < 20; i++) followerStep(f, 0.25, 1);
  assert.ok(Math.abs(f.y - 1) < 0.05 && Number.isFinite(f.v), `a follower stays stable (${f.y})`);

  const c = chick();
  chickOnTranscript(c, { wordCount: 80 }, 0, 'friendly');
  const m = c.motion;
  let peak = 0;
  let landed = false;
  for (let i = 0; i < 60; i++) {
    motionStep(c, 1 / 60);
    peak = Math.min(peak, m.hop.y);
    if (m.hop.phase === 'squash') landed = true;
  }
  assert.ok(peak < -15 && landed, `a 1.2 hop rises ${-peak} px and lands`);
  assert.ok(m.open.y > 0.5 && m.propKind === 'desk', 'a long take opens the capsule with the desk');
  chickTick(c, DONE_MS, 'friendly');
  for (let i = 0; i < 400; i++) motionStep(c, 0.05);
  m.blink.t = -1;
  assert.equal(settled(m), true);
  assert.equal(m.propKind, null);

  const r = chick();
  chickOnTranscript(r, { wordCount: 30 }, 0, 'friendly');
  motionStep(r, 0.05, { reduced: true });
  assert.deepEqual([r.motion.open.y, r.motion.prop.y, r.motion.confetti.length, r.motion.hop.phase], [1, 1, 0, 'ground']);
});

test('frames: parked while hidden or still, every frame while something happens, ambient at rest', () => {
  const base = { visible: true, reduced: false, meeting: false, state: 'idle', phase: 'idle', confetti: false, airborne: false, level: 0, settled: true };
  const cases = [
    [{}, { mode: 'ambient', gap: 100 }],
    [{ settled: false }, { mode: 'frames', gap: 55 }],
    [{ state: 'listening' }, { mode: 'frames', gap: 0 }],
    [{ state: 'listening', reduced: true }, { mode: 'frames', gap: 120 }],
    [{ phase: 'model-loading' }, { mode: 'frames', gap: 0 }],
    [{ level: 0.02 }, { mode: 'frames', gap: 0 }],
    [{ confetti: true, state: 'idle' }, { mode: 'frames', gap: 0 }],
    [{ reduced: true }, { mode: 'parked' }],
    [{ meeting: true }, { mode: 'parked' }],
    [{ meeting: true, settled: false }, { mode: 'frames', gap: 55 }],
    [{ visible: false, state: 'listening' }, { mode: 'parked' }],
  ];
  for (const [over, want] of cases) assert.deepEqual(framePlan({ ...base, ...over }), want, JSON.stringify(over));
  assert.deepEqual([frameDt(16, false), frameDt(100, false), frameDt(100, true), frameDt(5000, true)], [0.016, 0.05, 0.1, 0.12]);
});

test('capsule: size with openness and props, dock placement, whole-pixel scene scale', () => {
  const at = (open, propKind, dock) => capsuleRect({ open, propKind, presence: 1, dock, width: 300, height: 140 });
  assert.deepEqual(at(0, null, 'bottom'), { x: 114, y: 67.4, w: 72, h: 22, cx: 150, cy: 78.4 });
  const desk = at(1, 'desk', 'left');
  assert.ok(Math.abs(desk.w - 236 * 1.16) < 1e-9 && Math.abs(desk.h - 60 * 1.16) < 1e-9);
  assert.equal(desk.x, 10);
  const pad = at(1, 'pad', 'right');
  assert.ok(Math.abs(pad.x + pad.w - 290) < 1e-9 && Math.abs(pad.w - 236 * 1.05) < 1e-9);

  for (const [open, w, h] of [[0, 72, 22], [1, 236, 60], [0.5, 154, 41], [1, 472, 120]]) {
    const v = sceneView(open, w, h);
    assert.equal(v.scale, Math.round(v.scale));
    assert.ok(v.x <= -w / 2 && v.x + SCENE_W * v.scale >= w / 2, `the scene covers the width at ${open}`);
    assert.ok(v.y <= -h / 2 && v.y + SCENE_H * v.scale >= h / 2, `the scene covers the height at ${open}`);
  }
  assert.equal(sceneView(0, 72, 22).scale, 2, 'closed, the camera shows the chick\'s head');
  assert.deepEqual(bubbleAt({ x: 10, y: 60, w: 72, h: 22, cx: 46 }, 120, 18, 300), { x: 4, y: 32 });
  assert.deepEqual(bubbleAt({ x: 250, y: 60, w: 40, h: 22, cx: 270 }, 120, 18, 300), { x: 176, y: 32 });
});

test('hues: the phase speaks first for errors and quiet ends, then the chick', () => {
  const cases = [
    ['idle', 'idle', '351 95% 71%'],
    ['listening', 'listening', '351 95% 71%'],
    ['idle', 'model-loading', '38 92% 55%'],
    ['transcribing', 'transcribing', '38 92% 55%'],
    ['done', 'done', '152 69% 52%'],
    ['idle', 'empty', '230 20% 60%'],
    ['sleepy', 'sleepy', '230 20% 60%'],
    ['blocked', 'blocked', '0 0% 55%'],
    ['thinking', 'error', '0 72% 58%'],
  ];
  for (const [state, phase, hue] of cases) assert.equal(hueOf(state, phase), hue, `${state}/${phase}`);
});
