// The Scratchpad window: notes with tabs, autosave, versions and dictation straight into
// the open note. Every failure is one red line under the editor.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { DEFAULT_TITLE, closeTab, insertDictation, isDirty, sentTitle, sortNotes, upsertNote } from '../shared/scratchpad.js';

const AUTOSAVE_MS = 600;
const SEARCH_MS = 150;
const ignore = () => {};

// Saving a note: the draft a short while after the last edit, and the final save of a
// note that is left, closed or hidden.
function noteSaving(s, bump, fail) {
  const cancelAutosave = (id) => {
    clearTimeout(s.timers[id]);
    delete s.timers[id];
  };

  const finalize = async (id) => {
    const draft = s.drafts[id];
    if (id == null || !draft || !isDirty(draft, s.lastSaved[id])) return;
    cancelAutosave(id);
    s.lastSaved[id] = { ...draft };
    try {
      const note = await invoke('finalize_note', { id, title: sentTitle(draft.title), content: draft.content });
      if (note && note.id !== undefined && s.drafts[id]) s.notes = upsertNote(s.notes, note);
      bump();
    } catch (e) {
      delete s.lastSaved[id];
      fail(e);
    }
  };

  const autosave = (id) => {
    cancelAutosave(id);
    s.timers[id] = setTimeout(async () => {
      delete s.timers[id];
      const draft = s.drafts[id];
      if (!draft) return;
      try {
        const note = await invoke('save_note_draft', { id, title: sentTitle(draft.title), content: draft.content });
        if (note && note.id !== undefined && s.drafts[id]) s.notes = upsertNote(s.notes, note);
        bump();
      } catch (e) {
        fail(e);
      }
    }, AUTOSAVE_MS);
  };

  const edit = (id, change) => {
    s.drafts[id] = { ...s.drafts[id], ...change };
    bump();
    autosave(id);
  };
  return { cancelAutosave, finalize, edit };
}

// The notes from the native side, the open tabs and the one in front. `panes` closes the
// versions list and the delete confirmation when another note comes to the front.
function noteTabs(s, bump, fail, saving, focusEditor, panes) {
  const { finalize } = saving;
  const activate = (id) => {
    if (!s.tabs.includes(id)) s.tabs = [...s.tabs, id];
    s.active = id;
    bump();
  };

  const newNote = async () => {
    await finalize(s.active);
    try {
      const note = await invoke('save_note_draft', { id: null, title: DEFAULT_TITLE, content: '' });
      s.drafts[note.id] = { title: note.title ?? DEFAULT_TITLE, content: note.content ?? '' };
      s.notes = upsertNote(s.notes, note);
      activate(note.id);
      focusEditor();
    } catch (e) {
      fail(e);
    }
  };

  const load = async () => {
    try {
      const list = await invoke('list_notes');
      const notes = sortNotes(Array.isArray(list) ? list : []);
      s.notes = notes;
      for (const n of notes) {
        const d = s.drafts[n.id];
        if (!d || !s.lastSaved[n.id] || !isDirty(d, s.lastSaved[n.id])) {
          s.drafts[n.id] = { title: n.title ?? '', content: n.content ?? '' };
          s.lastSaved[n.id] = { title: n.title ?? '', content: n.content ?? '' };
        }
      }
      panes.clearError();
      if (notes.length === 0) {
        s.tabs = [];
        s.active = null;
        await newNote();
        return;
      }
      const ids = new Set(notes.map((n) => n.id));
      s.tabs = s.tabs.filter((t) => ids.has(t));
      if (s.tabs.length === 0) s.tabs = [notes[0].id];
      if (!ids.has(s.active)) s.active = notes[0].id;
      if (!s.tabs.includes(s.active)) s.tabs = [...s.tabs, s.active];
      bump();
    } catch (e) {
      fail(e);
    }
  };

  const select = async (id) => {
    if (id !== s.active) finalize(s.active);
    panes.setVersions(null);
    panes.setConfirmDelete(false);
    activate(id);
  };

  const close = (id) => {
    finalize(id);
    const next = closeTab(s.tabs, s.active, id);
    s.tabs = next.tabs;
    s.active = next.active;
    bump();
  };
  return { newNote, load, select, close };
}

// What the note in front's buttons do: its versions, its pin, its deletion (asked twice).
function noteActions(s, bump, fail, saving, tabs, panes) {
  const { finalize, cancelAutosave } = saving;
  const toggleVersions = async () => {
    if (panes.versions) {
      panes.setVersions(null);
      return;
    }
    const id = s.active;
    await finalize(id);
    try {
      const list = await invoke('list_note_versions', { id });
      panes.setVersions(Array.isArray(list) ? list : []);
    } catch (e) {
      fail(e);
    }
  };

  const pin = async () => {
    const id = s.active;
    const note = s.notes.find((n) => n.id === id);
    if (!note) return;
    try {
      await invoke('set_note_pinned', { id, pinned: !note.pinned });
      s.notes = upsertNote(s.notes, { ...note, pinned: !note.pinned });
      bump();
    } catch (e) {
      fail(e);
    }
  };

  const remove = async () => {
    if (!panes.confirmDelete) {
      panes.setConfirmDelete(true);
      return;
    }
    panes.setConfirmDelete(false);
    const id = s.active;
    try {
      await invoke('delete_note', { id });
      // A pending autosave would bring the deleted note back.
      cancelAutosave(id);
      delete s.drafts[id];
      delete s.lastSaved[id];
      tabs.close(id);
      await tabs.load();
    } catch (e) {
      fail(e);
    }
  };
  return { toggleVersions, pin, remove };
}

// Dictated words land in their note: at the caret of the note in front, else at the end;
// the note is then saved. Answers the caret to put back for the note in front.
function dictateInto(s, saving, editor, payload) {
  const id = payload?.noteId;
  const draft = id != null ? s.drafts[id] : undefined;
  if (!draft) return null;
  const content = draft.content ?? '';
  const el = editor.current;
  const here = id === s.active && el && document.visibilityState === 'visible';
  const start = here ? el.selectionStart : content.length;
  const end = here ? el.selectionEnd : content.length;
  const out = insertDictation(content, start, end, String(payload.text ?? ''));
  if (!out) return null;
  saving.cancelAutosave(id);
  s.drafts[id] = { ...draft, content: out.content };
  return { id, caret: out.caret };
}

// The window's events: shown again, dictation, focus and blur, and the keys. Handlers
// read the newest closures through `live`. Answers what stops them all.
function followWindow(s, live, search, focusEditor) {
  live.current.load();
  const stop = listenAll([
    [
      'scratchpad-shown',
      async () => {
        await live.current.load();
        focusEditor();
      },
    ],
    ['scratchpad-dictation', (e) => live.current.dictate(e.payload)],
  ]);
  const onFocus = () => live.current.reportFocus();
  const onBlur = () => {
    live.current.reportFocus();
    live.current.finalize(s.active);
  };
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      live.current.hide();
      return;
    }
    if (!(e.metaKey || e.ctrlKey)) return;
    const k = e.key.toLowerCase();
    if (k === 's') live.current.finalize(s.active);
    else if (k === 'n') live.current.newNote();
    else if (k === 'w') s.active != null && live.current.close(s.active);
    else if (k === 'f') search.current?.focus();
    else return;
    e.preventDefault();
  };
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  document.addEventListener('visibilitychange', onFocus);
  window.addEventListener('keydown', onKey);
  return () => {
    stop();
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
    document.removeEventListener('visibilitychange', onFocus);
    window.removeEventListener('keydown', onKey);
    Object.keys(s.timers).forEach(live.current.cancelAutosave);
  };
}

// The rail: the search field, a new note, and the notes (or those the search found).
function NoteRail({ search, query, setQuery, shown, active, shownTitle, newNote, select }) {
  return (
    <nav class="sp-rail" aria-label="Notes">
      <input
        ref={search}
        type="search"
        aria-label="Search notes"
        placeholder="Search notes"
        value={query}
        onInput={(e) => setQuery(e.currentTarget.value)}
      />
      <button type="button" onClick={newNote}>
        New note
      </button>
      <ul class="sp-list">
        {shown.map((n) => (
          <li key={n.id}>
            <button
              type="button"
              class={n.id === active ? 'sp-item active' : 'sp-item'}
              aria-current={n.id === active ? 'true' : undefined}
              data-note={n.id}
              onClick={() => select(n.id)}
            >
              <span class="sp-item-title">
                {n.pinned && (
                  <span class="sp-pin" role="img" aria-label="Pinned">
                    ●{' '}
                  </span>
                )}
                {shownTitle(n.id)}
              </span>
              <span class="sp-preview">{n.preview || 'Empty note'}</span>
            </button>
          </li>
        ))}
      </ul>
      {shown.length === 0 && (
        <p class="sp-muted">{query.trim() !== '' ? `No notes match “${query}”.` : 'No notes yet.'}</p>
      )}
    </nav>
  );
}

// The note in front: its title and buttons, its versions when asked for, its text.
function NoteEditor({ editor, active, draft, activeNote, panes, actions, edit }) {
  const { versions, setVersions, confirmDelete, setConfirmDelete } = panes;
  return (
    <>
      <div class="sp-head">
        <input aria-label="Note title" value={draft.title} onInput={(e) => edit(active, { title: e.currentTarget.value })} />
        <button type="button" onClick={actions.pin}>
          {activeNote?.pinned ? 'Unpin' : 'Pin'}
        </button>
        <button type="button" aria-expanded={versions ? 'true' : 'false'} onClick={actions.toggleVersions}>
          History
        </button>
        <button
          type="button"
          class={confirmDelete ? 'danger' : undefined}
          onClick={actions.remove}
          onBlur={() => setConfirmDelete(false)}
          onMouseLeave={() => setConfirmDelete(false)}
        >
          {confirmDelete ? 'Confirm delete' : 'Delete'}
        </button>
      </div>
      {versions && (
        <ul class="sp-versions" aria-label="Versions, newest first">
          {versions.length === 0 && <li class="sp-muted">No versions yet.</li>}
          {versions.map((v) => (
            <li key={v.id}>
              <span>{new Date(v.created).toLocaleString()}</span>
              <span class="sp-muted">{(v.content ?? '').split('\n')[0] || 'Empty'}</span>
              <button
                type="button"
                onClick={() => {
                  edit(active, { title: v.title ?? '', content: v.content ?? '' });
                  setVersions(null);
                }}
              >
                Restore
              </button>
            </li>
          ))}
        </ul>
      )}
      <textarea
        ref={editor}
        aria-label="Note"
        placeholder="Type, or hold your dictation key — the words land here, not in the app behind."
        value={draft.content}
        onInput={(e) => edit(active, { content: e.currentTarget.value })}
      />
    </>
  );
}

// The notes a search finds, asked for 150 ms after the last change of the query and
// again whenever the notes change; none while the query is blank.
function useNoteSearch(query, notes, fail) {
  const [results, setResults] = useState(null);
  useEffect(() => {
    if (query.trim() === '') {
      setResults(null);
      return undefined;
    }
    const t = setTimeout(() => {
      invoke('search_notes', { query }).then(
        (list) => setResults(Array.isArray(list) ? list : []),
        fail,
      );
    }, SEARCH_MS);
    return () => clearTimeout(t);
  }, [query, notes]);
  return results;
}

// After each commit: the focus the editor was promised, and the caret dictation left.
function useEditorFocus(editor, pendingFocus, pendingCaret) {
  useLayoutEffect(() => {
    if (pendingFocus.current && editor.current) {
      pendingFocus.current = false;
      editor.current.focus();
    }
    if (pendingCaret.current === null || !editor.current) return;
    const c = pendingCaret.current;
    pendingCaret.current = null;
    editor.current.focus();
    editor.current.setSelectionRange(c, c);
  });
}

// The open notes' tabs, each with its close button.
function NoteTabs({ ids, active, shownTitle, select, close }) {
  return (
    <div class="sp-tabs" role="tablist" aria-label="Open notes">
      {ids.map((id) => (
        <div key={id} class={id === active ? 'sp-tab active' : 'sp-tab'} data-tab={id}>
          <button type="button" role="tab" aria-selected={id === active ? 'true' : 'false'} onClick={() => select(id)}>
            {shownTitle(id)}
          </button>
          <button type="button" class="sp-close" aria-label="Close tab" onClick={() => close(id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

function ScratchpadWindow() {
  // One mutable store read by handlers that finish later; `bump` re-renders.
  const s = useRef({
    notes: [],
    tabs: [],
    active: null,
    drafts: {},
    lastSaved: {},
    timers: {},
  }).current;
  const [, setTick] = useState(0);
  const bump = () => setTick((n) => n + 1);
  const [error, setErrorState] = useState(null);
  const [query, setQuery] = useState('');
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [versions, setVersions] = useState(null);
  const editor = useRef(null);
  const search = useRef(null);
  const pendingCaret = useRef(null);
  const pendingFocus = useRef(false);

  const fail = (e) => setErrorState(errorMessage(e));
  // The editor takes the focus in the commit that draws the note, never a frame later:
  // a later focus would take it back from the search field a quick Ctrl+F moved it to.
  const focusEditor = () => {
    pendingFocus.current = true;
    bump();
  };
  const shownTitle = (id) => {
    const t = s.drafts[id]?.title ?? s.notes.find((n) => n.id === id)?.title ?? '';
    return t === '' ? DEFAULT_TITLE : t;
  };

  const panes = { versions, setVersions, confirmDelete, setConfirmDelete, clearError: () => setErrorState(null) };
  const saving = noteSaving(s, bump, fail);
  const tabs = noteTabs(s, bump, fail, saving, focusEditor, panes);
  const actions = noteActions(s, bump, fail, saving, tabs, panes);
  const hide = async () => {
    await saving.finalize(s.active);
    invoke('hide_scratchpad').catch(ignore);
  };
  const reportFocus = () => {
    const focused = document.hasFocus() && document.visibilityState === 'visible';
    invoke('scratchpad_focus', { focused, noteId: s.active ?? null }).catch(ignore);
  };
  const dictate = (payload) => {
    const into = dictateInto(s, saving, editor, payload);
    if (!into) return;
    if (into.id === s.active) pendingCaret.current = into.caret;
    bump();
    saving.finalize(into.id);
  };

  // Handlers registered once read the newest closures through this ref.
  const live = useRef({});
  live.current = {
    load: tabs.load,
    dictate,
    hide,
    finalize: saving.finalize,
    newNote: tabs.newNote,
    close: tabs.close,
    reportFocus,
    cancelAutosave: saving.cancelAutosave,
  };

  useEffect(() => followWindow(s, live, search, focusEditor), []);

  useEffect(() => reportFocus(), [s.active]);

  const results = useNoteSearch(query, s.notes, fail);
  useEditorFocus(editor, pendingFocus, pendingCaret);

  const active = s.active;
  const draft = active != null ? s.drafts[active] : null;
  return (
    <main class="sp">
      <NoteRail
        search={search}
        query={query}
        setQuery={setQuery}
        shown={results ?? s.notes}
        active={active}
        shownTitle={shownTitle}
        newNote={tabs.newNote}
        select={tabs.select}
      />
      <section class="sp-editor">
        <NoteTabs ids={s.tabs} active={active} shownTitle={shownTitle} select={tabs.select} close={tabs.close} />
        {draft ? (
          <NoteEditor
            editor={editor}
            active={active}
            draft={draft}
            activeNote={s.notes.find((n) => n.id === active)}
            panes={panes}
            actions={actions}
            edit={saving.edit}
          />
        ) : (
          <div class="sp-empty">
            <button type="button" onClick={tabs.newNote}>
              New note
            </button>
          </div>
        )}
        <p class="sp-foot">Plain text and markdown · Esc hides · Ctrl+N new · Ctrl+W close tab · Ctrl+F search</p>
        {error && (
          <p class="sp-error" role="alert">
            {error}
          </p>
        )}
      </section>
    </main>
  );
}

render(<ScratchpadWindow />, document.getElementById('root'));
