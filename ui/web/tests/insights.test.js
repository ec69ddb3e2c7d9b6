// Insights page: tiles, the heat map and the monthly rows from scripted series.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fail, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const open = (page) => page.locator('[data-nav="insights"]').click();

const year = (from, words) =>
  Array.from({ length: 365 }, (_, i) => {
    const d = new Date(Date.UTC(2025, 0, 1 + i));
    return { date: d.toISOString().slice(0, 10), words: words(i), sessions: words(i) > 0 ? 1 : 0 };
  });

test('a year from a Wednesday starts its squares in row 3; quiet months are summed up', async () => {
  const months = Array.from({ length: 12 }, (_, i) => ({ date: `2025-${String(i + 1).padStart(2, '0')}`, words: i === 11 ? 900 : 0 }));
  const replies = {
    get_insights: {
      totalWords: 12345, totalSessions: 40, avgWpm: 131.6, streakDays: 3, longestStreak: 9, wordsToday: 10,
      wordsLast7: [{ date: '2025-12-31', words: 10 }], topApps: [{ app: 'Editor', words: 900, sessions: 12 }],
      p50PipelineMs: 0, avgAsrSeconds: 0.25, speechSecondsTotal: 3700, wpmSampleSessions: 1,
    },
    daily_series: year('2025-01-01', (i) => (i === 364 ? 900 : i === 100 ? 1 : 0)),
    monthly_series: months,
  };
  await withPage(server, { replies }, async ({ page }) => {
    await open(page);
    await shows(page, '.stats-row', '12,345');
    await shows(page, '.stats-row', 'streak (best 9)');
    const first = page.locator('[data-day="2025-01-01"]');
    assert.equal(await first.getAttribute('x'), '0');
    assert.equal(await first.getAttribute('y'), String(3 * 13 + 14));
    assert.equal(await page.locator('[data-day="2025-04-11"]').getAttribute('class'), 'heat-1', 'any positive day is at least level 1');
    await shows(page, '[data-heat] p', '901 words · 2 sessions · best day');
    await shows(page, '[data-months]', '9 quiet months before October');
    assert.equal(await page.locator('[data-months] .bar-row').count(), 3);
    assert.equal(await page.locator('[data-insights-meetings]').count(), 0, 'no meetings, no strip');
    await page.locator('[data-speed-setup] summary').click();
    await shows(page, '[data-speed-setup] summary', 'Speed and setup');
    assert.equal((await page.locator('[data-speed-setup] summary').textContent()).trim(), 'Speed and setup');
    await shows(page, '[data-speed-setup]', '1 h 2 min across 1 take');
    await shows(page, '[data-speed-setup] .ok', 'Ctrl+Alt+Super+Space · Right Ctrl');
  });
});

test('no takes: the empty state starts a take from Home; a failed read offers to read again', async () => {
  await withPage(server, { replies: { manual_toggle: null } }, async (t) => {
    await open(t.page);
    await t.page.getByRole('button', { name: 'Hold Right Ctrl and say something' }).click();
    await t.page.waitForFunction(() => window.__backend.names().includes('manual_toggle'));
    assert.equal(await t.page.locator('[data-nav="home"]').getAttribute('aria-current'), 'page');
  });
  const replies = { get_insights: steps({ err: { code: 'db', message: 'stats db locked' } }, { ok: { totalSessions: 2, totalWords: 5, meetings: { totalMeetings: 1, completeMeetings: 1, partialMeetings: 1, audioRetentionDays: 7, meetingsWithAudio: 1 } } }) };
  await withPage(server, { replies }, async ({ page }) => {
    await open(page);
    await shows(page, '[data-error-state="insights"]', 'stats db locked');
    await page.getByRole('button', { name: 'Read stats again' }).click();
    await shows(page, '[data-insights-meetings]', '1 of 1 · 1 partial');
    assert.equal(await page.getByText('Dictation → first meeting').count(), 0);
  });
});
