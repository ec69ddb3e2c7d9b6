// The application status as the pages read it, and the texts derived from it.

export const DEFAULT_CHORD = 'Ctrl+Alt+Super+Space';
// The push-to-talk key's own name until the status names this desktop's key.
export const DEFAULT_PTT_KEY = 'Right Ctrl';

export function initialStatus() {
  return {
    recording: false,
    busy: false,
    lastError: null,
    message: 'Loading…',
    accessibility: false,
    hotkeys: { carbon: { state: 'notAttempted', reason: null }, fnTap: { state: 'notAttempted' } },
    hotkeyDegraded: null,
    dictateToggleLabel: DEFAULT_CHORD,
    pttKey: DEFAULT_PTT_KEY,
    modelReady: false,
    secureInputBlocked: false,
    secureInputDetail: null,
    handsFree: false,
    engineLoading: false,
  };
}

export const chordRegistered = (s) => s?.hotkeys?.carbon?.state === 'registered';
export const fnDelivering = (s) => s?.hotkeys?.fnTap?.state === 'delivering';
export const chordLabel = (s) => (s?.dictateToggleLabel ? s.dictateToggleLabel : DEFAULT_CHORD);
// The push-to-talk key's own name ("Right Ctrl"), and what the hold binding holds: the
// settings' label when they carry one, else the status's.
export const pttKey = (s) => (typeof s?.pttKey === 'string' && s.pttKey.trim() ? s.pttKey : DEFAULT_PTT_KEY);
export const holdKey = (status, settings) =>
  (typeof settings?.hotkeyLabel === 'string' && settings.hotkeyLabel.trim()) ||
  (typeof status?.holdLabel === 'string' && status.holdLabel.trim()) ||
  pttKey(status);
export const inputMonitoringApplies = (s) => !['secureInput', 'delivering'].includes(s?.hotkeys?.fnTap?.state);

// The status pill's text.
export function statusText(status, needsPerms, settings) {
  const message = typeof status.message === 'string' ? status.message.trim() : '';
  if (message) return message;
  if (status.recording) return 'Listening';
  if (status.busy) return 'Transcribing…';
  if (status.lastError) return 'Something went wrong';
  if (needsPerms) return 'Needs permissions';
  return `Ready — hold ${holdKey(status, settings)} to dictate`;
}

// The status pill's style.
export function pillClass(status) {
  if (status.recording) return 'recording';
  if (status.busy) return 'busy';
  if (status.lastError) return 'error';
  return 'ready';
}

// "TEST BUILD {sha} · {branch}" for a test-channel build, else null.
export function testBuildLabel(info) {
  if (!info || String(info.channel ?? '').trim() !== 'test') return null;
  const sha = String(info.sha ?? '').trim();
  const branch = String(info.branch ?? '').trim();
  const short = sha ? sha.slice(0, 7) : 'local';
  return branch ? `TEST BUILD ${short} · ${branch}` : `TEST BUILD ${short}`;
}
