// What a person meets in the first hour: the push-to-talk keycaps are as large as the
// text around them, and the Permissions page opens with its own report.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, shows, startServer, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

test('the Dictate button\'s keycap reads at no less than 11 px', async () => {
  await withPage(server, {}, async (t) => {
    const key = t.page.locator('kbd.dictate-key');
    await key.waitFor();
    assert.equal(await key.textContent(), 'Right Ctrl');
    const px = await key.evaluate((k) => parseFloat(getComputedStyle(k).fontSize));
    assert.ok(px >= 11, `the keycap is ${px} px`);
  });
});

test('the Permissions page opens with its own report, not under the banner that repeats it', async () => {
  const grants = [{ key: 'accessibility', label: 'Accessibility', status: 'denied', detail: 'Turn Accessibility on.', pane: 'Accessibility' }];
  const get_permissions = { ...DEFAULT_REPLIES.get_permissions, allCriticalOk: false, accessibility: false, grants };
  await withPage(server, { replies: { get_permissions } }, async (t) => {
    await shows(t.page, '[data-perm-health]', 'Turn Accessibility on.');
    await t.page.locator('[data-nav="permissions"]').click();
    await shows(t.page, 'h1', 'Permissions');
    await t.page.locator('[data-perm-health]').waitFor({ state: 'detached' });
    await t.page.locator('[data-nav="home"]').click();
    await shows(t.page, '[data-perm-health]', 'Turn Accessibility on.');
  });
});
