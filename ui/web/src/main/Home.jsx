// Home: the dictation history with search, the takes that can still be finished, the
// big dictate button and the companion room.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { withProductName } from '../shared/failures.js';
import { holdKey } from '../shared/status.js';
import { viewStateOf } from '../shared/viewState.js';
import { diffSummary, wordDiff } from '../shared/wordDiff.js';
import { useAppCtx } from './AppContext.jsx';
import { CompanionRoom } from './CompanionRoom.jsx';
import { useParkInScratchpad } from './Scratchpad.jsx';
import { usePageState } from './pageState.js';
import { BootNote, EmptyState, ErrorState, LoadingState } from './ViewStates.jsx';

const RETAIN_DAYS = 7;
const RAW_TIP = 'Paste exactly what you said, before auto-cleanup';

const STAGES = { dictionary: 'Dictionary', backtrack: 'Backtrack', rules: 'Formatting rules', polish: 'AI polish' };
const SKIP_REASONS = {
  no_model: 'no polish model is installed',
  no_sidecar: 'the polish helper was not available',
  deadline: 'the model ran out of time for a take this long',
  client_error: 'the model could not be reached',
  client_panic: 'the model helper crashed',
  v1_empty: 'the model returned nothing',
  v2_runaway: "the model's rewrite ran away",
  v2_truncated: "the model's rewrite was cut short",
  v3_retention: 'the model dropped part of what you said',
  v4_numbers: 'the model changed your numbers',
  v5_invented_contact: 'the model invented a name or address',
  v6_template_leak: 'the model leaked its own instructions',
  v6_preamble: 'the model answered instead of rewriting',
  v7_script_drift: 'the model drifted into another script',
  v8_code_mode: 'code is never sent to the model',
  unknown: 'the model produced nothing usable',
};

export function stagesLine(stagesThatRan) {
  const names = String(stagesThatRan ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean)
    .map((s) => (Object.hasOwn(STAGES, s) ? STAGES[s] : s));
  return names.length ? `Stages that ran: ${names.join(' → ')}` : 'Stages that ran: none recorded for this take';
}

const when = (iso) =>
  new Date(iso).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
const oneDecimal = (n) => Number(n).toFixed(1);
const hasRaw = (e) => typeof e.rawText === 'string';
// A raw paste applies when the raw text differs from what was delivered.
const rawDiffers = (e) => hasRaw(e) && e.rawText.trim() !== '' && e.rawText.trim() !== String(e.text ?? '').trim();

function missingPermissions(perms) {
  if (!perms) return [];
  const list = [];
  if (perms.microphoneStatus !== 'authorized' || perms.microphone === false) list.push('Microphone');
  if (perms.accessibility === false) list.push('Accessibility');
  return list;
}

function RecordButton() {
  const ctx = useAppCtx();
  const { recording, busy } = ctx.status;
  const glyph = recording ? '■' : busy ? '…' : '●';
  const hold = holdKey(ctx.status, ctx.settings);
  const line = recording
    ? `Listening — release ${hold} or tap to stop hands-free`
    : busy
      ? 'Transcribing…'
      : `Hold ${hold} · double-tap hands-free`;
  return (
    <div class="record">
      <button type="button" class="primary big" disabled={busy && !recording} onClick={() => ctx.toggleRecord()}>
        <span class="record-glyph" aria-hidden="true">
          {glyph}
        </span>{' '}
        {line}
      </button>
      {(recording || busy) && (
        <button type="button" class="ghost" onClick={() => invoke('cancel_transcription').catch(() => {})}>
          Cancel this take (esc)
        </button>
      )}
    </div>
  );
}

function FailedTakesSection() {
  const ctx = useAppCtx();
  if (ctx.failed.length === 0) return null;
  const n = ctx.failed.length;
  const discard = async (id) => {
    try {
      await invoke('discard_failed_dictation', { id });
      ctx.setFailed((list) => list.filter((t) => t.id !== id));
      ctx.dropRetry(id);
    } catch (e) {
      ctx.toastError(e);
    }
  };
  const keep = (take) => {
    const question = take.partialText
      ? "Save the words shown for this take — the words recovered earlier plus everything transcribed since — and delete its audio? Parts that didn't transcribe can't be recovered after this."
      : "Save the words shown for this take and delete its audio? Parts that didn't transcribe can't be recovered after this.";
    if (window.confirm(question)) ctx.retryFailed(take.id, true);
  };
  return (
    <section class="failed-takes" aria-labelledby="failed-takes-title">
      <h2 id="failed-takes-title">Failed and unfinished dictations</h2>
      <p class="muted" data-testid="retained-clips">
        {n} {n === 1 ? 'clip' : 'clips'} kept for {RETAIN_DAYS} days — review or delete. Finish or retry when the engine is
        ready; nothing here is pasted for you. Clear removes them with your history.
      </p>
      <div class="feed">
        {ctx.failed.map((take) => {
          const busy = ctx.retrying === take.id;
          const partial = take.partialText ?? '';
          const attempt = take.attemptText ?? '';
          return (
            <article key={take.id} class="card failed-take" data-failed-take={take.id}>
              <div class="card-meta">
                <span>
                  {when(take.createdAt)}
                  {take.sourceApp ? ` · ${take.sourceApp}` : ''}
                </span>
                <span>{take.speechSeconds > 0 ? `${oneDecimal(take.speechSeconds)}s of audio` : 'audio saved'}</span>
              </div>
              <p>{take.error}</p>
              {partial && (
                <p class="clamp2" title={partial}>
                  Already transcribed: “{partial}”
                </p>
              )}
              {attempt && attempt !== partial && (
                <p class="clamp2" title={attempt}>
                  Transcribed so far: “{attempt}”
                </p>
              )}
              <div class="actions">
                <button type="button" class="primary" disabled={busy} onClick={() => ctx.retryFailed(take.id)}>
                  {partial ? (busy ? 'Finishing…' : 'Finish transcribing') : busy ? 'Retrying…' : 'Retry'}
                </button>
                {attempt && (
                  <button type="button" class="ghost" onClick={() => keep(take)}>
                    Keep what was transcribed
                  </button>
                )}
                <button type="button" class="ghost danger" onClick={() => discard(take.id)}>
                  Discard
                </button>
              </div>
            </article>
          );
        })}
      </div>
    </section>
  );
}

// What the Home page keeps while another page is shown: the take whose changes are open,
// the take being corrected and its text, and the feedback given since the window opened
// (take id → feedback, over the stored value).
function useHomeDrafts() {
  const [diffId, setDiffId] = usePageState('home.diffId', null);
  const [fixingId, setFixingId] = usePageState('home.fixingId', null);
  const [fixDraft, setFixDraft] = usePageState('home.fixDraft', '');
  const [feedbackEdits, setFeedbackEdits] = usePageState('home.feedbackEdits', {});
  return { diffId, setDiffId, fixingId, setFixingId, fixDraft, setFixDraft, feedbackEdits, setFeedbackEdits };
}

function ChangesView({ entry }) {
  const ctx = useAppCtx();
  const drafts = useHomeDrafts();
  // Leading and trailing whitespace is not a change anyone made.
  const runs = wordDiff(entry.rawText.trim(), String(entry.text ?? '').trim());
  const stored = entry.feedback ?? null;
  const feedback = Object.hasOwn(drafts.feedbackEdits, entry.id) ? drafts.feedbackEdits[entry.id] : stored;
  const give = (value) => {
    const next = feedback === value ? null : value;
    drafts.setFeedbackEdits((m) => ({ ...m, [entry.id]: next }));
    invoke('set_take_feedback', { id: entry.id, feedback: next }).catch(() => {
      console.warn('set_take_feedback failed');
      drafts.setFeedbackEdits(({ [entry.id]: _, ...rest }) => rest);
    });
  };
  return (
    <div class="changes" data-changes={entry.id}>
      <p class="changes-summary">{diffSummary(runs)}</p>
      <p class="pre" aria-label="What formatting changed">
        {runs.map((r, i) =>
          r.kind === 'added' ? (
            <ins key={i} title="Added by Murmel">
              {r.text}
            </ins>
          ) : r.kind === 'removed' ? (
            <del key={i} title="Removed by Murmel">
              {r.text}
            </del>
          ) : (
            <span key={i}>{r.text}</span>
          ),
        )}
      </p>
      <p class="tiny muted">{stagesLine(entry.stagesThatRan)}</p>
      {entry.polishSkipReason && (
        <p role="status" class="tiny">
          AI polish was on but did not change this take —{' '}
          {Object.hasOwn(SKIP_REASONS, entry.polishSkipReason) ? SKIP_REASONS[entry.polishSkipReason] : entry.polishSkipReason}
          . The text above is from the formatting rules only.
        </p>
      )}
      <div class="actions">
        {rawDiffers(entry) && (
          <button type="button" class="ghost" title={RAW_TIP} onClick={() => ctx.pasteText(entry.rawText)}>
            Undo — paste raw
          </button>
        )}
        <button
          type="button"
          class="ghost"
          title="This formatting was good (stays on this computer)"
          aria-pressed={feedback === 1 ? 'true' : 'false'}
          onClick={() => give(1)}
        >
          👍
        </button>
        <button
          type="button"
          class="ghost"
          title="This formatting was wrong (stays on this computer)"
          aria-pressed={feedback === -1 ? 'true' : 'false'}
          onClick={() => give(-1)}
        >
          👎
        </button>
        <span class="tiny muted">Stays on this computer.</span>
      </div>
    </div>
  );
}

function FixMode({ entry }) {
  const ctx = useAppCtx();
  const drafts = useHomeDrafts();
  const area = useRef(null);
  // Focused in the render that shows the editor, so keys typed right after go into it.
  useLayoutEffect(() => area.current?.focus(), []);
  const save = async () => {
    const text = drafts.fixDraft.trim();
    if (!text) return;
    try {
      const n = await invoke('correct_transcript', { id: entry.id, text });
      drafts.setFixingId(null);
      await Promise.allSettled([
        invoke('list_dict_candidates').then(ctx.setCandidates),
        ctx.loadHistory(ctx.queryRef.current),
      ]);
      ctx.toast(n > 0 ? `Fixed — ${n} term${n === 1 ? '' : 's'} to review in Dictionary` : 'Transcript fixed');
    } catch (e) {
      ctx.toastError(e);
    }
  };
  return (
    <div class="fix">
      <label>
        <span class="visually-hidden">Corrected transcript</span>
        <textarea
          ref={area}
          aria-label="Corrected transcript"
          value={drafts.fixDraft}
          onInput={(ev) => drafts.setFixDraft(ev.currentTarget.value)}
          onKeyDown={(ev) => {
            if (ev.key === 'Escape') {
              ev.stopPropagation();
              drafts.setFixingId(null);
            }
          }}
        />
      </label>
      <p class="tiny muted">Correct the words Murmel got wrong — it learns them as dictionary suggestions.</p>
      <div class="actions">
        <button type="button" class="primary" onClick={save}>
          Save fix
        </button>
        <button type="button" class="ghost" onClick={() => drafts.setFixingId(null)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function HistoryCard({ entry }) {
  const ctx = useAppCtx();
  const drafts = useHomeDrafts();
  const park = useParkInScratchpad();
  const remove = async () => {
    try {
      await invoke('delete_entry', { id: entry.id });
      ctx.setHistory((list) => list.filter((e) => e.id !== entry.id));
      ctx.refreshInsights();
    } catch (e) {
      ctx.toastError(e);
    }
  };
  const toScratchpad = () => {
    ctx.setNav('scratchpad');
    park(`From ${when(entry.createdAt)}`, entry.text);
  };
  const diffOpen = drafts.diffId === entry.id;
  let meta = `${entry.wordCount} words · ${entry.backend}`;
  if (entry.speechSeconds > 0) meta += ` · ${oneDecimal(entry.speechSeconds)}s speech`;
  if (typeof entry.asrSeconds === 'number') meta += ` · ${oneDecimal(entry.asrSeconds)}s asr`;
  if (entry.pipelineMs > 0) meta += ` · ${entry.pipelineMs}ms hold→clip`;
  return (
    <article class="card" data-entry={entry.id}>
      <div class="card-meta">
        <span>
          {when(entry.createdAt)}
          {entry.sourceApp ? ` · ${entry.sourceApp}` : ''}
        </span>
        <span>{meta}</span>
      </div>
      <p class="pre">{entry.text}</p>
      {drafts.fixingId === entry.id ? (
        <FixMode entry={entry} />
      ) : (
        <div class="actions">
          <button type="button" onClick={() => ctx.copyText(entry.text)}>
            Copy
          </button>
          <button type="button" class="primary" onClick={() => ctx.pasteText(entry.text)}>
            Paste
          </button>
          {rawDiffers(entry) && (
            <button type="button" class="ghost" title={RAW_TIP} onClick={() => ctx.pasteText(entry.rawText)}>
              Paste raw
            </button>
          )}
          {hasRaw(entry) && (
            <button
              type="button"
              class="ghost"
              data-action="diff"
              aria-expanded={diffOpen ? 'true' : 'false'}
              onClick={() => drafts.setDiffId(diffOpen ? null : entry.id)}
            >
              {diffOpen ? 'Hide changes' : 'See what changed'}
            </button>
          )}
          <button
            type="button"
            class="ghost"
            data-action="fix"
            onClick={() => {
              drafts.setFixDraft(entry.text);
              drafts.setFixingId(entry.id);
            }}
          >
            Fix transcription
          </button>
          <button type="button" class="ghost" onClick={toScratchpad}>
            Scratchpad
          </button>
          <button type="button" class="ghost danger" onClick={remove}>
            Delete
          </button>
        </div>
      )}
      {diffOpen && hasRaw(entry) && <ChangesView entry={entry} />}
    </article>
  );
}

function HistoryFeed() {
  const ctx = useAppCtx();
  if (ctx.history.length === 0) {
    return ctx.query.trim() !== '' ? (
      <EmptyState
        attr="home:history"
        glyph="empty"
        title="Nothing matches that"
        body="Search reads every word you have ever dictated. Try a shorter phrase."
        actionLabel="Clear the search"
        onAction={() => ctx.setQuery('')}
      />
    ) : (
      <EmptyState
        attr="home:history"
        glyph="mic"
        title="No dictations yet"
        body={`Hold ${holdKey(ctx.status, ctx.settings)} and say something. The text lands here, stored on this computer and searchable forever.`}
        actionLabel={`Hold ${holdKey(ctx.status, ctx.settings)} and say something`}
        onAction={() => ctx.toggleRecord()}
      />
    );
  }
  return (
    <>
      <div class="feed">
        {ctx.history.map((e) => (
          <HistoryCard key={e.id} entry={e} />
        ))}
      </div>
      {ctx.historyHasMore && (
        <button
          type="button"
          class="ghost"
          data-testid="history-show-older"
          disabled={ctx.loadingOlder}
          onClick={() => ctx.loadOlderHistory()}
        >
          {ctx.loadingOlder ? 'Loading older takes…' : 'Show older takes'}
        </button>
      )}
    </>
  );
}

export function Home() {
  const ctx = useAppCtx();
  const { recording, busy } = ctx.status;

  // Escape cancels a take in progress. The listener is attached in the render that
  // shows the take, so an Escape pressed as soon as it appears is not lost.
  useLayoutEffect(() => {
    if (!recording && !busy) return undefined;
    const onKey = (ev) => {
      if (ev.key === 'Escape' && !ev.defaultPrevented) invoke('cancel_transcription').catch(() => {});
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [recording, busy]);

  const error =
    ctx.bootErrors.get_history ?? ctx.bootErrors.get_insights ?? (ctx.insights ? undefined : ctx.bootError ?? undefined);
  const state = viewStateOf(ctx.history, ctx.booting || !ctx.insights, error);
  if (state === 'error') {
    return (
      <ErrorState
        attr="home"
        view="home"
        error={error}
        actionLabel="Reload history"
        onAction={() => ctx.retryBoot(['get_history', 'get_insights'])}
      />
    );
  }
  if (state === 'loading') {
    return <LoadingState attr="home" noun="history" expected={ctx.insights?.totalSessions} onRetry={ctx.refreshAll} />;
  }

  const missing = missingPermissions(ctx.perms);
  const gate = ctx.history.length === 0 && ctx.query.trim() === '' && missing.length > 0;
  return (
    <div class="home">
      <BootNote keys={['get_status', 'list_failed_dictations', 'list_crash_events']} />
      <CompanionRoom
        wordsToday={ctx.insights?.wordsToday}
        streak={ctx.insights?.streakDays}
        tone={ctx.settings?.companionTone}
      />
      {gate && (
        <EmptyState
          attr="home:history"
          glyph="mic"
          title="Grant permissions to start dictating"
          body={withProductName(
            `Murmel needs ${missing.join(' and ')} before it can hear you and type for you. Grant ${
              missing.length === 2 ? 'them' : 'it'
            }, then hold ${holdKey(ctx.status, ctx.settings)} and talk.`,
            ctx.perms?.productName,
          )}
          actionLabel="Grant permissions"
          onAction={() => ctx.setNav('permissions')}
        />
      )}
      <RecordButton />
      <div class="toolbar">
        <input
          type="search"
          placeholder="Search everything you've said…"
          aria-label="Search your dictations"
          value={ctx.query}
          onInput={(ev) => ctx.setQuery(ev.currentTarget.value)}
        />
        <button type="button" class="ghost" disabled={ctx.clearing} onClick={() => ctx.clearAll()}>
          {ctx.clearing ? 'Clearing…' : 'Clear'}
        </button>
        <button type="button" class="ghost danger" disabled={ctx.clearing} onClick={() => ctx.deleteAllRecordings()}>
          Delete all recordings
        </button>
      </div>
      <FailedTakesSection />
      {!gate && <HistoryFeed />}
    </div>
  );
}
