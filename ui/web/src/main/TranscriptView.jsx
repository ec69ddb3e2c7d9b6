// A meeting's transcript: one line per segment with its time, the speaker on a two-sided
// call, and the lines hidden as speaker echo behind a toggle.
import { useState } from 'preact/hooks';
import { transcriptLines, twoSided } from '../shared/meetings.js';

export function TranscriptView({ segments, hidden = [], kind }) {
  const [showHidden, setShowHidden] = useState(false);
  const all = Array.isArray(segments) ? segments : [];
  const echo = Array.isArray(hidden) ? hidden : [];
  const shown = showHidden && echo.length ? [...all, ...echo].sort((a, b) => (a.startSeconds ?? 0) - (b.startSeconds ?? 0)) : all;
  const two = twoSided(shown);
  const lines = transcriptLines(shown, kind);
  return (
    <div class="transcript-view">
      {echo.length > 0 && (
        <p class="tiny muted transcript-echo-note">
          {echo.length} {echo.length === 1 ? 'line' : 'lines'} hidden as speaker echo -{' '}
          <button type="button" class="linklike" onClick={() => setShowHidden((v) => !v)}>
            {showHidden ? 'Hide' : 'Show'}
          </button>
        </p>
      )}
      <ol class={two ? 'transcript two-track' : 'transcript'}>
        {lines.map((l) => (
          <li key={`${l.seg?.id ?? ''}:${l.index}`}>
            <span class="seg-time">{l.offset}</span>
            {two && <span class={l.track !== 0 ? 'seg-who them' : 'seg-who'}>{l.speaker}</span>}
            <span class="seg-text">{l.text}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}
