// Pure rules of the Scratchpad window: note order, dirty drafts, tabs and where a
// dictated text lands.

export const DEFAULT_TITLE = 'Untitled';

export const sortNotes = (notes) =>
  [...notes].sort((a, b) => (b.pinned === true) - (a.pinned === true) || String(b.modified ?? '').localeCompare(String(a.modified ?? '')));

export const upsertNote = (notes, note) => sortNotes([...notes.filter((n) => n.id !== note.id), note]);

export const sentTitle = (title) => (String(title ?? '') === '' ? DEFAULT_TITLE : title);

export function isDirty(draft, saved) {
  if (!draft) return false;
  if (saved) return draft.title !== saved.title || draft.content !== saved.content;
  return draft.content !== '' || (draft.title !== '' && draft.title !== DEFAULT_TITLE);
}

// Tabs after closing `id`: the tab now at its index becomes active (the last one when
// it was last); none when no tab remains.
export function closeTab(tabs, active, id) {
  const at = tabs.indexOf(id);
  if (at < 0) return { tabs, active };
  const next = tabs.filter((t) => t !== id);
  if (active !== id) return { tabs: next, active };
  return { tabs: next, active: next.length ? next[Math.min(at, next.length - 1)] : null };
}

// `text` put in place of content[start, end) with one blank where it would touch a word.
export function insertDictation(content, start, end, text) {
  const from = Math.max(0, Math.min(content.length, start ?? content.length));
  const to = Math.max(from, Math.min(content.length, end ?? from));
  if (String(text ?? '').trim() === '') return null;
  const before = content.slice(0, from);
  const after = content.slice(to);
  const lead = before !== '' && !/\s$/.test(before) ? ' ' : '';
  const trail = after !== '' && !/^\s/.test(after) ? ' ' : '';
  const piece = lead + text + trail;
  return { content: before + piece + after, caret: from + lead.length + text.length };
}
