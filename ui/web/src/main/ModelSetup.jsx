// Speech and polish model setup: the state holders and the pieces that show them.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke, listen, unlisten } from '../shared/bridge.js';
import { describeFailure } from '../shared/failures.js';
import {
  carriedProblem,
  isAvailable,
  isReady,
  orderCatalog,
  progressPct,
  ribbonText,
  setupTarget,
  shouldAutoDownload,
  sizeText,
} from '../shared/models.js';

const SETUP_FALLBACK = 'Murmel could not finish setting up that model — check your connection and try again.';
// A download's own sentence names the model, the host and what went wrong.
const failureLine = (e) => (e && e.code === 'download_failed' && e.message ? e.message : describeFailure(e, SETUP_FALLBACK).line);
const wasCancelled = (e) => !!e && e.code === 'download_cancelled';

// The downloads in progress, by model id, each with its last progress report; several
// run side by side and each can be cancelled.
function useDownloads() {
  const [active, setActive] = useState({});
  const begin = useCallback((id) => setActive((a) => ({ ...a, [id]: { model_id: id, downloaded: 0, total: 0 } })), []);
  const end = useCallback(
    (id) =>
      setActive((a) => {
        const { [id]: _gone, ...rest } = a;
        return rest;
      }),
    [],
  );
  const report = useCallback(
    (p) => setActive((a) => (p && Object.hasOwn(a, p.model_id) ? { ...a, [p.model_id]: p } : a)),
    [],
  );
  const cancel = useCallback(async (id) => {
    try {
      await invoke('cancel_download', { id });
    } catch (e) {
      console.warn('[murmel] cancel_download failed', e);
    }
  }, []);
  return { active, begin, end, report, cancel };
}

// Keeps a progress listener for as long as the holder lives.
function useProgress(eventName, setProgress) {
  useEffect(() => {
    let off = null;
    let gone = false;
    listen(eventName, (e) => setProgress(e.payload)).then(
      (f) => (gone ? unlisten(f) : (off = f)),
      (e) => console.warn(`[murmel] listen ${eventName} failed`, e),
    );
    return () => {
      gone = true;
      unlisten(off);
    };
  }, [eventName, setProgress]);
}

export function useSpeechModelSetup({ autoDownload = false } = {}) {
  const [models, setModels] = useState([]);
  const [loaded, setLoaded] = useState(false);
  const { active, begin, end, report, cancel } = useDownloads();
  const [catalogError, setCatalogError] = useState(null);
  const [downloadError, setDownloadError] = useState(null);
  const requested = useRef(null);
  const fired = useRef(false);
  const [, bump] = useState(0);

  const refresh = useCallback(async () => {
    try {
      const rows = await invoke('list_models');
      setModels(Array.isArray(rows) ? rows : []);
      setCatalogError(null);
    } catch (e) {
      setCatalogError(failureLine(e));
    } finally {
      setLoaded(true);
    }
  }, []);

  const download = useCallback(
    async (id) => {
      requested.current = id;
      begin(id);
      setDownloadError(null);
      try {
        await invoke('download_model', { id });
        await invoke('select_model', { id });
      } catch (e) {
        if (!wasCancelled(e)) {
          // Retry and the ribbon are about the download that failed, whichever was asked last.
          requested.current = id;
          setDownloadError(failureLine(e));
        }
      }
      end(id);
      await refresh();
    },
    [refresh, begin, end],
  );

  const select = useCallback(
    async (id) => {
      setDownloadError(null);
      try {
        await invoke('select_model', { id });
      } catch (e) {
        setDownloadError(failureLine(e));
      }
      await refresh();
    },
    [refresh],
  );

  const retry = useCallback(() => {
    setDownloadError(null);
    setCatalogError(null);
    if (requested.current != null) return download(requested.current);
    fired.current = false;
    bump((n) => n + 1);
    return refresh();
  }, [download, refresh]);

  useEffect(() => {
    refresh();
  }, [refresh]);
  useProgress('model_download_progress', report);

  // The ribbon follows the download asked for last while it runs, else any other.
  const ids = Object.keys(active);
  const downloading = ids.length === 0 ? null : Object.hasOwn(active, requested.current) ? requested.current : ids[0];
  const progress = downloading == null ? null : active[downloading];
  const ready = isReady(models);
  const target = setupTarget(models, downloading, requested.current);

  useEffect(() => {
    if (!shouldAutoDownload({ autoDownload, fired: fired.current, downloading, models })) return;
    fired.current = true;
    const first = setupTarget(models, null, null);
    if (first) download(first.id);
  });

  const ribbon = ribbonText({ loaded, models, downloading, progress, downloadError, catalogError, target });
  const problem = carriedProblem(models);
  return useMemo(
    () => ({
      models,
      loaded,
      ready,
      downloading,
      active,
      target,
      progress,
      pct: progressPct(progress),
      error: downloadError ?? catalogError,
      problem,
      ribbon,
      refresh,
      download,
      cancel,
      select,
      retry,
    }),
    [models, loaded, ready, downloading, active, target, progress, downloadError, catalogError, problem, ribbon, refresh, download, cancel, select, retry],
  );
}

export function usePolishModelSetup() {
  const [models, setModels] = useState([]);
  const { active, begin, end, report, cancel } = useDownloads();
  const [error, setError] = useState(null);
  const failed = useRef(null);

  const refresh = useCallback(async () => {
    try {
      const rows = await invoke('list_polish_models');
      setModels(Array.isArray(rows) ? rows : []);
    } catch (e) {
      setError(failureLine(e));
    }
  }, []);

  const install = useCallback(
    async (id) => {
      begin(id);
      setError(null);
      failed.current = null;
      try {
        await invoke('download_polish_model', { id });
      } catch (e) {
        if (!wasCancelled(e)) {
          failed.current = id;
          setError(failureLine(e));
        }
      }
      end(id);
      await refresh();
    },
    [refresh, begin, end],
  );

  // Tries the failed download again, or reads the catalog again when that failed.
  const retry = useCallback(() => {
    setError(null);
    if (failed.current != null) return install(failed.current);
    return refresh();
  }, [install, refresh]);

  const turnOff = useCallback(async () => {
    try {
      await invoke('clear_polish_model');
    } catch (e) {
      setError(failureLine(e));
    }
    await refresh();
  }, [refresh]);

  useEffect(() => {
    refresh();
  }, [refresh]);
  useProgress('polish_download_progress', report);

  return useMemo(
    () => ({
      models,
      active: isReady(models),
      downloads: active,
      downloading: Object.keys(active)[0] ?? null,
      error,
      refresh,
      install,
      cancel,
      retry,
      turnOff,
    }),
    [models, active, error, refresh, install, cancel, retry, turnOff],
  );
}

function Progress({ progress, name, onCancel }) {
  const pct = progressPct(progress);
  return (
    <div class="model-progress">
      <progress max="100" value={pct} aria-label={`Downloading ${name}`} />
      <span class="model-progress-row">
        <span class="tiny muted">Downloading… {pct}%</span>
        <button type="button" class="ghost" aria-label={`Cancel downloading ${name}`} onClick={onCancel}>
          Cancel
        </button>
      </span>
    </div>
  );
}

function FailureLine({ line, onRetry }) {
  return (
    <p class="bad" role="alert">
      {line}{' '}
      <button type="button" onClick={onRetry}>
        Retry
      </button>
    </p>
  );
}

export function ModelRibbon({ setup }) {
  if (!setup.ribbon) return null;
  const bad = !!setup.error || !!setup.problem;
  return (
    <div class={bad ? 'model-ribbon bad' : 'model-ribbon'} role="status" aria-live="polite">
      <div
        class="model-track"
        role="progressbar"
        aria-valuemin="0"
        aria-valuemax="100"
        aria-valuenow={bad ? 100 : setup.pct}
        aria-hidden={bad ? 'true' : undefined}
      >
        <div style={{ width: `${bad ? 100 : setup.pct}%` }} />
      </div>
      <span class="model-ribbon-text">{setup.ribbon}</span>
      {bad && (
        <button type="button" class="ghost" onClick={() => setup.retry()}>
          Retry
        </button>
      )}
    </div>
  );
}

export function SpeechModelList({ setup }) {
  if (setup.error && setup.models.length === 0) return <FailureLine line={setup.error} onRetry={() => setup.retry()} />;
  if (setup.models.length === 0) return <p class="muted">Loading the model catalog…</p>;
  return (
    <div>
      {setup.error && <FailureLine line={setup.error} onRetry={() => setup.retry()} />}
      <ul class="model-list">
        {orderCatalog(setup.models).map((m) => (
          <li key={m.id} class={`model-item ${m.downloaded ? 'ok' : 'bad'}`}>
            <span class="status-dot" />
            <div>
              <div>
                {m.name}{' '}
                <span class="tiny muted">
                  {sizeText(m.sizeBytes)} · {m.quant}
                </span>
              </div>
              <div class="tiny muted">{m.description}</div>
            </div>
            {Object.hasOwn(setup.active, m.id) ? (
              <Progress progress={setup.active[m.id]} name={m.name} onCancel={() => setup.cancel(m.id)} />
            ) : m.downloaded && m.selected ? (
              <button type="button" disabled>
                {m.bundled ? 'Included with Murmel ✓ · in use' : 'Downloaded ✓ · in use'}
              </button>
            ) : m.downloaded ? (
              <button type="button" onClick={() => setup.select(m.id)}>
                Use this model
              </button>
            ) : !isAvailable(m) ? (
              <button type="button" disabled>
                Not available in this build
              </button>
            ) : (
              <button type="button" class="primary" onClick={() => setup.download(m.id)}>
                Download
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function PolishModelList({ polish }) {
  if (polish.models.length === 0) {
    return polish.error ? (
      <FailureLine line={polish.error} onRetry={() => polish.retry()} />
    ) : (
      <p class="muted">Loading the polish catalog…</p>
    );
  }
  return (
    <div>
      {polish.error && <FailureLine line={polish.error} onRetry={() => polish.retry()} />}
      <ul class="model-list">
        {polish.models.map((m) => {
          const on = m.downloaded && m.selected;
          return (
            <li key={m.id} class="model-item">
              <span class={on ? 'status-dot on' : 'status-dot'} />
              <div>
                <div>
                  {m.name}{' '}
                  <span class="tiny muted">
                    {sizeText(m.sizeBytes)} · {m.parameters} · optional
                  </span>
                </div>
                <div class="tiny muted">{m.description}</div>
              </div>
              {Object.hasOwn(polish.downloads, m.id) ? (
                <Progress progress={polish.downloads[m.id]} name={m.name} onCancel={() => polish.cancel(m.id)} />
              ) : on ? (
                <button type="button" onClick={() => polish.turnOff()}>
                  Turn off
                </button>
              ) : !m.downloaded && !isAvailable(m) ? (
                <button type="button" disabled>
                  Not available in this build
                </button>
              ) : (
                <button type="button" class="primary" onClick={() => polish.install(m.id)}>
                  {m.downloaded ? 'Turn on' : `Download ${sizeText(m.sizeBytes)}`}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
