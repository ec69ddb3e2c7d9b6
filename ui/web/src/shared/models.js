// Speech and polish model setup: the pure parts (sizes, ordering, the ribbon's text).

export function sizeText(bytes) {
  const gb = bytes / 1e9;
  if (gb >= 1) return `${gb.toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

export function progressPct(progress) {
  if (!progress || !(progress.total > 0)) return 0;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

// Recommended rows first, then by rank (a missing rank counts as 99); stable otherwise.
export function orderCatalog(models) {
  const rank = (m) => (typeof m.recommendedRank === 'number' ? m.recommendedRank : 99);
  return models
    .map((m, i) => ({ m, i }))
    .sort((a, b) => Number(!!b.m.recommended) - Number(!!a.m.recommended) || rank(a.m) - rank(b.m) || a.i - b.i)
    .map(({ m }) => m);
}

// A row this build can neither download nor find installed says `available: false`.
export function isAvailable(m) {
  return m.available !== false;
}

export function defaultTarget(models) {
  const ordered = orderCatalog(models);
  return models.find((m) => m.downloaded) ?? ordered.find(isAvailable) ?? ordered[0] ?? null;
}

export function isReady(models) {
  return models.some((m) => m.downloaded && m.selected);
}

// The row the setup is about: the one downloading (or last asked for), else the default.
export function setupTarget(models, downloading, requested) {
  const id = downloading ?? requested;
  return (id != null && models.find((m) => m.id === id)) || defaultTarget(models);
}

// Why the model that comes with the program cannot be used (its file beside the program
// is missing or damaged), while no model is ready; no download mends that.
export function carriedProblem(models) {
  if (isReady(models)) return null;
  const carried = models.find((m) => m.bundled && !m.downloaded && typeof m.problem === 'string' && m.problem !== '');
  return carried ? carried.problem : null;
}

// The ribbon's line, or null when there is nothing to say.
export function ribbonText({ loaded, models, downloading, progress, downloadError, catalogError, target }) {
  if (!loaded || isReady(models)) return null;
  const size = target && typeof target.sizeBytes === 'number' ? sizeText(target.sizeBytes) : null;
  if (downloadError) {
    return size ? `Speech model download failed (${size}) — ${downloadError}` : `Speech model download failed — ${downloadError}`;
  }
  if (catalogError) return `Couldn't read the speech model list — ${catalogError}`;
  if (downloading != null) {
    if (progress && progress.total > 0) {
      return `Downloading speech model · ${sizeText(progress.downloaded)} of ${sizeText(progress.total)} · ${progressPct(progress)}%`;
    }
    return size ? `Downloading speech model · ${size} · starting…` : 'Downloading speech model · starting…';
  }
  const carried = carriedProblem(models);
  if (carried) return carried;
  if (target && !isAvailable(target)) return 'Speech model needed · none is available in this build';
  return size ? `Speech model needed · ${size} download` : 'Speech model needed';
}

// Whether the auto-download should fire now.
export function shouldAutoDownload({ autoDownload, fired, downloading, models }) {
  return !!autoDownload && !fired && downloading == null && !isReady(models) && models.some(isAvailable);
}
