// Pure rules of the Insights page: the heat map's layout, the monthly rows and the
// number formats.

const noon = (ymd) => new Date(`${ymd}T12:00:00`);
const MONTHS_SHORT = { month: 'short' };

export function heatLevel(words, max) {
  if (!words || !max) return 0;
  const r = words / max;
  if (r > 0.66) return 4;
  if (r > 0.33) return 3;
  if (r > 0.1) return 2;
  return 1;
}

// Days in week columns (Sunday first) with month labels that keep 3 columns apart and
// 3 columns from the right edge.
export function heatLayout(series) {
  const rows = Array.isArray(series) ? series : [];
  if (rows.length === 0) return { columns: 0, cells: [], months: [], max: 0 };
  const s = noon(rows[0].date).getDay();
  const cells = rows.map((d, i) => ({ ...d, column: Math.floor((s + i) / 7), row: (s + i) % 7 }));
  const columns = Math.ceil((s + rows.length) / 7);
  const max = Math.max(1, ...rows.map((d) => d.words ?? 0));
  const months = [];
  let lastMonth = null;
  for (const c of cells) {
    const month = String(c.date).slice(0, 7);
    if (month === lastMonth) continue;
    lastMonth = month;
    const prev = months[months.length - 1];
    if (prev && c.column - prev.column < 3) continue;
    if (columns - c.column < 3) continue;
    months.push({ column: c.column, label: noon(c.date).toLocaleDateString(undefined, MONTHS_SHORT) });
  }
  return { columns, cells, months, max };
}

// The months worth showing: every active one and the last, at least three.
export function monthlyView(series) {
  const rows = Array.isArray(series) ? series : [];
  if (rows.length === 0) return { rows: [], quiet: 0, max: 1 };
  const keep = new Set(rows.map((m, i) => ((m.words ?? 0) > 0 || i === rows.length - 1 ? i : -1)).filter((i) => i >= 0));
  for (let i = rows.length - 1; keep.size < 3 && i >= 0; i--) keep.add(i);
  const idx = [...keep].sort((a, b) => a - b);
  const kept = idx.map((i) => rows[i]);
  return { rows: kept, quiet: idx[0], max: Math.max(1, ...kept.map((m) => m.words ?? 0)) };
}

export function heatSummary(series) {
  const rows = Array.isArray(series) ? series : [];
  let best = null;
  for (const d of rows) if ((d.words ?? 0) > 0 && (!best || d.words > best.words)) best = d;
  return {
    words: rows.reduce((a, d) => a + (d.words ?? 0), 0),
    sessions: rows.reduce((a, d) => a + (d.sessions ?? 0), 0),
    best,
  };
}

export function pipelineText(ms) {
  if (typeof ms !== 'number' || !(ms > 0)) return null;
  return `${(ms / 1000).toFixed(ms < 1000 ? 2 : 1)} s`;
}

export function speechTotalText(seconds) {
  const s = Math.round(Math.max(0, seconds ?? 0));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  return `${Math.floor(s / 3600)} h ${Math.round((s % 3600) / 60)} min`;
}

export const dayLabel = (ymd) => noon(ymd).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
export const bestDayLabel = (ymd) => noon(ymd).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
export const monthRowLabel = (ym) => noon(`${ym}-15`).toLocaleDateString(undefined, { month: 'short', year: '2-digit' });
export const longMonth = (ym) => noon(`${String(ym).slice(0, 7)}-15`).toLocaleDateString(undefined, { month: 'long' });
