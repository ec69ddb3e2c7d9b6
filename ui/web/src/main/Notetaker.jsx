// The notetaker checklist above the meetings list, and its tour of a sample meeting.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, unlisten } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { importSummary, importable, plural } from '../shared/meetings.js';
import { TranscriptView } from './TranscriptView.jsx';

const SAMPLE_TITLE = 'Sample: Weekly product sync';
const SAMPLE_SEGMENTS = [
  { id: 's1', startSeconds: 0, track: 0, text: 'Morning. Two things today: the onboarding numbers and the pricing page.' },
  { id: 's2', startSeconds: 6, track: 1, text: 'Onboarding is up. Most people finish setup in under three minutes now.' },
  { id: 's3', startSeconds: 13, track: 0, text: 'Great. Then the pricing page: the annual discount is hard to find.' },
  { id: 's4', startSeconds: 19, track: 1, text: "Agreed. I'll move it next to the price and ship it Thursday." },
];
const SAMPLE_NOTES = [
  'Onboarding: most people finish setup in under three minutes.',
  'Pricing page: the annual discount is hard to find.',
  'Action: move the discount next to the price — ships Thursday.',
];
const SAMPLE_EXPORT = [
  `# ${SAMPLE_TITLE}`,
  '',
  '## Notes',
  ...SAMPLE_NOTES.map((n) => `- ${n}`),
  '',
  '## Transcript',
  '**Me** 0:00 — Morning. Two things today…',
].join('\n');
const MIC_BARS = [0.35, 0.7, 0.5, 0.9, 0.45, 0.6, 0.3, 0.8];
const CALL_BARS = MIC_BARS.map((v) => (v + 0.15) % 1);

function Meters() {
  const row = (label, bars) => (
    <div class="nt-meter">
      <span class="tiny">{label}</span>
      {bars.map((v, i) => (
        <span key={i} class="nt-bar" style={{ height: `${Math.round(v * 100)}%` }} />
      ))}
    </div>
  );
  return (
    <div class="nt-meters" role="group" aria-label="Sample meters: mic and call audio">
      {row('Mic', MIC_BARS)}
      {row('Call', CALL_BARS)}
    </div>
  );
}

const STEPS = [
  {
    id: 'start',
    title: 'Start',
    body: 'Press Record meeting (or use the tray menu). Murmel asks what kind of meeting it is so it knows who is in the room.',
    art: () => (
      <button type="button" class="primary" disabled>
        Record meeting
      </button>
    ),
  },
  {
    id: 'meters',
    title: 'Live meters',
    body: "While it records, the two meters show your mic and the call's audio. If one stays flat, Murmel tells you right away.",
    art: () => <Meters />,
  },
  {
    id: 'stop',
    title: 'Stop',
    body: 'Press Stop. Murmel transcribes on your computer — no upload, no bot in the call.',
    art: () => (
      <button type="button" class="primary danger" disabled>
        Stop
      </button>
    ),
  },
  {
    id: 'transcript',
    title: 'Transcript',
    body: "Every turn, with who said it and when. It's searchable from the Meetings search box.",
    art: () => <TranscriptView segments={SAMPLE_SEGMENTS} kind="virtual" />,
  },
  {
    id: 'notes',
    title: 'Notes',
    body: 'Murmel writes short notes and action items from the transcript, on your computer.',
    art: () => (
      <ul>
        {SAMPLE_NOTES.map((n) => (
          <li key={n}>{n}</li>
        ))}
      </ul>
    ),
  },
  {
    id: 'export',
    title: 'Export',
    body: 'Export saves the notes and transcript as a Markdown file you own.',
    art: () => <pre class="pre">{SAMPLE_EXPORT}</pre>,
  },
];

function Tour({ onExit, onFinish }) {
  const [at, setAt] = useState(0);
  const step = STEPS[at];
  const last = at === STEPS.length - 1;
  return (
    <section class="panel nt-setup nt-tour" aria-label="Notetaker tour" data-tour-step={step.id}>
      <div class="nt-head">
        <b>{SAMPLE_TITLE}</b>
        <span class="tiny muted">
          {at + 1} of {STEPS.length}
        </span>
      </div>
      <h3>{step.title}</h3>
      <p class="tiny">{step.body}</p>
      <div class="nt-art">{step.art()}</div>
      <div class="nt-foot">
        <button type="button" class="ghost" onClick={onExit}>
          Exit tour
        </button>
        <span class="spacer" />
        {at > 0 && (
          <button type="button" class="ghost" onClick={() => setAt(at - 1)}>
            Back
          </button>
        )}
        <button type="button" class="primary" onClick={() => (last ? onFinish() : setAt(at + 1))}>
          {last ? 'Finish' : 'Next'}
        </button>
      </div>
    </section>
  );
}

const IMPORT_DETAIL =
  'Pick Otter .txt or .srt exports, or a folder of them. Files only — Murmel never signs in to Otter. Import from another notetaker’s CSV export is coming once that export’s column layout is published.';

export const shouldShowCard = (r) => !!r && r.dismissed !== true && !(r.tour && r.calendar && r.import);

function readFile(file) {
  return file.text().then((content) => ({
    name: file.name,
    content,
    modifiedMs: typeof file.lastModified === 'number' && file.lastModified > 0 ? file.lastModified : null,
  }));
}

function SetupRow({ record, message, id, title, detail, children, dot = true }) {
  return (
    <div class="nt-row" data-row={id}>
      {dot ? (
        <span class={record[id] ? 'nt-dot done' : 'nt-dot'} role="img" aria-label={record[id] ? 'Done' : 'Not done'} />
      ) : (
        <span class="nt-dot none" aria-hidden="true" />
      )}
      <div class="nt-text">
        <b>{title}</b>
        <p class="tiny muted">{detail}</p>
        {message?.row === id && (
          <p class="tiny" role="status">
            {message.text}
          </p>
        )}
      </div>
      <div class="nt-controls">{children}</div>
    </div>
  );
}

// The setup record: the one handed in, else the native side's, kept in step with the
// native side's changes.
function useSetupRecord(initial) {
  const [record, setRecord] = useState(initial ?? null);
  useEffect(() => {
    let live = true;
    if (!initial) {
      invoke('notetaker_setup_state').then(
        (r) => live && r && typeof r === 'object' && setRecord(r),
        (e) => console.warn('notetaker_setup_state failed', e),
      );
    }
    let off = null;
    listen('notetaker-setup', (e) => live && e.payload && typeof e.payload === 'object' && setRecord(e.payload)).then(
      (f) => (live ? (off = f) : unlisten(f)),
      () => {},
    );
    return () => {
      live = false;
      unlisten(off);
    };
  }, []);
  return [record, setRecord];
}

// Connects the desktop's calendars; the calendar row says how it went.
async function connectCalendar(setRecord, setMessage) {
  try {
    const r = await invoke('connect_calendar');
    if (r?.connected) {
      setRecord((rec) => ({ ...rec, calendar: true }));
      const n = Array.isArray(r.calendars) ? r.calendars.length : (r.calendars ?? 0);
      setMessage({ row: 'calendar', text: `Connected — ${plural(n, 'calendar')}.` });
    } else {
      setMessage({ row: 'calendar', text: r?.message || 'Calendar access was not granted.' });
    }
  } catch (e) {
    setMessage({ row: 'calendar', text: errorMessage(e) });
  }
}

// Imports the transcripts chosen in `input`; the import row says what came in, and the
// step counts as done once one meeting did.
async function importChosen(input, setRecord, setMessage, onImported) {
  try {
    const picked = Array.from(input.files ?? []).filter((f) => importable(f.name));
    let outcomes = [];
    if (picked.length > 0) {
      const files = await Promise.all(picked.map(readFile));
      const reply = await invoke('import_meetings', { files });
      outcomes = Array.isArray(reply) ? reply : [];
    }
    setMessage({ row: 'import', text: importSummary(outcomes) });
    if (outcomes.some((o) => o && o.meetingId !== undefined && o.meetingId !== null)) {
      setRecord((rec) => ({ ...rec, import: true }));
      onImported?.();
    }
  } catch (e) {
    setMessage({ row: 'import', text: errorMessage(e) });
  }
}

// The import row: a chooser of transcript files and one of whole folders.
function ImportRow({ record, message, busy, filesRef, folderRef, onChosen }) {
  const working = busy !== null;
  return (
    <SetupRow record={record} message={message} id="import" title="Import from Otter" detail={IMPORT_DETAIL}>
      <input
        ref={filesRef}
        type="file"
        multiple
        accept=".txt,.srt"
        hidden
        data-import="files"
        onChange={(e) => onChosen(e.currentTarget)}
      />
      <input ref={folderRef} type="file" multiple hidden data-import="folder" onChange={(e) => onChosen(e.currentTarget)} />
      <button type="button" class="ghost" disabled={working} onClick={() => filesRef.current?.click()}>
        {busy === 'import' ? 'Importing…' : 'Import files'}
      </button>
      <button type="button" class="ghost" disabled={working} onClick={() => folderRef.current?.click()}>
        Import folder
      </button>
    </SetupRow>
  );
}

export function NotetakerSetupCard({ initial, onImported }) {
  const [record, setRecord] = useSetupRecord(initial);
  const [tour, setTour] = useState(false);
  const [busy, setBusy] = useState(null); // 'calendar' | 'import' | null
  const [message, setMessage] = useState(null);
  const filesRef = useRef(null);
  const folderRef = useRef(null);

  // Folder mode: the chooser offers whole folders through the non-standard attribute.
  useEffect(() => {
    folderRef.current?.setAttribute('webkitdirectory', '');
  });

  const save = async (next) => {
    setRecord(next);
    try {
      const r = await invoke('save_notetaker_setup', { setup: next });
      if (r && typeof r === 'object') setRecord(r);
    } catch (e) {
      setMessage({ row: 'card', text: errorMessage(e) });
    }
  };

  const connect = async () => {
    setBusy('calendar');
    setMessage(null);
    try {
      await connectCalendar(setRecord, setMessage);
    } finally {
      setBusy(null);
    }
  };

  const runImport = async (input) => {
    setBusy('import');
    setMessage(null);
    try {
      await importChosen(input, setRecord, setMessage, onImported);
    } finally {
      setBusy(null);
      if (filesRef.current) filesRef.current.value = '';
      if (folderRef.current) folderRef.current.value = '';
    }
  };

  if (tour) {
    return (
      <Tour
        onExit={() => setTour(false)}
        onFinish={() => {
          setTour(false);
          save({ ...record, tour: true });
        }}
      />
    );
  }
  if (!shouldShowCard(record)) return null;

  const done = ['tour', 'calendar', 'import'].filter((k) => record[k] === true).length;
  const working = busy !== null;
  return (
    <section class="panel nt-setup" aria-label="Set up Notetaker" data-notetaker-setup>
      <div class="nt-head">
        <b>Set up Notetaker</b>
        <span class="tiny muted">{done} of 3 done</span>
        <span class="spacer" />
        <button
          type="button"
          class="ghost"
          aria-label="Close. Reopen anytime from the Murmel tray menu"
          title="Reopen anytime from the Murmel tray menu"
          onClick={() => save({ ...record, dismissed: true })}
        >
          ×
        </button>
      </div>
      <SetupRow
        record={record}
        message={message}
        id="tour"
        title="Take the 2-minute tour"
        detail="Walk through a sample meeting: start, live meters, stop, transcript, notes, export."
      >
        <button type="button" class="ghost" onClick={() => setTour(true)}>
          {record.tour ? 'Replay' : 'Start'}
        </button>
      </SetupRow>
      <SetupRow
        record={record}
        message={message}
        id="calendar"
        title="Connect calendar"
        detail="The desktop's calendars (Evolution Data Server), read-only. Google and Microsoft sign-in: Coming."
      >
        {!record.calendar && (
          <button type="button" class="ghost" disabled={working} onClick={connect}>
            {busy === 'calendar' ? 'Waiting…' : 'Connect'}
          </button>
        )}
      </SetupRow>
      <ImportRow
        record={record}
        message={message}
        busy={busy}
        filesRef={filesRef}
        folderRef={folderRef}
        onChosen={runImport}
      />
      <SetupRow record={record} message={message} id="mcp" title="Set up MCP" detail="Let other AI apps read your meetings, with your OK per meeting." dot={false}>
        <span class="tiny muted">Coming</span>
      </SetupRow>
      {message?.row === 'card' && <p class="tiny bad">{message.text}</p>}
      <p class="tiny muted">Reopen anytime with Set up Notetaker… in the Murmel tray menu.</p>
    </section>
  );
}
