// How a failed command becomes one line for the user, with the one thing to do about it.

export function isCommandError(value) {
  return value !== null && typeof value === 'object' && typeof value.code === 'string' && typeof value.message === 'string';
}

export function errorMessage(value) {
  if (isCommandError(value)) return value.message;
  if (value instanceof Error) return value.message;
  return String(value);
}

export function errorCode(value) {
  return isCommandError(value) ? value.code : undefined;
}

export const ACTION_LABELS = {
  support: 'Send report',
  permissions: 'Open Permissions',
  models: 'Open Models',
  'copy-again': 'Copy again',
  retry: 'Retry',
};

export function failureAction(kind, arg) {
  if (!kind) return null;
  const action = { kind, label: ACTION_LABELS[kind] };
  if (arg !== undefined) action.arg = arg;
  return action;
}

const COPY = {
  mic_permission_required: ['Murmel needs microphone access to hear you.', 'permissions'],
  silent_capture: ['That take recorded silence — check your microphone and its permission.', 'permissions'],
  cancelled: ['Cancelled — the recording is kept in History.', null],
  mic_unavailable: ['Murmel could not open the microphone — check that an input device is connected.', 'permissions'],
  mic_disconnected: ['The microphone disconnected mid-take — the audio was kept, press Retry.', null],
  model_missing: ['No speech model installed — download one to start dictating.', 'models'],
  capture_failed: ['Murmel could not save that recording. Try again, and send a report if it keeps happening.', 'support'],
  take_partial: ['Part of that take did not decode — its audio is kept: press Retry on Home.', null],
  transcription_failed: ['The speech engine could not transcribe that take — the audio was kept, press Retry.', null],
  history_write_failed: ['Murmel transcribed that take but could not save it to History.', 'support'],
  clipboard_failed: ['Murmel could not put the text on the clipboard — it is saved in History.', null],
  paste_not_confirmed: ['The paste may not have landed — the text is on your clipboard.', 'copy-again'],
  paste_not_copied: [
    'The paste may not have landed, and the text is not on your clipboard — press Copy again to put it there.',
    'copy-again',
  ],
  take_failed: ['Murmel could not finish that take. Send a report so we can see why.', 'support'],
};

export const DEFAULT_FAILURE_LINE = 'Murmel could not finish that. If it keeps happening, send a report.';

// The catalogued row of `code`, or null.
export function catalogued(code) {
  const row = typeof code === 'string' && Object.hasOwn(COPY, code) ? COPY[code] : null;
  return row ? { line: row[0], action: failureAction(row[1]) } : null;
}

// The row of `code`, or the default entry for a missing or unknown code.
export function failureCopy(code) {
  return catalogued(code) ?? { line: DEFAULT_FAILURE_LINE, action: failureAction('support') };
}

// { line, action } for a failed command. A plain failure never shows the native message:
// only catalogued codes and refusals written for the user reach the screen.
export function describeFailure(error, fallbackLine) {
  const code = errorCode(error);
  const row = catalogued(code);
  if (row) return row;
  if (code === 'refused' && error.message.trim() !== '') return { line: error.message, action: null };
  console.warn('[murmel] uncatalogued failure:', error);
  if (fallbackLine) return { line: fallbackLine, action: failureAction('support') };
  return failureCopy(undefined);
}

// The toast of a "paste_failed" event.
export function pasteFailureToast(payload) {
  const code = payload && payload.code === 'paste_not_confirmed' ? 'paste_not_confirmed' : 'paste_not_copied';
  return { key: 'paste', line: COPY[code][0], tone: 'error', action: failureAction('copy-again', payload?.id) };
}

// Replaces the product word in `text` by `productName` when the application runs under
// another name; "Murmel Test" stays as it is.
export function withProductName(text, productName) {
  const name = typeof productName === 'string' ? productName.trim() : '';
  if (name === '' || name === 'Murmel') return text;
  return text.replace(/\bMurmel\b(?! Test)/g, () => name);
}
