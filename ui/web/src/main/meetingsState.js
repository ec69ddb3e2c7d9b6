// The meetings' state: what the whole window follows (the list the sidebar counts, the
// recorder's status, each meeting's progress, the system-audio setup that Permissions and
// Settings show too) and what only the Meetings page keeps (its search, the meeting it
// has open, the kind picked, the delete being confirmed).
import { useCallback, useEffect, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { seedNotesJobs } from '../shared/meetings.js';
import { useLive } from './live.js';
import { usePageState } from './pageState.js';

const ignore = () => {};

// The Meetings page's own cells, kept while another page is shown.
const QUERY = 'meetings.query';
const OPEN = 'meetings.open';
const KIND = 'meetings.kind';
const BUSY = 'meetings.busy';
const CONFIRM_DELETE = 'meetings.confirmDelete';

export function useMeetingsPage() {
  const [meetingQuery, setMeetingQuery] = usePageState(QUERY, '');
  const [openMeeting, setOpenMeeting] = usePageState(OPEN, null);
  const [meetingKind, setMeetingKind] = usePageState(KIND, 'unknown');
  const [meetingBusy, setMeetingBusy] = usePageState(BUSY, false);
  const [confirmDeleteMeeting, setConfirmDeleteMeeting] = usePageState(CONFIRM_DELETE, null);
  return {
    meetingQuery, setMeetingQuery, openMeeting, setOpenMeeting, meetingKind, setMeetingKind,
    meetingBusy, setMeetingBusy, confirmDeleteMeeting, setConfirmDeleteMeeting,
  };
}

export function useMeetings(keeper, { toastError }) {
  const [meetings, setMeetings] = useState([]);
  const [meetingsLoading, setMeetingsLoading] = useState(true);
  const [meetingsError, setMeetingsError] = useState(null);
  const [meetingStatus, setMeetingStatus, meetingStatusRef] = useLive(null);
  const [meetingKinds, setMeetingKinds] = useState([]);
  const [meetingProgress, setMeetingProgress] = useState({});

  useEffect(() => {
    invoke('meeting_status').then(setMeetingStatus, ignore);
    invoke('meeting_kind_choices').then(setMeetingKinds, ignore);
    invoke('list_notes_jobs').then((jobs) => setMeetingProgress((m) => seedNotesJobs(m, jobs)), ignore);
  }, []);

  const loadMeetings = useCallback(async (q) => {
    setMeetingsLoading(true);
    try {
      const rows = await invoke('list_meetings', { query: q ?? '' });
      setMeetings(Array.isArray(rows) ? rows : []);
      setMeetingsError(null);
    } catch (e) {
      setMeetingsError(errorMessage(e));
    } finally {
      setMeetingsLoading(false);
    }
  }, []);
  // The list again, for the search the Meetings page shows.
  const reloadMeetings = useCallback(() => loadMeetings(keeper.get(QUERY, '')), [loadMeetings]);

  const openMeetingDetail = useCallback(async (id) => {
    try {
      keeper.set(OPEN, await invoke('get_meeting', { id }));
      keeper.set(CONFIRM_DELETE, null);
    } catch (e) {
      console.warn('get_meeting failed', e);
    }
  }, []);
  const closeMeetingDetail = useCallback(() => keeper.set(OPEN, null), []);
  // A command whose failure is toasted.
  const tell = async (command, args) => {
    try {
      await invoke(command, args);
    } catch (e) {
      toastError(e);
    }
  };
  const retryMeeting = useCallback(async (id) => {
    await tell('retry_meeting', { id });
    reloadMeetings();
  }, [toastError, reloadMeetings]);
  const retryNotes = useCallback((id) => tell('retry_meeting_summary', { id }), [toastError]);
  const cancelNotes = useCallback((id) => tell('cancel_meeting_summary', { id }), [toastError]);

  return {
    meetings, meetingsLoading, meetingsError, meetingStatus, setMeetingStatus, meetingStatusRef,
    meetingKinds, meetingProgress, setMeetingProgress,
    loadMeetings, reloadMeetings, openMeetingDetail, closeMeetingDetail, retryMeeting, retryNotes, cancelNotes,
  };
}

// Whether this computer's own audio output can be recorded, as the setup check last saw it.
export function useSystemAudio({ toastError }) {
  const [sysAudio, setSysAudio] = useState(null);
  const [sysAudioBusy, setSysAudioBusy] = useState(false);
  const [sysAudioGate, setSysAudioGate] = useState({
    available: true,
    message:
      "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server). Meeting notes still record your microphone.",
  });

  useEffect(() => {
    invoke('notetaker_status').then(
      (n) =>
        setSysAudioGate((g) => ({ available: n?.systemAudioAvailable ?? g.available, message: n?.systemAudioMessage || g.message })),
      ignore,
    );
    invoke('system_audio_setup').then(setSysAudio, ignore);
  }, []);

  const refreshSystemAudio = useCallback(async () => {
    try {
      setSysAudio(await invoke('system_audio_setup'));
    } catch {
      /* the setup card keeps its last state */
    }
  }, []);
  const runSystemAudioSetup = useCallback(async () => {
    setSysAudioBusy(true);
    try {
      setSysAudio(await invoke('run_system_audio_setup'));
    } catch (e) {
      toastError(e);
    } finally {
      setSysAudioBusy(false);
    }
  }, [toastError]);

  return { sysAudio, sysAudioBusy, sysAudioGate, refreshSystemAudio, runSystemAudioSetup };
}
