// The three states every page view can be in besides ready, and the note of lists that
// failed to load at start.
import { useEffect, useState } from 'preact/hooks';
import { bootLabel } from '../shared/boot.js';
import { errorMessage } from '../shared/failures.js';
import { useAppCtx } from './AppContext.jsx';

export const STALL_MS = 8000;

function Glyph({ kind }) {
  // Simple line icons on a 48×32 grid.
  const paths = {
    empty: 'M8 24h32M12 18h24M16 12h16',
    error: 'M24 6l18 22H6zM24 14v7M24 24v1',
    mic: 'M20 6h8v14h-8zM16 16a8 8 0 0 0 16 0M24 24v4M34 12v8M38 9v14M42 13v6',
  };
  return (
    <svg class="view-state-glyph" viewBox="0 0 48 32" aria-hidden="true">
      <path d={paths[kind] ?? paths.empty} fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" />
    </svg>
  );
}

export function LoadingState({ attr, noun, expected, rows = 3, onRetry }) {
  const [stalled, setStalled] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setStalled(true), STALL_MS);
    return () => clearTimeout(t);
  }, []);
  const label = stalled
    ? 'This is taking longer than it should.'
    : expected > 0
      ? `Reading ${Number(expected).toLocaleString()} ${noun}…`
      : `Opening your ${noun}…`;
  return (
    <div
      class={stalled ? 'view-state view-loading stalled' : 'view-state view-loading'}
      data-loading-state={attr}
      data-loading-stalled={stalled ? 'true' : undefined}
      role="status"
      aria-busy="true"
    >
      <div class="skeleton-rows" aria-hidden="true">
        {Array.from({ length: rows }, (_, i) => (
          <div key={i} class="skeleton-row" style={{ width: `${92 - 14 * i}%`, animationDelay: `${0.18 * i}s` }} />
        ))}
      </div>
      <p class="view-state-label">{label}</p>
      {stalled && onRetry && (
        <button type="button" class="primary" onClick={onRetry}>
          Try again
        </button>
      )}
    </div>
  );
}

export function EmptyState({ attr, glyph, title, body, actionLabel, onAction, secondary }) {
  return (
    <div class="view-state view-empty" data-empty-state={attr}>
      <Glyph kind={glyph} />
      <h2>{title}</h2>
      {body && <p class="muted">{body}</p>}
      {actionLabel && (
        <button type="button" class="primary" onClick={onAction}>
          {actionLabel}
        </button>
      )}
      {secondary}
    </div>
  );
}

const HEADLINES = {
  home: 'Murmel could not open its history file.',
  permissions: 'Murmel could not read its permission status from the desktop.',
  meetings: 'Murmel could not open your meeting records.',
  insights: 'Murmel could not read your dictation stats.',
  dictionary: 'Murmel could not open your dictionary.',
  scratchpad: 'Murmel could not open your notes.',
  settings: 'Murmel could not read its settings.',
};

export function ErrorState({ attr, view, error, actionLabel = 'Try again', onAction, secondary }) {
  const detail = errorMessage(error);
  return (
    <div class="view-state view-error" data-error-state={attr ?? view} role="alert">
      <Glyph kind="error" />
      <h2>{HEADLINES[view] ?? HEADLINES.home}</h2>
      <p>Nothing was lost. Try again, and the rest of Murmel keeps working.</p>
      <button type="button" class="primary" onClick={onAction}>
        {actionLabel}
      </button>
      {secondary}
      {detail && detail !== 'null' && detail !== 'undefined' && <p class="view-state-detail">{detail}</p>}
    </div>
  );
}

export function BootNote({ keys }) {
  const { bootErrors, retryBoot } = useAppCtx();
  const failed = keys.filter((k) => bootErrors[k] !== undefined);
  if (failed.length === 0) return null;
  return (
    <p class="boot-note" role="alert" data-boot-note={failed.join(' ')}>
      <span>
        Couldn’t load {failed.map(bootLabel).join(', ')}: {bootErrors[failed[0]]}
      </span>
      <button type="button" onClick={() => retryBoot(failed)}>
        Retry
      </button>
    </p>
  );
}

