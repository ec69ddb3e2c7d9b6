// The pill page: phases from scripted events, progress, gestures and the hit box, and the
// overlays, in a 300×140 transparent page under the shell's policy with reduced motion.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fail, shows, startServer, steps, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const CLOCK = new Date('2026-12-17T10:00:00Z');
const PILL_REPLIES = {
  get_settings: { pillPosition: 'bottom', companionTone: 'friendly', pillStyle: 'classic' },
  pending_copy_card: null,
  pending_meeting_offer: null,
  meeting_status: { recording: false },
  nudge_ledger: { shown: [], firstSeenMs: CLOCK.getTime() - 1000, successfulTakes: 0, meetingsRecorded: 0 },
  language_options: { prefs: { primary: 'en', set: ['en'], auto: false }, offered: [{ code: 'en', name: 'English' }], supportsDetect: true },
  pill_set_hitbox: null,
  pill_drag_start: null,
  pill_drag_move: null,
  pill_drag_end: null,
  manual_toggle: null,
  show_main: null,
  dismiss_copy_card: null,
  nudge_mark_shown: null,
  set_dictation_languages: null,
};

// Opens the pill, waits until it has read its state, then stops its clock.
async function withPill(replies, fn) {
  await withPage(
    server,
    { replies: { ...PILL_REPLIES, ...replies }, clock: CLOCK, page: '/float.html', viewport: { width: 300, height: 140 } },
    async (t) => {
      await t.page.emulateMedia({ reducedMotion: 'reduce' });
      await t.page.waitForFunction(() => ['get_status', 'language_options', 'nudge_ledger'].every((c) => window.__backend.names().includes(c)));
      await t.page.waitForFunction(() => document.documentElement.dataset.phase === 'idle');
      await t.pause();
      await fn(t);
    },
  );
}

const phase = (page) => page.evaluate(() => document.documentElement.dataset.phase);
const capsule = (page) => page.locator('.pill[role="button"]');
const count = async (t, name) => (await t.names()).filter((n) => n === name).length;

test('phases: nothing to type, cancelled over a late stop, permission gates, busy without news', async () => {
  await withPill({}, async (t) => {
    const { page } = t;
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    assert.equal(await page.title(), 'Dictate');

    await t.emit('status', { recording: true, busy: false });
    assert.equal(await phase(page), 'listening');
    await t.emit('take_stage', { stage: 'done', words: 0 });
    assert.equal(await phase(page), 'empty');
    assert.equal(await capsule(page).getAttribute('aria-label'), 'Nothing to type');
    await page.clock.runFor(2199);
    assert.equal(await phase(page), 'empty');
    await page.clock.runFor(1);
    assert.equal(await phase(page), 'idle');

    await t.emit('recording', true);
    await t.emit('take_cancelled', null);
    await t.emit('recording', false);
    assert.equal(await phase(page), 'cancelled');
    await page.clock.runFor(1399);
    assert.equal(await phase(page), 'cancelled');
    await page.clock.runFor(1);
    assert.equal(await phase(page), 'idle');

    await t.emit('status', { recording: true });
    await t.emit('mic_permission_required', { status: 'denied', prompting: false });
    assert.equal(await phase(page), 'blocked');
    assert.equal(await capsule(page).getAttribute('class'), 'pill blocked blocked');
    await capsule(page).click();
    assert.deepEqual(await t.emits(), [{ name: 'navigate', payload: 'permissions' }]);
    assert.ok((await t.names()).includes('show_main'));
    assert.equal(await count(t, 'manual_toggle'), 0, 'a blocked pill leads to Permissions');
    await t.emit('microphone-status', 'authorized');
    assert.equal(await phase(page), 'listening', 'granted while blocked: the gate is idle, the take goes on');

    await t.emit('status', { recording: false, busy: true });
    assert.equal(await phase(page), 'thinking');
    await shows(page, '.phase-line.shown', 'one sec…');
    await page.clock.runFor(30000);
    assert.equal(await phase(page), 'error', 'a busy phase that hears nothing ends as error');
    await page.clock.runFor(4000);
    assert.equal(await phase(page), 'idle');
  });
});

test('progress: of 1 and smaller chunks are ignored; an accepted one reads 2/5', async () => {
  await withPill({}, async (t) => {
    const { page } = t;
    await t.emit('status', { recording: true });
    await t.emit('transcribe_progress', { chunk: 1, of: 1, words_so_far: 3 });
    assert.equal(await page.locator('.progress-count').count(), 0);
    assert.equal(await phase(page), 'listening');
    await t.emit('transcribe_progress', { chunk: 2, of: 5, words_so_far: 12 });
    await shows(page, '.progress-count', '2/5');
    assert.equal(await phase(page), 'transcribing');
    assert.equal(await capsule(page).getAttribute('aria-label'), 'Transcribing — chunk 2 of 5');
    assert.equal(await page.locator('.wpm').getAttribute('title'), '12 words decoded');
    await t.emit('transcribe_progress', { chunk: 1, of: 5, words_so_far: 20 });
    assert.equal(await page.locator('.progress-count').textContent(), '2/5');
    await capsule(page).click();
    assert.equal(await count(t, 'manual_toggle'), 0, 'a click while transcribing does nothing');
    await t.emit('transcript', { wordCount: 12 });
    assert.equal(await page.locator('.progress-count').count(), 0);
    assert.equal(await phase(page), 'done');
  });
});

test('gestures: a short press toggles, a drag moves; Enter and Space act; the hit box is sent on change', async () => {
  await withPill({}, async (t) => {
    const { page } = t;
    const box = await capsule(page).boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 2, cy + 1);
    await page.mouse.up();
    assert.equal(await count(t, 'manual_toggle'), 1);
    assert.equal(await count(t, 'pill_drag_move'), 0);
    let calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'pill_drag_end').at(-1).args.snap, false);

    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 10, cy - 4);
    await page.mouse.up();
    calls = await t.calls();
    assert.equal(await count(t, 'manual_toggle'), 1, 'a drag does not toggle');
    assert.equal(calls.filter((c) => c.command === 'pill_drag_start').length, 2);
    assert.deepEqual(calls.filter((c) => c.command === 'pill_drag_move').at(-1).args, { dx: 10, dy: -4 });
    const end = calls.filter((c) => c.command === 'pill_drag_end').at(-1).args;
    assert.deepEqual([end.snap, typeof end.x, typeof end.y], [true, 'number', 'number']);

    await capsule(page).focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal(await count(t, 'manual_toggle'), 3);

    // Away from the capsule the hit box is the resting capsule; re-rendering sends nothing new.
    await page.mouse.move(5, 5);
    await t.emit('pill-hover-out', null);
    await page.clock.runFor(200);
    const sent = await count(t, 'pill_set_hitbox');
    await t.emit('status', { recording: false, busy: false });
    await t.emit('settings', PILL_REPLIES.get_settings);
    assert.equal(await count(t, 'pill_set_hitbox'), sent, 'an unchanged rectangle is not sent again');

    await t.emit('insert-copy-card', { text: 'hello there', reason: 'secure_field', repairService: null });
    const card = await page.locator('.copy-card').boundingBox();
    calls = await t.calls();
    const last = calls.filter((c) => c.command === 'pill_set_hitbox').at(-1).args;
    assert.deepEqual(last, { x: Math.round(card.x), y: Math.round(card.y), w: Math.round(card.width), h: Math.round(card.height) });
  });
});

test('copy card: text cut to 140, Insert only for a moved target, no_receipt leaves after 30 s, secure_field stays', async () => {
  await withPill({ paste_entry: null }, async (t) => {
    const { page } = t;
    const long = `<b>x</b>${'y'.repeat(192)}`;
    await t.emit('insert-copy-card', { text: long, reason: 'no_receipt', repairService: null, detail: 'why' });
    const text = await page.locator('.card-text').textContent();
    assert.equal(text, `${long.slice(0, 139)}…`, 'shown as text, never as markup');
    assert.equal(await page.locator('.copy-card b').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Insert' }).count(), 0);
    await page.clock.runFor(29_999);
    assert.equal(await page.locator('.copy-card').count(), 1);
    await page.clock.runFor(1);
    assert.equal(await page.locator('.copy-card').count(), 0);
    assert.equal(await count(t, 'dismiss_copy_card'), 1);

    await t.emit('insert-copy-card', { text: 'secret', reason: 'secure_field', repairService: null });
    await page.clock.runFor(60_000);
    await shows(page, '.card-hint', "Not pasted: that's a password field.");

    await t.emit('insert-copy-card', { text: 'moved', reason: 'target_moved', repairService: 'accessibility', blockedPermissions: ['Accessibility'] });
    await shows(page, '.card-warning', "Murmel can't type here: Accessibility is off.");
    await page.getByRole('button', { name: 'Insert' }).click();
    assert.equal(await page.locator('.copy-card').count(), 0);
    const calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'paste_entry').at(-1).args, { text: 'moved' });
    await t.emit('insert-copy-card', { text: 'again', reason: 'target_moved' });
    await t.emit('insert-copy-card-clear', null);
    assert.equal(await page.locator('.copy-card').count(), 0);
  });
});

test('meeting offer: a failing answer keeps the offer with its error; the title stays text', async () => {
  const replies = { meeting_offer_respond: steps({ err: { code: 'command_failed', message: 'Calendar is busy' } }, { ok: null }) };
  await withPill(replies, async (t) => {
    const { page } = t;
    await t.emit('meeting_offer', { key: 'k1', title: '  <i>Standup</i> ', source: 'calendar' });
    await shows(page, '.offer-title', '<i>Standup</i>');
    await page.getByRole('button', { name: 'Record' }).click();
    await shows(page, '.offer-error', 'Calendar is busy');
    assert.equal(await page.locator('.meeting-offer').count(), 1);
    await page.getByRole('button', { name: 'Not now' }).click();
    await page.locator('.meeting-offer').waitFor({ state: 'detached' });
    const calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'meeting_offer_respond').map((c) => c.args.choice), ['record', 'snooze']);
  });
});

test('language chip cycles auto → EN → DE → auto', async () => {
  const offered = [{ code: 'en', name: 'English' }, { code: 'de', name: 'German' }];
  const opts = (primary, auto) => ({ prefs: { primary, set: ['en', 'de'], auto }, offered, supportsDetect: true });
  const replies = { language_options: steps({ ok: opts('en', true) }, { ok: opts('en', false) }, { ok: opts('de', false) }, { ok: opts('de', true) }) };
  await withPill(replies, async (t) => {
    const { page } = t;
    const chip = page.locator('.lang-chip');
    await shows(page, '.lang-chip', 'Auto EN/DE');
    assert.equal(await chip.getAttribute('title'), 'Detecting English or German. Click to switch.');
    for (const label of ['EN', 'DE', 'Auto EN/DE']) {
      await chip.click();
      await shows(page, '.lang-chip', label);
    }
    const sent = (await t.calls()).filter((c) => c.command === 'set_dictation_languages').map((c) => c.args);
    assert.deepEqual(sent, [
      { primary: 'en', set: ['en', 'de'], auto: false },
      { primary: 'de', set: ['en', 'de'], auto: false },
      { primary: 'de', set: ['en', 'de'], auto: true },
    ]);
    assert.equal(await count(t, 'pill_drag_start'), 0, 'pressing the chip never starts a drag');
  });
});

async function take(t, context) {
  await t.emit('status', { recording: true });
  await t.emit('take_context', context);
  await t.emit('transcript', { wordCount: 4 });
  await t.emit('status', { recording: false, busy: false });
  await t.page.clock.runFor(1200);
}

test('tips: one per page life, and none after 20 takes', async () => {
  await withPill({}, async (t) => {
    const { page } = t;
    await take(t, { textFieldFocused: false, appCategory: 'other', pasted: false });
    await shows(page, '.tip', 'click a text box, then talk!');
    assert.equal(await page.locator('.tip').getAttribute('aria-label'), 'Tip: click a text box, then talk!');
    const calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'nudge_mark_shown').map((c) => c.args), [{ condition: 'no-text-field' }]);
    await page.clock.runFor(9000);
    assert.equal(await page.locator('.tip').count(), 0);
    await take(t, { textFieldFocused: true, appCategory: 'code', pasted: true });
    assert.equal(await page.locator('.tip').count(), 0);
    assert.equal(await count(t, 'nudge_mark_shown'), 1);
  });
  const seasoned = { nudge_ledger: { shown: [], firstSeenMs: CLOCK.getTime(), successfulTakes: 19, meetingsRecorded: 1 } };
  await withPill(seasoned, async (t) => {
    await take(t, { textFieldFocused: false, appCategory: 'other', pasted: false });
    assert.equal(await t.page.locator('.tip').count(), 0);
    assert.equal(await count(t, 'nudge_mark_shown'), 0);
  });
  await withPill({}, async (t) => {
    await t.emit('status', { recording: true });
    await t.emit('take_context', { textFieldFocused: false });
    await t.emit('insert-copy-card', { text: 'held', reason: 'secure_field' });
    await t.emit('transcript', { wordCount: 1 });
    await t.emit('status', { recording: false, busy: false });
    await t.page.clock.runFor(1200);
    assert.equal(await t.page.locator('.tip').count(), 0, 'a take that ended on the copy card shows no tip');
  });
});

test('the menu slot opens Settings inside the page and a failing command stays silent', async () => {
  await withPill({ show_main: fail('no window') }, async (t) => {
    const { page } = t;
    await t.emit('status', { recording: true });
    await page.getByRole('button', { name: 'Microphone and settings' }).click();
    await page.getByRole('menuitem', { name: 'Microphone…' }).click();
    await page.waitForFunction(() => window.__backend.emits.length === 2);
    assert.deepEqual(await t.emits(), [
      { name: 'navigate', payload: 'settings' },
      { name: 'settings-tab', payload: 'audio' },
    ]);
    assert.equal(await count(t, 'manual_toggle'), 0);
  });
});

test('meeting badge: the clock while recording, then notes ready opens once and leaves; untouched it leaves after 10 s', async () => {
  await withPill({ stop_meeting: null, open_meeting_notes: null }, async (t) => {
    const { page } = t;
    await t.emit('meeting', { recording: true, id: 'm1', elapsedSeconds: 3725, systemAudioNote: 'System audio is off' });
    await shows(page, '.meeting-clock', '01:02:05');
    assert.equal(await page.locator('.mic-only').getAttribute('title'), 'System audio is off');
    await page.getByRole('button', { name: 'Stop meeting — recording for 01:02:05' }).click();
    assert.equal(await count(t, 'stop_meeting'), 1);
    assert.equal(await count(t, 'manual_toggle'), 0);
    await t.emit('meeting', { recording: false, id: 'm1' });
    await t.emit('meeting:progress', { id: 'm1', state: 'transcribing', percent: 100 });
    await shows(page, '.meeting-badge', 'Transcribing 99%');
    await t.emit('meeting:progress', { id: 'm1', state: 'complete' });
    await page.getByRole('button', { name: 'Notes ready — Open' }).click();
    const calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'open_meeting_notes').map((c) => c.args), [{ id: 'm1' }]);
    assert.equal(await page.locator('.meeting-badge').count(), 0);
    await t.emit('meeting', { recording: true, id: 'm2', elapsedSeconds: 1 });
    await t.emit('meeting', { recording: false, id: 'm2' });
    await t.emit('meeting:progress', { id: 'm2', state: 'notes_failed', error: '' });
    await shows(page, '.meeting-badge', 'Murmel could not transcribe this meeting.');
    await page.clock.runFor(10_000);
    assert.equal(await page.locator('.meeting-badge').count(), 0);
  });
});
