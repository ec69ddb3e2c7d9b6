// The first run, against the built pages in Chromium: take events and field edits are
// scripted, and the page's clock decides when a paste counts as lost.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, focusOn, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const FRESH = { ...DEFAULT_REPLIES.get_settings, onboarded: false, dictationProven: false, autoPaste: true };
const replies = (over = {}) => ({ get_settings: FRESH, save_settings: null, manual_toggle: null, ...over });
const CLOCK = new Date('2026-03-02T10:00:00');

// Moves the focus with Tab until the focused button reads `label`.
async function tabTo(page, label) {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((l) => document.activeElement?.tagName === 'BUTTON' && document.activeElement.textContent === l, label)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`the keyboard never reached ${label}`);
}

const heading = (page) => page.locator('[data-first-run] h1');
const saved = async (t) => (await t.calls()).filter((c) => c.command === 'save_settings').map((c) => c.args.settings);

async function toTryIt(page) {
  await page.getByRole('button', { name: 'Get started' }).click();
  await page.getByRole('button', { name: 'Continue', exact: true }).click();
  await page.getByRole('button', { name: 'Skip calibration' }).click();
  await shows(page, '[data-first-run] h1', 'Try it');
}

// One take as the native side reports it.
async function take(t, text, { ok = true, pasted = true } = {}) {
  await t.emit('recording', true);
  await t.emit('recording', false);
  if (text !== null) await t.emit('transcript', { id: 'e1', text });
  await t.emit('take_done', { ok, message: ok ? '' : 'It broke.', pasted });
}

test('keyboard alone: calibration, then the same sentence twice succeeds only once the field holds it once more', async () => {
  await withPage(server, { replies: replies(), clock: CLOCK }, async (t) => {
    const { page } = t;
    await shows(page, '[data-first-run] h1', 'Welcome to Murmel');
    await shows(page, '[data-model-line]', 'Meanwhile your speech model is ready.');
    await t.pause();
    await tabTo(page, 'Get started');
    await page.keyboard.press('Enter');
    await shows(page, '[data-mic-status="authorized"]', 'The sound server offers a microphone. Nothing else to do here.');
    await tabTo(page, 'Continue');
    await page.keyboard.press('Enter');
    await shows(page, '[data-first-run] h1', 'Calibrate your voice');
    await tabTo(page, '● Start recording');
    await page.keyboard.press('Enter');
    await t.emit('recording', true);
    await shows(page, 'button', '■ Stop & save');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__backend.names().filter((n) => n === 'manual_toggle').length === 2);
    await t.emit('recording', false);
    await shows(page, 'button', 'Transcribing…');
    await t.emit('transcript', { id: 'c1', text: 'The quick brown fox' });
    await shows(page, '[data-heard]', 'The quick brown fox');
    await shows(page, '.onboard-note', 'Zuzez sample captured — Murmel will use it to personalize.');
    await tabTo(page, 'Continue');
    await page.keyboard.press('Enter');
    await shows(page, '[data-first-run] h1', 'Try it');
    await focusOn(page, '[aria-label="Try-it text field"]');
    await page.keyboard.type('hello world');
    // The same sentence again: the field still holds it once, as before the take.
    await take(t, 'Hello   World');
    await shows(page, '[data-heard]', 'Hello   World');
    await page.clock.runFor(1000);
    assert.equal(await heading(page).textContent(), 'Try it');
    await page.keyboard.type(' hello world');
    await shows(page, '[data-first-run] h1', 'It works — you’re all set 🎉');
    await tabTo(page, 'Finish setup');
    await page.keyboard.press('Enter');
    await shows(page, '.main-head h1', 'Welcome');
    const [last] = (await saved(t)).slice(-1);
    assert.deepEqual([last.onboarded, last.dictationProven, last.calibrationSample], [true, true, 'The quick brown fox']);
  });
});

test('a paste that lands elsewhere ends on "The text didn’t land" after 1.5 s, with the words to copy', async () => {
  await withPage(server, { replies: replies({ copy_entry: null }), clock: CLOCK }, async (t) => {
    const { page } = t;
    await toTryIt(page);
    await t.pause();
    await take(t, 'Meet at noon');
    await page.clock.runFor(1400);
    assert.equal(await heading(page).textContent(), 'Try it');
    await page.clock.runFor(200);
    await shows(page, '[data-try-it-failure="paste-refused"] h1', 'The text didn’t land');
    await shows(page, '[data-heard]', 'Meet at noon');
    await page.getByRole('button', { name: 'Copy to clipboard' }).click();
    await shows(page, '.onboard-note', 'Copied — press Ctrl+V wherever you want it.');
    const copy = (await t.calls()).find((c) => c.command === 'copy_entry');
    assert.deepEqual(copy.args, { text: 'Meet at noon' });
    await page.getByRole('button', { name: 'Try again' }).click();
    await shows(page, '[data-first-run] h1', 'Try it');
  });
});

test('failed takes go to the step of their cause: automatic paste off, then a broken take without a model', async () => {
  const models = [{ id: 'base', name: 'Base', sizeBytes: 150_000_000, quant: 'q8', downloaded: false, selected: false }];
  await withPage(server, { replies: replies({ get_settings: { ...FRESH, autoPaste: false } }) }, async (t) => {
    const { page } = t;
    await toTryIt(page);
    await take(t, 'Copied only', { pasted: false });
    await shows(page, '[data-try-it-failure="auto-paste-off"] h1', 'Automatic paste is turned off');
    await page.getByRole('button', { name: 'Turn on automatic paste' }).click();
    await shows(page, '[data-first-run] h1', 'Try it');
    const [last] = (await saved(t)).slice(-1);
    assert.equal(last.autoPaste, true);
    assert.equal(last.onboarded, false);
  });
  await withPage(server, { replies: replies({ list_models: models, download_model: steps({ hold: true }) }) }, async (t) => {
    const { page } = t;
    await page.getByRole('button', { name: 'Get started' }).click();
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    await shows(page, 'button', 'Downloading speech model');
    await page.getByRole('button', { name: 'Skip calibration' }).click();
    await take(t, null, { ok: false });
    await shows(page, '[data-try-it-failure="no-model"] h1', 'The speech model isn’t ready');
    await shows(page, '.onboard-error', 'It broke.');
    assert.equal(await page.getByRole('button', { name: 'Try again' }).isDisabled(), true);
  });
});

test('a damaged model that came with the program is named on the first page and at its foot', async () => {
  const why =
    'Moonshine Tiny comes with Murmel and is never downloaded; its file beside the program is missing or damaged. Reinstall Murmel to restore it.';
  const rows = [
    { id: 'carried', name: 'Moonshine Tiny', sizeBytes: 34_000_000, downloaded: false, selected: true, available: false, bundled: true, problem: why },
    { id: 'other', name: 'Other', sizeBytes: 1e9, downloaded: false, selected: false, available: false, bundled: false, problem: 'Other is not available in this build' },
  ];
  await withPage(server, { replies: replies({ list_models: rows }) }, async (t) => {
    const { page } = t;
    await shows(page, '[data-first-run] h1', 'Welcome to Murmel');
    await shows(page, '[data-model-line]', why);
    await shows(page, '.model-ribbon-text', why);
    assert.equal(await t.calls().then((c) => c.some((x) => x.command === 'download_model')), false);
  });
});

test('a skip from welcome finishes at once; a later one shows "Setup skipped for now"', async () => {
  await withPage(server, { replies: replies() }, async (t) => {
    const { page } = t;
    await page.getByRole('button', { name: 'Skip for now' }).click();
    await shows(page, '.main-head h1', 'Welcome');
    const all = await saved(t);
    assert.equal(all.length, 1);
    assert.deepEqual([all[0].onboarded, all[0].dictationProven], [true, false]);
  });
  // The microphone was denied before this run: the report says so without asking.
  const denied = { ...DEFAULT_REPLIES.get_permissions, allCriticalOk: false, microphone: false, microphoneStatus: 'denied' };
  await withPage(server, { replies: replies({ get_permissions: denied }) }, async (t) => {
    const { page } = t;
    await page.getByRole('button', { name: 'Get started' }).click();
    await shows(page, '[data-mic-status="denied"]', 'The sound server refused Murmel');
    await page.getByRole('button', { name: 'Continue without dictation' }).click();
    await shows(page, '[data-first-run] h1', 'Setup skipped for now');
    assert.equal(await page.locator('.recap[data-ok="true"]').allTextContents().then((l) => l.join(',')), 'Accessibility,Speech model');
    assert.equal((await saved(t)).length, 0);
    await page.getByRole('button', { name: 'Finish setup' }).click();
    await shows(page, '.main-head h1', 'Welcome');
    const [last] = await saved(t);
    assert.deepEqual([last.onboarded, last.dictationProven], [true, false]);
  });
});

test('the permissions step re-reads the report every 2 s, so a grant made in the desktop settings shows on its own', async () => {
  const denied = { ...DEFAULT_REPLIES.get_permissions, allCriticalOk: false, microphone: false, microphoneStatus: 'denied' };
  await withPage(server, { replies: replies({ get_permissions: denied }), clock: CLOCK }, async (t) => {
    const { page } = t;
    await t.pause();
    await page.getByRole('button', { name: 'Get started' }).click();
    await shows(page, '[data-mic-status="denied"]');
    const reads = async () => (await t.names()).filter((n) => n === 'get_permissions').length;
    // Effects run after paint, which the paused clock holds back until it moves.
    await page.clock.runFor(100);
    const before = await reads();
    await page.clock.runFor(1800);
    assert.equal(await reads(), before);
    await t.set('get_permissions', DEFAULT_REPLIES.get_permissions);
    await page.clock.runFor(200);
    await shows(page, '[data-mic-status="authorized"]', 'The sound server offers a microphone.');
    assert.equal(await reads(), before + 1);
    // Leaving the step stops the reads.
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    const after = await reads();
    await page.clock.runFor(6000);
    assert.equal(await reads(), after);
  });
});
