// The floating pill's page: one capsule that says what dictation is doing, with the copy
// card, meeting offer, badge, tip and language chip around it. The page keeps no data of
// its own; everything comes from native events and a few commands.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { emit, invoke, listenAll } from '../shared/bridge.js';
import { failureCopy } from '../shared/failures.js';
import {
  AFTER_CLEARS_MS, BUSY, CANCEL_SETTLE_MS, CARD_LEAVES_MS, DONE_FLASH_MS, HINT_MS, LEVEL_PEAKS, LINE_PHASES, LISTENING,
  NEEDS_PERMISSION, PHASES, TIP_MS, acceptCard, acceptOffer, acceptProgress, characterFor, registerCharacter, afterStateOn, blindLine, capsuleBox,
  dataPhase, dockOf, expired, flowOnProgress, flowOnStage, flowOnStatus, flowOnTranscript, gateOnCancelled,
  gateOnPermission, gateOnRecording, micBlockedLabel, micNote, grow, handsFreeLine, hitbox, inside, movedFar, newSpring, nextLanguage, pickTip,
  progressCount, progressFraction, progressLabel, roundRect, sameRect, secureInputOf, shortError, shownPhase,
  springAtRest, springKick, springStep, squashScale, stillRecordingLine, wordReadout,
} from '../shared/pill.js';
import { estimatorStep, newEstimator, phaseLine, tipLine, toneOf } from '../shared/pillLines.js';
import { DEFAULT_PTT_KEY, pttKey, testBuildLabel } from '../shared/status.js';
import { CopyCard, LanguageChip, MeetingBadge, MeetingOffer, Tip } from './Overlays.jsx';

const ignore = () => {};
const DEFAULT_CHORD = DEFAULT_PTT_KEY;
const COLLAPSE_MS = 160;
const HOVER_GROW = 12;
const MENU = [
  ['Microphone…', 'audio'],
  ['Shortcut…', 'shortcut'],
  ['Settings…', null],
];
const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
// Who draws the pill. Murmelly's stage is a chunk of its own, fetched the first time the
// setting picks it; until then, and if it cannot load, the classic capsule draws.
const CHARACTERS = registerCharacter(registerCharacter(new Map(), { id: 'classic', label: 'Classic' }), {
  id: 'murmelly',
  label: 'Murmelly',
  load: () => import('./MurmellyStage.jsx').then((m) => m.MurmellyStage),
});
const BUILD = typeof __MURMEL_BUILD__ === 'undefined' ? null : __MURMEL_BUILD__;

// Opens the main window at `page` (and a Settings tab).
function openMain(page, tab) {
  invoke('show_main')
    .catch(ignore)
    .then(() => emit('navigate', page))
    .then(() => (tab ? emit('settings-tab', tab) : undefined))
    .catch(ignore);
}

// Named timers on the page's store: `later` replaces a pending one of the same name.
function pillTimers(s) {
  const later = (key, ms, fn) => {
    clearTimeout(s.timers[key]);
    s.timers[key] = setTimeout(() => {
      delete s.timers[key];
      fn();
    }, ms);
  };
  const cancel = (key) => {
    clearTimeout(s.timers[key]);
    delete s.timers[key];
  };
  return { later, cancel };
}

// The take's flow and the microphone gate, the two halves of what the capsule shows.
function pillFlow(s, bump, { later, cancel }) {
  const setFlow = (next) => {
    if (next === s.flow) return;
    s.flow = next;
    cancel('hold');
    const hold = PHASES[next]?.hold ?? 0;
    if (hold > 0)
      later('hold', hold, () => {
        if (s.flow === next) setFlow(expired(next));
      });
    bump();
  };
  const setGate = (next) => {
    if (next === s.gate) return;
    s.gate = next;
    bump();
  };
  // The sound server's answer: the gate, and the note a blocked pill shows (which may
  // change while the gate stays blocked).
  const onMicWord = (word) => {
    const changed = word !== s.micWord;
    s.micWord = word;
    const next = gateOnPermission(s.gate, word);
    if (next !== s.gate) setGate(next);
    else if (changed) bump();
  };
  const startListening = () => {
    s.estimator = newEstimator();
    s.listenStart = Date.now();
    s.lastLevelAt = 0;
    s.estimate = null;
  };
  return { setFlow, setGate, onMicWord, startListening };
}

// The level meter and the press spring share one loop that runs only while something
// moves. Answers what starts it.
function motionLoop(s, hot, frame) {
  return () => {
    if (frame.current) return;
    let last = performance.now();
    const tick = (now) => {
      frame.current = 0;
      const dt = (now - last) / 1000;
      last = now;
      const reduced = reducedMotion();
      s.shownLevel = reduced ? 0 : s.shownLevel + (s.level - s.shownLevel) * 0.3;
      if (reduced) Object.assign(s.spring, { value: s.spring.target, velocity: 0 });
      else springStep(s.spring, dt);
      const root = hot.current;
      if (root) {
        const squash = squashScale(s.spring.value);
        root.style.setProperty('--level', s.shownLevel.toFixed(4));
        root.style.setProperty('--squash-x', squash.x.toFixed(4));
        root.style.setProperty('--squash-y', squash.y.toFixed(4));
      }
      const still = s.level < 0.002 && s.shownLevel < 0.002 && springAtRest(s.spring);
      if (still) {
        s.shownLevel = 0;
        root?.style.setProperty('--level', '0');
        return;
      }
      frame.current = requestAnimationFrame(tick);
    };
    frame.current = requestAnimationFrame(tick);
  };
}

// The status and the settings the native side sends, the language options it is asked
// for, and the microphone level with the word estimate it feeds.
function pillInputs(s, bump, timers, flow, loop, setStages) {
  const applyStatus = (st) => {
    if (!st || typeof st !== 'object') return;
    const wasBusy = s.busy;
    const wasRecording = s.recording;
    s.recording = st.recording === true;
    s.busy = st.busy === true;
    s.errorCode = typeof st.lastErrorCode === 'string' ? st.lastErrorCode : null;
    s.stillRecording = st.stillRecording === true;
    s.chord = typeof st.chordLabel === 'string' && st.chordLabel.trim() !== '' ? st.chordLabel : DEFAULT_CHORD;
    s.key = pttKey(st);
    s.secure = secureInputOf(st, s.secure);
    if (s.recording && !wasRecording) flow.startListening();
    if (!s.recording) s.level = 0;
    if (wasBusy && !s.busy && !s.recording) {
      s.doneFlash = true;
      timers.later('flash', DONE_FLASH_MS, () => {
        s.doneFlash = false;
        bump();
      });
    }
    const next = flowOnStatus(s.flow, st);
    if (next !== s.flow) flow.setFlow(next);
    else bump();
  };

  const applySettings = (st) => {
    if (!st || typeof st !== 'object') return;
    const character = characterFor(CHARACTERS, st.pillStyle);
    s.character = character.id;
    if (character.load && !s.loading[character.id]) {
      s.loading = { ...s.loading, [character.id]: true };
      character.load().then((Stage) => setStages((all) => ({ ...all, [character.id]: Stage })), ignore);
    }
    s.dock = dockOf(st.pillPosition);
    s.tone = toneOf(st.companionTone);
    bump();
  };

  const readOptions = () =>
    invoke('language_options').then(
      (o) => {
        s.options = o && typeof o === 'object' ? o : null;
        bump();
      },
      ignore,
    );

  const onLevel = (v) => {
    const n = Number(v);
    if (!Number.isFinite(n)) return;
    s.level = s.recording || LISTENING.has(s.flow) || LISTENING.has(s.gate) ? Math.min(1, Math.max(0, n)) : 0;
    if (s.estimator) {
      const now = Date.now();
      const dt = s.lastLevelAt ? (now - s.lastLevelAt) / 1000 : 0;
      s.lastLevelAt = now;
      const out = estimatorStep(s.estimator, dt, s.level, 'friendly');
      const words = Math.round(out.words);
      const seconds = Math.floor((now - s.listenStart) / 1000);
      if (!s.estimate || s.estimate.words !== words || s.estimate.seconds !== seconds) {
        s.estimate = { words: out.words, seconds };
        bump();
      }
    }
    if (s.level > 0.002) loop();
  };
  return { applyStatus, applySettings, readOptions, onLevel };
}

// What shows around the capsule: the copy card, the meeting offer, the meeting badge with
// what follows a meeting, and the hint line.
function pillOverlays(s, bump, { later, cancel }) {
  const dismissCard = () => {
    s.card = null;
    cancel('card');
    bump();
    invoke('dismiss_copy_card').catch(ignore);
  };
  const takeCard = (c) => {
    const card = acceptCard(c);
    if (!card) return;
    s.card = card;
    s.cardSeq += 1;
    if (s.newTake) s.tipCancelled = true;
    cancel('card');
    if (card.reason !== 'target_moved' && card.reason !== 'secure_field') later('card', CARD_LEAVES_MS, dismissCard);
    bump();
  };
  const takeOffer = (o) => {
    const offer = acceptOffer(o);
    if (!offer) return;
    s.offer = offer;
    s.offerSeq += 1;
    bump();
  };
  const takeMeeting = (m) => {
    if (!m || typeof m !== 'object') return;
    const was = s.meeting?.recording === true;
    s.meeting = m;
    if (m.recording) {
      s.after = null;
      s.afterId = m.id ?? null;
      cancel('after');
    } else if (was && m.id != null) s.afterId = m.id;
    bump();
  };
  const takeProgress = (ev) => {
    if (s.meeting?.recording) return;
    const next = afterStateOn(s.after, ev, s.afterId);
    if (next === s.after) return;
    s.after = next;
    if (next && next.kind !== 'processing')
      later('after', AFTER_CLEARS_MS, () => {
        s.after = null;
        bump();
      });
    bump();
  };
  const showHint = (p) => {
    if (typeof p !== 'string' || p.trim() === '') return;
    s.hint = p;
    later('hint', HINT_MS, () => {
      s.hint = null;
      bump();
    });
    bump();
  };
  return { dismissCard, takeCard, takeOffer, takeMeeting, takeProgress, showHint };
}

// Every native event the page follows, by name.
function pillEvents(s, bump, { later, cancel }, flow, inputs, overlays, hover) {
  const { setFlow, setGate } = flow;
  return {
    settings: (p) => {
      inputs.applySettings(p);
      inputs.readOptions();
    },
    status: inputs.applyStatus,
    recording: (p) => {
      if (typeof p !== 'boolean') return;
      setGate(gateOnRecording(s.gate, p));
      if (p) {
        s.progress = null;
        flow.startListening();
      } else s.level = 0;
      bump();
    },
    audio_level: inputs.onLevel,
    transcribe_progress: (p) => {
      const next = acceptProgress(s.progress, p);
      if (!next) return;
      s.progress = next;
      setFlow(flowOnProgress(s.flow));
      bump();
    },
    take_stage: (p) => {
      if (!p || typeof p.stage !== 'string') return;
      setFlow(flowOnStage(s.flow, p.stage, p.words));
    },
    transcript: (p) => {
      s.progress = null;
      setFlow(flowOnTranscript(p));
      bump();
    },
    transcript_error: () => {
      s.progress = null;
      bump();
    },
    // The take delivered what decoded; the line says the rest did not.
    take_partial: () => overlays.showHint(failureCopy('take_partial').line),
    take_cancelled: () => {
      setGate(gateOnCancelled(s.gate));
      if (s.gate === 'cancelled')
        later('cancel', CANCEL_SETTLE_MS, () => {
          if (s.gate === 'cancelled') setGate('idle');
        });
    },
    mic_permission_required: (p) => typeof p?.status === 'string' && flow.onMicWord(p.status),
    'microphone-status': (p) => typeof p === 'string' && flow.onMicWord(p),
    ptt_hint: (p) => overlays.showHint(p),
    'pill-hover-out': () => hover.pointerOutside(),
    pill_visible: ignore,
    take_context: (p) => {
      if (!p || typeof p !== 'object') return;
      s.takes += 1;
      s.lastTake = p;
      s.newTake = true;
      s.tipCancelled = false;
    },
    'insert-copy-card': overlays.takeCard,
    'insert-copy-card-clear': () => {
      s.card = null;
      cancel('card');
      bump();
    },
    meeting_offer: overlays.takeOffer,
    meeting_offer_clear: () => {
      s.offer = null;
      bump();
    },
    meeting: overlays.takeMeeting,
    'meeting:progress': overlays.takeProgress,
  };
}

// Hover: the capsule's rectangle expands it; the grown rectangle keeps it open.
function pillHover(s, bump, { later, cancel }, hot) {
  const collapse = () => {
    if (!s.expanded) return;
    s.expanded = false;
    bump();
  };
  const pointerOutside = () => {
    if (s.expanded && !s.timers.collapse) later('collapse', COLLAPSE_MS, collapse);
  };
  const pointerAt = (x, y) => {
    const r = hot.current?.getBoundingClientRect();
    if (!r) return;
    const rect = { x: r.left, y: r.top, w: r.width, h: r.height };
    if (!s.expanded) {
      if (inside(rect, x, y)) {
        s.expanded = true;
        bump();
      }
      return;
    }
    if (inside(grow(rect, HOVER_GROW, { w: window.innerWidth, h: window.innerHeight }), x, y)) cancel('collapse');
    else pointerOutside();
  };
  return { pointerAt, pointerOutside };
}

// The native events and what the page asks for once, the pointer and the window's size.
// Handlers read the newest closures through `live`. Answers what stops them all.
function followPage(s, live, bump, { cancel }, hot, resized, frame) {
  const L = live.current;
  const stop = listenAll(Object.keys(L.handlers).map((name) => [name, (e) => live.current.handlers[name](e.payload)]));
  invoke('get_status').then((st) => live.current.applyStatus(st), ignore);
  invoke('get_settings').then((st) => live.current.applySettings(st), ignore);
  invoke('pending_copy_card').then((c) => c && live.current.takeCard(c), ignore);
  invoke('pending_meeting_offer').then((o) => o && live.current.takeOffer(o), ignore);
  invoke('meeting_status').then((m) => live.current.takeMeeting(m), ignore);
  invoke('nudge_ledger').then((l) => {
    s.ledger = l && typeof l === 'object' ? l : null;
  }, ignore);
  L.readOptions();
  const onMove = (e) => live.current.pointerAt(e.clientX, e.clientY);
  const onLeave = () => live.current.pointerOutside();
  const onResize = () => bump();
  window.addEventListener('pointermove', onMove);
  window.addEventListener('pointerdown', onMove, true);
  document.documentElement.addEventListener('pointerleave', onLeave);
  window.addEventListener('resize', onResize);
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => bump());
  resized.current = observer;
  if (observer && hot.current) observer.observe(hot.current);
  return () => {
    stop();
    observer?.disconnect();
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerdown', onMove, true);
    document.documentElement.removeEventListener('pointerleave', onLeave);
    window.removeEventListener('resize', onResize);
    Object.keys(s.timers).forEach(cancel);
    cancelAnimationFrame(frame.current);
  };
}

// Follows the page's events for its life; the handlers registered once read the newest
// closures through a ref.
function useFollowPage(s, bump, timers, { hot, resized, frame }, { handlers, inputs, hover, overlays }) {
  const live = useRef({});
  live.current = {
    handlers,
    applyStatus: inputs.applyStatus,
    applySettings: inputs.applySettings,
    readOptions: inputs.readOptions,
    pointerAt: hover.pointerAt,
    pointerOutside: hover.pointerOutside,
    takeCard: overlays.takeCard,
    takeOffer: overlays.takeOffer,
    takeMeeting: overlays.takeMeeting,
  };
  useEffect(() => followPage(s, live, bump, timers, hot, resized, frame), []);
}

// Tips: after a take, once the pill rests again.
function useTips(s, idleLike, bump, { later, cancel }) {
  useEffect(() => {
    if (idleLike && s.newTake) {
      s.newTake = false;
      if (s.tipCancelled) return;
      const condition = pickTip({ ledger: s.ledger, takes: s.takes, last: s.lastTake, shownThisPage: s.tipShown, now: Date.now() });
      if (!condition) return;
      s.tipShown = true;
      s.tip = condition;
      invoke('nudge_mark_shown', { condition }).catch(ignore);
      later('tip', TIP_MS, () => {
        s.tip = null;
        bump();
      });
      bump();
    } else if (!idleLike && s.tip) {
      s.tip = null;
      cancel('tip');
      bump();
    }
  });
}

// Document attributes and the bar's size for the style sheet.
function useDocumentAttributes(s, phase, drawn, box, bar) {
  useLayoutEffect(() => {
    const d = document.documentElement.dataset;
    d.phase = dataPhase(phase);
    d.tone = s.tone;
    d.character = drawn;
    d.dock = s.dock;
    d.stillRecording = String(s.recording && s.stillRecording);
    d.fnHint = String(s.hint != null);
    d.meetingPhase = s.meeting?.recording ? 'recording' : (s.after?.kind ?? 'none');
    d.growthNudge = String(s.tip != null && s.hint == null);
    bar.current?.style.setProperty('--flow-bar-length', `${box.length}px`);
    bar.current?.style.setProperty('--flow-bar-thickness', `${box.thickness}px`);
    // On the document, so the progress track of either character reads it.
    if (s.progress) document.documentElement.style.setProperty('--progress', progressFraction(s.progress).toFixed(4));
  });
}

// The clickable rectangle, sent only when it changes: the classic hot area, or what a
// stage last reported drawing, unless an overlay is up.
function sendHitbox(s, hot, overlays) {
  const rectOf = (el) => {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  };
  const hotRect = rectOf(hot.current);
  const base = hotRect && s.expanded ? grow(hotRect, HOVER_GROW, { w: window.innerWidth, h: window.innerHeight }) : (hotRect ?? s.stageBox);
  if (!base) return;
  const next = roundRect(hitbox(base, null, overlays.map((el) => rectOf(el.current))));
  if (!next || sameRect(next, s.sentBox)) return;
  s.sentBox = next;
  invoke('pill_set_hitbox', next).catch(ignore);
}

// Pressing and dragging, and what a press (or Enter) on the pill does.
function pillPress(s, loop) {
  const onPointerDown = (e) => {
    if (e.button !== 0) return;
    s.justDragged = false;
    s.drag = { x: e.screenX, y: e.screenY, moved: false, id: e.pointerId };
    springKick(s.spring, 'press', reducedMotion());
    loop();
    invoke('pill_drag_start').catch(ignore);
  };
  const onPointerMove = (e) => {
    const d = s.drag;
    if (!d || e.pointerId !== d.id) return;
    const dx = e.screenX - d.x;
    const dy = e.screenY - d.y;
    // The pointer is captured only once the press turns into a drag, so a plain press
    // still clicks whatever it landed on.
    if (!d.moved && movedFar(dx, dy)) {
      d.moved = true;
      e.currentTarget.setPointerCapture?.(e.pointerId);
    }
    if (d.moved) invoke('pill_drag_move', { dx, dy }).catch(ignore);
  };
  const onPointerUp = (e) => {
    const d = s.drag;
    if (!d || e.pointerId !== d.id) return;
    s.drag = null;
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    s.justDragged = d.moved;
    invoke('pill_drag_end', { x: e.screenX, y: e.screenY, snap: d.moved }).catch(ignore);
    springKick(s.spring, d.moved ? 'dock' : 'release', reducedMotion());
    loop();
  };
  const afterDrag = () => {
    if (!s.justDragged) return false;
    s.justDragged = false;
    return true;
  };
  // `byKey`: the keyboard never follows a drag.
  const activate = (byKey) => {
    if (byKey !== true && afterDrag()) return;
    if (NEEDS_PERMISSION.has(shownPhase(s.gate, s.flow, s.secure))) {
      openMain('permissions');
      return;
    }
    if (s.busy || s.progress) return;
    invoke('manual_toggle').catch(ignore);
  };
  const slot = (fn) => (e) => {
    e.stopPropagation();
    if (afterDrag()) return;
    fn();
  };
  return { onPointerDown, onPointerMove, onPointerUp, activate, slot };
}

// What the capsule says: its label, and the line above it and whether it shows.
function capsuleWords(s, phase) {
  const label =
    BUSY.has(phase) && s.progress
      ? progressLabel(s.progress)
      : phase === 'listening-locked'
        ? handsFreeLine(s.chord)
        : phase === 'blocked'
          ? micBlockedLabel(s.micWord)
          : PHASES[phase].label;
  let line;
  let lineShown = LINE_PHASES.has(phase);
  if (s.recording && s.stillRecording) {
    line = stillRecordingLine(s.chord);
    lineShown = true;
  } else if (s.hint != null) {
    line = s.hint;
    lineShown = true;
  } else if (phase === 'error') line = shortError(failureCopy(s.errorCode ?? 'take_failed').line);
  else if (phase === 'blind') line = blindLine(s.secure, s.key);
  else if (phase === 'listening-locked') line = handsFreeLine(s.chord);
  else line = phaseLine(phase, s.tone);
  return { label, line, lineShown };
}

// The classic capsule's class: blocked, live, busy, done, with a meeting.
function capsuleClass(s, phase, meetingOn) {
  let cls = 'pill';
  if (NEEDS_PERMISSION.has(phase)) cls += ` blocked ${dataPhase(phase)}`;
  else if (s.recording) cls += ' live';
  else if (s.progress) cls += ' busy transcribing';
  else if (s.busy) cls += ' busy';
  else if (s.doneFlash) cls += ' done';
  if (meetingOn) cls += ' meeting';
  return cls;
}

// The middle of the classic capsule: the gate's note, the progress, the done check, or
// the level meter.
function CapsuleBody({ s, phase }) {
  const doneNow = s.doneFlash || phase === 'done';
  if (NEEDS_PERMISSION.has(phase))
    return <span class="gate-note">{phase === 'waiting' ? 'Checking the mic…' : micNote(s.micWord)}</span>;
  if (s.progress)
    return (
      <span class="progress">
        <span class="progress-track">
          <span class="progress-fill" />
        </span>
        <span class="progress-count">{progressCount(s.progress)}</span>
      </span>
    );
  if (doneNow)
    return (
      <span class="check" aria-hidden="true">
        ✓
      </span>
    );
  return (
    <span class="body" aria-hidden="true">
      <span class="dot" />
      {LEVEL_PEAKS.map((peak, i) => (
        <span key={i} class="level-bar" data-bar={i} data-peak={peak} />
      ))}
    </span>
  );
}

// The menu a listening capsule's gear opens: the Settings tabs to go to.
function SlotMenu({ s, bump }) {
  return (
    <div class="slot-menu" role="menu">
      {MENU.map(([text, tab]) => (
        <button
          key={text}
          type="button"
          role="menuitem"
          onPointerDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            s.menu = false;
            bump();
            openMain('settings', tab);
          }}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

// The classic capsule in its hot area, with the slots a take offers around its body.
function ClassicCapsule({ s, bump, phase, label, box, hotRef, bar, press, idleLike, meetingOn, openNotes, showChip, nextLang }) {
  const permission = NEEDS_PERMISSION.has(phase);
  const live = s.recording;
  const listening = LISTENING.has(phase);
  const readout = wordReadout({ progress: s.progress, phase, estimate: s.estimate?.words, seconds: s.estimate?.seconds ?? 0 });
  const dictateVisible = live || s.doneFlash || (idleLike && s.expanded);
  const tipSide = s.dock === 'bottom' ? 'top' : s.dock === 'left' ? 'right' : 'left';
  const { onPointerDown, onPointerMove, onPointerUp, activate, slot } = press;
  return (
    <div
      ref={hotRef}
      class="hot-area"
      data-expanded={String(s.expanded)}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
    >
      <div
        ref={bar}
        class={capsuleClass(s, phase, meetingOn)}
        role="button"
        tabIndex={0}
        aria-label={label}
        title={label}
        data-bar-position={s.dock}
        data-bar-orientation={box.orientation}
        data-bar-phase={dataPhase(phase)}
        data-wave-axis={box.waveAxis}
        onClick={() => activate(false)}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
          e.preventDefault();
          activate(true);
        }}
      >
        {(listening || phase === 'transcribing') && (
          <button
            type="button"
            class="slot cancel"
            data-tip-side={tipSide}
            title={phase === 'transcribing' ? 'Cancel — keep the audio' : 'Cancel this take'}
            aria-label={phase === 'transcribing' ? 'Cancel — keep the audio' : 'Cancel this take'}
            onClick={slot(() => invoke('cancel_transcription').catch(ignore))}
          >
            ×
          </button>
        )}
        <MeetingBadge meeting={s.meeting} after={s.after} showAfter={idleLike} onOpenNotes={openNotes} />
        {showChip && <LanguageChip options={s.options} onNext={nextLang} />}
        <span class={dictateVisible ? 'dictate shown' : 'dictate'} data-glyph={permission ? 'mic-off' : live ? 'square' : 'mic'} aria-hidden="true" />
        <CapsuleBody s={s} phase={phase} />
        {readout && (
          <span class="slot wpm" title={readout.title} data-tip-side={tipSide}>
            <span class="wpm-words">{readout.words}</span>
            <span class="wpm-rate">{readout.rateText}</span>
          </span>
        )}
        {listening && (
          <button
            type="button"
            class="slot menu"
            data-tip-side={tipSide}
            title="Microphone and settings"
            aria-label="Microphone and settings"
            aria-expanded={String(s.menu)}
            onClick={slot(() => {
              s.menu = !s.menu;
              bump();
            })}
          >
            ⚙
          </button>
        )}
      </div>
      {listening && s.menu && <SlotMenu s={s} bump={bump} />}
    </div>
  );
}

// What sits above the capsule: the copy card or the meeting offer, the phase line, the tip.
function CapsuleOverlays({ s, bump, timers, dismissCard, phase, words, els }) {
  const { line, lineShown } = words;
  const tipText = s.tip && s.hint == null ? tipLine(s.tip, s.tone) : null;
  return (
    <>
      {s.card && <CopyCard key={s.cardSeq} card={s.card} onDismiss={dismissCard} refFn={(el) => (els.cardEl.current = el)} />}
      {!s.card && s.offer && (
        <MeetingOffer
          key={s.offerSeq}
          offer={s.offer}
          onDone={() => {
            s.offer = null;
            bump();
          }}
          refFn={(el) => (els.offerEl.current = el)}
        />
      )}
      <p class={lineShown ? 'phase-line shown' : 'phase-line'} data-wrap={phase === 'blind' ? 'true' : 'false'}>
        {phase === 'listening-locked' && !(s.recording && s.stillRecording) && s.hint == null && (
          <span class="lock" aria-hidden="true">
            🔒{' '}
          </span>
        )}
        {line}
      </p>
      {tipText && <Tip text={tipText} onDismiss={() => { s.tip = null; timers.cancel('tip'); bump(); }} refFn={(el) => (els.tipEl.current = el)} />}
    </>
  );
}

// The page's one mutable store, read by handlers that finish later; `bump` re-renders.
function newPillStore() {
  return {
    character: 'classic',
    dock: 'bottom',
    tone: 'friendly',
    gate: 'idle',
    flow: 'idle',
    progress: null,
    errorCode: null,
    stillRecording: false,
    recording: false,
    busy: false,
    chord: DEFAULT_CHORD,
    key: DEFAULT_PTT_KEY,
    secure: null,
    hint: null,
    doneFlash: false,
    expanded: false,
    menu: false,
    level: 0,
    shownLevel: 0,
    spring: newSpring(),
    estimator: null,
    lastLevelAt: 0,
    listenStart: 0,
    estimate: null,
    card: null,
    cardSeq: 0,
    offer: null,
    offerSeq: 0,
    meeting: null,
    after: null,
    afterId: null,
    tip: null,
    tipShown: false,
    ledger: null,
    takes: 0,
    lastTake: null,
    newTake: false,
    tipCancelled: false,
    options: null,
    timers: {},
    drag: null,
    justDragged: false,
    sentBox: null,
    stageBox: null,
    loading: {},
    lastPhase: 'idle',
  };
}

function FloatPage() {
  const store = useRef(null);
  if (!store.current) store.current = newPillStore();
  const s = store.current;
  const [, setTick] = useState(0);
  const bump = () => setTick((n) => n + 1);
  const [stages, setStages] = useState({});
  const hot = useRef(null);
  const bar = useRef(null);
  const cardEl = useRef(null);
  const offerEl = useRef(null);
  const tipEl = useRef(null);
  const frame = useRef(0);
  const resized = useRef(null);
  // The capsule comes back after the chick, so each new one is watched for size.
  const hotRef = (el) => {
    hot.current = el;
    if (el) resized.current?.observe(el);
  };

  const timers = pillTimers(s);
  const flow = pillFlow(s, bump, timers);
  const loop = motionLoop(s, hot, frame);
  const inputs = pillInputs(s, bump, timers, flow, loop, setStages);
  const overlays = pillOverlays(s, bump, timers);
  const hover = pillHover(s, bump, timers, hot);
  const handlers = pillEvents(s, bump, timers, flow, inputs, overlays, hover);

  useFollowPage(s, bump, timers, { hot, resized, frame }, { handlers, inputs, hover, overlays });

  const phase = shownPhase(s.gate, s.flow, s.secure);
  const Stage = stages[s.character] ?? null;
  const drawn = Stage ? s.character : 'classic';
  const permission = NEEDS_PERMISSION.has(phase);
  const idleLike = phase === 'idle' || phase === 'sleepy';
  const meetingOn = s.meeting?.recording === true || s.after != null;
  const box = capsuleBox(phase, s.dock, meetingOn);

  useTips(s, idleLike, bump, timers);
  useDocumentAttributes(s, phase, drawn, box, bar);
  const sendBox = () => sendHitbox(s, hot, [cardEl, offerEl, tipEl]);
  useLayoutEffect(sendBox);
  const onStageBox = (rect) => {
    s.stageBox = rect;
    sendBox();
  };
  const press = pillPress(s, loop);

  const words = capsuleWords(s, phase);
  const { label } = words;
  const showChip = !permission && !s.recording && !s.progress && !s.busy && s.options;
  const testLabel = testBuildLabel(BUILD);
  const openNotes = () => {
    if (s.after?.id != null) invoke('open_meeting_notes', { id: s.after.id }).catch(ignore);
    s.after = null;
    timers.cancel('after');
    bump();
  };
  const nextLang = () => invoke('set_dictation_languages', nextLanguage(s.options)).then(inputs.readOptions, ignore);

  return (
    <div class="float-root" data-dock={s.dock}>
      <CapsuleOverlays
        s={s}
        bump={bump}
        timers={timers}
        dismissCard={overlays.dismissCard}
        phase={phase}
        words={words}
        els={{ cardEl, offerEl, tipEl }}
      />
      {Stage ? (
        <Stage
          phase={phase}
          label={label}
          tone={s.tone}
          dock={s.dock}
          progress={s.progress}
          meeting={s.meeting}
          after={s.after}
          showAfter={idleLike}
          onOpenNotes={openNotes}
          showChip={!!showChip}
          options={s.options}
          onNextLanguage={nextLang}
          activate={press.activate}
          onPointerDown={press.onPointerDown}
          onPointerMove={press.onPointerMove}
          onPointerUp={press.onPointerUp}
          onBox={onStageBox}
        />
      ) : (
        <ClassicCapsule
          s={s}
          bump={bump}
          phase={phase}
          label={label}
          box={box}
          hotRef={hotRef}
          bar={bar}
          press={press}
          idleLike={idleLike}
          meetingOn={meetingOn}
          openNotes={openNotes}
          showChip={showChip}
          nextLang={nextLang}
        />
      )}
      <span class="sr-only" aria-live="polite">
        {PHASES[phase].label}
      </span>
      {testLabel && (
        <span class="test-chip" title="Local test build — not a release">
          {testLabel}
        </span>
      )}
    </div>
  );
}

render(<FloatPage />, document.getElementById('root'));
