// The Dictionary page: the user's own spellings, starred words and the suggestions
// learned from corrections.
import '../styles/pages.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { countLine, matchTerms, termArgs } from '../shared/dictionary.js';
import { viewStateOf } from '../shared/viewState.js';
import { useAppCtx } from './AppContext.jsx';
import { usePageState } from './pageState.js';
import { EmptyState, ErrorState, LoadingState } from './ViewStates.jsx';

const onEnter = (fn) => (e) => {
  if (e.key === 'Enter') {
    e.preventDefault();
    fn();
  }
};

// The Dictionary page's forms, kept while another page is shown: the word being added
// and the one being edited.
function useDictionaryDrafts() {
  const [newTerm, setNewTerm] = usePageState('dictionary.newTerm', '');
  const [newPreferred, setNewPreferred] = usePageState('dictionary.newPreferred', '');
  const [editingTermId, setEditingTermId] = usePageState('dictionary.editingTermId', null);
  const [editTerm, setEditTerm] = usePageState('dictionary.editTerm', '');
  const [editPreferred, setEditPreferred] = usePageState('dictionary.editPreferred', '');
  return {
    newTerm, setNewTerm, newPreferred, setNewPreferred, editingTermId, setEditingTermId,
    editTerm, setEditTerm, editPreferred, setEditPreferred,
  };
}

function useDictionaryActions(setSearch) {
  const ctx = useAppCtx();
  const drafts = useDictionaryDrafts();
  const reload = async () => ctx.setDictionary(await invoke('list_dictionary'));
  const reloadCandidates = async () => ctx.setCandidates(await invoke('list_dict_candidates'));
  const run = async (fn) => {
    try {
      await fn();
    } catch (e) {
      ctx.toastError(e);
    }
  };
  return {
    add: () =>
      drafts.newTerm.trim() !== '' &&
      run(async () => {
        await invoke('add_dictionary_term', termArgs(drafts.newTerm, drafts.newPreferred));
        drafts.setNewTerm('');
        drafts.setNewPreferred('');
        setSearch('');
        await reload();
        ctx.toast('Dictionary term added');
      }),
    startEdit: (t) => {
      drafts.setEditingTermId(t.id);
      drafts.setEditTerm(t.term ?? '');
      drafts.setEditPreferred(t.preferred ?? '');
    },
    save: () =>
      drafts.editingTermId !== null &&
      drafts.editTerm.trim() !== '' &&
      run(async () => {
        await invoke('update_dictionary_term', { id: drafts.editingTermId, ...termArgs(drafts.editTerm, drafts.editPreferred) });
        drafts.setEditingTermId(null);
        await reload();
        ctx.toast('Dictionary term updated');
      }),
    cancel: () => drafts.setEditingTermId(null),
    remove: (t) =>
      run(async () => {
        await invoke('delete_dictionary_term', { id: t.id });
        ctx.setDictionary((list) => {
          const next = list.filter((x) => x.id !== t.id);
          if (next.length === 0) setSearch('');
          return next;
        });
      }),
    star: (t) =>
      run(async () => {
        await invoke('set_dictionary_starred', { id: t.id, starred: !t.starred });
        await reload();
      }),
    promote: (c) =>
      run(async () => {
        await invoke('promote_dict_candidate', { id: c.id });
        await Promise.all([reload(), reloadCandidates()]);
        ctx.toast(`Added ${c.term} to your dictionary`);
      }),
    dismiss: (c) =>
      run(async () => {
        await invoke('dismiss_dict_candidate', { id: c.id });
        ctx.setCandidates((list) => list.filter((x) => x.id !== c.id));
      }),
  };
}

function EditRow({ actions }) {
  const ctx = useAppCtx();
  const drafts = useDictionaryDrafts();
  const first = useRef(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <li class="dict-row dict-edit">
      <input
        ref={first}
        aria-label="Word"
        value={drafts.editTerm}
        onInput={(e) => drafts.setEditTerm(e.currentTarget.value)}
        onKeyDown={onEnter(actions.save)}
      />
      <input
        aria-label="Spell it as"
        placeholder="Spell it as (optional)"
        value={drafts.editPreferred}
        onInput={(e) => drafts.setEditPreferred(e.currentTarget.value)}
        onKeyDown={onEnter(actions.save)}
      />
      <button type="button" class="primary" onClick={actions.save}>
        Save
      </button>
      <button type="button" class="ghost" onClick={actions.cancel}>
        Cancel
      </button>
    </li>
  );
}

function TermRow({ t, actions }) {
  return (
    <li class="dict-row" data-term={t.id}>
      <span class="dict-term">
        <b>{t.term}</b>
        {t.preferred ? <> → {t.preferred}</> : null}
      </span>
      <span class="tiny muted">
        used {t.hits ?? 0}×{t.starred ? ' · starred' : ''}
      </span>
      <button
        type="button"
        class={t.starred ? 'star on' : 'star'}
        aria-pressed={t.starred ? 'true' : 'false'}
        aria-label={t.starred ? `Unstar ${t.term}` : `Star ${t.term}`}
        title={
          t.starred
            ? 'Starred: Murmel listens for this word before you say it. Click to unstar.'
            : 'Star this word and Murmel listens for it before you say it.'
        }
        onClick={() => actions.star(t)}
      >
        {t.starred ? '★' : '☆'}
      </button>
      <button type="button" class="ghost" onClick={() => actions.startEdit(t)}>
        Edit
      </button>
      <button type="button" class="ghost danger" onClick={() => actions.remove(t)}>
        Remove
      </button>
    </li>
  );
}

export function DictionaryPage() {
  const ctx = useAppCtx();
  const drafts = useDictionaryDrafts();
  const [search, setSearch] = useState('');
  const actions = useDictionaryActions(setSearch);
  const terms = Array.isArray(ctx.dictionary) ? ctx.dictionary : [];
  const candidates = Array.isArray(ctx.candidates) ? ctx.candidates : [];
  const error =
    ctx.bootErrors.list_dictionary ?? ctx.bootErrors.list_dict_candidates ?? (ctx.settings ? null : ctx.bootError);
  const state = viewStateOf(terms, ctx.booting, error);
  if (state === 'error') {
    return (
      <ErrorState
        view="dictionary"
        error={error}
        actionLabel="Open the dictionary again"
        onAction={() => (ctx.settings ? ctx.retryBoot(['list_dictionary', 'list_dict_candidates']) : ctx.refreshAll())}
      />
    );
  }
  if (state === 'loading') return <LoadingState attr="dictionary" noun="dictionary" onRetry={ctx.refreshAll} />;
  const shown = matchTerms(terms, search);
  const searching = search.trim() !== '';
  return (
    <div class="dict-page">
      <section class="panel" aria-label="Your words">
        <h3>Your words</h3>
        <div class="dict-add">
          <input
            aria-label="Word"
            placeholder="Word (e.g. Torvane)"
            value={drafts.newTerm}
            onInput={(e) => drafts.setNewTerm(e.currentTarget.value)}
            onKeyDown={onEnter(actions.add)}
          />
          <input
            aria-label="Spell it as"
            placeholder="Spell it as (optional)"
            value={drafts.newPreferred}
            onInput={(e) => drafts.setNewPreferred(e.currentTarget.value)}
            onKeyDown={onEnter(actions.add)}
          />
          <button type="button" class="primary" onClick={actions.add}>
            Add
          </button>
        </div>
        {terms.length > 0 && (
          <input
            type="search"
            data-dict-search
            aria-label="Search your words"
            placeholder="Search your words"
            value={search}
            onInput={(e) => setSearch(e.currentTarget.value)}
          />
        )}
      </section>
      <div class="dict-list" data-dict-list>
        {candidates.length > 0 && (
          <section class="panel dict-suggestions">
            <h3>Murmel noticed: {candidates.slice(0, 3).map((c) => c.term).join(', ')}</h3>
            <p class="tiny muted">Words you fixed by hand. Add them and Murmel stops getting them wrong.</p>
            <ul>
              {candidates.map((c) => (
                <li key={c.id} class="dict-row" data-candidate={c.id}>
                  <span class="dict-term">
                    <b>{c.term}</b>
                    {c.wrong ? ` ← heard “${c.wrong}”` : ''}
                  </span>
                  <span class="tiny muted">fixed {c.useCount ?? 0}×</span>
                  <button type="button" class="primary" onClick={() => actions.promote(c)}>
                    Add
                  </button>
                  <button type="button" class="ghost" onClick={() => actions.dismiss(c)}>
                    Dismiss
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}
        {terms.length === 0 && candidates.length === 0 && (
          <EmptyState
            attr="dictionary"
            glyph="empty"
            title="No words yet"
            body="Names, jargon and spellings Murmel keeps getting wrong. Type one above and press Add."
          />
        )}
        {terms.length > 0 &&
          (shown.length === 0 ? (
            <p class="muted" data-empty-state="dictionary-search">
              No words match “{search}”.
            </p>
          ) : (
            <ul class="dict-terms">
              {shown.map((t) =>
                t.id === drafts.editingTermId ? <EditRow key={t.id} actions={actions} /> : <TermRow key={t.id} t={t} actions={actions} />,
              )}
            </ul>
          ))}
      </div>
      <footer class="dict-footer" data-dict-footer>
        <span class="tiny muted">{terms.length > 0 ? countLine(terms, shown.length, searching) : 'Murmel will spell these your way.'}</span>
        {searching && terms.length > 0 ? (
          <button type="button" class="ghost" onClick={() => setSearch('')}>
            Clear search
          </button>
        ) : (
          terms.length > 0 && <span class="tiny muted">Murmel will spell these your way.</span>
        )}
      </footer>
    </div>
  );
}
