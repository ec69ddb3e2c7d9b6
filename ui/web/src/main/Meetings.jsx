// The Meetings page: recording, the list with its states and actions, and one meeting's
// detail with its notes and transcript.
import '../styles/meetings.css';
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen, unlisten } from '../shared/bridge.js';
import { sizeText } from '../shared/models.js';
import {
  NOT_RECORDING,
  boldSpans,
  durationText,
  elapsedText,
  notesButtonLabel,
  notesFirstLine,
  notesInFlight,
  notesLabel,
  parseNotes,
  plural,
  rowActions,
  rowLabel,
  startText,
  transcriptionProgress,
  liveSnapshot,
  unavailableReason,
} from '../shared/meetings.js';
import { useAppCtx } from './AppContext.jsx';
import { useMeetingsPage } from './meetingsState.js';
import { viewStateOf } from '../shared/viewState.js';
import { EmptyState, ErrorState, LoadingState } from './ViewStates.jsx';
import { NotetakerSetupCard } from './Notetaker.jsx';
import { TranscriptView } from './TranscriptView.jsx';

const isBlank = (s) => typeof s !== 'string' || s.trim() === '';

const retentionDays = (insights) => {
  const d = insights?.meetings?.audioRetentionDays;
  return typeof d === 'number' && d > 0 ? d : 7;
};

// The page's own commands: record/stop, export and the two-click delete.
function useMeetingActions() {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  const toggle = async () => {
    page.setMeetingBusy(true);
    try {
      const reply = await invoke('toggle_meeting_recording', { kind: page.meetingKind });
      ctx.setMeetingStatus(reply);
      if (!reply?.recording) ctx.reloadMeetings();
    } catch (e) {
      ctx.toastError(e);
    } finally {
      page.setMeetingBusy(false);
    }
  };
  const exportMd = async (id) => {
    page.setMeetingBusy(true);
    try {
      const reply = await invoke('export_meeting_markdown', { id });
      ctx.toast(`Exported → ${reply?.path}`);
    } catch (e) {
      ctx.toastError(e);
    } finally {
      page.setMeetingBusy(false);
    }
  };
  const remove = async (id) => {
    if (page.confirmDeleteMeeting !== id) {
      page.setConfirmDeleteMeeting(id);
      return;
    }
    page.setMeetingBusy(true);
    try {
      await invoke('delete_meeting', { id });
      page.setConfirmDeleteMeeting(null);
      page.setOpenMeeting((open) => (open?.meeting?.id === id ? null : open));
      ctx.reloadMeetings();
      ctx.toast('Meeting deleted');
    } catch (e) {
      ctx.toastError(e);
    } finally {
      page.setMeetingBusy(false);
    }
  };
  return { toggle, exportMd, remove };
}

function KindPicker() {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  return (
    <div class="kind-picker" role="radiogroup" aria-label="What kind of meeting is this?">
      {ctx.meetingKinds.map((c) => {
        const on = c.kind === page.meetingKind;
        return (
          <button
            key={c.kind}
            type="button"
            role="radio"
            aria-checked={on ? 'true' : 'false'}
            class={on ? 'chip selected' : 'chip'}
            onClick={() => page.setMeetingKind(c.kind)}
          >
            {c.label}
          </button>
        );
      })}
    </div>
  );
}

function EngineCard() {
  const { modelSetup: s } = useAppCtx();
  const target = s.target;
  if (s.ready || s.models.length === 0 || !target || s.downloading != null) return null;
  const failed = !!s.error;
  return (
    <div class="card meetings-engine" data-needs-model={failed ? 'retry' : 'install'}>
      <b>{failed ? 'The speech engine didn’t finish installing.' : 'Transcripts need the speech engine.'}</b>
      <p class="tiny muted">
        {target.downloaded
          ? 'It is already on this computer — one click turns it on.'
          : `One download, ${sizeText(target.sizeBytes)}, runs on this computer. Recording works meanwhile.`}
      </p>
      <button type="button" class="primary" onClick={() => s.download(target.id)}>
        {failed ? 'Try again' : target.downloaded ? 'Turn on speech engine' : 'Install speech engine'}
      </button>
    </div>
  );
}

function BacklogCard({ rows }) {
  const ctx = useAppCtx();
  const [offer, setOffer] = useState(null);
  useEffect(() => {
    let live = true;
    invoke('notes_backlog').then(
      (b) => live && setOffer(b?.offer ? b : null),
      () => live && setOffer(null),
    );
    return () => {
      live = false;
    };
  }, [rows]);
  if (!offer) return null;
  const act = async (command) => {
    try {
      await invoke(command);
      setOffer(null);
    } catch (e) {
      ctx.toastError(e);
    }
  };
  const n = offer.count ?? 0;
  return (
    <section class="card notes-backlog" role="region" aria-label="Notes for past meetings">
      <b>
        Summarize {n} past meeting{n === 1 ? '' : 's'}?
      </b>
      <p class="tiny muted">
        Murmel writes notes on this computer, one meeting at a time. If the notes model isn't here yet, it downloads once first
        (about 1.1 GB).
      </p>
      <div class="actions">
        <button type="button" class="primary" onClick={() => act('summarize_notes_backlog')}>
          Summarize
        </button>
        <button type="button" class="ghost" onClick={() => act('dismiss_notes_backlog')}>
          Not now
        </button>
      </div>
    </section>
  );
}

function MeetingRow({ row, actions }) {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  const entry = ctx.meetingProgress[row.id];
  const label = rowLabel(row, entry);
  const list = rowActions(row, entry);
  const open = () => ctx.openMeetingDetail(row.id);
  const progress = transcriptionProgress(row, entry);
  const first = notesFirstLine(row.summary);
  const nl = notesLabel(entry);
  let detail;
  if (!isBlank(row.error)) {
    detail = (
      <p class="tiny bad" title={row.error}>
        {row.error}
      </p>
    );
  } else if (progress) {
    detail = (
      <div class="meeting-progress">
        <div
          class="bar-track"
          role="progressbar"
          aria-label={`${row.title} transcription`}
          aria-valuenow={progress.percent}
          aria-valuemin="0"
          aria-valuemax="100"
        >
          <div class="bar-fill" style={{ width: `${progress.percent}%` }} />
        </div>
        <span class="tiny muted">{progress.text}</span>
      </div>
    );
  } else if (first) {
    detail = (
      <p class="tiny muted" title={first}>
        {first}
      </p>
    );
  } else if (row.state === 'complete' && notesInFlight(entry)) {
    detail = <p class="tiny muted">{nl}</p>;
  } else if (row.state === 'complete') {
    detail = (
      <p class="tiny muted">
        No notes yet —{' '}
        <button type="button" class="linklike" onClick={ctx.openModelSettings}>
          add a notes model
        </button>
      </p>
    );
  } else {
    detail = (
      <p class="tiny muted">
        {plural(row.segmentCount ?? 0, 'segment')}
        {row.audioKept === false ? ' · audio expired' : ''}
      </p>
    );
  }
  const armed = page.confirmDeleteMeeting === row.id;
  return (
    <li class="card meeting-row" data-meeting-state={row.state} data-meeting={row.id}>
      <div class="meeting-head">
        <button type="button" class="linklike meeting-title" title={row.title} onClick={open}>
          {row.title}
        </button>
        <span class={`meeting-state ${row.state}`}>{label}</span>
        <span class="tiny muted">
          {durationText(row.durationSeconds)} · {startText(row.startedAt)}
        </span>
      </div>
      {detail}
      <div class="actions">
        <button type="button" class="primary" onClick={open}>
          Open
        </button>
        {list.includes('retry') && (
          <button type="button" onClick={() => ctx.retryMeeting(row.id)}>
            Retry
          </button>
        )}
        {list.includes('cancel-notes') && (
          <button type="button" class="ghost" onClick={() => ctx.cancelNotes(row.id)}>
            Cancel notes
          </button>
        )}
        {list.includes('notes') && (
          <button type="button" onClick={() => ctx.retryNotes(row.id)}>
            {notesButtonLabel(list, entry)}
          </button>
        )}
        <button type="button" class="ghost" disabled={page.meetingBusy} onClick={() => actions.exportMd(row.id)}>
          Export
        </button>
        <button type="button" class="ghost danger" disabled={page.meetingBusy} onClick={() => actions.remove(row.id)}>
          {armed ? 'Delete for good?' : 'Delete'}
        </button>
      </div>
    </li>
  );
}


function RecordingBar({ status, actions }) {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  const elapsed = elapsedText(status);
  return (
    <div class="card recording-bar" role="status">
      <span class="dot pulse" aria-hidden="true" />
      <div class="recording-main">
        <b>{isBlank(status.title) ? 'Recording a meeting' : status.title}</b>
        <p class="tiny">Recording for {elapsed} · stop from here, the tray menu, Ctrl+Super+M, or the pill.</p>
        {!isBlank(status.systemAudio) && <p class="tiny rec-sysaudio-note">{status.systemAudio}</p>}
        <LiveTranscriptPreview recording />
      </div>
      <span class="rec-clock">{elapsed}</span>
      <button type="button" class="primary danger" disabled={page.meetingBusy} onClick={actions.toggle}>
        Stop meeting
      </button>
    </div>
  );
}

function MeetingList() {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  const actions = useMeetingActions();
  const status = ctx.meetingStatus ?? NOT_RECORDING;
  const recording = status.recording === true;
  const reason = unavailableReason(status);
  const q = page.meetingQuery;
  const rows = ctx.meetings;
  const searching = q !== '';
  const pickKind = ctx.meetingKinds.length > 0 && !recording;
  return (
    <div class="meetings">
      <NotetakerSetupCard onImported={() => ctx.reloadMeetings()} />
      {recording && <RecordingBar status={status} actions={actions} />}
      {(rows.length > 0 || searching) && (
        <>
          <div class="toolbar">
            {!recording && (
              <button
                type="button"
                class="primary"
                disabled={page.meetingBusy || reason !== null}
                title={reason ?? undefined}
                onClick={actions.toggle}
              >
                Record a meeting
              </button>
            )}
            <input
              type="search"
              aria-label="Search meetings"
              placeholder="Search meetings — titles and every word said in them…"
              value={q}
              onInput={(e) => page.setMeetingQuery(e.currentTarget.value)}
            />
            {searching && (
              <button type="button" class="ghost" onClick={() => page.setMeetingQuery('')}>
                Clear
              </button>
            )}
            {pickKind && <KindPicker />}
          </div>
          <EngineCard />
        </>
      )}
      {rows.length === 0 ? (
        <EmptyState
          attr="meetings"
          glyph="mic"
          title={searching ? 'No meetings match that' : 'No meetings yet'}
          body={
            searching
              ? 'Search covers meeting titles and every word transcribed inside them.'
              : `Recorded meetings land here — searchable and exportable. Audio is kept for ${retentionDays(ctx.insights)} days; the transcript is kept for good.`
          }
          secondary={
            !searching && (
              <>
                {pickKind && <KindPicker />}
                <button
                  type="button"
                  class="primary big"
                  disabled={page.meetingBusy || reason !== null}
                  title={reason ?? undefined}
                  onClick={actions.toggle}
                >
                  {recording ? 'Stop meeting' : 'Record this meeting'}
                </button>
                <p class="tiny muted">
                  {reason ??
                    'Or press Ctrl+Super+M from anywhere, or pick “Record a meeting” in the tray menu. Everything stays on this computer.'}
                </p>
                <EngineCard />
              </>
            )
          }
        />
      ) : (
        <>
          <BacklogCard rows={rows.length} />
          <ul class="meetings-list" data-meetings-list>
            {rows.map((row) => (
              <MeetingRow key={row.id} row={row} actions={actions} />
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function Bold({ text }) {
  return boldSpans(text).map((p, i) => (p.bold ? <strong key={i}>{p.text}</strong> : p.text));
}

export function MeetingNotesView({ markdown }) {
  const doc = parseNotes(markdown);
  return (
    <article class="meeting-notes" data-testid="meeting-notes">
      {doc.title !== null && <h2 class="meeting-notes-heading">{doc.title}</h2>}
      {doc.sections.map((s, i) => (
        <section key={i} class="meeting-notes-section">
          {s.heading !== null && <h3>{s.heading}</h3>}
          {s.blocks.map((b, j) =>
            b.type === 'list' ? (
              <ul key={j}>
                {b.items.map((it, k) => (
                  <li key={k}>
                    <Bold text={it} />
                  </li>
                ))}
              </ul>
            ) : b.type === 'note' ? (
              <p key={j} class="muted meeting-notes-note">
                <em>{b.text}</em>
              </p>
            ) : (
              <p key={j}>
                <Bold text={b.text} />
              </p>
            ),
          )}
        </section>
      ))}
    </article>
  );
}

export function LiveTranscriptPreview({ recording }) {
  const [snap, setSnap] = useState(() => liveSnapshot(null));
  useEffect(() => {
    if (!recording) {
      setSnap(liveSnapshot(null));
      return undefined;
    }
    let off = null;
    let live = true;
    listen('meeting:live', (e) => live && setSnap(liveSnapshot(e.payload))).then(
      (f) => (live ? (off = f) : unlisten(f)),
      () => live && setSnap(liveSnapshot(null)),
    );
    return () => {
      live = false;
      unlisten(off);
    };
  }, [recording]);
  if (!recording) return null;
  const tracks = snap.tracks.filter((t) => t.lines.length > 0);
  if (tracks.length === 0) {
    return (
      <p class="tiny muted" data-live-transcript="waiting">
        Live transcript appears here every few seconds while you talk.
      </p>
    );
  }
  return (
    <div class="live-transcript" aria-live="polite" data-live-transcript="lines">
      {tracks.map((t, i) => (
        <div key={i}>
          {t.speaker && <span class={t.track !== 0 ? 'seg-who them' : 'seg-who'}>{t.speaker}</span>}
          <ul>
            {t.lines.map((l, j) => (
              <li key={j}>{l}</li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

function noTranscriptText(meeting, onDisk, days) {
  if (meeting.state === 'recording' || meeting.state === 'transcribing') {
    return 'Murmel is still working through the audio. This page does not refresh itself.';
  }
  if (meeting.state === 'waiting_for_model') {
    return 'No speech model is downloaded yet. Download one in Settings and Murmel transcribes this meeting automatically. The audio is kept until then.';
  }
  return onDisk
    ? `Nothing was transcribed from this recording. The audio is still on disk for ${days} days.`
    : "Nothing was transcribed from this recording, and its audio is gone, so it can't be transcribed again.";
}

function MeetingDetail({ detail }) {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  const actions = useMeetingActions();
  const m = detail.meeting ?? {};
  const entry = ctx.meetingProgress[m.id];
  const onDisk = detail.audioOnDisk === true;
  const list = rowActions(m, entry, m.audioKept === true && onDisk);
  const days = retentionDays(ctx.insights);
  const segments = Array.isArray(detail.segments) ? detail.segments : [];
  const armed = page.confirmDeleteMeeting === m.id;
  const rename = async (ev) => {
    const title = ev.currentTarget.value.trim();
    if (title === '') return;
    try {
      await invoke('rename_meeting', { id: m.id, title });
      page.setOpenMeeting((open) => (open?.meeting?.id === m.id ? { ...open, meeting: { ...open.meeting, title } } : open));
      ctx.reloadMeetings();
    } catch (e) {
      ctx.toastError(e);
    }
  };
  return (
    <div class="meeting-detail">
      <div class="actions">
        <button type="button" class="ghost" onClick={() => page.setOpenMeeting(null)}>
          ← All meetings
        </button>
        {list.includes('retry') && (
          <button
            type="button"
            onClick={async () => {
              await ctx.retryMeeting(m.id);
              ctx.openMeetingDetail(m.id);
            }}
          >
            Retry
          </button>
        )}
        <button type="button" class="primary" disabled={page.meetingBusy} onClick={() => actions.exportMd(m.id)}>
          Export Markdown
        </button>
        <button type="button" class="ghost danger" onClick={() => actions.remove(m.id)}>
          {armed ? 'Delete for good?' : 'Delete meeting'}
        </button>
      </div>
      <input key={m.id} class="meeting-title-edit" aria-label="Meeting title" defaultValue={m.title} onBlur={rename} />
      <p class="card-meta">
        <span>
          {startText(m.startedAt)} · {durationText(m.durationSeconds)} · {rowLabel(m, entry)}
        </span>
        <span>{onDisk ? 'audio kept' : `audio deleted after ${days} days`}</span>
      </p>
      {!isBlank(m.summary) && (
        <section class="panel" aria-label="Notes">
          <h3>Notes</h3>
          <MeetingNotesView markdown={m.summary} />
        </section>
      )}
      {segments.length === 0 ? (
        <EmptyState
          attr="meetings:segments"
          glyph="empty"
          title="No transcript yet"
          body={noTranscriptText(m, onDisk, days)}
          actionLabel="Check again"
          onAction={() => ctx.openMeetingDetail(m.id)}
        />
      ) : (
        <TranscriptView key={m.id} segments={segments} hidden={detail.echoSegments} kind={m.kind} />
      )}
    </div>
  );
}

const SEARCH_DEBOUNCE_MS = 200;

export function MeetingsPage() {
  const ctx = useAppCtx();
  const page = useMeetingsPage();
  // The list is read while the page is shown, 200 ms after the last change of the search.
  const { loadMeetings } = ctx;
  const q = page.meetingQuery;
  useEffect(() => {
    if (q === '') {
      loadMeetings('');
      return undefined;
    }
    const timer = setTimeout(() => loadMeetings(q), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [q]);
  const loading = ctx.booting || (ctx.meetingsLoading && ctx.meetings.length === 0);
  const state = viewStateOf(ctx.meetings, loading, ctx.meetingsError);
  if (state === 'error') {
    return (
      <ErrorState
        attr="meetings"
        view="meetings"
        error={ctx.meetingsError}
        actionLabel="Open meetings again"
        onAction={() => ctx.reloadMeetings()}
      />
    );
  }
  if (state === 'loading' || (!ctx.insights && ctx.bootErrors.get_insights === undefined)) {
    return (
      <LoadingState
        attr="meetings"
        noun="meetings"
        expected={ctx.insights?.meetings?.totalMeetings}
        onRetry={() => ctx.reloadMeetings()}
      />
    );
  }
  return page.openMeeting ? <MeetingDetail detail={page.openMeeting} /> : <MeetingList />;
}
