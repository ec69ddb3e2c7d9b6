// Murmelly, the pill's pixel chick: its own state machine, the motion that brings it
// to life, when frames are drawn, and where its capsule sits. The stage wires events,
// time and the canvas to these; nothing here touches the page.
import { BUSY, transcriptWords } from './pill.js';
import { TYPING_UP, estimatorStep, lengthClass, newEstimator, reactionLine, thinkingLine, tierOf, toneOf } from './pillLines.js';

export const SCENE_W = 176;
export const SCENE_H = 44;
export const GRASS_ROW = 30;
export const CHICK_X = 88;
export const CHICK_X_DESK = 82;
export const CHICK_R = 11;
export const DONE_MS = 1600;
export const SLEEPY_AFTER_MS = 12000;
const THINK_MIN_S = 0.9;
const THINK_SPAN_S = 0.5;

// ---- the character's state ----

// `rand` gives [0, 1); tests pass their own.
export function newChick(rand = Math.random) {
  return {
    state: 'idle',
    since: 0,
    line: '',
    words: 0,
    estimator: newEstimator(),
    estimate: null, // the estimator's last output while listening
    thinkIndex: 0,
    thinkAt: 0,
    rand,
    motion: newMotion(),
  };
}

function typingUpLine(words, tone) {
  return TYPING_UP[tierOf(words)][toneOf(tone)];
}

// Enters `state`; only "done" is entered again when already there. Returns whether it changed.
export function enter(c, state, now, tone) {
  if (c.state === state && state !== 'done') return false;
  c.state = state;
  c.since = now;
  c.thinkIndex = 0;
  c.motion.moodTarget = 0;
  c.line = '';
  if (state === 'listening') {
    hop(c.motion, 1);
    c.estimator = newEstimator();
    c.estimate = null;
    c.words = 0;
  } else if (state === 'thinking') {
    c.line = thinkingLine(tone, c.words, 0);
    c.thinkAt = now + (THINK_MIN_S + THINK_SPAN_S * c.rand()) * 1000;
  } else if (state === 'transcribing') {
    c.line = typingUpLine(c.words, tone);
  } else if (state === 'done') {
    c.motion.moodTarget = 1;
    hop(c.motion, 1.2);
    burst(c.motion, c.rand);
    c.line = reactionLine(c.words, tone);
  }
  return true;
}

// The state a native status asks for, from `get_status` at start or a "status" event.
const gated = (c) => c.state === 'waiting' || c.state === 'blocked';

export function chickOnStatus(c, st, now, tone) {
  if (!st || typeof st !== 'object') return false;
  // The meter falls silent with the take, whatever the last level said.
  if (st.recording !== true) c.motion.level = 0;
  if (gated(c)) return false;
  if (st.recording === true) return enter(c, 'listening', now, tone);
  if (st.busy === true) return enter(c, 'thinking', now, tone);
  // The reaction plays to its end before the chick rests.
  if (c.state === 'done') return false;
  return enter(c, 'idle', now, tone);
}

export function chickOnRecording(c, recording, now, tone) {
  if (recording === false) c.motion.level = 0;
  if (recording !== true || gated(c)) return false;
  c.motion.mouth = newMouth();
  return enter(c, 'listening', now, tone);
}

export function chickOnTranscript(c, payload, now, tone) {
  if (gated(c)) return false;
  c.words = Math.max(0, transcriptWords(payload));
  return enter(c, 'done', now, tone);
}

// The page's shown phase: the permission gates take over the chick and give it back idle.
export function chickOnPhase(c, phase, now, tone) {
  if (phase === 'waiting' || phase === 'blocked') return enter(c, phase, now, tone);
  if (gated(c)) return enter(c, 'idle', now, tone);
  return false;
}

// A new progress value of the page (or null when it was cleared).
export function chickOnProgress(c, progress, now, tone) {
  if (progress) {
    if (gated(c) || c.state === 'listening') return false;
    c.words = progress.wordsSoFar;
    if (enter(c, 'transcribing', now, tone)) return true;
    const line = typingUpLine(c.words, tone);
    if (line === c.line) return false;
    c.line = line;
    return true;
  }
  return c.state === 'transcribing' ? enter(c, 'thinking', now, tone) : false;
}

// One "audio_level" while listening: the live estimate and what the chick says about it.
export function chickOnLevel(c, dt, level, tone) {
  c.motion.level = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
  if (c.state !== 'listening') return false;
  const out = estimatorStep(c.estimator, dt, c.motion.level, tone);
  c.estimate = out;
  c.words = Math.round(out.words);
  if (!out.say || out.say === c.line) return false;
  c.line = out.say;
  return true;
}

// Timed steps: the end of the reaction, falling asleep, the next thinking line.
// Returns whether the state or the line changed.
export function chickTick(c, now, tone) {
  if (c.state === 'done' && now - c.since >= DONE_MS) return enter(c, 'idle', now, tone);
  if (c.state === 'idle' && now - c.since > SLEEPY_AFTER_MS) return enter(c, 'sleepy', now, tone);
  if (c.state === 'thinking' && now >= c.thinkAt) {
    c.thinkIndex += 1;
    c.thinkAt = now + (THINK_MIN_S + THINK_SPAN_S * c.rand()) * 1000;
    const line = thinkingLine(tone, c.words, c.thinkIndex);
    if (line === c.line) return false;
    c.line = line;
    return true;
  }
  return false;
}

// When the next timed step is due (ms, absolute), or null.
export function chickDue(c) {
  if (c.state === 'done') return c.since + DONE_MS;
  if (c.state === 'idle') return c.since + SLEEPY_AFTER_MS + 1;
  if (c.state === 'thinking' && thinkingLine('friendly', c.words, 0) !== '') return c.thinkAt;
  return null;
}

// The scene prop: the estimator's while listening, the take's length after it.
export function propOf(c) {
  if (c.state === 'listening') return c.estimate?.prop ?? null;
  if (c.state === 'thinking' || c.state === 'done') {
    const cls = lengthClass(c.words);
    if (cls === 'medium') return 'pad';
    if (cls === 'long' || cls === 'epic') return 'desk';
  }
  return null;
}

export const OPEN_STATES = new Set(['listening', 'thinking', 'done']);

// ---- motion ----

// A second-order follower (frequency f, damping z, response r).
export function newFollower(f, z, r, x0 = 0) {
  return {
    k1: z / (Math.PI * f),
    k2: 1 / (2 * Math.PI * f) ** 2,
    k3: (r * z) / (2 * Math.PI * f),
    y: x0,
    v: 0,
    xp: x0,
  };
}
export function followerStep(fo, dt, x) {
  const xd = (x - fo.xp) / Math.max(dt, 0.0001);
  fo.xp = x;
  // Kept stable however long the step.
  const k2 = Math.max(fo.k2, (dt * dt) / 2 + (dt * fo.k1) / 2, dt * fo.k1);
  fo.y += dt * fo.v;
  fo.v += (dt * (x + fo.k3 * xd - fo.y - fo.k1 * fo.v)) / k2;
  return fo.y;
}
const followerJump = (fo, x) => Object.assign(fo, { y: x, v: 0, xp: x });

// Heights and speeds in points; the scene turns them into its pixels.
export const HOP = { crouch: 0.1, speed: 300, gravity: 2600, squash: 0.13 };
export function hop(m, power) {
  if (m.hop.phase === 'crouch' || m.hop.phase === 'air') return;
  m.hop = { phase: 'crouch', t: 0, y: 0, vy: 0, power };
}
function hopStep(h, dt) {
  h.t += dt;
  if (h.phase === 'crouch' && h.t >= HOP.crouch) Object.assign(h, { phase: 'air', t: 0, vy: -HOP.speed * h.power });
  else if (h.phase === 'air') {
    h.vy += HOP.gravity * dt;
    h.y += h.vy * dt;
    if (h.y >= 0) Object.assign(h, { phase: 'squash', t: 0, y: 0, vy: 0 });
  } else if (h.phase === 'squash' && h.t >= HOP.squash) Object.assign(h, { phase: 'ground', t: 0 });
}
// How much the body is squashed: 0 at rest, up to 1 in a crouch or on landing.
export function squashOf(h) {
  if (h.phase === 'crouch') return Math.min(1, h.t / HOP.crouch);
  if (h.phase === 'squash') return 1 - Math.min(1, h.t / HOP.squash);
  return 0;
}

export const BLINK_S = 0.13;
const blinkWait = (rand) => 2 + 4 * rand();
// 0 open … 1 shut, closing then opening linearly.
export function blinkAmount(b) {
  if (b.t < 0) return 0;
  const half = BLINK_S / 2;
  return b.t < half ? b.t / half : Math.max(0, 1 - (b.t - half) / half);
}

export const MOUTH = { gate: 0.04, rise: 22, fall: 7, breath: 0.06, breathRate: 2.2, minHold: 0.05 };
export function newMouth() {
  return { value: 0, phi: 0, out: 0, frame: 'closed', held: MOUTH.minHold };
}
export function mouthTarget(input) {
  if (input < MOUTH.gate) return 0;
  return Math.min(1, ((input - MOUTH.gate) / (1 - MOUTH.gate)) ** 0.6 * 4.5);
}
// One step of the beak: the meter, its breathing floor and the frame with hysteresis.
export function mouthStep(mo, dt, input, done) {
  const target = mouthTarget(input);
  const rate = target > mo.value ? MOUTH.rise : MOUTH.fall;
  mo.value += (target - mo.value) * (1 - Math.exp(-rate * dt));
  mo.phi += MOUTH.breathRate * dt;
  mo.out = target < 0.02 ? Math.max(mo.value, (0.5 + 0.5 * Math.sin(mo.phi)) * MOUTH.breath) : mo.value;
  mo.held += dt;
  if (done) {
    mo.frame = 'closed';
    return mo;
  }
  let next = mo.frame;
  if (mo.frame === 'closed' && mo.out > 0.28) next = 'open';
  else if (mo.frame === 'open' && mo.out > 0.6) next = 'wide';
  else if (mo.frame === 'wide' && mo.out < 0.42) next = 'open';
  else if (mo.frame === 'open' && mo.out < 0.12) next = 'closed';
  if (next !== mo.frame && mo.held >= MOUTH.minHold) {
    mo.frame = next;
    mo.held = 0;
  }
  return mo;
}

export const CONFETTI = { count: 10, speedMin: 26, speedSpan: 40, lift: 24, gravity: 120, fade: 1.2 };
export const HEART = '#ff6f9c';
export const FLAKE = '#ffd24a';
// Confetti from the chick's middle; positions in points from there.
export function burst(m, rand, x = 0, y = 0) {
  for (let i = 0; i < CONFETTI.count; i++) {
    const a = rand() * Math.PI * 2;
    const v = CONFETTI.speedMin + CONFETTI.speedSpan * rand();
    m.confetti.push({ x, y, vx: Math.cos(a) * v, vy: Math.sin(a) * v - CONFETTI.lift, alpha: 1, heart: i % 3 === 2 });
  }
}
function confettiStep(list, dt) {
  for (const p of list) {
    p.vy += CONFETTI.gravity * dt;
    p.x += p.vx * dt;
    p.y += p.vy * dt;
    p.alpha -= CONFETTI.fade * dt;
  }
  return list.filter((p) => p.alpha > 0);
}

export function newMotion() {
  return {
    t: 0,
    open: newFollower(3.4, 0.7, 1.4),
    prop: newFollower(3, 0.7, 1.2),
    sway: newFollower(2.2, 0.35, 1.4),
    propKind: null, // the last prop shown, kept while it slides away
    hop: { phase: 'ground', t: 0, y: 0, vy: 0, power: 0 },
    blink: { t: -1, wait: 3 },
    mood: 0,
    moodTarget: 0,
    level: 0,
    mouth: newMouth(),
    confetti: [],
  };
}

// One frame of motion for the chick `c` over `dt` seconds.
export function motionStep(c, dt, { reduced = false } = {}) {
  const m = c.motion;
  const { state } = c;
  m.t += dt;
  const prop = propOf(c);
  if (prop) m.propKind = prop;
  const open = OPEN_STATES.has(state) ? 1 : 0;
  const sway = Math.sin(3 * m.t) + (state === 'thinking' ? 0.6 : 0);
  if (reduced) {
    // Still pictures: everything stands where it is going.
    followerJump(m.open, open);
    followerJump(m.prop, prop ? 1 : 0);
    followerJump(m.sway, 0);
    m.hop = { phase: 'ground', t: 0, y: 0, vy: 0, power: 0 };
    m.confetti = [];
    m.blink.t = -1;
    m.mood = m.moodTarget;
  } else {
    followerStep(m.open, dt, open);
    followerStep(m.prop, dt, prop ? 1 : 0);
    followerStep(m.sway, dt, sway);
    if (state === 'listening' && m.hop.phase === 'ground' && c.rand() < 0.5 * dt) hop(m, 0.7);
    hopStep(m.hop, dt);
    if (m.blink.t >= 0) {
      m.blink.t += dt;
      if (m.blink.t >= BLINK_S) m.blink = { t: -1, wait: blinkWait(c.rand) };
    } else {
      m.blink.wait -= dt;
      if (m.blink.wait <= 0) m.blink.t = 0;
    }
    m.mood += (m.moodTarget - m.mood) * Math.min(1, 10 * dt);
    m.confetti = confettiStep(m.confetti, dt);
  }
  if (m.prop.y < 0.01 && !prop) m.propKind = null;
  const input = state === 'listening' || state === 'thinking' ? m.level : 0;
  mouthStep(m.mouth, dt, input, state === 'done');
  return m;
}

// Nothing left to animate: closed, no prop, no confetti, no blink, on the ground, mood home.
export function settled(m) {
  return (
    Math.abs(m.open.y) < 0.01 &&
    Math.abs(m.prop.y) < 0.01 &&
    m.confetti.length === 0 &&
    m.blink.t < 0 &&
    m.hop.phase === 'ground' &&
    Math.abs(m.mood - m.moodTarget) < 0.01
  );
}

// ---- frames ----

export const FRAME = { minGap: 55, reducedGap: 120, ambient: 100, dtMax: 0.05, dtAmbient: 0.12, elapsedMax: 0.25 };

// How the loop runs next: parked, every frame (at least `gap` ms apart) or ambient (every 100 ms).
export function framePlan({ visible, reduced, meeting, state, phase, confetti, airborne, level, settled: still }) {
  if (!visible) return { mode: 'parked' };
  const active =
    OPEN_STATES.has(state) || state === 'transcribing' || BUSY.has(phase) || confetti || airborne || level >= 0.02;
  if (active) return { mode: 'frames', gap: reduced ? FRAME.reducedGap : 0 };
  if (reduced || (meeting && still)) return { mode: 'parked' };
  if (still) return { mode: 'ambient', gap: FRAME.ambient };
  return { mode: 'frames', gap: FRAME.minGap };
}

// The step of one frame from the time since the last one (ms).
export function frameDt(elapsedMs, ambient) {
  const elapsed = Math.min(FRAME.elapsedMax, Math.max(0, elapsedMs / 1000));
  return Math.min(ambient ? FRAME.dtAmbient : FRAME.dtMax, elapsed);
}

// ---- the capsule on the page ----

const lerp = (a, b, t) => a + (b - a) * t;
export const PROP_GROWTH = { desk: 1.16, pad: 1.05 };

// The capsule's rectangle (CSS px) for openness `open` and the prop's presence.
export function capsuleRect({ open, propKind, presence, dock, width, height }) {
  const k = 1 + ((PROP_GROWTH[propKind] ?? 1) - 1) * Math.min(1, Math.max(0, presence));
  const w = lerp(72, 236 * k, open);
  const h = lerp(22, 60 * k, open);
  const cx = dock === 'left' ? 10 + w / 2 : dock === 'right' ? width - 10 - w / 2 : width / 2;
  const cy = height * 0.56;
  return { x: cx - w / 2, y: cy - h / 2, w, h, cx, cy };
}

// `v` moved into [lo, hi] on whole pixels, so that a buffer starting there still covers.
export const coverClamp = (v, lo, hi) => Math.min(Math.floor(hi), Math.max(Math.ceil(lo), v));

// How the scene buffer is laid over a capsule of `devW`×`devH` device pixels: a whole
// scale that shows the camera's width and still covers the capsule, and the buffer's
// top-left corner relative to the capsule's centre.
export function sceneView(open, devW, devH) {
  const camW = lerp(26, 140.8, open);
  const camY = lerp(18, 22, open);
  const fit = Math.max(1, Math.floor(devW / camW));
  const cover = Math.ceil(Math.max(devW / SCENE_W, devH / SCENE_H));
  const scale = Math.max(fit, cover, 1);
  // Centred on the camera, on whole pixels, then kept over the whole capsule.
  const x = coverClamp(Math.round(-CHICK_X * scale), devW / 2 - SCENE_W * scale, -devW / 2);
  const y = coverClamp(Math.round(-camY * scale), devH / 2 - SCENE_H * scale, -devH / 2);
  return { scale, x, y, camW, camY };
}

// Where the chick stands: a step to the left while the desk is out.
export const chickX = (m) => (m.propKind === 'desk' ? Math.round(lerp(CHICK_X, CHICK_X_DESK, Math.min(1, m.prop.y))) : CHICK_X);

// The bubble above the capsule: 10 points over its top, centred, 4 points inside the window.
export function bubbleAt(cap, bw, bh, width) {
  const x = Math.min(width - 4 - bw, Math.max(4, cap.cx - bw / 2));
  return { x, y: Math.max(4, cap.y - 10 - bh) };
}

export const HUES = {
  live: '351 95% 71%',
  busy: '38 92% 55%',
  good: '152 69% 52%',
  calm: '230 20% 60%',
  gate: '0 0% 55%',
  error: '0 72% 58%',
};
// The capsule's hue from the chick's state and the page's phase.
export function hueOf(state, phase) {
  if (phase === 'error') return HUES.error;
  if (phase === 'empty' || phase === 'cancelled' || phase === 'blind') return HUES.calm;
  if (state === 'waiting' || state === 'blocked') return HUES.gate;
  if (state === 'done') return HUES.good;
  if (state === 'thinking' || state === 'transcribing' || BUSY.has(phase)) return HUES.busy;
  if (state === 'sleepy') return HUES.calm;
  return HUES.live;
}
