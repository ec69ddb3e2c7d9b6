// Home: history cards, the changes view, corrections, feedback and the keyboard.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { entry, fail, focusOn, shows, startServer, steps, tabTo, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const card = (page, id) => page.locator(`[data-entry="${id}"]`);
const button = (page, id, name) => card(page, id).getByRole('button', { name, exact: true });

test('raw text equal after trimming: changes can be seen, nothing to paste raw', async () => {
  const replies = {
    get_history: [
      entry('same', { text: 'Ship it today.', rawText: '  Ship it today.\n' }),
      entry('none', { text: 'No raw here', rawText: undefined }),
      entry('diff', { text: 'So I think we ship.', rawText: 'so um I think we ship', polishSkipReason: 'v4_numbers' }),
    ],
  };
  await withPage(server, { replies }, async ({ page }) => {
    await shows(page, '[data-entry="same"]');
    assert.equal(await button(page, 'same', 'Paste raw').count(), 0);
    assert.equal(await button(page, 'none', 'Paste raw').count(), 0);
    assert.equal(await button(page, 'none', 'See what changed').count(), 0);
    assert.equal(await button(page, 'diff', 'Paste raw').count(), 1);
    await button(page, 'same', 'See what changed').click();
    await shows(page, '[data-changes="same"]', 'Nothing changed — this is exactly what you said.');
    assert.equal(await page.locator('[data-changes="same"]').getByRole('button', { name: 'Undo — paste raw' }).count(), 0);
    assert.equal(await button(page, 'same', 'Hide changes').count(), 1);
    await button(page, 'diff', 'See what changed').click();
    const changes = page.locator('[data-changes="diff"]');
    await shows(page, '[data-changes="diff"]', '3 removed · 2 added · 3 unchanged');
    assert.equal(await page.locator('[data-changes="same"]').count(), 0, 'one changes view at a time');
    assert.equal(await changes.locator('.tiny.muted').first().textContent(), 'Stages that ran: Dictionary → Formatting rules');
    assert.equal(await changes.getByRole('status').textContent(),
      'AI polish was on but did not change this take — the model changed your numbers. The text above is from the formatting rules only.');
    assert.equal(await changes.locator('ins').first().getAttribute('title'), 'Added by Murmel');
  });
});

test('more than 3000 token edits show as one removal and one addition', async () => {
  const words = (p) => Array.from({ length: 1600 }, (_, i) => `${p}${i}`).join(' ');
  const replies = { get_history: [entry('long', { rawText: words('a'), text: words('b') })] };
  await withPage(server, { replies }, async ({ page }) => {
    await button(page, 'long', 'See what changed').click();
    await shows(page, '[data-changes="long"]', '1600 removed · 1600 added · 0 unchanged');
    assert.equal(await page.locator('[data-changes="long"] del').count(), 1);
    assert.equal(await page.locator('[data-changes="long"] ins').count(), 1);
  });
});

test('a fix without suggestions says "Transcript fixed"; a blank draft sends nothing', async () => {
  const replies = {
    get_history: [entry('e1', { text: 'Hello word' })],
    correct_transcript: steps({ ok: 0 }, { ok: 2 }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await button(page, 'e1', 'Fix transcription').click();
    const area = page.getByLabel('Corrected transcript');
    await focusOn(page, '[aria-label="Corrected transcript"]');
    await area.fill('   ');
    await page.getByRole('button', { name: 'Save fix' }).click();
    await area.fill(' Hello world ');
    await page.getByRole('button', { name: 'Save fix' }).click();
    await shows(page, '.toast', 'Transcript fixed');
    const fixes = (await t.calls()).filter((c) => c.command === 'correct_transcript');
    assert.deepEqual(fixes.map((c) => c.args), [{ id: 'e1', text: 'Hello world' }]);
    assert.ok((await t.names()).includes('list_dict_candidates'));
    await button(page, 'e1', 'Fix transcription').click();
    await page.getByLabel('Corrected transcript').fill('Hello, world');
    await page.getByRole('button', { name: 'Save fix' }).click();
    await shows(page, '.toast', 'Fixed — 2 terms to review in Dictionary');
  });
});

test('pressing 👍 twice leaves no feedback; a failed write shows the stored choice again', async () => {
  const replies = {
    get_history: [entry('e1', { rawText: 'raw words', text: 'Raw words.', feedback: -1 })],
    set_take_feedback: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await button(page, 'e1', 'See what changed').click();
    const up = page.locator('[data-changes="e1"]').getByRole('button', { name: '👍' });
    const down = page.locator('[data-changes="e1"]').getByRole('button', { name: '👎' });
    assert.equal(await down.getAttribute('aria-pressed'), 'true');
    await up.click();
    assert.equal(await up.getAttribute('aria-pressed'), 'true');
    assert.equal(await down.getAttribute('aria-pressed'), 'false');
    await up.click();
    assert.equal(await up.getAttribute('aria-pressed'), 'false');
    const sent = (await t.calls()).filter((c) => c.command === 'set_take_feedback').map((c) => c.args.feedback);
    assert.deepEqual(sent, [1, null]);
    await t.set('set_take_feedback', steps({ err: { code: 'command_failed', message: 'db' } }));
    await up.click();
    await page.waitForFunction(() => document.querySelector('[data-changes="e1"] [aria-pressed="true"]')?.textContent === '👎');
    assert.ok(t.warnings.includes('set_take_feedback failed'));
  });
});

test('home works from the keyboard alone', async () => {
  const replies = { get_history: [entry('e1', { text: 'Keyboard only', rawText: 'Keyboard only ' })] };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, '[data-entry="e1"]');
    // Tab reaches the card's hidden actions, which show while they hold the focus.
    await tabTo(page, '[data-entry="e1"] [data-action="diff"]');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-entry="e1"] .actions')).opacity === '1');
    await page.keyboard.press('Enter');
    await shows(page, '[data-changes="e1"]', 'Nothing changed');
    await tabTo(page, '[data-entry="e1"] [data-action="fix"]');
    await page.keyboard.press(' ');
    // The editor takes the focus after it renders; typing before then goes elsewhere.
    await page.waitForFunction(() => document.activeElement?.matches('.fix textarea'));
    await page.keyboard.type(' now');
    await page.keyboard.press('Escape');
    await page.locator('.fix').waitFor({ state: 'detached' });
    assert.equal((await t.names()).includes('correct_transcript'), false);
    // While a take runs, Escape cancels it.
    await t.emit('status', { recording: true, busy: false, message: '' });
    await shows(page, '.status-pill', 'Listening');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__backend.names().includes('cancel_transcription'));
    await tabTo(page, '.dictate-side');
    assert.equal(await page.locator('.dictate-side').textContent(), 'Stop listening');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__backend.names().includes('manual_toggle'));
  });
});

test('search reloads the history 200 ms after typing stops, and an empty result offers to clear it', async () => {
  const replies = { get_history: steps({ ok: [entry('e1')] }, { ok: [] }) };
  await withPage(server, { replies, clock: new Date('2026-03-02T10:00:00') }, async (t) => {
    const { page } = t;
    await shows(page, '[data-entry="e1"]');
    await t.pause();
    await page.getByLabel('Search your dictations').pressSequentially('zebra');
    await page.clock.runFor(150);
    assert.deepEqual((await t.calls()).filter((c) => c.command === 'get_history').map((c) => c.args), [{ query: null, limit: 200 }]);
    await page.clock.runFor(100);
    await shows(page, '[data-empty-state="home:history"]', 'Nothing matches that');
    const searches = (await t.calls()).filter((c) => c.command === 'get_history').map((c) => c.args);
    assert.deepEqual(searches, [{ query: null, limit: 200 }, { query: 'zebra', limit: 200 }]);
    assert.equal(await page.locator('h1').textContent(), 'Welcome back');
  });
});

test('a failed take can be finished, kept or discarded', async () => {
  const take = {
    id: 'f1',
    createdAt: '2026-03-02T09:00:00Z',
    sourceApp: 'Mail',
    speechSeconds: 4.25,
    error: 'The engine stopped.',
    partialText: 'first part',
    attemptText: 'first part',
  };
  const replies = {
    list_failed_dictations: steps({ ok: [take, { ...take, id: 'f2', partialText: '', attemptText: 'so far' }] }, { ok: [] }),
    retry_failed_dictation: steps({ err: { code: 'command_failed', message: 'engine' } }),
    discard_failed_dictation: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    const f1 = page.locator('[data-failed-take="f1"]');
    await shows(page, '[data-failed-take="f1"]', 'Already transcribed: “first part”');
    assert.equal(await f1.locator('text=Transcribed so far').count(), 0, 'equal texts show once');
    assert.match(await f1.locator('.card-meta').textContent(), /Mail.*4\.3s of audio/);
    await page.locator('[data-failed-take="f2"]').getByRole('button', { name: 'Discard' }).click();
    await page.locator('[data-failed-take="f2"]').waitFor({ state: 'detached' });
    await f1.getByRole('button', { name: 'Finish transcribing' }).click();
    // The take is gone from the reloaded list.
    await shows(page, '.toast', "This take's audio is gone and none of it had been transcribed");
  });
});

test('the history view waits, stalls after 8 s, and shows a failed history with a retry of its own lists', async () => {
  const replies = { get_insights: steps({ hold: true }), get_history: fail('database is locked') };
  await withPage(server, { replies, clock: new Date('2026-03-02T10:00:00') }, async (t) => {
    const { page } = t;
    await shows(page, '[data-loading-state="home"]', 'Opening your history…');
    await t.pause();
    await page.clock.runFor(8100);
    await shows(page, '[data-loading-stalled="true"]', 'This is taking longer than it should.');
    await page.evaluate(() => window.__backend.held[0].resolve({ totalSessions: 1200 }));
    await shows(page, '[data-error-state="home"]', 'Murmel could not open its history file.');
    await shows(page, '[data-error-state="home"] .view-state-detail', 'database is locked');
    const before = (await t.names()).length;
    await t.set('get_history', [entry('e1')]);
    await t.set('get_insights', { totalSessions: 1 });
    await page.getByRole('button', { name: 'Reload history' }).click();
    await shows(page, '[data-entry="e1"]');
    assert.deepEqual((await t.names()).slice(before).sort(), ['get_history', 'get_insights']);
  });
});

test('the companion room draws its scene and its mood follows dictation in the chosen tone', async () => {
  const replies = { get_settings: { onboarded: true, companionTone: 'rude' }, get_insights: { wordsToday: 41.6, streakDays: 1 } };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, '.murmelly-house', 'Words today');
    assert.match(await page.locator('.murmelly-house').textContent(), /42Words today1 dayDay streak/);
    const colours = await page.locator('.murmelly-house canvas').evaluate((c) => {
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let i = 0; i < data.length; i += 4 * 7) seen.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      return seen.size;
    });
    assert.ok(colours > 8, `the scene is drawn (${colours} colours)`);
    await t.emit('status', { recording: true, busy: false, message: '' });
    await shows(page, '.murmelly-house [aria-live="polite"]', 'all ears');
  });
});
