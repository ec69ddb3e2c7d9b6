// The main page's one shared state: what was loaded at start, what events changed since,
// and the actions every page calls. Nothing here is stored by the page; the native side
// holds every record.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { BOOT_COMMANDS, HISTORY_LIMIT, historyArgs, putFirst } from '../shared/boot.js';
import {
  catalogued,
  describeFailure,
  errorCode,
  errorMessage,
  failureAction,
  failureCopy,
  pasteFailureToast,
} from '../shared/failures.js';
import { mergeProgress, seedNotesJobs } from '../shared/meetings.js';
import { initialStatus, pillClass as pillClassOf } from '../shared/status.js';
import { holdKeyPress, holdKeyRelease, holdLabel } from '../shared/settings.js';
import { dismissToasts, emptyQueue, expireToasts, nextExpiry, pushToast } from '../shared/toastQueue.js';
import { usePolishModelSetup, useSpeechModelSetup } from './ModelSetup.jsx';

export const AppContext = createContext(null);

export function useAppCtx() {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error('useAppCtx must be used inside <AppContext.Provider>');
  return ctx;
}

export const PAGES = ['home', 'permissions', 'meetings', 'insights', 'dictionary', 'scratchpad', 'settings'];
const SEARCH_DEBOUNCE_MS = 200;
const CRASH_TOAST = { key: 'crash', durationMs: 6000 };

const ignore = () => {};

// A state member and its setter, with a ref that always holds the newest value so that
// actions finishing later read the present state, not the one they started with.
export function useLive(initial) {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  ref.current = value;
  const set = useCallback((next) => {
    setValue((prev) => {
      const v = typeof next === 'function' ? next(prev) : next;
      ref.current = v;
      return v;
    });
  }, []);
  return [value, set, ref];
}

export function AppProvider({ children }) {
  // navigation
  const [nav, setNav] = useState('home');
  const [settingsTab, setSettingsTab] = useState('dictation');
  const [userName, setUserName] = useState('');
  // start-up
  const [booting, setBooting] = useState(true);
  const [bootErrors, setBootErrors] = useState({});
  const [bootError, setBootError] = useState(null);
  // status
  const [status, setStatus, statusRef] = useLive(initialStatus);
  const [perms, setPerms] = useState(null);
  const [permsError, setPermsError] = useState(null);
  const [formatting, setFormatting] = useState({ cleanupLevels: [], polishSpeeds: [] });
  // data
  const [settings, setSettings, settingsRef] = useLive(null);
  const [history, setHistory, historyRef] = useLive([]);
  const [query, setQuery, queryRef] = useLive('');
  const [historyHasMore, setHistoryHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder, loadingOlderRef] = useLive(false);
  const [failed, setFailed] = useState([]);
  const [insights, setInsights] = useState(null);
  const [dailySeries, setDailySeries] = useState([]);
  const [monthlySeries, setMonthlySeries] = useState([]);
  const [dictionary, setDictionary] = useState([]);
  const [candidates, setCandidates] = useState([]);
  const [snippets, setSnippets] = useState([]);
  const [scratch, setScratch] = useState([]);
  const [crashes, setCrashes] = useState([]);
  const [retrying, setRetrying, retryingRef] = useLive(null);
  const [clearing, setClearing, clearingRef] = useLive(false);
  // toasts
  const [toasts, setToasts] = useState(emptyQueue);
  // Home
  const [diffId, setDiffId] = useState(null);
  const [fixingId, setFixingId] = useState(null);
  const [fixDraft, setFixDraft] = useState('');
  const [feedbackEdits, setFeedbackEdits] = useState({});
  // Dictionary
  const [newTerm, setNewTerm] = useState('');
  const [newPreferred, setNewPreferred] = useState('');
  const [editingTermId, setEditingTermId] = useState(null);
  const [editTerm, setEditTerm] = useState('');
  const [editPreferred, setEditPreferred] = useState('');
  // Scratchpad
  const [activeNoteId, setActiveNoteId] = useState(null);
  const [noteTitle, setNoteTitle] = useState('');
  const [noteBody, setNoteBody] = useState('');
  const [scratchComposing, setScratchComposing] = useState(false);
  // Settings
  const [snippetDrafts, setSnippetDrafts] = useState({});
  const [signatureDraft, setSignatureDraft] = useState(null);
  const [capturing, setCapturing, capturingRef] = useLive(false);
  const [captureHint, setCaptureHint] = useState('');
  const [engine, setEngine] = useState(null);
  // Meetings
  const [meetings, setMeetings] = useState([]);
  const [meetingQuery, setMeetingQuery, meetingQueryRef] = useLive('');
  const [meetingsLoading, setMeetingsLoading] = useState(true);
  const [meetingsError, setMeetingsError] = useState(null);
  const [openMeeting, setOpenMeeting] = useState(null);
  const [meetingStatus, setMeetingStatus, meetingStatusRef] = useLive(null);
  const [meetingKinds, setMeetingKinds] = useState([]);
  const [meetingKind, setMeetingKind] = useState('unknown');
  const [meetingBusy, setMeetingBusy] = useState(false);
  const [confirmDeleteMeeting, setConfirmDeleteMeeting] = useState(null);
  const [meetingProgress, setMeetingProgress] = useState({});
  const [sysAudio, setSysAudio] = useState(null);
  const [sysAudioBusy, setSysAudioBusy] = useState(false);
  const [sysAudioGate, setSysAudioGate] = useState({
    available: true,
    message:
      "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server). Meeting notes still record your microphone.",
  });
  const [notesJobs, setNotesJobs] = useState([]);
  // dialogs and banners
  const [update, setUpdate] = useState(null);
  const [installing, setInstalling] = useState(false);
  const [installedVersion, setInstalledVersion] = useState(null);
  const [consent, setConsent, consentRef] = useLive(null);
  const [consentOpen, setConsentOpen] = useState(false);
  const [supportOpen, setSupportOpen] = useState(false);
  const [supportPreview, setSupportPreview] = useState(null);
  const [supportBusy, setSupportBusy] = useState(false);
  const supportAsk = useRef(0);

  const modelSetup = useSpeechModelSetup({ autoDownload: settings?.onboarded === true });
  const polishSetup = usePolishModelSetup();

  // ---- toasts -------------------------------------------------------------------
  const toast = useCallback((line, options = {}) => {
    setToasts((q) => pushToast(q, { ...options, line }, Date.now()));
  }, []);
  const toastError = useCallback(
    (error, fallbackLine) => {
      const { line, action } = describeFailure(error, fallbackLine);
      toast(line, { key: errorCode(error) ?? line, tone: 'error', action });
    },
    [toast],
  );
  const dismissToast = useCallback((id) => setToasts((q) => dismissToasts(q, id, Date.now())), []);
  const dropRetry = useCallback(
    (takeId) => setToasts((q) => dismissToasts(q, (t) => t.action?.kind === 'retry' && t.action.arg === takeId, Date.now())),
    [],
  );
  useEffect(() => {
    const at = nextExpiry(toasts);
    if (at === null) return undefined;
    const timer = setTimeout(() => setToasts((q) => expireToasts(q, Date.now())), Math.max(0, at - Date.now()));
    return () => clearTimeout(timer);
  }, [toasts]);

  // ---- loads --------------------------------------------------------------------
  const setters = {
    settings: setSettings,
    status: setStatus,
    insights: setInsights,
    dailySeries: setDailySeries,
    monthlySeries: setMonthlySeries,
    dictionary: setDictionary,
    candidates: setCandidates,
    snippets: setSnippets,
    scratch: setScratch,
    failed: setFailed,
    crashes: setCrashes,
  };

  const loadHistory = useCallback(async (q) => {
    const rows = await invoke('get_history', historyArgs(q));
    const list = Array.isArray(rows) ? rows : [];
    setHistory(list);
    setHistoryHasMore(list.length === HISTORY_LIMIT);
    return list;
  }, []);

  const loadOlderHistory = useCallback(async () => {
    const shown = historyRef.current;
    if (loadingOlderRef.current || shown.length === 0) return;
    setLoadingOlder(true);
    try {
      const last = shown[shown.length - 1];
      const rows = await invoke('get_history', historyArgs(queryRef.current, { createdAt: last.createdAt, id: last.id }));
      const list = Array.isArray(rows) ? rows : [];
      setHistory((prev) => {
        const ids = new Set(prev.map((e) => e.id));
        return [...prev, ...list.filter((e) => !ids.has(e.id))];
      });
      setHistoryHasMore(list.length === HISTORY_LIMIT);
    } catch (e) {
      toastError(e);
    } finally {
      setLoadingOlder(false);
    }
  }, [toastError]);

  const loadFailed = useCallback(async () => {
    const rows = await invoke('list_failed_dictations');
    setFailed(Array.isArray(rows) ? rows : []);
    return rows;
  }, []);

  const refreshPerms = useCallback(async () => {
    try {
      setPerms(await invoke('get_permissions'));
      setPermsError(null);
    } catch (e) {
      console.warn('get_permissions failed', e);
      setPermsError(errorMessage(e));
    }
  }, []);

  const refreshInsights = useCallback(async () => {
    const [i, d, m] = await Promise.allSettled([
      invoke('get_insights'),
      invoke('daily_series', { days: 365 }),
      invoke('monthly_series', { months: 12 }),
    ]);
    if (i.status === 'fulfilled') setInsights(i.value);
    if (d.status === 'fulfilled') setDailySeries(d.value);
    if (m.status === 'fulfilled') setMonthlySeries(m.value);
  }, []);

  const runBoot = useCallback(
    async (keys) => {
      const rows = keys ? BOOT_COMMANDS.filter((r) => keys.includes(r.command)) : BOOT_COMMANDS;
      const results = await Promise.allSettled(rows.map((r) => (r.args ? invoke(r.command, r.args) : invoke(r.command))));
      const errors = {};
      const ran = rows.map((r) => r.command);
      results.forEach((res, i) => {
        const row = rows[i];
        if (res.status === 'fulfilled') {
          setters[row.state](res.value);
        } else {
          console.warn(`${row.command} failed`, res.reason);
          errors[row.command] = errorMessage(res.reason);
        }
      });
      if (!keys || keys.includes('get_history')) {
        ran.push('get_history');
        try {
          await loadHistory(queryRef.current);
        } catch (e) {
          console.warn('get_history failed', e);
          errors.get_history = errorMessage(e);
        }
      }
      setBootErrors((prev) => {
        const next = { ...prev };
        for (const k of ran) delete next[k];
        return { ...next, ...errors };
      });
      if (ran.includes('get_settings')) setBootError(errors.get_settings ?? null);
      if (ran.length > 0 && ran.every((k) => errors[k] !== undefined)) {
        const line = `Bridge error: ${errors[ran[0]]}`;
        setStatus((s) => ({ ...s, message: line, lastError: line }));
      }
      if (!keys) await refreshPerms();
    },
    [loadHistory, refreshPerms],
  );

  const refreshAll = useCallback(async () => {
    try {
      await runBoot(null);
    } finally {
      setBooting(false);
    }
  }, [runBoot]);
  const retryBoot = useCallback((keys) => runBoot(keys), [runBoot]);

  // ---- actions --------------------------------------------------------------------
  const copyText = useCallback(
    async (text) => {
      try {
        await invoke('copy_entry', { text });
        toast('Copied');
      } catch (e) {
        toastError(e);
      }
    },
    [toast, toastError],
  );

  const pasteText = useCallback(
    async (text) => {
      try {
        const reply = await invoke('paste_entry', { text });
        if (typeof reply === 'string' && reply) toast(reply);
      } catch (e) {
        toastError(e);
      }
      refreshPerms();
    },
    [toast, toastError, refreshPerms],
  );

  const toggleRecord = useCallback(async () => {
    try {
      await invoke('manual_toggle');
    } catch (e) {
      toastError(e);
    }
  }, [toastError]);

  const retryFailed = useCallback(
    async (id, keep = false) => {
      if (retryingRef.current !== null) return;
      setRetrying(id);
      try {
        const entry = await invoke('retry_failed_dictation', { id, keepPartial: keep, confirm: keep });
        setFailed((list) => list.filter((t) => t.id !== id));
        dropRetry(id);
        if (entry && entry.id !== undefined) setHistory((list) => putFirst(list, entry));
        const words = entry?.wordCount ?? 0;
        toast(keep ? `Saved ${words} words — copied to clipboard` : `Recovered ${words} words — copied to clipboard`);
        refreshInsights();
      } catch (e) {
        if (keep) {
          toastError(e);
          loadFailed().catch(ignore);
        } else {
          let rows = null;
          try {
            rows = await loadFailed();
          } catch {
            rows = null;
          }
          const take = Array.isArray(rows) ? rows.find((t) => t.id === id) : undefined;
          let line;
          if (Array.isArray(rows) && !take) {
            line = "This take's audio is gone and none of it had been transcribed, so there was nothing left to finish.";
          } else if (!Array.isArray(rows) || (take.attemptText ?? '').trim() !== '') {
            line = "Murmel couldn't finish this take. Nothing is lost: you can Retry, Keep what was transcribed, or Discard it.";
          } else {
            line = "Murmel couldn't finish this take. Nothing is lost: you can Retry, or Discard it.";
          }
          toast(line, { tone: 'error' });
        }
      } finally {
        setRetrying(null);
      }
    },
    [dropRetry, toast, toastError, refreshInsights, loadFailed],
  );

  const saveSettings = useCallback(
    async (next, { quiet = false } = {}) => {
      try {
        await invoke('save_settings', { settings: next });
        setSettings(next);
        if (!quiet) toast('Settings saved');
        return true;
      } catch (e) {
        toastError(e);
        return false;
      }
    },
    [toast, toastError],
  );

  const applyBinding = useCallback(
    (binding) => {
      const hotkeyLabel = holdLabel(binding, statusRef.current);
      return saveSettings({ ...settingsRef.current, pttBinding: binding, hotkeyLabel });
    },
    [saveSettings],
  );

  // Makes the pressed key the hold key (held alone, or with Ctrl); resolves with the
  // sentence to show.
  const setHoldKey = useCallback(async (ev, ctrl) => {
    try {
      const next = await invoke('set_hold_key', { code: ev.code, key: ev.key, ctrl });
      if (next && typeof next === 'object') setSettings(next);
      return `Hold key set — hold ${next?.hotkeyLabel ?? ev.code} to talk.`;
    } catch (e) {
      return describeFailure(e, 'Murmel could not set that hold key.').line;
    }
  }, []);

  const finishOnboarding = useCallback(
    (sample, proven) => {
      const prev = settingsRef.current ?? {};
      return saveSettings(
        {
          ...prev,
          onboarded: true,
          dictationProven: proven ?? prev.dictationProven,
          calibrationSample: sample ?? prev.calibrationSample ?? null,
        },
        { quiet: true },
      );
    },
    [saveSettings],
  );

  // The first run again, from its start or from one of its steps ("try-it" alone
  // proves dictation without walking through the whole setup again).
  const [onboardingStep, setOnboardingStep] = useState(null);
  const replayOnboarding = useCallback(
    (from = null) => {
      setOnboardingStep(typeof from === 'string' ? from : null);
      return saveSettings({ ...settingsRef.current, onboarded: false });
    },
    [saveSettings],
  );

  const openModelSettings = useCallback(() => {
    setNav('settings');
    setSettingsTab('advanced');
  }, []);

  const clearAll = useCallback(async () => {
    if (clearingRef.current) return;
    const ok = window.confirm(
      "Clear all history? This erases every dictation, the clips kept for 7 days for retry and the words they had so far, and any leftover meeting audio. Meetings you can see in Meetings, Scratchpad notes and dictionary words you added are kept. This can't be undone.",
    );
    if (!ok) return;
    setClearing(true);
    try {
      await invoke('clear_history');
      setHistory([]);
      setFailed([]);
      toast('History cleared — the words and the audio are gone from this computer');
      refreshInsights();
    } catch (e) {
      toastError(e);
      loadFailed().catch(ignore);
    } finally {
      setClearing(false);
    }
  }, [toast, toastError, refreshInsights, loadFailed]);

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

  const deleteAllRecordings = useCallback(async () => {
    if (clearingRef.current) return;
    const ok = window.confirm(
      "Delete all recordings? Every clip kept for retry and every meeting's audio is deleted from this computer. Your transcripts and meeting notes stay. A meeting that hasn't finished transcribing can't be finished after this.",
    );
    if (!ok) return;
    setClearing(true);
    try {
      await invoke('delete_all_recordings');
      setFailed([]);
      toast('All recordings deleted — your transcripts are kept');
      loadMeetings(meetingQueryRef.current).catch(ignore);
    } catch (e) {
      toastError(e);
      loadFailed().catch(ignore);
    } finally {
      setClearing(false);
    }
  }, [toast, toastError, loadFailed, loadMeetings]);

  const openMeetingDetail = useCallback(async (id) => {
    try {
      setOpenMeeting(await invoke('get_meeting', { id }));
      setConfirmDeleteMeeting(null);
    } catch (e) {
      console.warn('get_meeting failed', e);
    }
  }, [toastError]);
  const retryMeeting = useCallback(async (id) => {
    try {
      await invoke('retry_meeting', { id });
    } catch (e) {
      toastError(e);
    }
    loadMeetings(meetingQueryRef.current);
  }, [toastError, loadMeetings]);
  const retryNotes = useCallback(async (id) => {
    try {
      await invoke('retry_meeting_summary', { id });
    } catch (e) {
      toastError(e);
    }
  }, [toastError]);
  const cancelNotes = useCallback(async (id) => {
    try {
      await invoke('cancel_meeting_summary', { id });
    } catch (e) {
      toastError(e);
    }
  }, [toastError]);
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

  // ---- banners and dialogs -------------------------------------------------------------
  const installUpdateNow = useCallback(async () => {
    setInstalling(true);
    try {
      setInstalledVersion(await invoke('install_update'));
      setUpdate(null);
    } catch (e) {
      toastError(e);
    } finally {
      setInstalling(false);
    }
  }, [toastError]);

  const skipUpdateVersion = useCallback(async () => {
    const version = update?.version;
    if (!version || !settingsRef.current) return;
    // The offer stays up when the save fails, so the choice can be made again.
    if (await saveSettings({ ...settingsRef.current, skippedUpdateVersion: version }, { quiet: true })) {
      setUpdate(null);
      toast(`Skipping Murmel ${version} — you'll hear about the next one`);
    }
  }, [update, saveSettings, toast]);

  // The notice is acknowledged locally before the reply, so a meeting event arriving
  // meanwhile cannot open it again.
  const closeConsentNotice = useCallback(() => {
    setConsentOpen(false);
    const known = consentRef.current;
    if (known && known.shouldShow === false) return;
    setConsent({ shouldShow: false, acknowledgedAt: null, blocksRecording: false });
    invoke('acknowledge_meeting_consent').then(
      (c) => c && typeof c === 'object' && setConsent(c),
      (e) => console.warn('acknowledge_meeting_consent failed', e),
    );
  }, []);

  const openSupportSheet = useCallback(async () => {
    const ask = ++supportAsk.current;
    setSupportPreview(null);
    setSupportOpen(true);
    try {
      const preview = await invoke('preview_support_bundle');
      if (ask === supportAsk.current) setSupportPreview(preview);
    } catch (e) {
      if (ask !== supportAsk.current) return;
      setSupportOpen(false);
      toastError(e, 'Murmel could not build the report.');
    }
  }, [toastError]);

  const closeSupportSheet = useCallback(() => {
    supportAsk.current++;
    setSupportOpen(false);
    setSupportPreview(null);
  }, []);

  const sendSupportBundle = useCallback(async () => {
    setSupportBusy(true);
    try {
      const reply = await invoke('send_support_bundle');
      closeSupportSheet();
      if (reply?.message) toast(reply.message);
    } catch (e) {
      toastError(e);
    } finally {
      setSupportBusy(false);
    }
  }, [closeSupportSheet, toast, toastError]);

  const navigateTo = useCallback(
    (target) => {
      if (typeof target !== 'string') return;
      if (target.startsWith('meetings:')) {
        setNav('meetings');
        const id = target.slice('meetings:'.length);
        if (id) openMeetingDetail(id);
        else setOpenMeeting(null);
        return;
      }
      if (PAGES.includes(target)) setNav(target);
    },
    [openMeetingDetail],
  );

  // ---- start-up -------------------------------------------------------------------
  useEffect(() => {
    refreshAll();
    invoke('user_display_name').then((n) => setUserName(typeof n === 'string' ? n : ''), ignore);
    invoke('check_for_update').then(setUpdate, ignore);
    invoke('formatting_options').then(
      (f) => setFormatting({ cleanupLevels: f?.cleanupLevels ?? [], polishSpeeds: f?.polishSpeeds ?? [] }),
      ignore,
    );
    invoke('meeting_consent').then(setConsent, ignore);
    invoke('notetaker_status').then(
      (n) =>
        setSysAudioGate((g) => ({ available: n?.systemAudioAvailable ?? g.available, message: n?.systemAudioMessage || g.message })),
      ignore,
    );
    invoke('system_audio_setup').then(setSysAudio, ignore);
    invoke('meeting_status').then(setMeetingStatus, ignore);
    invoke('meeting_kind_choices').then(setMeetingKinds, ignore);
    invoke('list_notes_jobs').then((jobs) => {
      setNotesJobs(jobs);
      setMeetingProgress((m) => seedNotesJobs(m, jobs));
    }, ignore);

    const takeFailed = (take) => take && take.id !== undefined && setFailed((list) => putFirst(list, take, Infinity));
    return listenAll([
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
      [
        'transcript',
        (e) => {
          const entry = e.payload;
          if (!entry || entry.id === undefined) return;
          setHistory((list) => putFirst(list, entry));
          invoke('get_insights')
            .then((i) => {
              setInsights(i);
              return invoke('list_dictionary');
            })
            .then(setDictionary, ignore);
        },
      ],
      ['dictation_proven', () => setSettings((s) => (s ? { ...s, dictationProven: true } : s))],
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
      ['navigate', (e) => navigateTo(e.payload)],
      ['settings-tab', (e) => typeof e.payload === 'string' && setSettingsTab(e.payload)],
      // The event carries the whole confirmed record: taking all of it keeps the next
      // whole-record save from undoing what changed elsewhere.
      ['settings', (e) => e.payload && typeof e.payload === 'object' && setSettings(e.payload)],
      [
        'meeting',
        (e) => {
          const was = meetingStatusRef.current;
          setMeetingStatus(e.payload);
          if (e.payload?.recording === true && consentRef.current?.shouldShow === true) setConsentOpen('recording');
          if (was?.recording && e.payload && !e.payload.recording) {
            loadMeetings(meetingQueryRef.current);
            refreshInsights();
          }
        },
      ],
      [
        'meeting:progress',
        (e) => {
          const p = e.payload;
          if (!p || p.id === undefined) return;
          setMeetingProgress((m) => mergeProgress(m, p));
          if (p.state !== 'transcribing' && p.state !== 'preparing_notes') loadMeetings(meetingQueryRef.current);
        },
      ],
    ]);
  }, []);

  // Home search: reload 200 ms after the last change.
  const firstQuery = useRef(true);
  useEffect(() => {
    if (firstQuery.current) {
      firstQuery.current = false;
      return undefined;
    }
    const timer = setTimeout(() => {
      loadHistory(query).then(
        () => setBootErrors(({ get_history, ...rest }) => rest),
        (e) => setBootErrors((b) => ({ ...b, get_history: errorMessage(e) })),
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query]);

  // Meetings list while its page is shown.
  useEffect(() => {
    if (nav !== 'meetings') return undefined;
    if (meetingQuery === '') {
      loadMeetings('');
      return undefined;
    }
    const timer = setTimeout(() => loadMeetings(meetingQuery), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [nav, meetingQuery]);

  // The engine report of the privacy tab.
  useEffect(() => {
    if (nav !== 'settings' || settingsTab !== 'privacy') return;
    invoke('engine_status').then(setEngine, () => setEngine(null));
  }, [nav, settingsTab]);

  // A model that becomes ready after start: everything that depended on it reloads.
  const wasReady = useRef(null);
  useEffect(() => {
    if (!modelSetup.loaded) return;
    if (wasReady.current === false && modelSetup.ready) refreshAll();
    wasReady.current = modelSetup.ready;
  }, [modelSetup.loaded, modelSetup.ready]);

  // A crash of the last session is mentioned once.
  const crashShown = useRef(false);
  useEffect(() => {
    if (crashShown.current || !Array.isArray(crashes)) return;
    if (crashes.some((c) => c && c.acknowledged === false)) {
      crashShown.current = true;
      toast('Murmel had a problem last session — see Diagnostics', CRASH_TOAST);
    }
  }, [crashes]);

  // Shortcut capture of the Settings page: every key press goes here while it runs,
  // from the render that starts it.
  useLayoutEffect(() => {
    if (!capturing) return undefined;
    let pending = null;
    const onKey = (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      const end = (hint) => {
        setCaptureHint(hint);
        setCapturing(false);
      };
      if (ev.key === 'Escape') return end('Cancelled — the hold key is unchanged.');
      const verdict = holdKeyPress(ev);
      pending = verdict.pending ? { code: ev.code, key: ev.key } : null;
      if (verdict.pending) return undefined;
      if (verdict.refuse) return setCaptureHint(verdict.refuse);
      setCapturing(false);
      return setHoldKey(ev, verdict.ctrl).then(setCaptureHint);
    };
    const onUp = (ev) => {
      if (!holdKeyRelease(ev, pending)) return;
      ev.preventDefault();
      const press = pending;
      pending = null;
      setCapturing(false);
      setHoldKey(press, false).then(setCaptureHint);
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onUp, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onUp, true);
    };
  }, [capturing, setHoldKey]);

  const needsPerms = !!perms && perms.allCriticalOk === false;

  const value = {
    nav, setNav, settingsTab, setSettingsTab, userName,
    booting, bootErrors, bootError, refreshAll, retryBoot,
    status, setStatus, pillClass: pillClassOf(status), perms, permsError, needsPerms, refreshPerms,
    modelSetup, modelIsReady: modelSetup.ready, polishSetup, formatting,
    settings, setSettings, history, setHistory, query, setQuery, queryRef, historyHasMore, loadingOlder,
    loadHistory, loadOlderHistory, failed, setFailed, loadFailed, insights, dailySeries, monthlySeries,
    dictionary, setDictionary, candidates, setCandidates, snippets, setSnippets, scratch, setScratch, crashes, setCrashes,
    retrying, clearing,
    toasts, toast, toastError, dismissToast, dropRetry,
    copyText, pasteText, toggleRecord, retryFailed, clearAll, deleteAllRecordings, saveSettings,
    refreshInsights, applyBinding, setHoldKey, finishOnboarding, replayOnboarding, onboardingStep, openModelSettings,
    diffId, setDiffId, fixingId, setFixingId, fixDraft, setFixDraft, feedbackEdits, setFeedbackEdits,
    newTerm, setNewTerm, newPreferred, setNewPreferred, editingTermId, setEditingTermId, editTerm, setEditTerm,
    editPreferred, setEditPreferred,
    activeNoteId, setActiveNoteId, noteTitle, setNoteTitle, noteBody, setNoteBody, scratchComposing, setScratchComposing,
    snippetDrafts, setSnippetDrafts, signatureDraft, setSignatureDraft, capturing, setCapturing, captureHint,
    setCaptureHint, engine,
    meetings, meetingQuery, setMeetingQuery, meetingQueryRef, setMeetingStatus, meetingsLoading, meetingsError, openMeeting, setOpenMeeting,
    meetingStatus, meetingKinds, meetingKind, setMeetingKind, meetingBusy, setMeetingBusy, confirmDeleteMeeting,
    setConfirmDeleteMeeting, meetingProgress, sysAudio, sysAudioBusy, sysAudioGate, notesJobs,
    loadMeetings, openMeetingDetail, retryMeeting, retryNotes, cancelNotes, refreshSystemAudio, runSystemAudioSetup,
    update, setUpdate, installing, setInstalling, installedVersion, setInstalledVersion, consent, setConsent,
    consentOpen, setConsentOpen, supportOpen, setSupportOpen, supportPreview, setSupportPreview, supportBusy,
    setSupportBusy,
    openSupportSheet, closeSupportSheet, sendSupportBundle, installUpdateNow, skipUpdateVersion, closeConsentNotice,
  };
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
