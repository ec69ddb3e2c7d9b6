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
const failureLine = (e) => describeFailure(e, SETUP_FALLBACK).line;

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
  const [downloading, setDownloading] = useState(null);
  const [progress, setProgress] = useState(null);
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
      setDownloading(id);
      setProgress({ model_id: id, downloaded: 0, total: 0 });
      setDownloadError(null);
      try {
        await invoke('download_model', { id });
        await invoke('select_model', { id });
      } catch (e) {
        setDownloadError(failureLine(e));
      }
      setDownloading(null);
      setProgress(null);
      await refresh();
    },
    [refresh],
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
  useProgress('model_download_progress', setProgress);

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
      target,
      progress,
      pct: progressPct(progress),
      error: downloadError ?? catalogError,
      problem,
      ribbon,
      refresh,
      download,
      select,
      retry,
    }),
    [models, loaded, ready, downloading, target, progress, downloadError, catalogError, problem, ribbon, refresh, download, select, retry],
  );
}

export function usePolishModelSetup() {
  const [models, setModels] = useState([]);
  const [downloading, setDownloading] = useState(null);
  const [progress, setProgress] = useState(null);
  const [error, setError] = useState(null);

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
      setDownloading(id);
      setProgress({ model_id: id, downloaded: 0, total: 0 });
      setError(null);
      try {
        await invoke('download_polish_model', { id });
      } catch (e) {
        setError(failureLine(e));
      }
      setDownloading(null);
      setProgress(null);
      await refresh();
    },
    [refresh],
  );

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
  useProgress('polish_download_progress', setProgress);

  return useMemo(
    () => ({ models, active: isReady(models), downloading, pct: progressPct(progress), error, refresh, install, turnOff }),
    [models, downloading, progress, error, refresh, install, turnOff],
  );
}

function Progress({ pct, label }) {
  return (
    <div class="model-progress">
      <progress max="100" value={pct} aria-label={label} />
      <span class="tiny muted">Downloading… {pct}%</span>
    </div>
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
  if (setup.error && setup.models.length === 0) {
    return (
      <p class="bad">
        {setup.error}{' '}
        <button type="button" onClick={() => setup.retry()}>
          Retry
        </button>
      </p>
    );
  }
  if (setup.models.length === 0) return <p class="muted">Loading the model catalog…</p>;
  const busy = setup.downloading != null;
  return (
    <div>
      {setup.error && (
        <p class="bad">
          {setup.error}{' '}
          <button type="button" onClick={() => setup.retry()}>
            Retry
          </button>
        </p>
      )}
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
            {setup.downloading === m.id ? (
              <Progress pct={setup.pct} label={`Downloading ${m.name}`} />
            ) : m.downloaded && m.selected ? (
              <button type="button" disabled>
                {m.bundled ? 'Included with Murmel ✓ · in use' : 'Downloaded ✓ · in use'}
              </button>
            ) : m.downloaded ? (
              <button type="button" disabled={busy} onClick={() => setup.select(m.id)}>
                Use this model
              </button>
            ) : !isAvailable(m) ? (
              <button type="button" disabled>
                Not available in this build
              </button>
            ) : (
              <button type="button" class="primary" disabled={busy} onClick={() => setup.download(m.id)}>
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
    return polish.error ? <p class="bad">{polish.error}</p> : <p class="muted">Loading the polish catalog…</p>;
  }
  const busy = polish.downloading != null;
  return (
    <div>
      {polish.error && <p class="bad">{polish.error}</p>}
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
              {polish.downloading === m.id ? (
                <Progress pct={polish.pct} label={`Downloading ${m.name}`} />
              ) : on ? (
                <button type="button" onClick={() => polish.turnOff()}>
                  Turn off
                </button>
              ) : !m.downloaded && !isAvailable(m) ? (
                <button type="button" disabled>
                  Not available in this build
                </button>
              ) : (
                <button type="button" class="primary" disabled={busy} onClick={() => polish.install(m.id)}>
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
