// The Settings page's pure rules: which speed row is active, how a language toggle
// changes the preferences, what a recorded chord may be, the diagnostics lines, and the
// checks of writing samples and custom rules.

import { pttKey } from './status.js';

export const SETTINGS_TABS = [
  ['dictation', 'Dictation'],
  ['shortcut', 'Shortcut'],
  ['snippets', 'Snippets'],
  ['audio', 'Audio'],
  ['companion', 'Companion'],
  ['advanced', 'Advanced'],
  ['meetings', 'Meetings'],
  ['privacy', 'Privacy'],
  ['diagnostics', 'Diagnostics'],
];

// ---- Dictation --------------------------------------------------------------------

// The polish speed row that matches the stored deadline: the nearest one (the earlier
// row on a tie); without a stored number the "balanced" row, else the first.
export function activeSpeed(speeds, stored) {
  if (!Array.isArray(speeds) || speeds.length === 0) return null;
  if (typeof stored !== 'number' || !Number.isFinite(stored)) return speeds.find((s) => s.id === 'balanced') ?? speeds[0];
  let best = speeds[0];
  for (const s of speeds) if (Math.abs(s.deadlineMs - stored) < Math.abs(best.deadlineMs - stored)) best = s;
  return best;
}

// The language preferences after toggling `code`. The last language is never removed
// and a full set takes no more; removing the primary promotes the first remaining code.
export function toggleLanguage(prefs, code, maxSet) {
  const set = Array.isArray(prefs?.set) ? prefs.set : [];
  const same = { primary: prefs?.primary, set: [...set], auto: prefs?.auto };
  if (set.includes(code)) {
    if (set.length <= 1) return same;
    const rest = set.filter((c) => c !== code);
    return { ...same, set: rest, primary: prefs.primary === code ? rest[0] : prefs.primary };
  }
  if (typeof maxSet === 'number' && set.length >= maxSet) return same;
  return { ...same, set: [...set, code] };
}

export const LIST_STYLES = [
  ['markdown', 'Bullets and headings'],
  ['plain', 'Simple bullets'],
  ['off', 'Leave it as I said it'],
];
const isListStyle = (v) => LIST_STYLES.some(([s]) => s === v);

// The per-application list styles to show: known styles only, by application id in
// character-code order.
export function listOverrides(map) {
  if (!map || typeof map !== 'object') return [];
  return Object.entries(map)
    .filter(([, v]) => isListStyle(v))
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
}

// The override map with `app` (trimmed) set to `style`; a blank id changes nothing.
export function setOverride(map, app, style) {
  const base = map && typeof map === 'object' ? map : {};
  const id = String(app ?? '').trim();
  if (id === '') return base;
  return { ...base, [id]: style };
}

// ---- Shortcuts --------------------------------------------------------------------

// Chords the desktop keeps for itself: [ctrl, alt, shift, cmd, code, what].
export const SYSTEM_SHORTCUTS = [
  [0, 0, 0, 1, 'KeyQ', 'Quit'],
  [0, 0, 0, 1, 'KeyW', 'Close Window'],
  [0, 0, 0, 1, 'KeyC', 'Copy'],
  [0, 0, 0, 1, 'KeyV', 'Paste'],
  [0, 0, 0, 1, 'KeyX', 'Cut'],
  [0, 0, 0, 1, 'KeyZ', 'Undo'],
  [0, 0, 0, 1, 'KeyA', 'Select All'],
  [0, 0, 0, 1, 'KeyS', 'Save'],
  [0, 0, 0, 1, 'KeyH', 'Hide'],
  [0, 0, 0, 1, 'KeyM', 'Minimize'],
  [0, 0, 0, 1, 'Tab', 'the app switcher'],
  [0, 0, 0, 1, 'Space', 'search'],
  [0, 0, 0, 1, 'Backquote', 'next window'],
  [0, 0, 1, 1, 'KeyQ', 'Log Out'],
  [0, 0, 1, 1, 'Digit3', 'screenshot'],
  [0, 0, 1, 1, 'Digit4', 'screenshot selection'],
  [0, 0, 1, 1, 'Digit5', 'the screenshot toolbar'],
  [1, 0, 1, 1, 'Digit3', 'screenshot to the clipboard'],
  [1, 0, 1, 1, 'Digit4', 'screenshot selection to the clipboard'],
  [1, 0, 0, 1, 'KeyQ', 'Lock Screen'],
  [1, 0, 0, 1, 'KeyF', 'full screen'],
  [1, 0, 0, 1, 'Space', 'the emoji picker'],
  [1, 0, 0, 1, 'KeyD', 'Look Up'],
  [0, 1, 0, 1, 'Escape', 'Force Quit'],
  [0, 1, 0, 1, 'KeyD', 'show / hide the dock'],
  [0, 1, 0, 1, 'Space', 'file search'],
  [0, 1, 0, 1, 'KeyH', 'Hide Others'],
  [0, 1, 0, 1, 'KeyM', 'Minimize All'],
  [0, 1, 0, 1, 'KeyW', 'Close All'],
  [1, 0, 0, 0, 'Space', 'input-source switching'],
  [1, 1, 0, 0, 'Space', 'input-source switching'],
  [1, 0, 0, 0, 'ArrowUp', 'the window overview'],
  [1, 0, 0, 0, 'ArrowDown', "the application's windows"],
  [1, 0, 0, 0, 'ArrowLeft', 'the previous workspace'],
  [1, 0, 0, 0, 'ArrowRight', 'the next workspace'],
];

export const MODIFIER_CODES = [
  'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'ShiftLeft', 'ShiftRight', 'CapsLock', 'Fn',
];

// "Ctrl+Alt+Shift+Super+K": the held modifiers in that order (the command key is Super
// here), then the code without a leading "Key" or "Digit".
export function chordLabel(chord) {
  if (!chord || typeof chord.code !== 'string') return '';
  const mods = [chord.ctrl && 'Ctrl', chord.alt && 'Alt', chord.shift && 'Shift', chord.cmd && 'Super'].filter(Boolean);
  return [...mods, chord.code.replace(/^(Key|Digit)/, '')].join('+');
}

// What the desktop does with exactly this chord, or null.
export function systemShortcut(chord) {
  const row = SYSTEM_SHORTCUTS.find(
    ([c, a, s, m, code]) =>
      code === chord.code && !!c === !!chord.ctrl && !!a === !!chord.alt && !!s === !!chord.shift && !!m === !!chord.cmd,
  );
  return row ? row[5] : null;
}

const BARE_OK = /^(Escape|F([1-9]|1[0-9]|20))$/;

// Null when `chord` may be saved as a global chord, else the sentence that refuses it.
export function chordRefusal(chord, bareAllowed) {
  const label = chordLabel(chord);
  const what = systemShortcut(chord);
  if (what) return `${label} is the desktop's ${what} — pick another chord`;
  if (chord.cmd && !chord.ctrl && !chord.alt) return `${label} is an app menu shortcut in every app — add Ctrl or Alt`;
  if (chord.ctrl || chord.alt || chord.cmd) return null;
  if (bareAllowed && !chord.shift && BARE_OK.test(chord.code)) return null;
  if (bareAllowed) {
    return `${label} would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super`;
  }
  return `${label} needs Ctrl, Alt or Super — Murmel holds it in every app`;
}

// The recorded chord of a key press.
export function chordOf(ev) {
  return { code: ev.code, ctrl: !!ev.ctrlKey, alt: !!ev.altKey, cmd: !!ev.metaKey, shift: !!ev.shiftKey };
}

export const isModifierOnly = (ev) => MODIFIER_CODES.includes(ev.code);

// The label of a hold binding over this desktop's push-to-talk key, as the status names
// them ("Right Ctrl"; "F13", "Ctrl+F13" or "F13 / Ctrl+F13" for a key that is not Ctrl).
export function holdLabel(binding, status) {
  const labels = status?.holdLabels;
  const word = binding === 'fn' || binding === 'both' ? binding : 'fn_control';
  if (labels && typeof labels[word] === 'string' && labels[word]) return labels[word];
  return pttKey(status);
}

// What a key press on the hold-key recorder means: { ctrl } to set that key (held alone,
// or with Ctrl), { refuse } with why not, or { pending } for a modifier, which is the
// key itself only if it is let go with no other key pressed (see holdKeyRelease).
const MODIFIER_KEYS = ['Control', 'Alt', 'AltGraph', 'Meta', 'Super', 'OS', 'Shift', 'Hyper'];
export function holdKeyPress(ev) {
  if (MODIFIER_KEYS.includes(ev.key)) return { pending: true };
  if (ev.altKey || ev.metaKey || ev.shiftKey) {
    return { refuse: 'A hold key goes alone or with Ctrl — press the key alone, or hold Ctrl with it.' };
  }
  return { ctrl: ev.ctrlKey === true };
}
// The release that makes a pending modifier press the hold key: the same key let go.
export const holdKeyRelease = (ev, pending) => pending != null && ev.code === pending.code;

// Status chip tone of a binding row.
export function chipTone(state) {
  if (['works', 'ready', 'during_take_only'].includes(state)) return 'ok';
  if (['paused', 'not_started', 'awaiting_desktop'].includes(state)) return 'warn';
  return 'bad';
}

// ---- Snippets -----------------------------------------------------------------------

export const canAddSnippet = (trigger, expansion) =>
  String(trigger ?? '').trim() !== '' && String(expansion ?? '').trim() !== '';

// ---- Advanced -----------------------------------------------------------------------

export const KIND_LABELS = { bundled: 'Bundled', open_ai_compatible: 'OpenAI-compatible' };

export function shownProviders(view) {
  const wired = Array.isArray(view?.wiredKinds) ? view.wiredKinds : [];
  return (Array.isArray(view?.providers) ? view.providers : []).filter((p) => wired.includes(p.kind));
}

export function leaveSummary(activeLeaves) {
  if (!Array.isArray(activeLeaves) || activeLeaves.length === 0) return null;
  return activeLeaves.map((l) => (l.task === 'notes' ? `Notes go to ${l.host}` : `Polish goes to ${l.host}`)).join(' · ');
}

export function testResultLine(result) {
  if (result.ok) return `Connected in ${result.latencyMs} ms — replied “${result.reply ?? ''}”`;
  return `Failed after ${result.latencyMs} ms — ${result.error || 'unknown error'}`;
}

// ---- Privacy ------------------------------------------------------------------------

const parsed = (text) => {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
};

// A stored time as a local date; the raw text when it does not parse; empty when missing.
export function localDate(text) {
  const d = parsed(text);
  if (d) return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  return typeof text === 'string' ? text : '';
}

export function localDateTime(text) {
  const d = parsed(text);
  if (d) return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
  return typeof text === 'string' ? text : '';
}

export function consentLine(consent) {
  if (!consent || consent.shouldShow || !consent.acknowledgedAt) {
    return 'You have not seen the recording notice yet — it appears the first time you record a meeting.';
  }
  return `Recording notice shown ${localDate(consent.acknowledgedAt)}. Recording other people stays your call.`;
}

export function sidecarSentence(engine) {
  const s = engine?.polishSidecar;
  switch (s?.state) {
    case 'ready':
      return 'Ready — High cleanup is rewriting your takes.';
    case 'starting':
      return 'Starting — loading its model. Takes stay rules-only until it is ready.';
    case 'failed':
      return `Stopped (${s.reason || 'unknown'}) — takes stay rules-only for the rest of this session.`;
    case 'not-installed':
      return 'Not running — High cleanup is using the rules stage only.';
    default:
      return 'Checking…';
  }
}

const SETUP = 'Set up meeting recording';
const AGAIN = 'Run the permission check again';

const MIC_STILL = 'Meeting notes still record your microphone.';

// The gate's message as one sentence that says the microphone still records: the native
// message already ends with that clause, so it is added only where it is missing, and
// the message gets one full stop.
function gateLine(message) {
  const text = String(message ?? '').trim().replace(/\.+$/, '');
  if (text.endsWith(MIC_STILL.slice(0, -1))) return `${text}.`;
  return text ? `${text}. ${MIC_STILL}` : MIC_STILL;
}

// The system-audio panel's state: tone, whether the check may run, the button's label,
// whether the settings link shows, and the state line.
export function sysAudioState(gate, record) {
  const unavailable = (message) => ({
    tone: 'idle',
    canRun: false,
    action: SETUP,
    link: false,
    line: gateLine(message),
  });
  if (gate && gate.available === false) return unavailable(gate.message);
  if (!record || !record.hasRun) {
    return {
      tone: 'idle',
      canRun: true,
      action: SETUP,
      link: false,
      line: 'Murmel has not asked for system-audio permission yet. Run this once and the alert arrives here instead of mid-call.',
    };
  }
  const date = localDate(record.lastRunAt);
  switch (record.verdict) {
    case 'granted':
      return {
        tone: 'ok',
        canRun: true,
        action: AGAIN,
        link: false,
        line: `System audio reached Murmel on ${date}. Your sound settings list its recording whenever it is capturing.`,
      };
    case 'looks_denied':
      return {
        tone: 'bad',
        canRun: true,
        action: AGAIN,
        link: true,
        line: "No system audio was captured in the last 2 meetings while other apps were playing sound. That usually means the sound server has not let Murmel read the monitor of your default output, and it will not ask — check that output in your desktop's Sound settings (or in pavucontrol), then start a new meeting.",
      };
    case 'unavailable':
      return unavailable(gate?.message ?? '');
    case 'failed':
      return {
        tone: 'bad',
        canRun: true,
        action: AGAIN,
        link: true,
        line: `The permission check could not start on ${date}. That is a fault, not a refusal — the logs in Privacy & Diagnostics name the CoreAudio call that failed.`,
      };
    default:
      return {
        tone: 'idle',
        canRun: true,
        action: AGAIN,
        link: true,
        line: `Permission check ran on ${date}. Nothing was playing, so Murmel heard nothing — that is expected. Your first meeting will show whether system audio is coming through.`,
      };
  }
}

// ---- Diagnostics --------------------------------------------------------------------

const yesNo = (v) => (v ? 'yes' : 'no');
const orQ = (v) => (v === undefined || v === null ? '?' : v);

export function healthLine(health) {
  const p = health?.permissions ?? {};
  const m = health?.model ?? {};
  const h = health?.hotkey ?? {};
  const mt = health?.meeting ?? {};
  const i = health?.insert ?? {};
  return [
    // This desktop's mechanisms: the sound server, the accessibility bus (AT-SPI), the
    // hold key's delivery and the synthesized Ctrl+V.
    `mic=${orQ(p.microphone)} at-spi=${orQ(p.accessibility)} hold-key=${orQ(p.input_monitoring)} paste-keys=${orQ(p.post_event)}`,
    `model=${m.selected || 'none'} loaded=${yesNo(m.loaded)}`,
    `hotkey=${h.chord} registered=${yesNo(h.registered)}`,
    `meeting=${mt.state} stage=${mt.lastStage}`,
    `insert=${i.lastPath} outcome=${i.lastOutcome}`,
  ].join(' · ');
}

const byName = ([a], [b]) => (a < b ? -1 : a > b ? 1 : 0);

export function eventLine(ev) {
  const d = new Date(ev.tsMs);
  const time = typeof ev.tsMs === 'number' && !Number.isNaN(d.getTime()) ? d.toISOString().slice(11) : String(ev.tsMs);
  const fields = Object.entries(ev.fields ?? {})
    .sort(byName)
    .map(([k, v]) => `${k}=${typeof v === 'object' && v !== null ? JSON.stringify(v) : v}`);
  return [time, String(ev.level ?? '').toUpperCase(), ev.module, ev.msg, ...fields].join(' ');
}

export function levelClass(level) {
  const l = String(level ?? '').toUpperCase();
  return l === 'ERROR' ? 'error' : l === 'WARN' ? 'warn' : 'info';
}

export function counterLines(counters) {
  return Object.entries(counters ?? {})
    .sort(byName)
    .map(([name, c]) => `${name}  last=${c?.last} count=${c?.count} max=${c?.max}`);
}

// ---- Personal style -----------------------------------------------------------------

export function wordCount(text) {
  const t = String(text ?? '').trim();
  return t === '' ? 0 : t.split(/\s+/).length;
}

// Null when the sample may be added, else why not.
export function sampleCheck(text, context) {
  const samples = Array.isArray(context?.writingSamples) ? context.writingSamples : [];
  if (samples.length >= context.maxSamples) {
    return `You have ${context.maxSamples} samples — remove one to add another.`;
  }
  const words = wordCount(text);
  if (words < context.minSampleWords) {
    return `${words} of at least ${context.minSampleWords} words — paste a whole email or message you wrote.`;
  }
  const used = samples.reduce((n, s) => n + (Number(s.words) || 0), 0);
  const room = Math.max(0, context.maxSampleWordsTotal - used);
  if (words > room) return `${words} words — only ${room} more fit the ${context.maxSampleWordsTotal}-word budget.`;
  return null;
}

export function rulesCheck(text, context) {
  const words = wordCount(text);
  if (words > context.maxRulesWords) return `${words} words — keep custom rules under ${context.maxRulesWords}.`;
  return null;
}

export function preferenceStatus(p) {
  if (p.retractedAt && p.appliedAt) return 'retracted';
  if (p.retractedAt) return 'discarded';
  if (p.active && p.appliedAt) return 'active';
  return 'pending';
}

const APPS = {
  thunderbird: 'Thunderbird',
  'org.mozilla.thunderbird': 'Thunderbird',
  'org.gnome.evolution': 'Evolution',
  slack: 'Slack',
  'com.slack.slack': 'Slack',
  'org.signal.signal': 'Signal',
  'org.gnome.texteditor': 'Text Editor',
};
const LANGS = { en: 'English', es: 'Spanish', fr: 'French', de: 'German', ht: 'Haitian Creole', it: 'Italian', pt: 'Portuguese' };

export function filterDescription(filter) {
  const f = String(filter ?? '');
  if (f === '*') return 'everything I dictate';
  const at = f.indexOf(':');
  if (at < 0) return f;
  const kind = f.slice(0, at);
  const value = f.slice(at + 1);
  if (kind === 'mode') return value;
  if (kind === 'app') return APPS[value.toLowerCase()] ?? value;
  if (kind === 'lang') return Object.hasOwn(LANGS, value) ? LANGS[value] : value;
  return f;
}

// The derived rule as the confirmation reads it: no trailing "." or "!", and a
// lower-case first letter.
export function heardRule(rule) {
  const t = String(rule ?? '').replace(/[.!]+$/, '');
  return t.charAt(0).toLowerCase() + t.slice(1);
}
