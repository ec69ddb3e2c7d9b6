// What a person meets in the first hour: the push-to-talk keycaps are as large as the
// text around them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startServer, withPage } from './harness.js';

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
