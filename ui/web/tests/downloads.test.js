// The model pages' downloads: each in progress has a Cancel, others can start meanwhile,
// a failure names the model, the host and the cause with a Retry (the polish model's
// too), the action column keeps its place, and a build without an update service offers
// no update check.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const SPEECH = [
  { id: 'shipped', name: 'Shipped', sizeBytes: 34_000_000, quant: 'Q8_0', downloaded: true, selected: true, available: true },
  { id: 'tiny', name: 'Whisper Tiny', sizeBytes: 78_000_000, quant: 'F16', downloaded: false, selected: false, available: true },
  { id: 'base', name: 'Whisper Base', sizeBytes: 148_000_000, quant: 'F16', downloaded: false, selected: false, available: true },
];
const POLISH = [{ id: 'qwen', name: 'Qwen', sizeBytes: 1.1e9, parameters: '1.5B', downloaded: false, selected: false, available: true }];
const REFUSED =
  'Whisper Tiny could not be downloaded from 127.0.0.1: the connection was refused. Check the connection and press Retry.';

async function advanced(t) {
  await t.page.locator('[data-nav="settings"]').click();
  await t.page.getByRole('tab', { name: 'Advanced', exact: true }).click();
  return t.page.locator('[data-settings-pane="advanced"]');
}
const argsOf = async (t, command) => (await t.calls()).filter((c) => c.command === command).map((c) => c.args);
const row = (pane, name) => pane.locator('.model-item', { hasText: name });
// Where a row's action column starts and how wide it is.
const actionBox = (item) => item.locator(':scope > :last-child').boundingBox().then((b) => [Math.round(b.x), Math.round(b.width)]);
const settle = (t, index, how, value) =>
  t.page.evaluate(([i, h, v]) => window.__backend.held[i][h](v), [index, how, value]);

test('downloads: two at once, each cancelled from its own row, and the action column stays put', async () => {
  const replies = { get_settings: DEFAULT_REPLIES.get_settings, list_models: SPEECH, download_model: steps({ hold: true }), cancel_download: true };
  await withPage(server, { replies }, async (t) => {
    const pane = await advanced(t);
    const tiny = row(pane, 'Whisper Tiny');
    const base = row(pane, 'Whisper Base');
    await tiny.getByRole('button', { name: 'Download' }).waitFor();
    const before = await actionBox(tiny);
    await tiny.getByRole('button', { name: 'Download' }).click();
    await tiny.getByRole('button', { name: 'Cancel downloading Whisper Tiny' }).waitFor();
    assert.deepEqual(await actionBox(tiny), before, 'the progress takes the button column as it was');
    await t.emit('model_download_progress', { model_id: 'tiny', downloaded: 39_000_000, total: 78_000_000 });
    await shows(t.page, '.model-item', 'Downloading… 50%');
    assert.deepEqual(await actionBox(tiny), before);

    // Another model's download starts while the first runs.
    assert.equal(await base.getByRole('button', { name: 'Download' }).isDisabled(), false);
    await base.getByRole('button', { name: 'Download' }).click();
    await base.getByRole('button', { name: 'Cancel downloading Whisper Base' }).waitFor();
    assert.deepEqual(await argsOf(t, 'download_model'), [{ id: 'tiny' }, { id: 'base' }]);

    // Cancel asks the native side to stop that download; it ends as cancelled, no error.
    await tiny.getByRole('button', { name: 'Cancel downloading Whisper Tiny' }).click();
    assert.deepEqual(await argsOf(t, 'cancel_download'), [{ id: 'tiny' }]);
    await settle(t, 0, 'reject', { code: 'download_cancelled', message: 'download cancelled' });
    await tiny.getByRole('button', { name: 'Download' }).waitFor();
    assert.equal(await pane.locator('p.bad').count(), 0, 'a cancelled download is no failure');
    assert.deepEqual(await actionBox(tiny), before);
    await base.getByRole('button', { name: 'Cancel downloading Whisper Base' }).waitFor();
    await base.getByRole('button', { name: 'Cancel downloading Whisper Base' }).click();
    await settle(t, 1, 'reject', { code: 'download_cancelled', message: 'download cancelled' });
    await base.getByRole('button', { name: 'Download' }).waitFor();
  });
});

test('downloads: a refused host is named with the model and the cause, and Retry fetches that model again', async () => {
  const replies = {
    get_settings: DEFAULT_REPLIES.get_settings,
    list_models: SPEECH,
    download_model: steps({ hold: true }, { hold: true }, { ok: '/models/tiny.bin' }),
    select_model: null,
    list_polish_models: POLISH,
    download_polish_model: steps(
      { err: { code: 'download_failed', message: 'Qwen could not be downloaded from 127.0.0.1: the connection timed out (no answer within 30 s). Check the connection and press Retry.' } },
      { ok: '/models/qwen.gguf' },
    ),
  };
  await withPage(server, { replies }, async (t) => {
    const pane = await advanced(t);
    // Tiny fails while Base, asked for after it, goes on.
    await row(pane, 'Whisper Tiny').getByRole('button', { name: 'Download' }).click();
    await row(pane, 'Whisper Base').getByRole('button', { name: 'Download' }).click();
    await row(pane, 'Whisper Base').getByRole('button', { name: 'Cancel downloading Whisper Base' }).waitFor();
    await settle(t, 0, 'reject', { code: 'download_failed', message: REFUSED });
    await shows(t.page, 'p.bad', REFUSED);
    await t.set('list_models', [SPEECH[0], { ...SPEECH[1], downloaded: true, selected: true }, SPEECH[2]]);
    await pane.locator('p.bad', { hasText: REFUSED }).getByRole('button', { name: 'Retry' }).click();
    await row(pane, 'Whisper Tiny').getByRole('button', { name: 'Downloaded ✓ · in use' }).waitFor();
    assert.deepEqual(await argsOf(t, 'download_model'), [{ id: 'tiny' }, { id: 'base' }, { id: 'tiny' }]);
    await settle(t, 1, 'reject', { code: 'download_cancelled', message: 'download cancelled' });
    assert.deepEqual(await argsOf(t, 'select_model'), [{ id: 'tiny' }]);
    assert.equal(await pane.locator('p.bad', { hasText: REFUSED }).count(), 0);

    // The polish model's failure has its Retry too.
    await row(pane, 'Qwen').getByRole('button', { name: /^Download/ }).click();
    const failed = pane.locator('p.bad', { hasText: 'Qwen could not be downloaded from 127.0.0.1: the connection timed out' });
    await failed.waitFor();
    await t.set('list_polish_models', [{ ...POLISH[0], downloaded: true, selected: true }]);
    await failed.getByRole('button', { name: 'Retry' }).click();
    await row(pane, 'Qwen').getByRole('button', { name: 'Turn off' }).waitFor();
    assert.deepEqual(await argsOf(t, 'download_polish_model'), [{ id: 'qwen' }, { id: 'qwen' }]);
  });
});

test('updates: a build without an update service offers no check and shows none as on', async () => {
  const replies = { update_service: { available: false } };
  await withPage(server, { replies }, async (t) => {
    const pane = await advanced(t);
    await pane.getByText('This build has no update service').waitFor();
    assert.equal(await pane.getByRole('button', { name: 'Check for updates now' }).count(), 0);
    assert.equal(await pane.getByLabel(/Check for updates/).count(), 0);
  });
});
