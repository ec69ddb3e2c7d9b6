// The pill's rules: phases and their machines, progress, the capsule's geometry, the
// press spring, the hit box and the overlays' pure parts. The page only wires events
// to these.
import { withProductName } from './failures.js';

// name → [label, tone, hold ms or 0, bottom box, side box, orientation]
const P = (label, tone, hold, bottom, side, orientation) => ({ label, tone, hold, bottom, side, orientation });
export const PHASES = {
  idle: P('Start dictation', 'calm', 0, [40, 8], [8, 40], 'strip'),
  sleepy: P('Start dictation', 'calm', 0, [40, 8], [8, 40], 'strip'),
  listening: P('Stop dictation', 'live', 0, [102.5, 30], [30, 102.5], 'strip'),
  'listening-locked': P('Stop dictation', 'live', 0, [102.5, 30], [30, 102.5], 'strip'),
  'model-loading': P('Loading speech engine', 'busy', 20000, [50, 30], [30, 50], 'strip'),
  transcribing: P('Transcribing', 'busy', 30000, [98, 30], [98, 30], 'banner'),
  polishing: P('Polishing', 'busy', 1800, [136, 30], [30, 136], 'strip'),
  pasting: P('Pasting', 'busy', 2500, [98, 30], [98, 30], 'banner'),
  thinking: P('Transcribing', 'busy', 30000, [98, 30], [98, 30], 'banner'),
  done: P('Done', 'good', 1100, [152, 30], [152, 30], 'banner'),
  empty: P('Nothing to type', 'calm', 2200, [91, 30], [91, 30], 'banner'),
  cancelled: P('Cancelled', 'calm', 1400, [91, 30], [91, 30], 'banner'),
  error: P('Something went wrong', 'warn', 4000, [91, 30], [91, 30], 'banner'),
  waiting: P('Waiting for microphone permission', 'warn', 0, [136, 30], [136, 30], 'banner'),
  blocked: P('Microphone blocked — open Permissions', 'warn', 0, [136, 30], [136, 30], 'banner'),
  blind: P('Start dictation — another program has grabbed the keyboard', 'calm', 0, [40, 8], [40, 8], 'banner'),
};
export const MEETING_BOX = { bottom: [136, 30], side: [136, 30], orientation: 'banner' };

export const PRIORITY = [
  'blocked', 'waiting', 'error', 'cancelled', 'listening-locked', 'listening', 'model-loading',
  'transcribing', 'polishing', 'pasting', 'thinking', 'done', 'empty', 'blind', 'idle', 'sleepy',
];
const rank = (p) => {
  const i = PRIORITY.indexOf(p);
  return i < 0 ? PRIORITY.length : i;
};
// The phase that wins; a tie keeps the first.
export const higher = (a, b) => (rank(b) < rank(a) ? b : a);

export const BUSY = new Set(['model-loading', 'transcribing', 'polishing', 'pasting', 'thinking']);
export const LISTENING = new Set(['listening', 'listening-locked']);
export const NEEDS_PERMISSION = new Set(['waiting', 'blocked']);
export const dataPhase = (p) => p.replace(/-/g, '_');

export const CANCEL_SETTLE_MS = 1400;
export const HINT_MS = 3500;
export const DONE_FLASH_MS = 1100;

// Gate phase: permissions and the take's edges.
export function gateOnPermission(gate, status) {
  // A silent source still records: the take itself says it heard nothing.
  if (status === 'authorized' || status === 'silent') return NEEDS_PERMISSION.has(gate) ? 'idle' : gate;
  if (status === 'not_determined') return 'waiting';
  return 'blocked';
}
// The pill's short note for a blocked microphone, by the sound server's answer.
const MIC_NOTES = { no_server: 'No sound server', no_source: 'No microphone', busy: 'Mic busy', denied: 'Mic refused' };
export const micNote = (status) => MIC_NOTES[status] ?? 'Mic blocked';
export const micBlockedLabel = (status) => `${micNote(status)} — open Permissions`;

export function gateOnRecording(gate, recording) {
  if (NEEDS_PERMISSION.has(gate) || (gate === 'cancelled' && !recording)) return gate;
  return recording ? 'listening' : 'idle';
}
export const gateOnCancelled = (gate) => (NEEDS_PERMISSION.has(gate) ? gate : 'cancelled');

// Flow phase: the take's progress.
const active = (flow) => BUSY.has(flow) || LISTENING.has(flow);
export function flowOnStage(flow, stage, words) {
  if (!active(flow)) return flow;
  switch (stage) {
    case 'decoding': return flow === 'transcribing' ? 'transcribing' : 'thinking';
    case 'polishing': return 'polishing';
    case 'pasting': return 'pasting';
    case 'done': return Number(words) === 0 ? 'empty' : 'done';
    case 'empty': return 'empty';
    case 'error': return 'error';
    case 'cancelled': return 'cancelled';
    default: return flow;
  }
}
export const flowOnProgress = (flow) => (active(flow) ? 'transcribing' : flow);
export function transcriptWords(payload) {
  const n = Number(payload?.wordCount ?? payload?.word_count ?? 1);
  return Number.isFinite(n) ? n : 1;
}
export const flowOnTranscript = (payload) => (transcriptWords(payload) > 0 ? 'done' : 'empty');
export function flowOnStatus(flow, s) {
  if (s.recording) return s.handsFree ? 'listening-locked' : 'listening';
  if (s.busy) {
    if (s.engineLoading) return 'model-loading';
    return ['transcribing', 'polishing', 'pasting'].includes(flow) ? flow : 'thinking';
  }
  if (s.lastError) return active(flow) ? 'error' : flow;
  if (LISTENING.has(flow)) return 'thinking';
  if (flow === 'polishing' || flow === 'pasting') return flow;
  if (BUSY.has(flow)) return 'empty';
  return flow;
}
// What a phase becomes when its hold time runs out without news.
export const expired = (phase) => (BUSY.has(phase) ? 'error' : 'idle');

const trimmed = (v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
// Secure Input as the status reports it; the same facts keep the same object.
export function secureInputOf(s, previous) {
  if (!s?.secureInputBlocked) return null;
  const next = { app: trimmed(s.secureInputApp), chord: s.dictateChordRegistered ? trimmed(s.dictateToggleLabel) : null };
  return previous && previous.app === next.app && previous.chord === next.chord ? previous : next;
}
export function shownPhase(gate, flow, secure) {
  const p = higher(gate, flow);
  return secure ? higher(p, 'blind') : p;
}

// A new progress value, or null when it is to be ignored.
export function acceptProgress(held, v) {
  const chunk = Number(v?.chunk);
  const of = Number(v?.of);
  const words = Number(v?.words_so_far ?? v?.wordsSoFar);
  if (![chunk, of, words].every(Number.isFinite) || typeof v?.chunk !== 'number' || typeof v?.of !== 'number') return null;
  if (of < 2 || chunk < 1 || chunk > of || words < 0) return null;
  if (held && (of !== held.of || chunk <= held.chunk || words < held.wordsSoFar)) return null;
  return { chunk, of, wordsSoFar: words };
}
export const progressFraction = (p) => Math.min(1, Math.max(0, p.chunk / p.of));
export const progressCount = (p) => `${p.chunk}/${p.of}`;
export const progressLabel = (p) => `Transcribing — chunk ${p.chunk} of ${p.of}`;

export const dockOf = (v) => (v === 'left' || v === 'right' ? v : 'bottom');

// The capsule's box: length and thickness along the dock.
export function capsuleBox(phase, dock, meeting) {
  const row = meeting && (phase === 'idle' || phase === 'sleepy') ? MEETING_BOX : PHASES[phase] ?? PHASES.idle;
  const side = dock !== 'bottom';
  const [w, h] = side ? row.side : row.bottom;
  const column = side && row.orientation === 'strip';
  return column
    ? { orientation: 'column', length: h, thickness: w, waveAxis: 'x' }
    : { orientation: 'row', length: w, thickness: h, waveAxis: 'y' };
}

const LINE_MAX = 192;
const CHAR_W = 6;
export function stillRecordingLine(chord) {
  const long = `Still recording — ${chord} to stop`;
  return long.length * CHAR_W > LINE_MAX ? `Recording — ${chord} to stop` : long;
}
export function handsFreeLine(chord) {
  const long = `Hands-free — ${chord} to stop`;
  return long.length * CHAR_W > LINE_MAX - 16 ? `${chord} to stop` : long;
}
export function blindLine(secure, key = 'Right Ctrl') {
  const app = secure?.app ?? 'another app';
  return secure?.chord
    ? `${key} is blocked by ${app}'s secure field — ${secure.chord} still works`
    : `${key} is blocked by ${app}'s secure field — click to dictate`;
}
// A failure line made short enough for the pill.
export function shortError(line) {
  const t = String(line).replace(/^\s*error:\s*/i, '').replace(/\s+/g, ' ').trim();
  if (t.length <= 32) return t;
  const cut = t.slice(0, 32);
  const space = cut.lastIndexOf(' ');
  return `${space > 32 * 0.6 ? cut.slice(0, space) : cut}…`;
}
export const LINE_PHASES = new Set(['model-loading', 'transcribing', 'polishing', 'pasting', 'thinking', 'empty', 'cancelled', 'error', 'blind', 'listening-locked']);

// Words and rate on the capsule.
export function wordReadout({ progress, phase, estimate, seconds }) {
  let words = null;
  let estimated = false;
  if (progress && phase === 'transcribing') words = progress.wordsSoFar;
  else if (LISTENING.has(phase) && estimate != null) {
    words = Math.round(estimate);
    estimated = true;
  }
  if (words == null) return null;
  const rate = estimated && seconds >= 3 ? Math.round(words / (seconds / 60)) : null;
  const ratePart = rate == null ? '' : ` · ${estimated ? 'about ' : ''}${rate} words per minute`;
  const title = estimated
    ? `About ${words} words so far${ratePart} (estimate until the text is decoded)`
    : `${words} words decoded${ratePart}`;
  return { words, rateText: rate == null ? 'wpm' : `${estimated ? '~' : ''}${rate}`, title };
}

// The press spring: value 0 (rest) to 1 (pressed).
const PRESS = { k: 600, c: 35 };
const DOCK = { k: 300, c: 28 };
export function newSpring() {
  return { value: 0, velocity: 0, target: 0, k: PRESS.k, c: PRESS.c };
}
export function springKick(s, kind, reduced) {
  if (kind === 'press') Object.assign(s, { target: 1, k: PRESS.k, c: PRESS.c });
  else if (kind === 'release') Object.assign(s, { target: 0, k: PRESS.k, c: PRESS.c, velocity: s.velocity - 70 * Math.max(s.value, 0) });
  else Object.assign(s, { target: 0, k: DOCK.k, c: DOCK.c, velocity: s.velocity - 60 * Math.max(s.value, 0.55) });
  if (reduced) Object.assign(s, { value: s.target, velocity: 0 });
}
export const springAtRest = (s) => Math.abs(s.value - s.target) < 0.002 && Math.abs(s.velocity) < 0.002 * Math.sqrt(s.k);
export function springStep(s, seconds) {
  let left = Math.min(1 / 15, Math.max(0, seconds));
  const h = 1 / 120;
  while (left > 1e-9) {
    const dt = Math.min(h, left);
    const a = -s.k * (s.value - s.target) - s.c * s.velocity;
    s.velocity += a * dt;
    s.value += s.velocity * dt;
    left -= dt;
  }
  return s.value;
}
export const squashScale = (v) => ({ x: 1 + 0.084 * v, y: 1 - 0.084 * v });

export const LEVEL_PEAKS = [0.3, 0.52, 0.72, 0.9, 1, 0.9, 0.72, 0.52, 0.3];
export const DRAG_THRESHOLD = 3;
export const movedFar = (dx, dy) => Math.hypot(dx, dy) > DRAG_THRESHOLD;

// Rectangles {x, y, w, h}.
export function union(rects) {
  const list = rects.filter(Boolean);
  if (list.length === 0) return null;
  const x = Math.min(...list.map((r) => r.x));
  const y = Math.min(...list.map((r) => r.y));
  return {
    x,
    y,
    w: Math.max(...list.map((r) => r.x + r.w)) - x,
    h: Math.max(...list.map((r) => r.y + r.h)) - y,
  };
}
export function grow(r, by, bounds) {
  const x = Math.max(0, r.x - by);
  const y = Math.max(0, r.y - by);
  const right = Math.min(bounds.w, r.x + r.w + by);
  const bottom = Math.min(bounds.h, r.y + r.h + by);
  return { x, y, w: right - x, h: bottom - y };
}
export const inside = (r, px, py) => !!r && px >= r.x && px <= r.x + r.w && py >= r.y && py <= r.y + r.h;
// The clickable rectangle: the overlays alone while any is up, else the hot area with the badge.
export function hitbox(base, badge, overlays) {
  const up = overlays.filter(Boolean);
  return up.length ? union(up) : union([base, badge]);
}
export function roundRect(r) {
  return r ? { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) } : null;
}
export const sameRect = (a, b) => !!a && !!b && a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;

// Copy card.
export const CARD_TEXT_MAX = 140;
export function acceptCard(c) {
  if (!c || typeof c !== 'object' || typeof c.text !== 'string' || c.text === '') return null;
  if (!(c.repairService == null || typeof c.repairService === 'string')) return null;
  return c;
}
export function cardText(text) {
  const t = String(text).replace(/\s+/g, ' ').trim();
  const chars = [...t];
  return chars.length > CARD_TEXT_MAX ? `${chars.slice(0, CARD_TEXT_MAX - 1).join('')}…` : t;
}
const names = (list) => (list.length < 2 ? list.join('') : `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`);
export function cardWarning(card) {
  const list = Array.isArray(card.blockedPermissions) ? card.blockedPermissions.filter((n) => typeof n === 'string' && n) : [];
  if (list.length === 0) return null;
  return withProductName(`Murmel can't type here: ${names(list)} ${list.length > 1 ? 'are' : 'is'} off.`, card.product);
}
export function cardHint(card, copied) {
  if (card.reason === 'target_moved') return 'The app you dictated into isn\'t in front — held in the pill. Insert puts it where you are now.';
  if (card.reason === 'secure_field') return 'Not pasted: that\'s a password field. Held in the pill, not on your clipboard.';
  if (card.reason === 'ax_unverified' && copied) return 'It may already be in — if not, press Ctrl+V.';
  if (card.repairService) return copied ? 'Copied — press Ctrl+V. Repair to auto-insert.' : 'Press Copy, then Ctrl+V. Repair to auto-insert.';
  return copied ? 'Copied — press Ctrl+V.' : 'Press Copy, then Ctrl+V.';
}
export const CARD_LEAVES_MS = 30000;
export const cardLeaves = (card) => card.reason !== 'target_moved' && card.reason !== 'secure_field';

// Meeting offer.
export function acceptOffer(o) {
  if (!o || typeof o.key !== 'string' || o.key === '') return null;
  if (!(o.title === undefined || o.title === null || typeof o.title === 'string')) return null;
  if (o.source !== 'calendar' && o.source !== 'app') return null;
  return o;
}

// Tips.
export const TIP_MS = 9000;
const WEEK_MS = 7 * 24 * 3600 * 1000;
export function pickTip({ ledger, takes, last, shownThisPage, now }) {
  if (shownThisPage || !last) return null;
  const shown = new Set(Array.isArray(ledger?.shown) ? ledger.shown : []);
  const first = Number(ledger?.firstSeenMs);
  if (Number.isFinite(first) && now - first >= WEEK_MS) return null;
  const total = (Number(ledger?.successfulTakes) || 0) + takes;
  if (total >= 20) return null;
  const candidates = [];
  if (!last.textFieldFocused) candidates.push('no-text-field');
  if (last.appCategory === 'code' && last.textFieldFocused) candidates.push('code-editor');
  if (!(Number(ledger?.meetingsRecorded) > 0) && total >= 3) candidates.push('meetings');
  return candidates.find((c) => !shown.has(c)) ?? null;
}

// Language chip, from `language_options` ({prefs: {primary, set, auto}, offered, supportsDetect, notice}).
const prefsOf = (options) => {
  const p = options?.prefs ?? {};
  return { primary: String(p.primary ?? ''), set: Array.isArray(p.set) ? p.set : [], auto: p.auto === true };
};
function langName(options, code) {
  const o = (Array.isArray(options.offered) ? options.offered : []).find((l) => l.code === code);
  return o?.name ?? code.toUpperCase();
}
export function chipOf(options) {
  const { primary, set, auto } = prefsOf(options);
  if (set.length < 2) return null;
  const detect = auto && options.supportsDetect !== false;
  const label = detect ? `Auto ${set.map((c) => c.toUpperCase()).join('/')}` : (primary || set[0]).toUpperCase();
  const head = detect
    ? `Detecting ${set.map((c) => langName(options, c)).join(' or ')}`
    : `Dictating in ${langName(options, primary || set[0])}`;
  const notice = trimmed(options.notice);
  return { label, title: notice ? `${head}. ${notice}` : `${head}. Click to switch.`, warn: !!notice, detect };
}
// The preferences after a click: the entry after the current one in [auto?, codes in offered order].
export function nextLanguage(options) {
  const { primary, set, auto } = prefsOf(options);
  const offered = (Array.isArray(options.offered) ? options.offered : []).map((l) => l.code).filter((c) => set.includes(c));
  const codes = [...offered, ...set.filter((c) => !offered.includes(c))];
  const detectOk = options.supportsDetect !== false;
  const cycle = [...(detectOk ? ['auto'] : []), ...codes];
  const current = auto && detectOk ? 'auto' : primary;
  const next = cycle[(cycle.indexOf(current) + 1) % cycle.length];
  return next === 'auto' ? { primary, set, auto: true } : { primary: next, set, auto: false };
}

// Meeting after-state from the meeting's progress events; null when the event is not ours.
export const AFTER_CLEARS_MS = 10000;
const FAILED_SENTENCE = 'Murmel could not transcribe this meeting.';
const WAITING_SENTENCE = 'No speech model is downloaded yet. Download one in Settings and Murmel transcribes this meeting automatically.';
export function afterStateOn(prev, ev, id) {
  if (!ev || typeof ev.state !== 'string' || (id != null && ev.id !== id)) return prev;
  const meetingId = ev.id ?? id;
  switch (ev.state) {
    case 'transcribing': {
      const p = Math.min(100, Math.max(0, Math.round(Number(ev.percent) || 0)));
      const kept = prev?.kind === 'processing' && !prev.summarizing ? Math.max(prev.percent, p) : p;
      return { kind: 'processing', percent: kept, summarizing: false, id: meetingId };
    }
    case 'notes_queued':
    case 'preparing_notes':
    case 'summarizing':
      return { kind: 'processing', percent: 100, summarizing: true, id: meetingId };
    case 'complete':
    case 'partial':
    case 'notes_ready':
    case 'notes_cancelled':
      return { kind: 'ready', id: meetingId };
    case 'notes_failed':
    case 'failed':
      return { kind: 'failed', sentence: trimmed(ev.error) ?? FAILED_SENTENCE, id: meetingId };
    case 'waiting_for_model':
      return { kind: 'waiting', sentence: trimmed(ev.error) ?? WAITING_SENTENCE, id: meetingId };
    default:
      return prev;
  }
}

// Characters that can draw the pill, by id; an unknown choice falls back to "classic".
export function registerCharacter(registry, character) {
  const id = typeof character?.id === 'string' ? character.id.trim() : '';
  if (id === '') throw new Error('registerCharacter: a character needs an id');
  const taken = registry.get(id);
  if (taken && taken !== character) throw new Error(`registerCharacter: "${id}" is already registered`);
  registry.set(id, character);
  return registry;
}
export const characterFor = (registry, style) => registry.get(style) ?? registry.get('classic');
