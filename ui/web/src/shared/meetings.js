// Pure rules of the Meetings page: what a row says, which actions it offers, how a
// transcript is laid out and how the notes Markdown is read.

const pad2 = (n) => String(n).padStart(2, '0');
const blank = (s) => typeof s !== 'string' || s.trim() === '';
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export const NOT_RECORDING = {
  recording: false,
  id: null,
  title: null,
  elapsedSeconds: 0,
  elapsedLabel: '00:00:00',
  captureAvailable: false,
};

export function hms(seconds) {
  const s = Math.floor(num(seconds) > 0 ? seconds : 0);
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

export function elapsedText(status) {
  const label = status?.elapsedLabel;
  return typeof label === 'string' && label !== '' ? label : hms(status?.elapsedSeconds);
}

export function unavailableReason(status) {
  if (!status || status.recording || status.captureAvailable) return null;
  return blank(status.unavailableReason) ? 'Meeting recording is unavailable in this build.' : status.unavailableReason;
}

export function durationText(seconds) {
  const s = Math.max(0, Math.round(num(seconds)));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${pad2(Math.floor((s % 3600) / 60))}m`;
  if (s >= 60) return `${Math.floor(s / 60)}m ${pad2(s % 60)}s`;
  return `${s}s`;
}

export function startText(startedAt) {
  const d = new Date(startedAt);
  if (typeof startedAt !== 'string' || Number.isNaN(d.getTime())) return String(startedAt ?? '');
  return d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
}

// Progress events replace their meeting's entry; within one transcription the shown
// percent never goes back.
export function mergeProgress(map, event) {
  if (!event || event.id === undefined || event.id === null) return map;
  const old = map[event.id];
  let next = event;
  if (old && old.state === 'transcribing' && event.state === 'transcribing' && num(old.percent) > num(event.percent)) {
    next = {
      ...event,
      percent: old.percent,
      processedThroughSeconds: Math.max(num(old.processedThroughSeconds), num(event.processedThroughSeconds)),
    };
  }
  return { ...map, [event.id]: next };
}

export function seedNotesJobs(map, jobs) {
  if (!Array.isArray(jobs)) return map;
  const out = { ...map };
  for (const j of jobs) {
    if (!j || j.id === undefined || out[j.id]) continue;
    out[j.id] = { id: j.id, state: j.phase, percent: j.percent, processedThroughSeconds: 0, durationSeconds: 0, error: j.reason ?? null };
  }
  return out;
}

export function transcriptionProgress(row, entry) {
  if (row?.state !== 'transcribing') return null;
  const e = entry?.state === 'transcribing' ? entry : null;
  const duration = num(e?.durationSeconds) > 0 ? e.durationSeconds : num(row.durationSeconds);
  if (!(duration > 0)) return null;
  const processed = clamp(Math.max(num(e?.processedThroughSeconds), num(row.processedThroughSeconds)), 0, duration);
  const percent = clamp(Math.floor((processed / duration) * 100), 0, 99);
  const text =
    duration < 60
      ? `Transcribed ${Math.floor(processed)} of ${Math.round(duration)} s`
      : `Transcribed ${Math.floor(processed / 60)} of ${Math.max(1, Math.round(duration / 60))} min`;
  return { percent, text };
}

const IN_FLIGHT = new Set(['notes_queued', 'preparing_notes', 'summarizing']);
const NOTES_STATES = new Set([...IN_FLIGHT, 'notes_ready', 'notes_failed', 'notes_cancelled']);

export function notesLabel(entry) {
  switch (entry?.state) {
    case 'notes_queued':
      return 'Notes queued';
    case 'preparing_notes':
      return `Getting the notes model ${clamp(Math.round(num(entry.percent)), 0, 100)}%`;
    case 'summarizing':
      return 'Writing notes';
    case 'notes_failed':
      return `Notes failed — ${blank(entry.error) ? 'something went wrong' : entry.error.trim()}`;
    case 'notes_cancelled':
      return 'Notes cancelled';
    default:
      return null;
  }
}

export const notesInFlight = (entry) => IN_FLIGHT.has(entry?.state);
const hasNotes = (row) => !blank(row?.summary);

export function rowLabel(row, entry) {
  const progress = transcriptionProgress(row, entry);
  if (progress) return `Transcribing ${progress.percent}%`;
  const notes = notesLabel(entry);
  switch (row?.state) {
    case 'recording':
      return 'Recording';
    case 'transcribing': {
      const p = entry?.state === 'transcribing' ? num(entry.percent) : 0;
      return `Transcribing ${clamp(Math.round(p), 0, 99)}%`;
    }
    case 'summarizing':
      return 'Writing notes';
    case 'complete':
      if (notes === 'Writing notes') return notes;
      if (notes) return `Transcript ready · ${notes}`;
      return hasNotes(row) ? 'Notes ready' : 'Transcript ready';
    case 'partial':
      return notes ? `Partly transcribed · ${notes}` : 'Partly transcribed';
    case 'waiting_for_model':
      return 'Waiting for a speech model';
    case 'failed':
      return 'Failed';
    default:
      return blank(row?.state) ? 'Unknown state' : row.state.trim();
  }
}

export function rowActions(row, entry, audioKept = row?.audioKept === true) {
  const out = [];
  const flying = notesInFlight(entry);
  if ((row.state === 'failed' || row.state === 'partial') && audioKept && !blank(row.micWavPath) && !flying) out.push('retry');
  if (flying) out.push('cancel-notes');
  const notesEnded = entry?.state === 'notes_failed' || entry?.state === 'notes_cancelled';
  if ((row.state === 'complete' || row.state === 'partial') && (notesEnded || (!hasNotes(row) && !notesLabel(entry)))) {
    out.push('notes');
  }
  out.push('export', 'delete');
  return out;
}

export function notesButtonLabel(actions, entry) {
  const ended = entry?.state === 'notes_failed' || entry?.state === 'notes_cancelled';
  if (ended && actions.includes('retry')) return 'Retry notes';
  return ended ? 'Retry' : 'Write notes';
}

export const isNotesState = (state) => NOTES_STATES.has(state);

const stripInline = (s) =>
  s
    .replace(/\*\*(.+?)\*\*/g, '$1')
    .replace(/__(.+?)__/g, '$1')
    .replace(/`([^`]*)`/g, '$1');

export function notesFirstLine(markdown) {
  if (blank(markdown)) return null;
  let heading = null;
  for (const raw of markdown.split(/\r?\n/)) {
    const line = raw.trim();
    if (/^#+(\s|$)/.test(line)) {
      const text = stripInline(line.replace(/^#+\s*/, '').trim());
      if (heading === null && text !== '') heading = text;
      continue;
    }
    let rest = line;
    for (;;) {
      const next = rest.replace(/^(?:>|\*|-|\d+[.)])\s*/, '');
      if (next === rest) break;
      rest = next;
    }
    rest = stripInline(rest).trim();
    if (rest !== '') return heading ? `${heading}: ${rest}` : rest;
  }
  return heading;
}

// ---- transcript ------------------------------------------------------------------

const WS = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/;

export const normaliseText = (text) =>
  String(text ?? '')
    .split(WS)
    .filter((p) => p !== '')
    .join(' ');

const trackOf = (s) => (typeof s?.track === 'number' ? s.track : 0);

export const twoSided = (segments) => segments.some((s) => trackOf(s) !== 0 && normaliseText(s.text) !== '');

export function speakerLabel(track, mode) {
  if (track !== 0) return 'Call';
  return mode === 'micIsMe' ? 'You' : 'Speaker';
}

export function transcriptLines(segments, kind) {
  const list = Array.isArray(segments) ? segments : [];
  const mode = kind === 'virtual' && twoSided(list) ? 'micIsMe' : 'clusterTrackA';
  const lines = [];
  list.forEach((seg, index) => {
    const text = normaliseText(seg?.text);
    if (text === '') return;
    const track = trackOf(seg);
    const start = typeof seg.startSeconds === 'number' && Number.isFinite(seg.startSeconds) ? seg.startSeconds : 0;
    lines.push({ seg, track, speaker: speakerLabel(track, mode), offset: hms(start), start, text, index });
  });
  return lines.sort((a, b) => a.start - b.start || a.track - b.track || a.index - b.index);
}

// ---- notes Markdown ------------------------------------------------------------------

export function parseNotes(markdown) {
  const doc = { title: null, sections: [] };
  let section = { heading: null, blocks: [] };
  let para = [];
  let list = null;
  const closePara = () => {
    if (!para.length) return;
    const text = para.join(' ').trim();
    const m = /^_(.*)_$/s.exec(text);
    if (m && text.length >= 2) section.blocks.push({ type: 'note', text: m[1] });
    else if (text !== '') section.blocks.push({ type: 'paragraph', text });
    para = [];
  };
  const closeList = () => {
    if (list) section.blocks.push({ type: 'list', items: list });
    list = null;
  };
  const close = () => {
    closePara();
    closeList();
  };
  const keep = () => {
    if (section.heading !== null || section.blocks.length) doc.sections.push(section);
  };
  const start = (heading) => {
    close();
    keep();
    section = { heading, blocks: [] };
  };
  for (const raw of String(markdown ?? '').replace(/\r\n/g, '\n').split('\n')) {
    const line = raw.replace(/\s+$/, '');
    let m;
    if ((m = /^#{1,2}\s+(.*)$/.exec(line)) && !/^###/.test(line)) {
      close();
      const text = m[1].trim();
      if (doc.title === null) doc.title = text;
      else start(text);
    } else if ((m = /^#{3,6}\s+(.*)$/.exec(line))) {
      start(m[1].trim());
    } else if ((m = /^\s*[-*]\s+(.*)$/.exec(line))) {
      closePara();
      (list ??= []).push(m[1].trim());
    } else if (line.trim() === '') {
      close();
    } else {
      closeList();
      para.push(line.trim());
    }
  }
  close();
  keep();
  return doc;
}

// Pieces of `text` with the insides of "**" pairs marked bold; unpaired markers stay.
export function boldSpans(text) {
  const out = [];
  let rest = String(text ?? '');
  for (;;) {
    const a = rest.indexOf('**');
    const b = a < 0 ? -1 : rest.indexOf('**', a + 2);
    if (b < 0) break;
    if (a > 0) out.push({ text: rest.slice(0, a), bold: false });
    out.push({ text: rest.slice(a + 2, b), bold: true });
    rest = rest.slice(b + 2);
  }
  if (rest !== '') out.push({ text: rest, bold: false });
  return out;
}

export function liveSnapshot(payload) {
  if (!payload || payload.recording !== true || !Array.isArray(payload.tracks)) return { recording: false, tracks: [] };
  return {
    recording: true,
    tracks: payload.tracks.map((t) => ({
      track: typeof t?.track === 'number' ? t.track : 0,
      speaker: blank(t?.speaker) ? null : t.speaker,
      lines: (Array.isArray(t?.lines) ? t.lines : []).map((l) => String(l ?? '').trim()).filter((l) => l !== ''),
    })),
  };
}

// ---- notetaker import ---------------------------------------------------------------

export const importable = (name) => /\.(txt|srt)$/i.test(String(name ?? ''));

export function importSummary(outcomes) {
  if (!Array.isArray(outcomes) || outcomes.length === 0) return 'No Otter .txt or .srt files found there.';
  const done = outcomes.filter((o) => o && o.meetingId !== undefined && o.meetingId !== null);
  if (done.length === outcomes.length) return `Imported ${done.length} meeting${done.length === 1 ? '' : 's'}.`;
  const failed = outcomes.filter((o) => !done.includes(o));
  let text = done.length ? `Imported ${done.length}; ` : '';
  text += `${failed[0]?.name}: ${blank(failed[0]?.error) ? 'not imported' : failed[0].error}`;
  if (failed.length > 1) text += ` (+${failed.length - 1} more)`;
  return text;
}

export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
