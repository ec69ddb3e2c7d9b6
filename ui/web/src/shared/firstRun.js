// The first run's rules: steps, the microphone as the flow sees it, and when a try-it
// take counts as pasted.

export const PROGRESS = ['welcome', 'permissions', 'calibration', 'try-it', 'done'];
export const FAILURE_STEPS = {
  'no-mic': 'try-it-no-mic',
  'no-accessibility': 'try-it-no-accessibility',
  'no-model': 'try-it-no-model',
  'paste-refused': 'try-it-paste-refused',
  'no-speech': 'try-it-no-speech',
  'auto-paste-off': 'try-it-auto-paste-off',
};
// Steps during which the permission report is read again every 2 s.
export const POLLED_STEPS = ['permissions', 'try-it-no-mic', 'try-it-no-accessibility'];
export const PERM_POLL_MS = 2000;
export const SETTLE_RECHECK_MS = 1500;
export const AWAIT_LIMIT_MS = 30000;

// The dot of the progress row a step lights; a failure step counts as try-it.
export function progressIndex(step) {
  if (typeof step === 'string' && step.startsWith('try-it')) return 3;
  return Math.max(0, PROGRESS.indexOf(step));
}

// The sound server's answers: the grant's own four words, then why a server that did
// not refuse still gives no microphone.
export const MIC = ['not_determined', 'authorized', 'denied', 'restricted', 'no_server', 'no_source', 'busy', 'silent'];

// Whether a take may start: a source that was silent may have been unmuted since.
export const micUsable = (status) => status === 'authorized' || status === 'silent';

// The microphone status: the report's own word when it has one, else what the booleans
// and the user's request in this flow imply.
export function micStatusOf(report, asked) {
  if (report && report.microphoneStatus !== undefined && report.microphoneStatus !== null) {
    if (MIC.includes(report.microphoneStatus)) return report.microphoneStatus;
    return report.microphone === true ? 'authorized' : 'not_determined';
  }
  if (report?.microphone === true) return 'authorized';
  return asked ? 'denied' : 'not_determined';
}

const SOUND = "your desktop's Sound settings (or in pavucontrol)";
const MIC_ROWS = {
  not_determined: {
    title: 'Microphone',
    body: 'Murmel needs your microphone to hear you. Checking asks the sound server, and this row updates as soon as it answers.',
    action: 'request',
  },
  authorized: { title: 'Microphone', body: 'The sound server offers a microphone. Nothing else to do here.', action: null },
  denied: {
    title: 'The sound server refused Murmel',
    body: "The sound server refused Murmel's connection. Check that Murmel runs as your own user and that the sound server's access cookie is readable. This row updates on its own.",
    action: null,
  },
  restricted: {
    title: 'Microphone is managed for you',
    body: 'A system policy on this computer decides microphone access, so neither you nor Murmel can change it here. Whoever manages this computer can allow Murmel to use the microphone.',
    action: null,
  },
  no_server: {
    title: 'No sound server is running',
    body: "No sound server answers, so Murmel has nothing to record from. Start PipeWire's pulse server or PulseAudio (systemctl --user start pipewire-pulse, or pulseaudio --start). This row updates on its own.",
    action: null,
  },
  no_source: {
    title: 'No microphone found',
    body: `The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. Plug one in, or choose one as the input in ${SOUND}. This row updates on its own.`,
    action: 'settings',
  },
  busy: {
    title: 'The microphone is busy',
    body: `Another program holds the microphone. Close that program, or choose another input in ${SOUND}. This row updates on its own.`,
    action: 'settings',
  },
  silent: {
    title: 'The microphone gives only silence',
    body: `The last recording was silence — the microphone may be muted or turned all the way down. Unmute it or raise its level in ${SOUND}, then try again.`,
    action: 'settings',
  },
};

export const micRow = (status) => MIC_ROWS[status] ?? MIC_ROWS.not_determined;

// The hint shown on a record button while the microphone is not usable.
export function micHint(status) {
  switch (status) {
    case 'denied': return 'Microphone refused by the sound server — see above';
    case 'restricted': return "Microphone restricted by this computer's policy";
    case 'no_server': return 'No sound server — start one to record';
    case 'no_source': return 'No microphone — plug one in to record';
    case 'busy': return 'Microphone busy — close the program holding it';
    default: return 'Check the microphone above to record';
  }
}

export const normalise = (text) =>
  String(text ?? '')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();

// Non-overlapping occurrences of `needle` in `hay`.
export function occurrences(hay, needle) {
  if (!needle) return 0;
  let n = 0;
  for (let at = hay.indexOf(needle); at !== -1; at = hay.indexOf(needle, at + needle.length)) n++;
  return n;
}

// Whether the attempt's words reached the field: the take finished, pasted, with
// automatic paste on, and the field holds the heard text once more than before the take.
export function attemptLanded(attempt, fieldText, autoPasteOn) {
  if (!attempt.doneOk || attempt.pasted !== true || attempt.pasteFailed || !autoPasteOn) return false;
  const said = normalise(attempt.transcript);
  if (!said) return false;
  return occurrences(normalise(fieldText), said) > occurrences(normalise(attempt.baseline), said);
}

// The failure step that explains a failed attempt, most basic cause first.
export function failureKind({ micStatus, modelReady, heard, autoPasteOn, accessibility }) {
  if (micStatus !== 'authorized') return 'no-mic';
  if (!modelReady) return 'no-model';
  if (!heard) return 'no-speech';
  if (!autoPasteOn) return 'auto-paste-off';
  if (accessibility !== true) return 'no-accessibility';
  return 'paste-refused';
}
