// The Permissions page, its repair rows and the permission health banner, against the
// built pages in Chromium with scripted permission reports and repair events.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, fail, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const ALL_GOOD = 'All critical permissions look good for Murmel.';
const probe = (service, label, state, api = 'AXIsProcessTrusted') => ({ service, label, api, state });
const GOOD_PROBES = {
  devHostAttributed: false,
  accessibility: probe('accessibility', 'Accessibility', 'granted'),
  listenEvent: probe('listen_event', 'Input Monitoring', 'granted', 'CGPreflightListenEventAccess'),
  postEvent: probe('post_event', 'Event posting', 'granted', 'CGPreflightPostEventAccess'),
  microphone: probe('microphone', 'Microphone', 'granted', 'AVCaptureDevice'),
};
const report = (fields = {}) => ({
  productName: 'Murmel',
  allCriticalOk: true,
  summary: ALL_GOOD,
  accessibility: true,
  microphone: true,
  microphoneStatus: 'authorized',
  asrOk: true,
  asrDetail: 'Base model ready.',
  checkedBundlePath: '',
  probe: GOOD_PROBES,
  grants: [],
  failingConditions: [],
  staleGrants: [],
  duplicateBundles: [],
  ...fields,
});
const open = async (page) => {
  await shows(page, 'h1', 'Welcome');
  await page.locator('[data-nav="permissions"]').click();
};
const head = (page) => page.locator('[data-settled-state]');

test('the head line: all granted, another summary with allCriticalOk, and the development host', async () => {
  const cases = [
    [report(), 'Everything Murmel needs is granted. Nothing to fix here.'],
    [report({ summary: 'Input Monitoring looks stale for Murmel.' }), 'Input Monitoring looks stale for Murmel.'],
    [report({ productName: 'Zed', summary: 'All critical permissions look good for Zed.' }), 'Everything Zed needs is granted. Nothing to fix here.'],
  ];
  for (const [r, line] of cases) {
    await withPage(server, { replies: { get_permissions: r } }, async ({ page }) => {
      await open(page);
      await shows(page, '[data-settled-state]');
      assert.equal(await head(page).textContent(), line);
    });
  }
  const dev = report({ probe: { ...GOOD_PROBES, devHostAttributed: true } });
  await withPage(server, { replies: { get_permissions: dev } }, async ({ page }) => {
    await open(page);
    await shows(page, '[data-dev-host-attributed]');
    assert.equal(await page.locator('.content').innerText(), "dev build: permissions are the host terminal's");
  });
});

test('rows follow the report and the status; a failed report shows the error with a re-check', async () => {
  const status = {
    ...DEFAULT_REPLIES.get_status,
    hotkeys: { carbon: { state: 'failed', reason: 'taken by another app' }, fnTap: { state: 'notAttempted' } },
  };
  const r = report({ microphone: false, microphoneStatus: 'no_source', accessibility: false, asrOk: false, asrDetail: 'No model yet.' });
  const replies = { get_permissions: steps({ err: { code: 'command_failed', message: 'probe crashed' } }, { ok: r }), get_status: status, open_privacy_settings: fail('no panes', 'refused') };
  await withPage(server, { replies }, async ({ page }) => {
    await open(page);
    await shows(page, '[data-error-state="permissions"]', 'Murmel could not read its permission status from the desktop.');
    await page.getByRole('button', { name: 'Re-check permissions' }).click();
    await shows(page, '[data-perm-row="microphone"]');
    const rows = await page.locator('[data-perm-row]').evaluateAll((els) => els.map((e) => [e.dataset.permRow, e.dataset.ok, e.querySelector('p').textContent]));
    assert.deepEqual(rows, [
      ['microphone', 'false', "The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. Plug one in, or choose one as the input in your desktop's Sound settings (or in pavucontrol). This row updates on its own."],
      ['accessibility', 'false', 'The accessibility bus (AT-SPI) tells Murmel which field has the focus, so each take lands where you are typing.'],
      ['system-audio', 'false', 'Murmel has not asked for system-audio permission yet. Run this once and the alert arrives here instead of mid-call.'],
      ['chord', 'false', 'Not registered: taken by another app. Pick another chord in Settings → Shortcut.'],
      ['fn', 'false', 'No key event has reached Murmel yet — press any key.'],
      ['speech-model', 'false', 'No model yet.'],
    ]);
    assert.equal(await page.locator('[data-perm-row="microphone"] strong').textContent(), 'No microphone found');
    // A missing microphone is chosen in the desktop's Sound settings; the refusal to open them is shown as written.
    await page.getByRole('button', { name: 'Open Sound settings' }).click();
    await shows(page, '.toast', 'no panes');
  });
});

test('a microphone request that stays undecided stops after 150 polls with no toast; a denial is toasted', async () => {
  const r = report({ microphone: false, microphoneStatus: 'not_determined' });
  const replies = { get_permissions: r, request_microphone: 'not_determined', microphone_status: 'not_determined' };
  await withPage(server, { replies, clock: new Date('2026-03-02T10:00:00') }, async (t) => {
    const { page } = t;
    await open(page);
    await t.pause();
    await page.getByRole('button', { name: 'Check microphone' }).click();
    for (let i = 0; i < 160; i++) await page.clock.runFor(400);
    const polls = (await t.names()).filter((n) => n === 'microphone_status').length;
    assert.equal(polls, 150);
    await page.waitForFunction(() => !document.querySelector('[data-perm-row="microphone"] button').disabled);
    assert.equal(await page.locator('.toast').count(), 0);
    // The answer comes on the third poll this time.
    await t.set('microphone_status', steps({ ok: 'not_determined' }, { ok: 'not_determined' }, { ok: 'denied' }));
    await page.getByRole('button', { name: 'Check microphone' }).click();
    for (let i = 0; i < 4; i++) await page.clock.runFor(400);
    await shows(page, '.toast', "The sound server refused Murmel's connection. Check that Murmel runs as your own user and that the sound server's access cookie is readable. This row updates on its own.");
    assert.equal((await t.names()).filter((n) => n === 'microphone_status').length, 153);
  });
});

test('repair rows: stale accessibility listed once, a failed and a declined repair, and Fixed stays', async () => {
  const bad = report({
    allCriticalOk: false,
    summary: 'Accessibility needs a repair.',
    probe: {
      ...GOOD_PROBES,
      accessibility: probe('accessibility', 'Accessibility', 'stale_identity'),
      postEvent: probe('post_event', 'Event posting', 'denied'),
      microphone: probe('microphone', 'Microphone', 'denied', 'AVCaptureDevice'),
    },
  });
  const replies = {
    get_permissions: bad,
    repair_permission: steps({ err: { code: 'command_failed', message: 'tccutil: exit 1' } }, { ok: { ok: false, stderr: 'not a bundle', manualSteps: 'Toggle it yourself.' } }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, '[data-repair-service]');
    const services = await page.locator('[data-repair-service]').evaluateAll((els) => els.map((e) => e.dataset.repairService));
    assert.deepEqual(services, ['accessibility', 'microphone']);
    const ax = page.locator('[data-repair-service="accessibility"]');
    assert.equal(await ax.locator('strong').textContent(), 'Accessibility: the desktop lists Murmel as allowed, but that permission belongs to an older Murmel.');
    await ax.getByRole('button', { name: 'Repair' }).click();
    await shows(page, '[data-repair-service="accessibility"] .repair-line', 'Repair could not run.');
    assert.equal(await ax.locator('.repair-detail').textContent(), "Murmel could not repair that permission — open your desktop's settings for it, then restart Murmel.");
    const mic = page.locator('[data-repair-service="microphone"]');
    await mic.getByRole('button', { name: 'Repair' }).click();
    await shows(page, '[data-repair-service="microphone"] .repair-line', 'Repair could not reset the permission.');
    assert.equal(await mic.locator('.repair-detail').textContent(), 'not a bundle Toggle it yourself.');
    // The repair finishes on the native side: the row stays on "Fixed" after the probe is good.
    await t.set('get_permissions', report());
    await t.emit('permission_repair', { service: 'accessibility', phase: 'fixed', message: '' });
    await page.waitForFunction(() => window.__backend.names().filter((n) => n === 'get_permissions').length >= 2);
    await shows(page, '[data-repair-service="accessibility"] .repair-line', 'Fixed');
    assert.equal(await ax.getByRole('button').count(), 0);
    // The microphone is fine now too; its row keeps the outcome it had, with nothing to press.
    await shows(page, '[data-repair-service="microphone"] .repair-line', 'Repair could not reset the permission.');
    assert.equal(await mic.getByRole('button').count(), 0);
  });
});

test('health banner: two denied grants in one line, and the unproven reminder whose Try it goes to the try', async () => {
  const grants = [
    { key: 'microphone', label: 'Microphone', status: 'denied', detail: 'Turn Microphone on for Murmel.', pane: 'Microphone' },
    { key: 'calendar', label: 'Calendars', status: 'granted', detail: '', pane: 'Calendars' },
    { key: 'accessibility', label: 'Accessibility', status: 'denied', detail: 'Turn Accessibility on.', pane: 'Accessibility' },
  ];
  const replies = { get_permissions: report({ grants, staleGrants: [{ message: 'An older Murmel holds a grant.' }] }), open_privacy_settings: null };
  await withPage(server, { replies }, async (t) => {
    await shows(t.page, '[data-perm-health]');
    assert.deepEqual(await t.page.locator('[data-perm-health] p').allTextContents(), [
      'Microphone and Accessibility are off for Murmel. Turn Microphone on for Murmel.',
      'An older Murmel holds a grant.',
    ]);
    await t.page.getByRole('button', { name: 'Open Microphone settings' }).click();
    await t.page.waitForFunction(() => window.__backend.calls.some((c) => c.command === 'open_privacy_settings' && c.args.pane === 'Microphone'));
  });
  const settings = { ...DEFAULT_REPLIES.get_settings, dictationProven: false, autoPaste: true };
  await withPage(server, { replies: { get_settings: settings, save_settings: null } }, async (t) => {
    await shows(t.page, '[data-unproven]', "Dictation hasn't pasted yet — try it once to confirm Murmel works.");
    await t.page.getByRole('button', { name: 'Try it' }).click();
    // Straight to the try, not through the whole first run again.
    await shows(t.page, '[data-first-run][data-step="try-it"]');
    const save = (await t.calls()).find((c) => c.command === 'save_settings');
    assert.equal(save.args.settings.onboarded, false);
  });
});
