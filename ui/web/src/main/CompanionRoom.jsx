// The companion room: a small pixel-art cottage whose chick keeps a daily routine and
// hurries to its desk while the user dictates.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import {
  SCENE_H,
  SCENE_W,
  STATIONS,
  WALK_SPEED,
  dayPhase,
  moodOf,
  moodWord,
  positionFraction,
  scheduledStation,
  sceneFit,
  skyAt,
} from '../shared/pixels.js';

const DONE_MS = 2000;
const CHEER_MS = 2400;
const IDLE_FRAME_MS = 55;
const LABEL =
  "A pixel-art cutaway of Murmelly's cottage room: a nest, a typewriter desk, a plant, and a window showing the sky. The chick Murmelly moves through daily routines and hurries to the desk to work while you dictate.";

const WALL_DEEP = '#4d2c1a';

function stateOfStatus(s) {
  if (s?.recording) return 'listening';
  if (s?.busy) return 'thinking';
  return 'idle';
}

// Draws the scene into the 192×128 buffer.
function drawScene(g, sim, now) {
  const date = new Date(now);
  const sky = skyAt(dayPhase(date.getHours(), date.getMinutes()));
  const rect = (c, x, y, w, h) => {
    g.fillStyle = c;
    g.fillRect(x, y, w, h);
  };
  rect('#e9cfa4', 0, 0, SCENE_W, 96); // wall
  rect('#d9b98a', 0, 88, SCENE_W, 8);
  rect('#a5673f', 0, 96, SCENE_W, 32); // floor
  for (let x = 0; x < SCENE_W; x += 16) rect('#8a5333', x, 96, 1, 32);
  rect('#c4551c', 40, 108, 80, 10); // rug
  // window with the sky
  const grad = g.createLinearGradient(0, 24, 0, 64);
  grad.addColorStop(0, sky.top);
  grad.addColorStop(1, sky.bottom);
  g.fillStyle = grad;
  g.fillRect(26, 24, 46, 40);
  if (sky.stars > 0.05) {
    for (let i = 0; i < 7; i++) {
      const twinkle = Math.sin(now / 400 + i * 1.7) > 0 ? 1 : 0.4;
      g.globalAlpha = sky.stars * twinkle;
      rect('#fff', 28 + ((i * 13) % 42), 26 + ((i * 7) % 20), 1, 1);
    }
    g.globalAlpha = 1;
  }
  if (sky.lamp < 0.2) {
    const cx = 26 + ((now / 200) % 60) - 10;
    rect('rgba(255,255,255,0.85)', Math.round(cx), 32, 10, 3);
    const bx = 26 + ((now / 90) % 56) - 6;
    rect('#2c2216', Math.round(bx), 44, 2, 1);
  }
  rect('#6f3f27', 24, 22, 50, 2);
  rect('#6f3f27', 24, 64, 50, 2);
  rect('#6f3f27', 24, 22, 2, 44);
  rect('#6f3f27', 72, 22, 2, 44);
  rect('#6f3f27', 48, 24, 1, 40);
  // nest
  rect('#8a5333', 14, 90, 26, 8);
  rect('#ffe9c6', 16, 88, 22, 3);
  // plant
  rect('#9c4a15', 70, 88, 8, 8);
  rect('#3f8f4a', 68, 78, 12, 10);
  // shelf and cup
  rect('#6f3f27', 86, 52, 24, 2);
  rect('#f8f0e0', 94, 84, 5, 5);
  // desk with typewriter
  rect('#6f3f27', 114, 82, 40, 4);
  rect('#4d2c1a', 116, 86, 3, 10);
  rect('#4d2c1a', 149, 86, 3, 10);
  rect('#2c2216', 124, 74, 18, 8);
  rect('#ffe9c6', 128, 70, 10, 4);
  // floor lamp
  rect('#4d2c1a', 170, 50, 2, 46);
  g.globalAlpha = 0.3 + sky.lamp * 0.7;
  rect('#ffd27a', 164, 44, 14, 8);
  g.globalAlpha = 1;
  // the chick
  const y = sim.pose === 'sleep' ? 86 : 82;
  const x = Math.round(sim.x) - 4;
  rect('#f0b429', x, y, 9, 8);
  rect('#ef7d3c', sim.facing > 0 ? x + 9 : x - 2, y + 3, 2, 2);
  rect('#2c2216', sim.facing > 0 ? x + 6 : x + 2, y + 2, 1, sim.pose === 'sleep' ? 0.5 : 1);
  if (sim.mood === 'done') rect('#be123c', x + 3, y - 4, 3, 3);
  // ambient light of the hour, then a vignette
  g.globalAlpha = sky.strength;
  rect(sky.ambient, 0, 0, SCENE_W, SCENE_H);
  g.globalAlpha = 0.12;
  rect('#000', 0, 0, SCENE_W, 4);
  rect('#000', 0, SCENE_H - 4, SCENE_W, 4);
  g.globalAlpha = 1;
}

// Where the chick heads and how it stands there: at the desk while a take runs (happy
// once it is done), where it is while it cheers, else where the hour of the day puts it.
function destination(sim, cheering, wall) {
  if (sim.state !== 'idle') return { x: STATIONS.desk.x, pose: sim.state === 'done' ? 'happy' : 'work', speed: 1.7 * WALK_SPEED };
  if (cheering) return { x: sim.x, pose: 'happy', speed: WALK_SPEED };
  const d = new Date(wall);
  const st = scheduledStation(d.getHours(), d.getMinutes());
  return { x: st.x, pose: st.pose, speed: WALK_SPEED };
}

// One step of `dt` seconds toward the destination: walking, or standing there in its pose.
function walkToward(sim, to, dt) {
  const gap = to.x - sim.x;
  if (Math.abs(gap) <= 1.2) {
    sim.x = to.x;
    sim.pose = to.pose;
    if (to.pose === 'work') sim.facing = 1;
  } else {
    sim.facing = Math.sign(gap);
    sim.x += Math.sign(gap) * Math.min(Math.abs(gap), to.speed * dt);
    sim.pose = 'walk';
  }
}

// The take's events and finished model downloads as the room's state. Answers what
// stops listening.
function followTake(sim) {
  const cheered = new Set();
  const setState = (s) => {
    if (s === 'idle' && sim.state === 'done') return; // a done state runs its course
    sim.state = s;
  };
  invoke('get_status').then((s) => setState(stateOfStatus(s)), () => {});
  return listenAll([
    ['status', (e) => setState(stateOfStatus(e.payload))],
    ['recording', (e) => e.payload === true && setState('listening')],
    ['audio_level', (e) => typeof e.payload === 'number' && (sim.energy = Math.min(1, Math.max(0, e.payload)))],
    [
      'transcript',
      () => {
        sim.state = 'done';
        sim.doneUntil = Date.now() + DONE_MS;
      },
    ],
    [
      'model_download_progress',
      (e) => {
        const p = e.payload;
        if (!p || cheered.has(p.model_id) || !(p.total > 0) || p.downloaded < p.total) return;
        cheered.add(p.model_id);
        sim.cheerUntil = Date.now() + CHEER_MS;
      },
    ],
  ]);
}

export function CompanionRoom({ wordsToday, streak, tone }) {
  const canvas = useRef(null);
  const [mood, setMood] = useState('content');
  const toneRef = useRef(tone);
  toneRef.current = tone;

  useEffect(() => {
    const view = canvas.current;
    if (!view) return undefined;
    const buffer = document.createElement('canvas');
    buffer.width = SCENE_W;
    buffer.height = SCENE_H;
    const g = buffer.getContext('2d');
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    const sim = { state: 'idle', doneUntil: 0, cheerUntil: 0, energy: 0, x: STATIONS.nest.x, facing: 1, pose: 'sleep', mood: 'nap' };
    let fit = null;
    let last = performance.now();
    let lastDraw = 0;
    let frame = 0;

    const measure = () => {
      const ratio = window.devicePixelRatio || 1;
      const w = Math.max(1, Math.round(view.clientWidth * ratio));
      const h = Math.max(1, Math.round(view.clientHeight * ratio));
      view.width = w;
      view.height = h;
      const style = getComputedStyle(view);
      const [px, py] = (style.objectPosition || '50% 50%').split(/\s+/);
      fit = sceneFit(w, h, style.objectFit === 'cover' ? 'cover' : 'contain', positionFraction(px), positionFraction(py));
    };
    const paint = (now) => {
      drawScene(g, sim, Date.now());
      const out = view.getContext('2d');
      out.imageSmoothingEnabled = false;
      out.fillStyle = WALL_DEEP;
      out.fillRect(0, 0, view.width, view.height);
      out.drawImage(buffer, fit.x, fit.y, SCENE_W * fit.scale, SCENE_H * fit.scale);
      lastDraw = now;
    };
    const step = (now) => {
      const dt = Math.min(0.05, (now - last) / 1000);
      last = now;
      const wall = Date.now();
      if (sim.state === 'done' && wall >= sim.doneUntil) sim.state = 'idle';
      const cheering = wall < sim.cheerUntil;
      walkToward(sim, destination(sim, cheering, wall), dt);
      sim.mood = moodOf(sim.state, cheering, sim.pose);
      setMood(moodWord(sim.mood, toneRef.current));
      const calm = sim.state === 'idle' && sim.energy < 0.02;
      if (!calm || now - lastDraw >= IDLE_FRAME_MS) paint(now);
      frame = requestAnimationFrame(step);
    };

    measure();
    const resize = new ResizeObserver(() => {
      measure();
      paint(performance.now());
    });
    resize.observe(view);
    if (reduced) {
      paint(performance.now());
      return () => resize.disconnect();
    }

    const stop = followTake(sim);
    frame = requestAnimationFrame(step);
    return () => {
      cancelAnimationFrame(frame);
      resize.disconnect();
      stop();
    };
  }, []);

  const showWords = typeof wordsToday === 'number';
  const showStreak = typeof streak === 'number';
  return (
    <section class="murmelly-house">
      <span class="house-tag">home · live</span>
      <div class="house-frame">
        <canvas ref={canvas} role="img" aria-label={LABEL} />
      </div>
      <div class="house-stats">
        {showWords && (
          <div class="stat">
            <div class="stat-n">{Math.max(0, Math.round(wordsToday))}</div>
            <div class="stat-l">Words today</div>
          </div>
        )}
        {showStreak && (
          <div class="stat">
            <div class="stat-n">
              {streak} {streak === 1 ? 'day' : 'days'}
            </div>
            <div class="stat-l">Day streak</div>
          </div>
        )}
        <div class="stat">
          <div class="stat-n" aria-live="polite">
            {mood}
          </div>
          <div class="stat-l">Mood</div>
        </div>
      </div>
    </section>
  );
}
