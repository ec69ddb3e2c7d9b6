// The banner column above every page and the two dialogs of the main window, against
// the built pages in Chromium with scripted status, update, consent and support replies.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, fail, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const STATUS = DEFAULT_REPLIES.get_status;
const banner = (page, name) => page.locator(`[data-banner="${name}"]`);
const held = (page, command) =>
  page.waitForFunction((c) => window.__backend.held.some((h) => h.command === c), command);
const settle = (page, command, value) =>
  page.evaluate(([c, v]) => window.__backend.held.find((h) => h.command === c).resolve(v), [command, value]);

test('Secure Input hides the degraded-hotkey banner, whose Repair runs a guided repair of a denied listen probe', async () => {
  const degraded = 'The Right Ctrl hold is not reaching Murmel.';
  const perms = {
    ...DEFAULT_REPLIES.get_permissions,
    allCriticalOk: false,
    probe: { listenEvent: { service: 'listen_event', label: 'Input Monitoring', api: 'CGPreflightListenEventAccess', state: 'denied' } },
  };
  const replies = {
    get_status: { ...STATUS, secureInputBlocked: true, secureInputDetail: 'Held by Passwords.', hotkeyDegraded: degraded, hotkeys: { carbon: { state: 'registered' }, fnTap: { state: 'notAttempted' } } },
    get_permissions: perms,
    repair_permission: { ok: false, stderr: '', manualSteps: '' },
    open_privacy_settings: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, '[data-banner="secure-input"]', 'Dictation paused — another program has grabbed the keyboard');
    assert.equal(await banner(page, 'secure-input').locator('.banner-detail').textContent(), 'Held by Passwords.');
    assert.equal(await banner(page, 'hotkey').count(), 0);
    // The model is ready and permissions are missing: the Home page offers to open them.
    await shows(page, '[data-banner="setup"]', 'Setup incomplete — open Permissions to enable Mic / Accessibility for Murmel');
    await t.emit('status', { ...replies.get_status, secureInputBlocked: false });
    await shows(page, '[data-banner="hotkey"]', degraded);
    await banner(page, 'hotkey').getByRole('button', { name: 'Repair' }).click();
    await shows(page, '.toast', 'Repair could not reset the permission.');
    const calls = (await t.calls()).filter((c) => ['repair_permission', 'open_privacy_settings'].includes(c.command));
    assert.deepEqual(calls.map((c) => [c.command, c.args]), [
      ['repair_permission', { service: 'listen_event' }],
      ['open_privacy_settings', { pane: 'InputMonitoring' }],
    ]);
    await banner(page, 'setup').click();
    await shows(page, 'h1', 'Permissions');
    assert.equal(await banner(page, 'setup').count(), 0);
  });
});

test('an update offer: no notes line when empty, "Skip this version" saves and toasts, a failing install is toasted', async () => {
  const offer = { version: '1.2.0', currentVersion: '1.1.0', notes: '' };
  const replies = { check_for_update: offer, save_settings: null };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, '[data-banner="update"]', "Update available — Murmel 1.2.0 (you're on 1.1.0). Install now?");
    assert.equal(await page.locator('.update-notes').count(), 0);
    await page.getByRole('button', { name: 'Skip this version' }).click();
    await shows(page, '.toast', "Skipping Murmel 1.2.0 — you'll hear about the next one");
    assert.equal(await banner(page, 'update').count(), 0);
    const save = (await t.calls()).find((c) => c.command === 'save_settings');
    assert.equal(save.args.settings.skippedUpdateVersion, '1.2.0');
    assert.equal(save.args.settings.onboarded, true);
  });
  const installing = { check_for_update: { ...offer, notes: '• Faster\n• Kinder' }, install_update: steps({ hold: true }) };
  await withPage(server, { replies: installing }, async (t) => {
    const { page } = t;
    await shows(page, '.update-notes', '• Faster');
    assert.equal(await page.locator('.update-notes').innerText(), '• Faster\n• Kinder');
    await page.getByRole('button', { name: 'Install now' }).click();
    await shows(page, '[data-banner="update"] button', 'Installing…');
    assert.equal(await banner(page, 'update').locator('button:disabled').count(), 3);
    await held(page, 'install_update');
    await page.evaluate(() => window.__backend.held[0].reject({ code: 'refused', message: 'No update available anymore — you\'re on the latest Murmel.' }));
    await shows(page, '.toast', "No update available anymore — you're on the latest Murmel.");
    await shows(page, '[data-banner="update"] button', 'Install now');
    await t.set('install_update', '1.2.0');
    await page.getByRole('button', { name: 'Install now' }).click();
    await shows(page, '[data-banner="installed"]', 'Murmel 1.2.0 installed — quit and reopen Murmel to finish.');
    assert.equal(await banner(page, 'update').count(), 0);
  });
});

test('the window-hidden hint shows once, when the native side grants it', async () => {
  const replies = { claim_hide_hint: steps({ ok: false }, { ok: true }, { ok: false }) };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, 'h1', 'Welcome');
    assert.equal(await page.locator('[data-hide-hint]').count(), 0);
    await t.emit('window_hidden_hint', null);
    await shows(page, '[data-hide-hint]', 'Closing the window keeps Murmel running in the tray, so the hotkey still works.');
    await page.locator('[data-hide-hint]').getByRole('button', { name: 'Got it' }).click();
    await t.emit('window_hidden_hint', null);
    await page.waitForFunction(() => window.__backend.names().filter((n) => n === 'claim_hide_hint').length === 3);
    assert.equal(await page.locator('[data-hide-hint]').count(), 0);
  });
});

test('the recording notice: nothing while consent is unknown, opens on a recording meeting with the focus on Got it, never twice', async () => {
  const meeting = { recording: true, id: 'm1', title: 'Standup', elapsedSeconds: 3 };
  const unknown = { meeting_consent: fail('db locked') };
  await withPage(server, { replies: unknown }, async (t) => {
    await shows(t.page, 'h1', 'Welcome');
    await t.emit('meeting', meeting);
    await t.page.waitForTimeout(150);
    assert.equal(await t.page.locator('[data-consent-notice]').count(), 0);
  });
  const replies = {
    meeting_consent: { shouldShow: true, acknowledgedAt: null, blocksRecording: false },
    list_model_providers: { activeLeaves: [{ task: 'notes', host: 'llm.example' }] },
    acknowledge_meeting_consent: steps({ hold: true }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, 'h1', 'Welcome');
    await t.emit('meeting', { ...meeting, recording: false });
    await page.waitForTimeout(100);
    assert.equal(await page.locator('[data-consent-notice]').count(), 0);
    await t.emit('meeting', meeting);
    const dialog = page.getByRole('dialog', { name: 'Recording other people is your call' });
    await dialog.waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === 'Got it');
    await shows(page, '[data-consent-notice] .consent-body p', 'some of it leaves this computer: Notes go to llm.example.');
    await shows(page, '[data-consent-live]', 'Recording now — this notice is not holding anything up.');
    // Tab stays inside the dialog.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Got it');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await held(page, 'acknowledge_meeting_consent');
    await t.emit('meeting', { ...meeting, elapsedSeconds: 4 });
    await page.waitForTimeout(150);
    assert.equal(await page.locator('[data-consent-notice]').count(), 0);
    await settle(page, 'acknowledge_meeting_consent', { shouldShow: false, acknowledgedAt: '2026-03-02T10:00:00Z', blocksRecording: false });
    await t.emit('meeting', meeting);
    await page.waitForTimeout(150);
    assert.equal(await page.locator('[data-consent-notice]').count(), 0);
    assert.equal((await t.names()).filter((n) => n === 'acknowledge_meeting_consent').length, 1);
  });
});

test('the support sheet: built on demand, Escape does nothing while sending, the reply is toasted; a failed preview closes it', async () => {
  const preview = {
    entries: [
      { name: 'README.txt', bytes: 900, excerpt: 'What this is.', truncated: false, lines: 3 },
      { name: 'logs/murmel.log.2', bytes: 20480, excerpt: 'line one', truncated: true, lines: 812 },
    ],
    totalBytes: 21380,
    mailAvailable: false,
    fileName: 'murmel-report.zip',
    recipient: 'help@example.com',
  };
  const replies = { preview_support_bundle: steps({ hold: true }), send_support_bundle: steps({ hold: true }) };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, 'h1', 'Welcome');
    await t.emit('transcript_error', { code: 'capture_failed', message: '', failed: null });
    await page.locator('.toast').getByRole('button', { name: 'Send report' }).click();
    const sheet = page.getByRole('dialog', { name: 'Everything that would be sent' });
    await shows(page, '[data-support-sheet]', 'Building the report…');
    assert.equal(await sheet.getByRole('button', { name: 'Send crash report to Tamrel' }).isDisabled(), true);
    await settle(page, 'preview_support_bundle', preview);
    await shows(page, '[data-support-sheet]', 'Murmel packed 2 text files — 21 KB in total.');
    await page.waitForFunction(() => document.activeElement?.textContent === 'Save it and show me the file');
    await shows(page, '[data-support-delivery]', 'copy help@example.com to your clipboard');
    const row = page.locator('[data-support-entry="logs/murmel.log.2"]');
    assert.equal(await row.locator('.support-desc').textContent(), 'Rotated log 2 — redacted');
    assert.equal(await row.locator('.support-badge').count(), 1);
    await row.getByRole('button').click();
    assert.equal(await row.locator('.support-excerpt').textContent(), 'line one\n… 812 lines in total; the rest is more of the same.');
    await sheet.getByRole('button', { name: 'Save it and show me the file' }).click();
    await shows(page, '[data-support-sheet] button', 'Working…');
    await page.keyboard.press('Escape');
    await page.locator('.consent-overlay').click({ position: { x: 5, y: 5 } });
    assert.equal(await sheet.count(), 1);
    await held(page, 'send_support_bundle');
    await settle(page, 'send_support_bundle', { message: 'The file is on your Desktop. Attach it to an email to help@example.com.' });
    await sheet.waitFor({ state: 'detached' });
    await shows(page, '.toast', 'The file is on your Desktop.');
    // Without a send running, Escape closes it. The toasts so far are cleared first, and
    // may already have timed out on a slow machine.
    await page.evaluate(() => document.querySelectorAll('.toast .toast-dismiss').forEach((b) => b.click()));
    await page.locator('.toast').first().waitFor({ state: 'detached' });
    await t.set('preview_support_bundle', preview);
    await t.emit('transcript_error', { code: 'capture_failed', message: '', failed: null });
    await page.locator('.toast').getByRole('button', { name: 'Send report' }).click();
    await shows(page, '[data-support-sheet]', 'Murmel packed 2 text files');
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    // A preview that cannot be built closes the sheet and says so.
    await t.set('preview_support_bundle', fail('zip failed'));
    await t.emit('transcript_error', { code: 'capture_failed', message: '', failed: null });
    await page.locator('.toast').getByRole('button', { name: 'Send report' }).click();
    await shows(page, '.toast', 'Murmel could not build the report.');
    assert.equal(await sheet.count(), 0);
  });
});
