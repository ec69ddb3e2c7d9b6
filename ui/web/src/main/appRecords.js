// The records several pages of the main window show: settings, status, permissions, the
// lists the sidebar counts, the history with its search, and the start-up load that fills
// them all. Nothing here is stored by the page; the native side holds every record.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { BOOT_COMMANDS, HISTORY_LIMIT, historyArgs } from '../shared/boot.js';
import { errorMessage } from '../shared/failures.js';
import { initialStatus } from '../shared/status.js';
import { useLive } from './live.js';

const SEARCH_DEBOUNCE_MS = 200;

export function useRecords() {
  const [settings, setSettings, settingsRef] = useLive(null);
  const [status, setStatus, statusRef] = useLive(initialStatus);
  const [perms, setPerms] = useState(null);
  const [permsError, setPermsError] = useState(null);
  const [formatting, setFormatting] = useState({ cleanupLevels: [], polishSpeeds: [] });
  const [failed, setFailed] = useState([]);
  const [insights, setInsights] = useState(null);
  const [dailySeries, setDailySeries] = useState([]);
  const [monthlySeries, setMonthlySeries] = useState([]);
  const [dictionary, setDictionary] = useState([]);
  const [candidates, setCandidates] = useState([]);
  const [snippets, setSnippets] = useState([]);
  const [scratch, setScratch] = useState([]);
  const [crashes, setCrashes] = useState([]);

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

  // The state each start-up command fills, by the name its row gives.
  const bootSetters = {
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

  return {
    settings, setSettings, settingsRef, status, setStatus, statusRef,
    perms, permsError, refreshPerms, formatting, setFormatting,
    failed, setFailed, loadFailed, insights, setInsights, dailySeries, monthlySeries, refreshInsights,
    dictionary, setDictionary, candidates, setCandidates, snippets, setSnippets, scratch, setScratch,
    crashes, setCrashes, bootSetters,
  };
}

export function useHistory(toastError) {
  const [history, setHistory, historyRef] = useLive([]);
  const [query, setQuery, queryRef] = useLive('');
  const [historyHasMore, setHistoryHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder, loadingOlderRef] = useLive(false);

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

  return { history, setHistory, query, setQuery, queryRef, historyHasMore, loadingOlder, loadHistory, loadOlderHistory };
}

// The start-up load (all commands, or a retried few) and what each failure left to show.
export function useBoot(records, history) {
  const [booting, setBooting] = useState(true);
  const [bootErrors, setBootErrors] = useState({});
  const [bootError, setBootError] = useState(null);
  const { bootSetters, setStatus, refreshPerms } = records;
  const { loadHistory, queryRef } = history;

  const runBoot = useCallback(
    async (keys) => {
      const rows = keys ? BOOT_COMMANDS.filter((r) => keys.includes(r.command)) : BOOT_COMMANDS;
      const results = await Promise.allSettled(rows.map((r) => (r.args ? invoke(r.command, r.args) : invoke(r.command))));
      const errors = {};
      const ran = rows.map((r) => r.command);
      results.forEach((res, i) => {
        const row = rows[i];
        if (res.status === 'fulfilled') {
          bootSetters[row.state](res.value);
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

  // Home search: reload 200 ms after the last change.
  const firstQuery = useRef(true);
  useEffect(() => {
    if (firstQuery.current) {
      firstQuery.current = false;
      return undefined;
    }
    const timer = setTimeout(() => {
      loadHistory(history.query).then(
        () => setBootErrors(({ get_history, ...rest }) => rest),
        (e) => setBootErrors((b) => ({ ...b, get_history: errorMessage(e) })),
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [history.query]);

  return { booting, bootErrors, bootError, refreshAll, retryBoot };
}
