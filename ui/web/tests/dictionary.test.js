// Dictionary page: adding, searching, editing, starring, removing and suggestions.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fail, focusOn, shows, startServer, steps, tabTo, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const open = (page) => page.locator('[data-nav="dictionary"]').click();

test('search by preferred spelling; removing the only term during a search clears it', async () => {
  const kube = { id: 7, term: 'kube', preferred: 'Kubernetes', hits: 3, starred: true };
  const replies = { list_dictionary: [kube], delete_dictionary_term: null };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(page);
    await shows(page, '[data-dict-footer]', '1 word · 1 starred');
    await page.getByLabel('Search your words').fill('NETES');
    await shows(page, '[data-term="7"]', 'kube → Kubernetes');
    await shows(page, '[data-dict-footer]', 'Showing 1 of 1 word · 1 starred');
    await page.getByLabel('Search your words').fill('zz');
    await shows(page, '[data-empty-state="dictionary-search"]', 'No words match “zz”.');
    await page.getByRole('button', { name: 'Clear search' }).click();
    await page.getByLabel('Search your words').fill('kub');
    await page.getByRole('button', { name: 'Remove' }).click();
    await shows(page, '[data-empty-state="dictionary"]', 'No words yet');
    assert.equal(await page.locator('[data-dict-search]').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Clear search' }).count(), 0);
  });
});

test('add and edit by keyboard send trimmed words; a failure is toasted and keeps the fields', async () => {
  const replies = {
    list_dictionary: steps({ ok: [] }, { ok: [{ id: 1, term: 'Torvane', preferred: null, hits: 0, starred: false }] }),
    add_dictionary_term: steps({ err: { code: 'refused', message: 'That word is already there.' } }, { ok: null }),
    update_dictionary_term: null,
    set_dictionary_starred: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(page);
    await page.getByLabel('Word', { exact: true }).fill('  Torvane ');
    await page.keyboard.press('Enter');
    await shows(page, '.toast', 'That word is already there.');
    assert.equal(await page.getByLabel('Word', { exact: true }).inputValue(), '  Torvane ');
    await page.keyboard.press('Enter');
    await shows(page, '.toast', 'Dictionary term added');
    assert.equal(await page.getByLabel('Word', { exact: true }).inputValue(), '');
    await shows(page, '[data-term="1"]', 'used 0×');

    await tabTo(page, '[data-term="1"] button.ghost');
    await page.keyboard.press('Enter');
    // The word field takes the focus.
    await focusOn(page, '.dict-edit input[aria-label="Word"]');
    await page.keyboard.press('Tab');
    await page.keyboard.type(' torvane ');
    await page.keyboard.press('Enter');
    await shows(page, '.toast', 'Dictionary term updated');
    await page.getByRole('button', { name: 'Star Torvane' }).click();
    await page.waitForFunction(() => window.__backend.names().includes('set_dictionary_starred'));
    const calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'add_dictionary_term').map((c) => c.args), [
      { term: 'Torvane', preferred: null },
      { term: 'Torvane', preferred: null },
    ]);
    assert.deepEqual(calls.find((c) => c.command === 'update_dictionary_term').args, { id: 1, term: 'Torvane', preferred: 'torvane' });
    assert.deepEqual(calls.find((c) => c.command === 'set_dictionary_starred').args, { id: 1, starred: true });
  });
});

test('suggestions: heard part only when known; add promotes and reloads, dismiss removes', async () => {
  const replies = {
    list_dict_candidates: steps(
      { ok: [{ id: 'a', term: 'Murmel', wrong: 'marble', useCount: 2 }, { id: 'b', term: 'ggml', useCount: 1 }] },
      { ok: [{ id: 'b', term: 'ggml', useCount: 1 }] },
    ),
    promote_dict_candidate: null,
    dismiss_dict_candidate: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(page);
    await shows(page, '.dict-suggestions h3', 'Murmel noticed: Murmel, ggml');
    assert.equal(await page.locator('[data-candidate="a"] .dict-term').textContent(), 'Murmel ← heard “marble”');
    assert.equal(await page.locator('[data-candidate="b"] .dict-term').textContent(), 'ggml');
    await page.locator('[data-candidate="a"]').getByRole('button', { name: 'Add' }).click();
    await shows(page, '.toast', 'Added Murmel to your dictionary');
    await page.locator('[data-candidate="a"]').waitFor({ state: 'detached' });
    await page.locator('[data-candidate="b"]').getByRole('button', { name: 'Dismiss' }).click();
    await page.locator('.dict-suggestions').waitFor({ state: 'detached' });
  });
});

test('a dictionary that failed to load offers to open it again', async () => {
  const replies = { list_dictionary: steps({ err: { code: 'db', message: 'database is locked' } }, { ok: [] }) };
  await withPage(server, { replies }, async ({ page }) => {
    await open(page);
    await shows(page, '[data-error-state="dictionary"]', 'database is locked');
    await page.getByRole('button', { name: 'Open the dictionary again' }).click();
    await shows(page, '[data-empty-state="dictionary"]', 'No words yet');
  });
});
