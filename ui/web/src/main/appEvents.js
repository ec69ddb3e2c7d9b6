// What the native side tells the main window between loads, and what each event changes
// in the shared state. The listeners are set up once, for the window's life.
import { useEffect } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { putFirst } from '../shared/boot.js';
import { catalogued, failureAction, failureCopy, pasteFailureToast } from '../shared/failures.js';
import { mergeProgress } from '../shared/meetings.js';

const ignore = () => {};

// A take that ended without text, as the events report it.
function takeEvents({ records, history, toasts, setNav, refreshAll }) {
  const { toast } = toasts;
  const takeFailed = (take) => take && take.id !== undefined && records.setFailed((list) => putFirst(list, take, Infinity));
  return [
    [
      'transcript',
      (e) => {
        const entry = e.payload;
        if (!entry || entry.id === undefined) return;
        history.setHistory((list) => putFirst(list, entry));
        invoke('get_insights')
          .then((i) => {
            records.setInsights(i);
            return invoke('list_dictionary');
          })
          .then(records.setDictionary, ignore);
      },
    ],
    ['paste_outcome', (e) => typeof e.payload === 'string' && toast(e.payload, { key: 'paste' })],
    [
      'paste_failed',
      (e) => {
        const t = pasteFailureToast(e.payload);
        toast(t.line, t);
      },
    ],
    [
      'transcript_error',
      (e) => {
        const p = e.payload ?? {};
        const row = catalogued(p.code) ?? failureCopy('take_failed');
        const action = p.failed && p.failed.id !== undefined ? failureAction('retry', p.failed.id) : row.action;
        toast(row.line, { key: 'take', tone: 'error', action });
        takeFailed(p.failed);
      },
    ],
    [
      'take_failed',
      (e) => {
        const p = e.payload ?? {};
        if (p.code !== 'silent_capture') return;
        const row = failureCopy('silent_capture');
        toast(p.message || row.line, { key: 'take', tone: 'error', action: row.action });
        if (p.needsPermission) {
          setNav('permissions');
          refreshAll();
        }
        takeFailed(p.failed);
      },
    ],
    [
      'take_cancelled',
      (e) => {
        const p = e.payload ?? {};
        toast(p.failed ? failureCopy('cancelled').line : p.message || 'Cancelled', { key: 'take' });
        takeFailed(p.failed);
      },
    ],
  ];
}

// The recorder's and the meetings' progress.
function meetingEvents({ records, meetings, consent }) {
  return [
    [
      'meeting',
      (e) => {
        const was = meetings.meetingStatusRef.current;
        meetings.setMeetingStatus(e.payload);
        if (e.payload?.recording === true) consent.noticeRecording();
        if (was?.recording && e.payload && !e.payload.recording) {
          meetings.reloadMeetings();
          records.refreshInsights();
        }
      },
    ],
    [
      'meeting:progress',
      (e) => {
        const p = e.payload;
        if (!p || p.id === undefined) return;
        meetings.setMeetingProgress((m) => mergeProgress(m, p));
        if (p.state !== 'transcribing' && p.state !== 'preparing_notes') meetings.reloadMeetings();
      },
    ],
  ];
}

// Status, settings and where the window should show.
function windowEvents({ records, setSettingsTab, navigateTo }) {
  const { setStatus, setSettings, refreshPerms } = records;
  return [
    ['status', (e) => e.payload && setStatus(e.payload)],
    ['permission_changed', () => refreshPerms()],
    [
      'recording',
      (e) => {
        const on = e.payload === true;
        setStatus((s) => ({
          ...s,
          recording: on,
          // The status that follows says how this take ends (let go of the key, or press
          // the toggle chord again); until then nothing is assumed.
          ...(on ? { message: 'Recording…' } : {}),
        }));
      },
    ],
    ['dictation_proven', () => setSettings((s) => (s ? { ...s, dictationProven: true } : s))],
    ['navigate', (e) => navigateTo(e.payload)],
    ['settings-tab', (e) => typeof e.payload === 'string' && setSettingsTab(e.payload)],
    // The event carries the whole confirmed record: taking all of it keeps the next
    // whole-record save from undoing what changed elsewhere.
    ['settings', (e) => e.payload && typeof e.payload === 'object' && setSettings(e.payload)],
  ];
}

export function useNativeEvents(app) {
  useEffect(() => listenAll([...windowEvents(app), ...takeEvents(app), ...meetingEvents(app)]), []);
}
