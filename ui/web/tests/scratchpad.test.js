// The Scratchpad window: first note, tabs, autosave and finalize, dictation, keys and
// the failure line.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { focusOn, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const note = (id, fields = {}) => ({
  id,
  title: `Note ${id}`,
  content: `Body ${id}`,
  preview: `Body ${id}`,
  pinned: false,
  created: '2026-03-01T09:00:00Z',
  modified: `2026-03-0${id.length}T09:00:00Z`,
  ...fields,
});
const opts = (replies) => ({ page: '/scratchpad.html', replies: { scratchpad_focus: null, hide_scratchpad: null, ...replies } });
const callsOf = async (t, command) => (await t.calls()).filter((c) => c.command === command).map((c) => c.args);

test('no notes: one Untitled note opens, and finalizing it untouched sends nothing', async () => {
  const fresh = note('n1', { title: 'Untitled', content: '', preview: '' });
  await withPage(server, opts({ list_notes: [], save_note_draft: fresh, finalize_note: fresh }), async (t) => {
    const { page } = t;
    await shows(page, '[data-tab="n1"]', 'Untitled');
    assert.equal(await page.locator('[role="tab"]').count(), 1);
    assert.deepEqual(await callsOf(t, 'save_note_draft'), [{ id: null, title: 'Untitled', content: '' }]);
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Note');
    await page.keyboard.press('Control+s');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__backend.names().includes('hide_scratchpad'));
    assert.deepEqual(await callsOf(t, 'finalize_note'), []);
  });
});

test('tabs: closing the active middle one activates its right neighbour; keys for new, close and search', async () => {
  const notes = [note('a'), note('bb'), note('ccc')];
  const created = note('dddd', { title: 'Untitled', content: '' });
  const replies = { list_notes: notes, save_note_draft: created, finalize_note: note('a') };
  await withPage(server, { ...opts(replies), clock: new Date('2026-03-05T10:00:00Z') }, async (t) => {
    const { page } = t;
    await shows(page, '[data-tab="ccc"]');
    // Frames come only when the test moves time, so a focus the page puts off to a later
    // frame lands after the Ctrl+F below, as on a machine too busy to draw at once.
    await t.pause();
    await page.locator('[data-note="bb"]').click();
    await page.locator('[data-note="a"]').click();
    assert.deepEqual(await page.locator('[data-tab]').evaluateAll((els) => els.map((e) => e.dataset.tab)), ['ccc', 'bb', 'a']);
    await page.locator('[data-note="bb"]').click();
    await page.locator('[data-tab="bb"]').getByRole('button', { name: 'Close tab' }).click();
    assert.equal(await page.locator('[data-tab="a"] [role="tab"]').getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Control+w');
    assert.deepEqual(await page.locator('[data-tab]').evaluateAll((els) => els.map((e) => e.dataset.tab)), ['ccc']);
    assert.equal(await page.getByLabel('Note', { exact: true }).inputValue(), 'Body ccc');
    await page.keyboard.press('Control+n');
    await shows(page, '[data-tab="dddd"]', 'Untitled');
    await page.keyboard.press('Control+f');
    await page.clock.runFor(100);
    await focusOn(page, '[aria-label="Search notes"]');
  });
});

test('typing autosaves after a pause; deleting the note cancels the pending autosave', async () => {
  const replies = { list_notes: steps({ ok: [note('a'), note('bb')] }, { ok: [note('bb')] }), save_note_draft: note('a'), delete_note: null };
  await withPage(server, { ...opts(replies), clock: new Date('2026-03-05T10:00:00Z') }, async (t) => {
    const { page } = t;
    await shows(page, '[data-tab="bb"]');
    // Only the test moves time, so a slow machine cannot let the pause before the delete pass.
    await t.pause();
    await page.locator('[data-note="a"]').click();
    await page.getByLabel('Note', { exact: true }).fill('Body a, more');
    await page.clock.runFor(700);
    await page.waitForFunction(() => window.__backend.names().includes('save_note_draft'));
    assert.deepEqual(await callsOf(t, 'save_note_draft'), [{ id: 'a', title: 'Note a', content: 'Body a, more' }]);

    await page.getByLabel('Note', { exact: true }).fill('Body a, then deleted');
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('button', { name: 'Confirm delete' }).click();
    await page.locator('[data-note="a"]').waitFor({ state: 'detached' });
    await page.clock.runFor(2000);
    assert.equal((await callsOf(t, 'save_note_draft')).length, 1, 'no autosave after the delete');
    assert.deepEqual(await callsOf(t, 'delete_note'), [{ id: 'a' }]);
  });
});

test('dictation after a word gets one blank and is finalized at once; a failure is one red line', async () => {
  const replies = {
    list_notes: [note('a', { content: 'Hello' })],
    finalize_note: steps({ ok: note('a', { content: 'Hello world' }) }, { err: { code: 'db', message: 'database is locked' } }),
  };
  await withPage(server, opts(replies), async (t) => {
    const { page } = t;
    const area = page.getByLabel('Note', { exact: true });
    await shows(page, '[data-tab="a"]');
    await area.focus();
    await area.evaluate((el) => el.setSelectionRange(5, 5));
    await t.emit('scratchpad-dictation', { noteId: 'a', text: 'world' });
    await page.waitForFunction(() => document.querySelector('textarea').value === 'Hello world');
    assert.equal(await area.evaluate((el) => el.selectionStart), 11);
    assert.deepEqual(await callsOf(t, 'finalize_note'), [{ id: 'a', title: 'Note a', content: 'Hello world' }]);
    await t.emit('scratchpad-dictation', { noteId: 'zzz', text: 'lost' });
    await t.emit('scratchpad-dictation', { noteId: 'a', text: '   ' });
    await t.emit('scratchpad-dictation', { noteId: 'a', text: 'again' });
    await shows(page, '.sp-error[role="alert"]', 'database is locked');
    assert.equal(await page.locator('[role="alert"]').count(), 1);
  });
});

// ---- the Scratchpad page of the main window ----

test('page: opens the newest note, saves with a default title, deletes back to the empty state', async () => {
  const older = { id: 1, title: 'Older', body: 'old text', updatedAt: '2026-03-01T09:00:00Z' };
  const newer = { id: 2, title: 'Newer', body: 'new text', updatedAt: '2026-03-02T09:00:00Z' };
  const replies = {
    list_scratch: steps({ ok: [older, newer] }, { ok: [older, newer] }, { ok: [] }),
    save_scratch: { id: 2, title: 'Note', body: 'new text!', updatedAt: '2026-03-03T09:00:00Z' },
    delete_scratch: null,
    open_scratchpad: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await page.locator('[data-nav="scratchpad"]').click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Note text"]')?.value === 'new text');
    assert.equal(await page.locator('[data-scratch="2"]').getAttribute('aria-current'), 'true');
    await page.getByLabel('Note title').fill('  ');
    await page.getByLabel('Note text').fill('new text!');
    await page.getByRole('button', { name: 'Save' }).click();
    await shows(page, '.toast', 'Scratchpad saved');
    assert.deepEqual(await callsOf(t, 'save_scratch'), [{ id: 2, title: 'Note', body: 'new text!' }]);
    await page.getByRole('button', { name: 'Open as window' }).click();
    await page.getByRole('button', { name: 'Delete' }).click();
    await shows(page, '[data-empty-state="scratchpad"]', 'Nothing parked here yet');
    assert.deepEqual(await callsOf(t, 'delete_scratch'), [{ id: 2 }]);
    assert.deepEqual(await callsOf(t, 'open_scratchpad'), [null]);
    await page.getByRole('button', { name: 'New note' }).click();
    assert.equal(await page.getByLabel('Note title').inputValue(), 'New note');
    assert.equal(await page.getByRole('button', { name: 'Copy' }).isDisabled(), true);
  });
});
