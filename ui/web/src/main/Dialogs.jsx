// The main window's two modal dialogs: the one-time recording notice and the preview of
// the support report.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { byteSize, consentOpening, entryDescription } from '../shared/dialogs.js';
import { useAppCtx } from './AppContext.jsx';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), select, [tabindex="0"]';

// A modal card over the window. It takes the focus when it opens (the `focusRef`
// element, else the card), keeps Tab inside, closes on Escape and on a click on the
// backdrop while `canClose`, and gives the focus back when it goes. Keys are taken from
// the render that opens it, so none typed right after is lost to the page below.
function Modal({ labelId, attr, cardClass, focusRef, canClose, onClose, children }) {
  const card = useRef(null);
  const live = useRef(null);
  live.current = { canClose, onClose };
  useLayoutEffect(() => {
    const before = document.activeElement;
    (focusRef?.current ?? card.current)?.focus();
    const onKey = (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        if (live.current.canClose) live.current.onClose();
        return;
      }
      if (ev.key !== 'Tab' || !card.current) return;
      const items = [...card.current.querySelectorAll(FOCUSABLE)];
      if (items.length === 0) {
        ev.preventDefault();
        return;
      }
      const at = items.indexOf(document.activeElement);
      if (ev.shiftKey && at <= 0) {
        ev.preventDefault();
        items[items.length - 1].focus();
      } else if (!ev.shiftKey && (at === -1 || at === items.length - 1)) {
        ev.preventDefault();
        items[0].focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (before && before !== document.body && document.contains(before)) before.focus();
    };
  }, []);
  return (
    <div
      class="consent-overlay"
      onClick={(ev) => ev.target === ev.currentTarget && live.current.canClose && live.current.onClose()}
    >
      <div
        ref={card}
        class={cardClass ? `consent-card ${cardClass}` : 'consent-card'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelId}
        tabIndex={-1}
        {...attr}
      >
        {children}
      </div>
    </div>
  );
}

export function ConsentNotice() {
  const ctx = useAppCtx();
  const gotIt = useRef(null);
  const [leaves, setLeaves] = useState(null);
  const [readError, setReadError] = useState(null);
  useEffect(() => {
    let alive = true;
    invoke('list_model_providers').then(
      (r) => alive && setLeaves(Array.isArray(r?.activeLeaves) ? r.activeLeaves : []),
      (e) => alive && setReadError(errorMessage(e)),
    );
    return () => {
      alive = false;
    };
  }, []);
  const close = () => ctx.closeConsentNotice();
  return (
    <Modal labelId="consent-title" attr={{ 'data-consent-notice': '' }} focusRef={gotIt} canClose onClose={close}>
      <p class="consent-eyebrow">One time only</p>
      <h2 id="consent-title">Recording other people is your call</h2>
      <div class="consent-body">
        <p>{consentOpening(readError ? null : leaves)}</p>
        <p>
          Recording laws differ by state and by country. Some places need only your permission, some need everyone's, and a
          few treat a phone call differently from a room. Following the law where you are is your responsibility — Murmel
          does not know where you are, and it will not decide this for you.
        </p>
        <p>
          Murmel does not announce itself. Nobody in the room or on the call is told that a recording is running unless you
          tell them. Murmel shows you it is recording — the pill and the tray icon stay visible the whole time — but that
          indicator is on your screen, for you.
        </p>
      </div>
      {ctx.consentOpen === 'recording' && (
        <p class="consent-live" data-consent-live>
          <span class="consent-dot" aria-hidden="true" /> Recording now — this notice is not holding anything up.
        </p>
      )}
      <div class="consent-actions">
        <button type="button" class="primary" ref={gotIt} onClick={close}>
          Got it
        </button>
      </div>
      {readError !== null && (
        <p class="consent-fine" data-consent-provider-error>
          Murmel could not read your model-provider choices ({readError}), so this notice makes no claim about uploads.
        </p>
      )}
      <p class="consent-fine">This is the same responsibility described in Murmel's Terms. You will only see this once.</p>
    </Modal>
  );
}

function SupportEntry({ entry, open, onToggle }) {
  const row = useRef(null);
  useEffect(() => {
    if (open) row.current?.scrollIntoView?.({ block: 'nearest' });
  }, [open]);
  const name = String(entry.name ?? '');
  return (
    <li class="support-entry" ref={row} data-support-entry={name}>
      <button type="button" class="support-row" aria-expanded={open ? 'true' : 'false'} onClick={onToggle}>
        <code class="support-name">{name}</code>
        <span class="support-desc">{entryDescription(name)}</span>
        <span class="support-meta">
          {name.startsWith('logs/') && <span class="support-badge">redacted</span>}
          <span>{byteSize(entry.bytes)}</span>
          <span aria-hidden="true">{open ? '−' : '+'}</span>
        </span>
      </button>
      {open && (
        <pre class="support-excerpt">
          {entry.excerpt}
          {entry.truncated ? `\n… ${entry.lines} lines in total; the rest is more of the same.` : ''}
        </pre>
      )}
    </li>
  );
}

export function SupportSheet() {
  const ctx = useAppCtx();
  const send = useRef(null);
  const [openName, setOpenName] = useState(null);
  const preview = ctx.supportPreview;
  const busy = ctx.supportBusy;
  useLayoutEffect(() => {
    if (preview) send.current?.focus();
  }, [preview]);
  const entries = Array.isArray(preview?.entries) ? preview.entries : [];
  const mail = !!preview?.mailAvailable;
  const sendLabel = busy
    ? 'Working…'
    : !preview
      ? 'Send crash report to Tamrel'
      : mail
        ? 'Open the email with this attached'
        : 'Save it and show me the file';
  return (
    <Modal
      labelId="support-title"
      cardClass="support-card"
      attr={{ 'data-support-sheet': '' }}
      canClose={!busy}
      onClose={() => ctx.closeSupportSheet()}
    >
      <p class="consent-eyebrow">Crash report</p>
      <h2 id="support-title">Everything that would be sent</h2>
      {!preview ? (
        <p class="muted">Building the report…</p>
      ) : (
        <>
          <p>
            Murmel packed {entries.length} text files — {byteSize(preview.totalBytes)} in total. No recordings, no database,
            no transcripts. Every log line went through a redaction pass first: paths, your account name, email addresses,
            tokens and long numbers were replaced, and every line left is one Murmel ships inside itself, with only values in
            the gaps — anything else is a marker and a count. Open any row to read it.
          </p>
          <ul class="support-list">
            {entries.map((e) => (
              <SupportEntry
                key={e.name}
                entry={e}
                open={openName === e.name}
                onToggle={() => setOpenName((o) => (o === e.name ? null : e.name))}
              />
            ))}
          </ul>
          <p class="tiny" data-support-delivery>
            {mail
              ? `Murmel will save ${preview.fileName} to your Desktop and open a message to ${preview.recipient} with it attached. Nothing is sent until you press send.`
              : `Murmel could not find a mail app it can drive, so it will save ${preview.fileName} to your Desktop, show it to you in the file manager, and copy ${preview.recipient} to your clipboard for you to attach it yourself.`}
          </p>
        </>
      )}
      <div class="consent-actions">
        <button type="button" class="ghost" disabled={busy} onClick={() => ctx.closeSupportSheet()}>
          Cancel
        </button>
        <button type="button" class="primary" ref={send} disabled={!preview || busy} onClick={() => ctx.sendSupportBundle()}>
          {sendLabel}
        </button>
      </div>
      <p class="consent-fine">
        {preview && !mail
          ? 'Murmel does not upload this, or anything else. The file is written to your Desktop and stays there until you attach it to an email yourself.'
          : 'Murmel does not upload this, or anything else. The file is written to your Desktop and handed to your own mail app — you are the one who presses send.'}
      </p>
    </Modal>
  );
}
