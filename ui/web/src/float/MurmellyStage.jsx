// Murmelly's stage: the pixel chick in its landscape, drawn in a capsule that opens while
// it listens, thinks and cheers, with its speech bubble above and the meeting badge,
// progress and microphone gate under it. Loaded only when the pill style selects it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { progressCount, union } from '../shared/pill.js';
import {
  SCENE_H, SCENE_W, bubbleAt, chickDue, chickOnLevel, chickOnPhase, chickOnProgress, chickOnRecording, chickOnStatus,
  chickOnTranscript, chickTick, framePlan, frameDt, motionStep, newChick, settled,
} from '../shared/pillMurmelly.js';
import { LanguageChip, MeetingBadge } from './Overlays.jsx';
import { drawStage } from './murmellyScene.js';

const ignore = () => {};
const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
const GATE_TEXT = { waiting: 'Allow the mic…', blocked: 'Mic blocked' };
const sizeOf = (el) => (el ? { w: el.offsetWidth, h: el.offsetHeight } : { w: 0, h: 0 });
const px = (v) => `${Math.round(v * 100) / 100}px`;

// Draws one frame: the scene at the window's size, the bubble and the badge row placed
// around the drawn capsule, and the hit box that covers them sent to the page.
function drawFrame(s, els, P) {
  const canvas = els.canvas.current;
  const root = els.root.current;
  if (!canvas || !root) return;
  const width = window.innerWidth;
  const height = window.innerHeight;
  const dpr = Math.max(1, Math.round(window.devicePixelRatio || 1));
  if (canvas.width !== width * dpr || canvas.height !== height * dpr) {
    canvas.width = width * dpr;
    canvas.height = height * dpr;
  }
  // The bubble and the badge row are measured as each frame is drawn: a size kept
  // from the resize observer lags a frame behind the page, and the hit box drawn
  // from it would leave out a badge that has just appeared.
  s.bubble = sizeOf(els.bubble.current);
  s.under = sizeOf(els.under.current);
  const cap = drawStage(canvas.getContext('2d'), s.scene, s.chick, { dock: P.dock, width, height, dpr, phase: P.phase });
  const vars = {
    '--cap-x': px(cap.x),
    '--cap-y': px(cap.y),
    '--cap-w': px(cap.w),
    '--cap-h': px(cap.h),
  };
  const b = bubbleAt(cap, s.bubble.w, s.bubble.h, width);
  vars['--bubble-x'] = px(b.x);
  vars['--bubble-y'] = px(b.y);
  const ux = Math.min(width - 4 - s.under.w, Math.max(4, cap.cx - s.under.w / 2));
  const uy = cap.y + cap.h + 4;
  vars['--under-x'] = px(ux);
  vars['--under-y'] = px(uy);
  for (const [name, value] of Object.entries(vars)) root.style.setProperty(name, value);
  const under = s.under.w > 0 && s.under.h > 0 ? { x: ux, y: uy, w: s.under.w, h: s.under.h } : null;
  P.onBox(union([{ x: cap.x, y: cap.y, w: cap.w, h: cap.h }, under]));
}

// The loop that draws the chick: every frame while it moves, a slow ambient beat, or
// parked until its next timed step. Answers its controls: `wake` restarts a parked or
// slow loop at once, `schedule` plans the next frame, `cancel` stops the one planned.
function stageLoop(s, els, latest, bump) {
  const c = s.chick;
  const now = () => performance.now();
  const cancel = () => {
    cancelAnimationFrame(s.raf);
    clearTimeout(s.timer);
    s.raf = 0;
    s.timer = 0;
  };
  const shown = () => s.visible && document.visibilityState !== 'hidden';

  const schedule = () => {
    cancel();
    if (s.stopped) return;
    const P = latest.current;
    const m = c.motion;
    s.plan = framePlan({
      visible: shown(),
      reduced: reducedMotion(),
      meeting: P.meeting?.recording === true,
      state: c.state,
      phase: P.phase,
      confetti: m.confetti.length > 0,
      airborne: m.hop.phase !== 'ground',
      level: m.level,
      settled: settled(m),
    });
    if (els.root.current) els.root.current.dataset.loop = s.plan.mode;
    if (s.plan.mode === 'ambient') s.timer = setTimeout(() => frame(now()), s.plan.gap);
    else if (s.plan.mode === 'frames') s.raf = requestAnimationFrame(frame);
    else {
      // Parked: a timed step (the end of a reaction, falling asleep) still wakes it.
      const due = chickDue(c);
      if (due != null && shown()) s.timer = setTimeout(wake, Math.max(0, due - now()));
    }
  };

  const frame = () => {
    s.raf = 0;
    s.timer = 0;
    const t = now();
    if (s.plan.mode === 'frames' && s.plan.gap && t - s.last < s.plan.gap) {
      s.raf = requestAnimationFrame(frame);
      return;
    }
    const dt = frameDt(t - s.last, s.plan.mode === 'ambient');
    s.last = t;
    if (chickTick(c, t, latest.current.tone)) bump();
    motionStep(c, dt, { reduced: reducedMotion() });
    drawFrame(s, els, latest.current);
    schedule();
  };

  const wake = () => {
    if (s.stopped || s.raf) return;
    const t = now();
    if (s.plan.mode !== 'frames') s.last = t - 16;
    cancel();
    s.plan = { mode: 'frames', gap: 0 };
    frame(t);
  };
  return { wake, schedule, cancel };
}

// The take's events, the window's visibility and size, and the bubble's and badge row's
// sizes, each reacted to by the chick and waking the loop. Answers what stops them all.
function followTake(s, els, latest, loop, bump) {
  const c = s.chick;
  const tone = () => latest.current.tone;
  const now = () => performance.now();
  const { wake, schedule } = loop;
  const changed = (yes) => {
    if (yes) bump();
    wake();
  };
  const handlers = {
    status: (st) => changed(chickOnStatus(c, st, now(), tone())),
    recording: (r) => changed(chickOnRecording(c, r, now(), tone())),
    transcript: (p) => changed(chickOnTranscript(c, p, now(), tone())),
    audio_level: (v) => {
      const t = now();
      const dt = s.lastLevelAt ? (t - s.lastLevelAt) / 1000 : 0;
      s.lastLevelAt = t;
      const said = chickOnLevel(c, dt, Number(v), tone());
      if (said) bump();
      if (said || c.motion.level >= 0.02) wake();
    },
    pill_visible: (v) => {
      if (typeof v !== 'boolean') return;
      s.visible = v;
      if (v) wake();
      else schedule();
    },
  };
  const stop = listenAll(Object.entries(handlers).map(([name, fn]) => [name, (e) => fn(e.payload)]));
  invoke('get_status').then((st) => !s.stopped && changed(chickOnStatus(c, st, now(), tone())), ignore);
  const onVisibility = () => (document.visibilityState === 'hidden' ? schedule() : wake());
  document.addEventListener('visibilitychange', onVisibility);
  const onResize = () => wake();
  window.addEventListener('resize', onResize);
  const observer =
    typeof ResizeObserver === 'undefined'
      ? null
      : new ResizeObserver(() => wake());
  if (observer) [els.bubble.current, els.under.current].forEach((el) => el && observer.observe(el));
  return () => {
    stop();
    observer?.disconnect();
    document.removeEventListener('visibilitychange', onVisibility);
    window.removeEventListener('resize', onResize);
  };
}

export function MurmellyStage(props) {
  const latest = useRef(props);
  latest.current = props;
  const rootEl = useRef(null);
  const canvasEl = useRef(null);
  const bubbleEl = useRef(null);
  const underEl = useRef(null);
  const [, setTick] = useState(0);
  const k = useRef(null);
  if (!k.current) {
    k.current = {
      chick: newChick(),
      scene: null,
      visible: true,
      raf: 0,
      timer: 0,
      last: 0,
      plan: { mode: 'parked' },
      lastLevelAt: 0,
      bubble: { w: 0, h: 0 },
      under: { w: 0, h: 0 },
      wake: ignore,
      stopped: false,
    };
  }
  const s = k.current;
  const bump = () => setTick((n) => n + 1);

  useEffect(() => {
    const scene = document.createElement('canvas');
    scene.width = SCENE_W;
    scene.height = SCENE_H;
    s.scene = scene;
    const els = { root: rootEl, canvas: canvasEl, bubble: bubbleEl, under: underEl };
    const loop = stageLoop(s, els, latest, bump);
    s.wake = loop.wake;
    const unfollow = followTake(s, els, latest, loop, bump);
    loop.wake();
    return () => {
      s.stopped = true;
      unfollow();
      loop.cancel();
    };
  }, []);

  // The page's phase and progress drive the gates and the typing-up.
  const { phase, progress } = props;
  useEffect(() => {
    if (chickOnPhase(s.chick, phase, performance.now(), latest.current.tone)) bump();
    s.wake();
  }, [phase]);
  const seenProgress = useRef(null);
  useEffect(() => {
    if (seenProgress.current === progress) return;
    seenProgress.current = progress;
    if (chickOnProgress(s.chick, progress, performance.now(), latest.current.tone)) bump();
    s.wake();
  }, [progress]);
  useEffect(() => s.wake(), [props.dock, props.meeting, props.after, props.showChip]);

  const c = s.chick;
  const gate = GATE_TEXT[phase];
  return (
    <div ref={rootEl} class="murmelly" data-state={c.state} data-loop={s.plan.mode}>
      <canvas ref={canvasEl} class="murmelly-canvas" aria-hidden="true" />
      <p ref={bubbleEl} class={c.line ? 'murmelly-bubble shown' : 'murmelly-bubble'} aria-hidden="true">
        {c.line}
      </p>
      <div
        class="murmelly-hit"
        role="button"
        tabIndex={0}
        aria-label={props.label}
        title={props.label}
        onPointerDown={props.onPointerDown}
        onPointerMove={props.onPointerMove}
        onPointerUp={props.onPointerUp}
        onPointerCancel={props.onPointerUp}
        onClick={() => props.activate(false)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' && e.key !== ' ') return;
          e.preventDefault();
          props.activate(true);
        }}
      />
      <div ref={underEl} class="murmelly-under">
        <MeetingBadge meeting={props.meeting} after={props.after} showAfter={props.showAfter} onOpenNotes={props.onOpenNotes} />
        {progress && (
          <span class="progress">
            <span class="progress-track">
              <span class="progress-fill" />
            </span>
            <span class="progress-count">{progressCount(progress)}</span>
          </span>
        )}
        {gate && (
          <button type="button" class="murmelly-gate" onClick={() => props.activate(false)}>
            <span class="mic-off" aria-hidden="true" />
            {gate}
          </button>
        )}
        {props.showChip && <LanguageChip options={props.options} onNext={props.onNextLanguage} />}
      </div>
    </div>
  );
}
