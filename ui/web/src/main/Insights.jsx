// The Insights page: local statistics of dictation and meetings, laid out from what
// the database computed.
import '../styles/pages.css';
import {
  bestDayLabel,
  dayLabel,
  heatLayout,
  heatLevel,
  heatSummary,
  longMonth,
  monthRowLabel,
  monthlyView,
  pipelineText,
  speechTotalText,
} from '../shared/insights.js';
import { viewStateOf } from '../shared/viewState.js';
import { holdKey, pttKey } from '../shared/status.js';
import { useAppCtx } from './AppContext.jsx';
import { BootNote, EmptyState, ErrorState, LoadingState } from './ViewStates.jsx';

const n = (v) => Number(v ?? 0).toLocaleString();

function Tile({ value, label }) {
  return (
    <div class="stat">
      <div class="stat-n">{value}</div>
      <div class="stat-l">{label}</div>
    </div>
  );
}

function BarRow({ label, title, value, max, number }) {
  const pct = Math.max(0, Math.min(100, ((value ?? 0) / max) * 100));
  return (
    <div class="bar-row">
      <span class="bar-label tiny" title={title}>
        {label}
      </span>
      <div class="bar-track">
        <div class="bar-fill" style={{ width: `${pct}%` }} />
      </div>
      <span class="tiny">{number}</span>
    </div>
  );
}

function Daily30({ rows }) {
  const max = Math.max(1, ...rows.map((d) => d.words ?? 0));
  if (!rows.some((d) => (d.words ?? 0) > 0)) {
    return (
      <p class="muted">
        Nothing in the last 30 days. Your next take starts the chart again — today's bar appears as soon as you stop talking.
      </p>
    );
  }
  const w = 640 / rows.length;
  return (
    <svg viewBox="0 0 640 160" preserveAspectRatio="none" role="img" aria-label="Words dictated per day over the last 30 days">
      {rows.map((d, i) => {
        const words = d.words ?? 0;
        const h = words > 0 ? Math.max(2, (words / max) * 148) : 0;
        return (
          <rect key={d.date} class="day-bar" x={i * w + 0.17 * w} width={0.66 * w} y={156 - h} height={h}>
            <title>
              {dayLabel(d.date)} — {n(words)} words
            </title>
          </rect>
        );
      })}
    </svg>
  );
}

function HeatMap({ series }) {
  const heat = heatLayout(series);
  return (
    <svg
      class="heatmap"
      viewBox={`0 0 ${heat.columns * 13} 105`}
      preserveAspectRatio="xMinYMid meet"
      role="img"
      aria-label="Daily dictation activity heatmap for the last year"
    >
      {heat.months.map((m) => (
        <text key={m.column} class="heat-month" x={m.column * 13} y={10}>
          {m.label}
        </text>
      ))}
      {heat.cells.map((c) => (
        <rect
          key={c.date}
          class={`heat-${heatLevel(c.words ?? 0, heat.max)}`}
          data-day={c.date}
          x={c.column * 13}
          y={c.row * 13 + 14}
          width={10}
          height={10}
          rx={2}
        >
          <title>
            {dayLabel(c.date)} — {n(c.words)} words
          </title>
        </rect>
      ))}
    </svg>
  );
}

function MeetingsStrip({ m }) {
  if (!m || !(m.totalMeetings > 0)) return null;
  let finished = `${n(m.completeMeetings)} of ${n(m.totalMeetings)}`;
  if (m.partialMeetings > 0) finished += ` · ${n(m.partialMeetings)} partial`;
  if (m.failedMeetings > 0) finished += ` · ${n(m.failedMeetings)} failed`;
  return (
    <section class="panel" aria-label="Meetings" data-insights-meetings>
      <h3>Meetings</h3>
      <div class="stats-row">
        <Tile value={n(m.totalMeetings)} label="recorded" />
        <Tile value={n(m.meetingsLast7)} label="last 7 days" />
        <Tile value={n(Math.round((m.totalSeconds ?? 0) / 60))} label="minutes captured" />
        <Tile value={n(m.segmentsIndexed)} label="segments searchable" />
      </div>
      <div class="kv">
        <span>Finished cleanly</span>
        <span>{finished}</span>
        <span>Audio still on disk</span>
        <span>
          {n(m.meetingsWithAudio)} · {m.audioRetentionDays}-day retention
        </span>
        {m.daysToFirstMeeting !== undefined && m.daysToFirstMeeting !== null && (
          <>
            <span>Dictation → first meeting</span>
            <span>{n(m.daysToFirstMeeting)} days</span>
          </>
        )}
      </div>
    </section>
  );
}

function SpeedSetup({ i }) {
  const { status, settings } = useAppCtx();
  const p50 = pipelineText(i.p50PipelineMs);
  const samples = i.wpmSampleSessions ?? 0;
  const registered = status?.hotkeys?.carbon?.state === 'registered';
  const fnOn = status?.hotkeys?.fnTap?.state === 'delivering';
  const fnLabel = holdKey(status, settings);
  return (
    <details class="panel" data-speed-setup>
      <summary>
        Speed and setup{p50 ? ` · text usually lands in ${p50}` : ''}
      </summary>
      <div class="kv">
        <span>Usual wait for text</span>
        <span>{p50 ?? '—'}</span>
        <span>Slowest takes (1 in 20)</span>
        <span>{pipelineText(i.p95PipelineMs) ?? '—'}</span>
        <span>Turning speech into words</span>
        <span>{Number(i.avgAsrSeconds ?? 0).toFixed(1)} s per take</span>
        <span>Speech measured</span>
        <span>
          {speechTotalText(i.speechSecondsTotal)} across {n(samples)} {samples === 1 ? 'take' : 'takes'}
        </span>
        <span>Dictation key</span>
        {registered ? (
          <span class="ok">
            {status.dictateToggleLabel}
            {fnOn ? ` · ${fnLabel}` : ` · ${pttKey(status)} off`}
          </span>
        ) : (
          <span class="bad">not set up</span>
        )}
        <span>Accessibility (lets Murmel paste)</span>
        <span>{status?.accessibility ? 'allowed' : 'not allowed'}</span>
      </div>
    </details>
  );
}

export function InsightsPage() {
  const ctx = useAppCtx();
  const i = ctx.insights;
  const value = i ? (i.totalSessions ?? 0) + (i.meetings?.totalMeetings ?? 0) : null;
  const error = ctx.bootErrors.get_insights ?? (i ? null : ctx.bootError);
  const state = viewStateOf(value, ctx.booting, error);
  if (state === 'error') {
    return (
      <ErrorState
        view="insights"
        error={error}
        actionLabel="Read stats again"
        onAction={() => (ctx.bootErrors.get_insights !== undefined ? ctx.retryBoot(['get_insights']) : ctx.refreshAll())}
      />
    );
  }
  if (state === 'loading') return <LoadingState attr="insights" noun="stats" rows={4} onRetry={ctx.refreshAll} />;
  if (state === 'empty' || !i) {
    return (
      <EmptyState
        attr="insights"
        glyph="empty"
        title="No takes to measure yet"
        body="Words, speed, streaks and a year of activity chart here once you have dictated something. One take is enough to start."
        actionLabel={`Hold ${holdKey(ctx.status, ctx.settings)} and say something`}
        onAction={() => {
          ctx.setNav('home');
          ctx.toggleRecord();
        }}
      />
    );
  }
  const daily = Array.isArray(ctx.dailySeries) ? ctx.dailySeries : [];
  const monthly = Array.isArray(ctx.monthlySeries) ? ctx.monthlySeries : [];
  const week = Array.isArray(i.wordsLast7) ? i.wordsLast7 : [];
  const maxWeek = Math.max(1, ...week.map((d) => d.words ?? 0));
  const apps = Array.isArray(i.topApps) ? i.topApps : [];
  const maxApp = Math.max(1, ...apps.map((a) => a.words ?? 0));
  const summary = heatSummary(daily);
  const months = monthlyView(monthly);
  const active = daily.some((d) => (d.words ?? 0) > 0);
  return (
    <div class="insights">
      <BootNote keys={['daily_series', 'monthly_series']} />
      <div class="stats-row">
        <Tile value={n(i.totalWords)} label="total words" />
        <Tile value={n(i.totalSessions)} label="sessions" />
        <Tile value={n(Math.round(i.avgWpm ?? 0))} label="wpm" />
        <Tile value={n(i.streakDays)} label={`streak (best ${n(i.longestStreak)})`} />
      </div>
      <MeetingsStrip m={i.meetings} />
      <section class="panel" aria-label="Last 7 days">
        <h3>Last 7 days</h3>
        <div class="bars">
          {week.map((d) => (
            <BarRow key={d.date} label={dayLabel(d.date)} value={d.words} max={maxWeek} number={n(d.words)} />
          ))}
        </div>
      </section>
      <section class="panel" aria-label="Daily words · last 30 days">
        <h3>Daily words · last 30 days</h3>
        <Daily30 rows={daily.slice(-30)} />
      </section>
      <section class="panel" aria-label="Activity · last 365 days" data-heat>
        <h3>Activity · last 365 days</h3>
        {active ? (
          <>
            <p class="tiny muted">
              {n(summary.words)} words · {n(summary.sessions)} sessions
              {summary.best ? ` · best day ${bestDayLabel(summary.best.date)}` : ''}
            </p>
            <HeatMap series={daily} />
            <div class="heat-legend tiny muted" aria-hidden="true">
              Less <i class="l0" />
              <i class="l1" />
              <i class="l2" />
              <i class="l3" />
              <i class="l4" /> More
            </div>
          </>
        ) : (
          <p class="muted">A year of dictation lights up here — one square per day, brighter the more you say.</p>
        )}
      </section>
      {monthly.some((m) => (m.words ?? 0) > 0) && (
        <section class="panel" aria-label="Words by month · last 12 months" data-months>
          <h3>Words by month · last 12 months</h3>
          {months.quiet > 0 && (
            <p class="tiny muted">
              {months.quiet} quiet {months.quiet === 1 ? 'month' : 'months'} before {longMonth(months.rows[0].date)}
            </p>
          )}
          <div class="bars">
            {months.rows.map((m) => (
              <BarRow key={m.date} label={monthRowLabel(m.date)} value={m.words} max={months.max} number={n(m.words)} />
            ))}
          </div>
        </section>
      )}
      {apps.length > 0 && (
        <section class="panel" aria-label="Top apps">
          <h3>Top apps</h3>
          <div class="bars">
            {apps.map((a) => (
              <BarRow
                key={a.app}
                label={a.app}
                title={a.app}
                value={a.words}
                max={maxApp}
                number={`${n(a.words)} w · ${n(a.sessions)}`}
              />
            ))}
          </div>
        </section>
      )}
      <SpeedSetup i={i} />
    </div>
  );
}
