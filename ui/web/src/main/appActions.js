// The actions several pages of the main window call: what a take's text does (copy,
// paste, record), finishing or clearing takes, and saving the settings record.
import { useCallback, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { putFirst } from '../shared/boot.js';
import { describeFailure } from '../shared/failures.js';
import { holdLabel } from '../shared/settings.js';
import { useLive } from './live.js';

const ignore = () => {};

const CLEAR_ALL_QUESTION =
  "Clear all history? This erases every dictation, the clips kept for 7 days for retry and the words they had so far, and any leftover meeting audio. Meetings you can see in Meetings, Scratchpad notes and dictionary words you added are kept. This can't be undone.";
const DELETE_RECORDINGS_QUESTION =
  "Delete all recordings? Every clip kept for retry and every meeting's audio is deleted from this computer. Your transcripts and meeting notes stay. A meeting that hasn't finished transcribing can't be finished after this.";

// What a retry that failed leaves to say, from the failed takes read again (null when
// they could not be read).
function retryFailureLine(rows, id) {
  const take = Array.isArray(rows) ? rows.find((t) => t.id === id) : undefined;
  if (Array.isArray(rows) && !take) {
    return "This take's audio is gone and none of it had been transcribed, so there was nothing left to finish.";
  }
  if (!Array.isArray(rows) || (take.attemptText ?? '').trim() !== '') {
    return "Murmel couldn't finish this take. Nothing is lost: you can Retry, Keep what was transcribed, or Discard it.";
  }
  return "Murmel couldn't finish this take. Nothing is lost: you can Retry, or Discard it.";
}

// Copy, paste and record: the text of a take going somewhere.
export function useTextActions({ toast, toastError }, { refreshPerms }) {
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
  return { copyText, pasteText, toggleRecord };
}

// Finishing a failed take, and the two buttons that erase what was kept.
export function useTakeActions({ toast, toastError, dropRetry }, records, { setHistory }, reloadMeetings) {
  const { setFailed, loadFailed, refreshInsights } = records;
  const [retrying, setRetrying, retryingRef] = useLive(null);
  const [clearing, setClearing, clearingRef] = useLive(false);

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
          const rows = await loadFailed().catch(() => null);
          toast(retryFailureLine(rows, id), { tone: 'error' });
        }
      } finally {
        setRetrying(null);
      }
    },
    [dropRetry, toast, toastError, refreshInsights, loadFailed],
  );

  // Asks first, runs one erase at a time, and reads the failed takes again when it fails.
  const erase = async (question, run) => {
    if (clearingRef.current) return;
    if (!window.confirm(question)) return;
    setClearing(true);
    try {
      await run();
    } catch (e) {
      toastError(e);
      loadFailed().catch(ignore);
    } finally {
      setClearing(false);
    }
  };
  const clearAll = useCallback(
    () =>
      erase(CLEAR_ALL_QUESTION, async () => {
        await invoke('clear_history');
        setHistory([]);
        setFailed([]);
        toast('History cleared — the words and the audio are gone from this computer');
        refreshInsights();
      }),
    [toast, toastError, refreshInsights, loadFailed],
  );
  const deleteAllRecordings = useCallback(
    () =>
      erase(DELETE_RECORDINGS_QUESTION, async () => {
        await invoke('delete_all_recordings');
        setFailed([]);
        toast('All recordings deleted — your transcripts are kept');
        reloadMeetings().catch(ignore);
      }),
    [toast, toastError, loadFailed, reloadMeetings],
  );
  return { retrying, clearing, retryFailed, clearAll, deleteAllRecordings };
}

// Saving the settings record, whole, and the changes pages make to it.
export function useSettingsActions({ toast, toastError }, { settingsRef, statusRef, setSettings }, { setNav, setSettingsTab }) {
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
  return { saveSettings, applyBinding, setHoldKey, finishOnboarding, replayOnboarding, onboardingStep, openModelSettings };
}
