// The Scratchpad page of the main window: a list of parked notes and one editor, with
// explicit Save, Copy, Paste and the way to the floating window.
import '../styles/pages.css';
import { useEffect } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { viewStateOf } from '../shared/viewState.js';
import { useAppCtx } from './AppContext.jsx';
import { usePageKeeper, usePageState } from './pageState.js';
import { EmptyState, ErrorState, LoadingState } from './ViewStates.jsx';

const when = (t) => {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? String(t ?? '') : d.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
};

// The most recently updated note; the first of equals.
const newest = (notes) => notes.reduce((best, n) => (!best || String(n.updatedAt ?? '') > String(best.updatedAt ?? '') ? n : best), null);

// The note open in the editor, kept while another page is shown.
const ACTIVE = 'scratchpad.activeNoteId';
const TITLE = 'scratchpad.noteTitle';
const BODY = 'scratchpad.noteBody';
const COMPOSING = 'scratchpad.composing';

function useScratchpadDraft() {
  const [activeNoteId, setActiveNoteId] = usePageState(ACTIVE, null);
  const [noteTitle, setNoteTitle] = usePageState(TITLE, '');
  const [noteBody, setNoteBody] = usePageState(BODY, '');
  const [scratchComposing, setScratchComposing] = usePageState(COMPOSING, false);
  return {
    activeNoteId, setActiveNoteId, noteTitle, setNoteTitle, noteBody, setNoteBody, scratchComposing, setScratchComposing,
  };
}

// Another page's text as a new, unsaved note in the editor, for when the Scratchpad shows.
export function useParkInScratchpad() {
  const keeper = usePageKeeper();
  return (title, body) => {
    keeper.set(ACTIVE, null);
    keeper.set(TITLE, title);
    keeper.set(BODY, body);
    keeper.set(COMPOSING, true);
  };
}

// The saved notes, newest first as listed, with a new note above them.
function SavedNotes({ notes, activeId, onNew, onOpen }) {
  return (
    <div class="scratch-list">
      <button type="button" class="primary" onClick={onNew}>
        New note
      </button>
      <ul aria-label="Saved notes">
        {notes.map((n) => (
          <li key={n.id}>
            <button
              type="button"
              class={n.id === activeId ? 'active' : undefined}
              aria-current={n.id === activeId ? 'true' : undefined}
              data-scratch={n.id}
              onClick={() => onOpen(n)}
            >
              <b>{n.title}</b>
              <br />
              <span class="tiny muted">{when(n.updatedAt)}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// No note saved and none being written.
function NothingParked({ onNew }) {
  return (
    <EmptyState
      attr="scratchpad"
      glyph="empty"
      title="Nothing parked here yet"
      body="Somewhere to hold text between apps: a draft prompt, a paragraph you are not ready to send, a transcript you want to edit before it goes anywhere."
      actionLabel="New note"
      onAction={onNew}
    />
  );
}

export function ScratchpadPage() {
  const ctx = useAppCtx();
  const draft = useScratchpadDraft();
  const notes = Array.isArray(ctx.scratch) ? ctx.scratch : [];
  const error = ctx.bootErrors.list_scratch ?? (ctx.settings ? null : ctx.bootError);
  const state = viewStateOf(notes, ctx.booting, error);

  const openNote = (n) => {
    draft.setScratchComposing(true);
    draft.setActiveNoteId(n.id);
    draft.setNoteTitle(n.title ?? '');
    draft.setNoteBody(n.body ?? '');
  };
  const newNote = () => {
    draft.setScratchComposing(true);
    draft.setActiveNoteId(null);
    draft.setNoteTitle('New note');
    draft.setNoteBody('');
  };

  useEffect(() => {
    if (state !== 'ready' || draft.scratchComposing || draft.activeNoteId !== null) return;
    const n = newest(notes);
    if (n) openNote(n);
  }, [state, draft.scratchComposing, draft.activeNoteId, notes]);

  const reload = async () => ctx.setScratch(await invoke('list_scratch'));
  const save = async () => {
    try {
      const saved = await invoke('save_scratch', {
        id: draft.activeNoteId,
        title: draft.noteTitle.trim() === '' ? 'Note' : draft.noteTitle,
        body: draft.noteBody,
      });
      if (saved && saved.id !== undefined) draft.setActiveNoteId(saved.id);
      await reload();
      ctx.toast('Scratchpad saved');
    } catch (e) {
      ctx.toastError(e);
    }
  };
  const remove = async () => {
    const id = draft.activeNoteId;
    try {
      await invoke('delete_scratch', { id });
    } catch (e) {
      ctx.toastError(e);
      return;
    }
    try {
      await reload();
    } catch (e) {
      ctx.setScratch((list) => list.filter((n) => n.id !== id));
      ctx.toastError(e);
    }
    draft.setScratchComposing(false);
    draft.setActiveNoteId(null);
    draft.setNoteTitle('');
    draft.setNoteBody('');
  };
  const openWindow = () => invoke('open_scratchpad').catch(ctx.toastError);

  if (state === 'error') {
    return (
      <ErrorState
        view="scratchpad"
        error={error}
        actionLabel="Open your notes again"
        onAction={() => (ctx.settings ? ctx.retryBoot(['list_scratch']) : ctx.refreshAll())}
      />
    );
  }
  if (state === 'loading') return <LoadingState attr="scratchpad" noun="notes" expected={notes.length} onRetry={ctx.refreshAll} />;
  if (notes.length === 0 && !draft.scratchComposing && draft.noteBody === '' && draft.activeNoteId === null) {
    return <NothingParked onNew={newNote} />;
  }
  const empty = draft.noteBody === '';
  return (
    <div class="scratch">
      <SavedNotes notes={notes} activeId={draft.activeNoteId} onNew={newNote} onOpen={openNote} />
      <div class="scratch-editor">
        <input
          aria-label="Note title"
          placeholder="Untitled note"
          value={draft.noteTitle}
          onInput={(e) => draft.setNoteTitle(e.currentTarget.value)}
        />
        <textarea
          aria-label="Note text"
          placeholder="Park text, draft prompts…"
          value={draft.noteBody}
          onInput={(e) => draft.setNoteBody(e.currentTarget.value)}
        />
        <div class="actions">
          <button type="button" class="primary" onClick={save}>
            Save
          </button>
          <button type="button" disabled={empty} onClick={() => ctx.copyText(draft.noteBody)}>
            Copy
          </button>
          <button type="button" disabled={empty} onClick={() => ctx.pasteText(draft.noteBody)}>
            Paste
          </button>
          <button type="button" title="Open the Scratchpad over whatever app you are in" onClick={openWindow}>
            Open as window
          </button>
          {draft.activeNoteId !== null && (
            <button type="button" class="ghost danger" onClick={remove}>
              Delete
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
