// What comes and goes on the pill: the copy card, the meeting offer, the meeting badge,
// the tip and the language chip. Every text here is rendered as text, never as markup.
import { useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { cardHint, cardText, cardWarning, chipOf } from '../shared/pill.js';

const ignore = () => {};

export function CopyCard({ card, onDismiss, refFn }) {
  // A new card mounts afresh (keyed by the page), so its copied state starts from the card.
  const [copied, setCopied] = useState(card.copied === true);
  const warning = cardWarning(card);
  const copy = () =>
    invoke('copy_entry', { text: card.text }).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  return (
    <div class="overlay copy-card" role="dialog" aria-label="Transcript ready to paste" title={card.detail ?? undefined} ref={refFn}>
      {warning && <p class="card-warning">{warning}</p>}
      <p class="card-text">{cardText(card.text)}</p>
      <p class="card-hint">{cardHint(card, copied)}</p>
      {typeof card.detail === 'string' && card.detail !== '' && <p class="card-detail">Not typed: {card.detail}</p>}
      <div class="card-actions">
        {card.reason === 'target_moved' && (
          <button
            type="button"
            class="primary"
            onClick={() => {
              onDismiss();
              invoke('paste_entry', { text: card.text }).catch(ignore);
            }}
          >
            Insert
          </button>
        )}
        <button type="button" onClick={copy}>
          {copied ? 'Copied' : 'Copy'}
        </button>
        {warning && (
          <button type="button" onClick={() => invoke('open_privacy_settings', { pane: 'Accessibility' }).catch(ignore)}>
            Open Settings
          </button>
        )}
        {typeof card.repairService === 'string' && card.repairService !== '' && (
          <button
            type="button"
            onClick={() => {
              invoke('repair_permission', { service: card.repairService }).catch(ignore);
              onDismiss();
            }}
          >
            Repair
          </button>
        )}
        <button type="button" class="card-close" aria-label="Dismiss" onClick={onDismiss}>
          ×
        </button>
      </div>
    </div>
  );
}

export function MeetingOffer({ offer, onDone, refFn }) {
  const [error, setError] = useState(null);
  const respond = (choice) =>
    invoke('meeting_offer_respond', { key: offer.key, choice }).then(
      () => onDone(),
      (e) => setError(errorMessage(e)),
    );
  const title = typeof offer.title === 'string' ? offer.title.trim() : '';
  return (
    <div class="overlay meeting-offer" role="dialog" aria-label="Record this meeting?" ref={refFn}>
      <p class="offer-head">Record this meeting?</p>
      {title && <p class="offer-title">{title}</p>}
      <p class="offer-note">Let them know you're recording.</p>
      {error && (
        <p class="offer-error" role="alert">
          {error}
        </p>
      )}
      <div class="card-actions">
        <button type="button" class="primary" onClick={() => respond('record')}>
          Record
        </button>
        <button type="button" onClick={() => respond('snooze')}>
          Not now
        </button>
      </div>
    </div>
  );
}

export function Tip({ text, onDismiss, refFn }) {
  return (
    <div class="tip" role="note" aria-label={`Tip: ${text}`} ref={refFn}>
      <span>{text}</span>
      <button type="button" aria-label="Dismiss tip" title="Dismiss tip" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}

export function LanguageChip({ options, onNext }) {
  const chip = chipOf(options);
  if (!chip) return null;
  return (
    <button
      type="button"
      class={chip.warn ? 'lang-chip warn' : 'lang-chip'}
      title={chip.title}
      aria-label={chip.title}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        onNext();
      }}
    >
      {chip.label}
    </button>
  );
}

const two = (n) => String(Math.floor(n)).padStart(2, '0');
export function elapsedText(m) {
  if (typeof m?.elapsedLabel === 'string' && m.elapsedLabel.trim() !== '') return m.elapsedLabel;
  const s = Math.max(0, Number(m?.elapsedSeconds) || 0);
  return `${two(s / 3600)}:${two((s % 3600) / 60)}:${two(s % 60)}`;
}

// The meeting badge: the running clock, or after the meeting the state of its notes.
export function MeetingBadge({ meeting, after, showAfter, onOpenNotes }) {
  if (meeting?.recording) {
    const elapsed = elapsedText(meeting);
    const note = typeof meeting.systemAudioNote === 'string' ? meeting.systemAudioNote.trim() : '';
    return (
      <span class="meeting-badge">
        <span class="meeting-dot" aria-hidden="true" />
        <span class="meeting-clock">{elapsed}</span>
        {note && (
          <span class="mic-only" title={note}>
            mic only
          </span>
        )}
        <button
          type="button"
          class="meeting-stop"
          aria-label={`Stop meeting — recording for ${elapsed}`}
          onPointerDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            invoke('stop_meeting').catch(ignore);
          }}
        />
      </span>
    );
  }
  if (!after || !showAfter) return null;
  if (after.kind === 'processing') {
    const label = after.summarizing ? 'Writing notes' : `Transcribing ${Math.min(99, after.percent)}%`;
    return (
      <span class="meeting-badge after" title={`${label} — your meeting notes are on their way`}>
        {label}
        <span class="meeting-bar" data-percent={after.percent} />
      </span>
    );
  }
  const [text, title] =
    after.kind === 'ready'
      ? ['Notes ready — Open', 'Meeting notes ready — open them in Murmel']
      : after.kind === 'failed'
        ? [after.sentence, after.sentence]
        : ['Waiting for a speech model', after.sentence];
  return (
    <button
      type="button"
      class="meeting-badge after"
      title={title}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        onOpenNotes();
      }}
    >
      {text}
    </button>
  );
}
