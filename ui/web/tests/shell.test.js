// The shell: start-up load and its failures, the failure voice, toasts and the model
// ribbon, against the built pages in Chromium.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, entry, fail, shows, startServer, steps, tabTo, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const BOOT = [
  'get_settings', 'get_status', 'get_insights', 'daily_series', 'monthly_series', 'list_dictionary',
  'list_dict_candidates', 'list_snippets', 'list_scratch', 'list_failed_dictations', 'list_crash_events', 'get_history',
];

test('the shell greets, shows the ready pill and names the user', async () => {
  await withPage(server, { replies: { user_display_name: 'Ada' } }, async ({ page }) => {
    await shows(page, 'h1', 'Welcome, Ada');
    assert.equal(await page.locator('.lede').textContent(), 'Hold Right Ctrl and talk — your words land where the cursor is.');
    assert.equal(await page.locator('.status-pill').textContent(), 'Ready — hold Right Ctrl to dictate');
    assert.equal(await page.locator('.status-pill').getAttribute('aria-label'), 'Murmel status: Ready — hold Right Ctrl to dictate');
    // The program's own version, the one `murmel --version` prints.
    const cmake = readFileSync(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8');
    const version = /project\(murmel VERSION ([0-9.]+)/.exec(cmake)[1];
    assert.equal(await page.locator('.brand-tag').textContent(), `v${version} · local · private`);
    // The pixel font is served from the pages' origin and loads under the policy.
    assert.ok(await page.evaluate(() => document.fonts.load('12px "Departure Mono"').then((f) => f.length > 0)));
  });
});

test('every boot command failing puts the bridge error into the status pill', async () => {
  await withPage(server, {}, async (t) => {
    await shows(t.page, 'h1', 'Welcome');
    for (const c of BOOT) await t.set(c, fail(`${c} is broken`));
    // A silent take that needs permission reloads everything.
    await t.emit('take_failed', { code: 'silent_capture', message: '', needsPermission: true, failed: null });
    await shows(t.page, '.status-pill', 'Bridge error: get_settings is broken');
    assert.equal(await t.page.locator('.status-pill').getAttribute('class'), 'status-pill error');
    // Settings were loaded once, so the shell stays.
    assert.equal(await t.page.locator('[data-boot-fallback]').count(), 0);
  });
});

test('without settings a failed get_settings shows the bridge fallback, whose Retry loads the shell', async () => {
  await withPage(server, { replies: { get_settings: fail('bridge down') } }, async (t) => {
    await shows(t.page, '[data-boot-fallback]', 'UI failed to load backend bridge:');
    assert.equal(await t.page.locator('[data-boot-fallback] pre').textContent(), 'bridge down');
    await t.set('get_settings', DEFAULT_REPLIES.get_settings);
    await t.page.getByRole('button', { name: 'Retry' }).click();
    await shows(t.page, 'h1', 'Welcome');
    assert.equal(await t.page.locator('.status-pill').textContent(), 'Ready — hold Right Ctrl to dictate');
  });
});

test('a failed list of failed takes has its own note whose Retry runs only that list', async () => {
  const replies = { list_failed_dictations: fail('locked') };
  await withPage(server, { replies }, async (t) => {
    await shows(t.page, '[data-boot-note]', 'Couldn’t load failed takes: locked');
    assert.equal(await t.page.locator('[data-boot-note]').getAttribute('data-boot-note'), 'list_failed_dictations');
    const before = (await t.names()).length;
    await t.set('list_failed_dictations', [{ id: 'f1', createdAt: '2026-03-02T09:00:00Z', error: 'It broke.', speechSeconds: 2 }]);
    await t.page.locator('[data-boot-note] button').click();
    await shows(t.page, '[data-failed-take="f1"]', 'It broke.');
    assert.equal(await t.page.locator('[data-boot-note]').count(), 0);
    assert.deepEqual((await t.names()).slice(before), ['list_failed_dictations']);
    assert.equal(await t.page.locator('[data-testid="retained-clips"]').textContent(),
      '1 clip kept for 7 days — review or delete. Finish or retry when the engine is ready; nothing here is pasted for you. Clear removes them with your history.');
  });
});

test('failures speak in one voice: refusals verbatim, plain failures never, unknown codes logged', async () => {
  const replies = { get_history: [entry('e1')], get_insights: { totalSessions: 1 } };
  await withPage(server, { replies }, async (t) => {
    const copy = () => t.page.locator('[data-entry="e1"]').getByRole('button', { name: 'Copy', exact: true }).click();
    await shows(t.page, '[data-entry="e1"]');
    await t.set('copy_entry', fail('X', 'refused'));
    await copy();
    await shows(t.page, '.toast', 'X');
    await t.set('copy_entry', fail('internal detail', 'mystery'));
    await copy();
    await shows(t.page, '.toast', 'Murmel could not finish that. If it keeps happening, send a report.');
    assert.ok(t.warnings.some((w) => w.startsWith('[murmel] uncatalogued failure:')), t.warnings.join('\n'));
    await t.set('copy_entry', fail('sqlite says no'));
    await copy();
    await t.page.waitForTimeout(100);
    assert.equal(await t.page.locator('.toast', { hasText: 'sqlite says no' }).count(), 0);
  });
});

test('toasts count repeats, queue beyond two and move up when one expires', async () => {
  const replies = { get_history: [entry('e1')], copy_entry: null };
  await withPage(server, { replies, clock: new Date('2026-03-02T10:00:00') }, async (t) => {
    await shows(t.page, '[data-entry="e1"]');
    await t.pause();
    for (let i = 0; i < 5; i++) await t.emit('paste_outcome', 'Pasted into Editor');
    await shows(t.page, '.toast', 'Pasted into Editor ×5');
    assert.equal(await t.page.locator('.toast').count(), 1);
    await t.emit('take_cancelled', { message: 'Cancelled by you', failed: null });
    await t.page.locator('[data-entry="e1"]').getByRole('button', { name: 'Copy', exact: true }).click();
    await t.page.waitForFunction(() => window.__backend.names().includes('copy_entry'));
    await t.page.clock.runFor(50);
    assert.deepEqual(await t.page.locator('.toast-line').allTextContents(), ['Pasted into Editor ×5', 'Cancelled by you']);
    // The first toast ends; the waiting one moves up.
    await t.page.clock.runFor(3000);
    await shows(t.page, '.toast', 'Copied');
    assert.equal(await t.page.locator('.toast', { hasText: 'Pasted into Editor' }).count(), 0);
  });
});

test('"Copy again" for an entry that is not loaded points to History', async () => {
  await withPage(server, {}, async (t) => {
    await shows(t.page, 'h1', 'Welcome');
    await t.emit('paste_failed', { code: 'paste_not_copied', id: 'gone' });
    await shows(t.page, '.toast', 'press Copy again to put it there');
    await t.page.getByRole('button', { name: 'Copy again' }).click();
    await shows(t.page, '.toast', 'That transcript is in History');
    assert.equal(await t.page.locator('.toast', { hasText: 'press Copy again' }).count(), 0);
  });
});

test('a retry toast stays while its take is retried and goes when the retry succeeds', async () => {
  const failed = { id: 't9', createdAt: '2026-03-02T09:00:00Z', error: 'The engine stopped.', speechSeconds: 3 };
  const replies = { retry_failed_dictation: steps({ hold: true }) };
  await withPage(server, { replies }, async (t) => {
    await shows(t.page, 'h1', 'Welcome');
    await t.emit('transcript_error', { code: 'transcription_failed', message: '', failed });
    await shows(t.page, '.toast', 'The speech engine could not transcribe that take');
    await t.page.locator('.toast').getByRole('button', { name: 'Retry' }).click();
    await shows(t.page, '.toast button', 'Retrying…');
    await t.page.evaluate(() => window.__backend.held[0].resolve({ id: 'e7', text: 'Back again', wordCount: 2, createdAt: '2026-03-02T09:00:00Z' }));
    await shows(t.page, '.toast', 'Recovered 2 words — copied to clipboard');
    assert.equal(await t.page.locator('.toast', { hasText: 'could not transcribe' }).count(), 0);
    await shows(t.page, '[data-entry="e7"]', 'Back again');
    const call = (await t.calls()).find((c) => c.command === 'retry_failed_dictation');
    assert.deepEqual(call.args, { id: 't9', keepPartial: false, confirm: false });
  });
});

test('the ribbon: starting, failed select after a download, and auto-download of a downloaded model', async () => {
  const models = [
    { id: 'big', name: 'Big', sizeBytes: 1_500_000_000, quant: 'q8', downloaded: false, selected: false, recommended: true, recommendedRank: 1 },
    { id: 'have', name: 'Have', sizeBytes: 40_000_000, quant: 'q4', downloaded: true, selected: false },
  ];
  const replies = {
    list_models: models,
    download_model: steps({ hold: true }),
    select_model: fail('disk'),
  };
  await withPage(server, { replies }, async (t) => {
    await shows(t.page, '.model-ribbon', 'Downloading speech model · 40 MB · starting…');
    await t.emit('model_download_progress', { model_id: 'have', downloaded: 0, total: 0 });
    await shows(t.page, '.model-ribbon', 'starting…');
    await t.emit('model_download_progress', { model_id: 'have', downloaded: 20_000_000, total: 40_000_000 });
    await shows(t.page, '.model-ribbon', 'Downloading speech model · 20 MB of 40 MB · 50%');
    await t.page.evaluate(() => window.__backend.held[0].resolve(null));
    await shows(t.page, '.model-ribbon.bad',
      'Speech model download failed (40 MB) — Murmel could not finish setting up that model — check your connection and try again.');
    const names = (await t.names()).filter((n) => n === 'download_model' || n === 'select_model');
    assert.deepEqual(names, ['download_model', 'select_model']);
    const args = (await t.calls()).filter((c) => c.command === 'download_model').map((c) => c.args);
    assert.deepEqual(args, [{ id: 'have' }]);
    // Retry downloads the same model again.
    await t.set('download_model', null);
    await t.set('select_model', null);
    await t.set('list_models', [models[0], { ...models[1], selected: true }]);
    await t.page.locator('.model-ribbon').getByRole('button', { name: 'Retry' }).click();
    await t.page.locator('.model-ribbon').waitFor({ state: 'detached' });
  });
});

test('a settings event replaces the whole record, so the next save keeps its languages', async () => {
  const replies = { get_settings: { onboarded: false, languages: ['en'], pillPosition: 'bottom' }, save_settings: null };
  await withPage(server, { replies }, async (t) => {
    await shows(t.page, '[data-first-run]');
    await t.emit('settings', { onboarded: false, languages: ['de', 'fr'], pillPosition: 'left' });
    await t.page.getByRole('button', { name: 'Skip for now' }).click();
    await shows(t.page, 'h1', 'Welcome');
    const save = (await t.calls()).find((c) => c.command === 'save_settings');
    assert.deepEqual(save.args.settings.languages, ['de', 'fr']);
    assert.equal(save.args.settings.pillPosition, 'left');
    assert.equal(save.args.settings.onboarded, true);
  });
});

test('navigation events and the keyboard move between pages', async () => {
  await withPage(server, {}, async (t) => {
    await shows(t.page, 'h1', 'Welcome');
    await t.emit('navigate', 'settings');
    await shows(t.page, 'h1', 'Settings');
    await t.emit('navigate', 'meetings:');
    await shows(t.page, 'h1', 'Meetings');
    // Keyboard alone: Tab to the navigation, Enter and Space press its buttons.
    await tabTo(t.page, '[data-nav="dictionary"]');
    await t.page.keyboard.press('Enter');
    await shows(t.page, 'h1', 'Dictionary');
    assert.equal(await t.page.locator('[data-nav="dictionary"]').getAttribute('aria-current'), 'page');
    await tabTo(t.page, '[data-nav="home"]', true);
    await t.page.keyboard.press(' ');
    await shows(t.page, 'h1', 'Welcome');
  });
});

test('a page keeps what it was typing, and the hold-key capture keeps listening, while another page is shown', async () => {
  const replies = {
    get_history: [entry(1)],
    list_meetings: [{ id: 'a', title: 'Meeting a', source: 'recorded', kind: 'virtual', startedAt: '2026-03-02T09:30:00Z', durationSeconds: 60, state: 'complete' }],
    hotkey_bindings: fail('hotkeys are not available yet'),
    set_hold_key: { ...DEFAULT_REPLIES.get_settings, pttBinding: 'fn', hotkeyLabel: 'F9' },
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    const go = async (nav, title) => {
      await page.locator(`[data-nav="${nav}"]`).click();
      await shows(page, 'h1', title);
    };
    // Each page's form, with what opens it; each is filled, then left for the next page.
    const forms = [
      { nav: 'home', title: 'Welcome', field: 'Corrected transcript', open: () => page.locator('[data-entry="1"] [data-action="fix"]').click() },
      { nav: 'dictionary', title: 'Dictionary', field: 'Word' },
      { nav: 'scratchpad', title: 'Scratchpad', field: 'Note text', open: () => page.getByRole('button', { name: 'New note' }).click() },
      { nav: 'meetings', title: 'Meetings', field: 'Search meetings' },
    ];
    for (const f of forms) {
      await go(f.nav, f.title);
      if (f.open) await f.open();
      await page.getByLabel(f.field, { exact: true }).fill(`draft for ${f.nav}`);
    }
    await go('settings', 'Settings');
    await page.getByRole('tab', { name: 'Shortcut', exact: true }).click();
    await page.locator('[data-settings-pane="shortcut"] .settings-inline button').click();
    await shows(page, '[data-settings-pane="shortcut"] p.muted', 'Listening… press the key to hold');
    for (const f of forms) {
      await go(f.nav, f.title);
      assert.equal(await page.getByLabel(f.field, { exact: true }).inputValue(), `draft for ${f.nav}`, f.nav);
    }
    // The capture started on Settings takes a key pressed on another page.
    await page.keyboard.press('F9');
    await page.waitForFunction(() => window.__backend.names().includes('set_hold_key'));
    await go('settings', 'Settings');
    await shows(page, '[data-settings-pane="shortcut"] p.muted', 'Hold key set — hold F9 to talk.');
  });
});
