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

// Opens the pill, waits until it has read its state, then stops its clock. `before`, if
// given, runs in the page ahead of its own scripts (the page is loaded again for it).
async function withPill(replies, fn, before) {
  await withPage(
    server,
    { replies: { ...PILL_REPLIES, ...replies }, clock: CLOCK, page: '/float.html', viewport: { width: 300, height: 140 } },
    async (t) => {
      await t.page.emulateMedia({ reducedMotion: 'reduce' });
      if (before) {
        await t.page.addInitScript(before);
        await t.page.reload();
      }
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
// Presses the middle of `box`, moves by (dx, dy) and lets go.
async function pressMove(page, box, dx, dy) {
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + dx, cy + dy);
  await page.mouse.up();
}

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
    // The press says at once why: the sound server's own answer, not a generic block.
    await shows(page, '.gate-note', 'Mic refused');
    await t.emit('mic_permission_required', { status: 'no_server', prompting: false });
    await shows(page, '.gate-note', 'No sound server');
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
    // A take part of which did not decode says so on its line.
    await t.emit('take_partial', { message: 'ignored: the line is the pill\'s own', reason: 'engine fell over' });
    await shows(page, '.phase-line.shown', 'Part of that take did not decode — its audio is kept: press Retry on Home.');
  });
});

test('gestures: a short press toggles, a drag moves; Enter and Space act; the hit box is sent on change', async () => {
  await withPill({}, async (t) => {
    const { page } = t;
    const box = await capsule(page).boundingBox();
    await pressMove(page, box, 2, 1);
    assert.equal(await count(t, 'manual_toggle'), 1);
    assert.equal(await count(t, 'pill_drag_move'), 0);
    let calls = await t.calls();
    assert.deepEqual(calls.filter((c) => c.command === 'pill_drag_end').at(-1).args.snap, false);

    await pressMove(page, box, 10, -4);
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
    await t.emit('insert-copy-card', { text: long, reason: 'no_receipt', repairService: null, detail: 'no app read the clipboard' });
    await shows(page, '.card-detail', 'Not typed: no app read the clipboard');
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

// ---- Murmelly ----

const stageState = (page) => page.evaluate(() => document.querySelector('.murmelly')?.dataset.state ?? null);
const loopMode = (page) => page.evaluate(() => document.querySelector('.murmelly')?.dataset.loop ?? null);
const lastBox = async (t) => (await t.calls()).filter((c) => c.command === 'pill_set_hitbox').at(-1).args;
const rounded = (b) => ({ x: Math.round(b.x), y: Math.round(b.y), w: Math.round(b.width), h: Math.round(b.height) });

test('Murmelly: fetched only when chosen, acts out a take in its bubble, and gives the pill back to classic', async () => {
  await withPill({}, async (t) => {
    const { page } = t;
    const fetched = [];
    page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
    await t.emit('status', { recording: false });
    assert.equal(await capsule(page).count(), 1);
    assert.deepEqual(fetched, [], 'the classic pill never fetches the stage');
    await t.emit('settings', { ...PILL_REPLIES.get_settings, pillStyle: 'murmelly', companionTone: 'rude' });
    await page.locator('.murmelly').waitFor();
    assert.equal(fetched.length, 1);
    assert.match(fetched[0], /^\/assets\/MurmellyStage-[\w-]+\.js$/, 'the stage is a chunk of its own');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.character), 'murmelly');
    assert.equal(await capsule(page).count(), 0, 'the stage replaces the capsule');
    const stage = page.locator('.murmelly-hit');
    assert.equal(await stage.getAttribute('aria-label'), 'Start dictation');
    // Drawn: the capsule's middle is not transparent.
    const alpha = await page.evaluate(() => {
      const c = document.querySelector('.murmelly-canvas');
      return c.getContext('2d').getImageData(c.width / 2, Math.round(c.height * 0.56), 1, 1).data[3];
    });
    assert.ok(alpha > 0, 'the capsule is drawn');

    await t.emit('status', { recording: true });
    await page.clock.runFor(200);
    assert.equal(await stageState(page), 'listening');
    assert.equal(await phase(page), 'listening');
    // Silence for 11 s: the quick tier chatters.
    for (let i = 0; i <= 11; i++) {
      await t.emit('audio_level', 0);
      await page.clock.runFor(1000);
    }
    await shows(page, '.murmelly-bubble.shown', 'talk already…');

    await t.emit('status', { recording: false, busy: true });
    await t.emit('transcript', { wordCount: 7 });
    await page.clock.runFor(200);
    assert.equal(await stageState(page), 'done');
    await shows(page, '.murmelly-bubble.shown', 'say less.');
    await t.emit('status', { recording: false, busy: false });
    await page.clock.runFor(1000);
    assert.equal(await stageState(page), 'done', 'the reaction plays to its end');
    await page.clock.runFor(700);
    assert.equal(await stageState(page), 'idle');
    assert.equal(await page.locator('.murmelly-bubble.shown').count(), 0);

    // Back to classic: the stage goes and stops listening.
    await t.emit('settings', { ...PILL_REPLIES.get_settings, pillStyle: 'classic' });
    await page.locator('.murmelly').waitFor({ state: 'detached' });
    await capsule(page).waitFor();
    await t.emit('status', { recording: true });
    await t.emit('audio_level', 0.5);
    assert.equal(await phase(page), 'listening');
  });
});

// A meeting starts: its badge shows under the chick, and the hit box sent next reaches
// down over it. Answers that hit box.
async function meetingBadgeJoins(t) {
  await t.emit('meeting', { recording: true, id: 'm1', elapsedSeconds: 61 });
  await shows(t.page, '.murmelly-under .meeting-clock', '00:01:01');
  await t.page.clock.runFor(300);
  const under = await t.page.locator('.murmelly-under').boundingBox();
  const joined = await lastBox(t);
  assert.ok(joined.y + joined.h >= Math.floor(under.y + under.height), 'the badge is inside the hit box');
  return joined;
}

test('Murmelly: press and drag on the chick, the hit box follows the drawn capsule and the row under it', async () => {
  await withPill({ get_settings: { ...PILL_REPLIES.get_settings, pillStyle: 'murmelly' } }, async (t) => {
    const { page } = t;
    await page.locator('.murmelly').waitFor();
    await page.clock.runFor(500);
    const stage = page.locator('.murmelly-hit');
    const box = await stage.boundingBox();
    assert.deepEqual(await lastBox(t), rounded(box), 'the drawn capsule is the hit box');
    assert.deepEqual(rounded(box), { x: 114, y: 67, w: 72, h: 22 });

    await pressMove(page, box, 1, 1);
    assert.equal(await count(t, 'manual_toggle'), 1);
    await pressMove(page, box, -20, -5);
    const calls = await t.calls();
    assert.equal(await count(t, 'manual_toggle'), 1, 'a drag does not toggle');
    assert.deepEqual(calls.filter((c) => c.command === 'pill_drag_move').at(-1).args, { dx: -20, dy: -5 });
    assert.equal(calls.filter((c) => c.command === 'pill_drag_end').at(-1).args.snap, true);
    await stage.focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    assert.equal(await count(t, 'manual_toggle'), 3);

    // The meeting badge sits under the chick and joins the hit box.
    const joined = await meetingBadgeJoins(t);
    assert.ok(joined.y <= Math.round(box.y));
    await page.getByRole('button', { name: 'Stop meeting — recording for 00:01:01' }).click();
    assert.equal(await count(t, 'stop_meeting'), 1);
    assert.equal(await count(t, 'manual_toggle'), 3);

    // A blocked microphone: the gate button under the chick leads to Permissions.
    await t.emit('meeting', { recording: false, id: 'm1' });
    await t.emit('mic_permission_required', { status: 'denied', prompting: false });
    await page.clock.runFor(300);
    assert.equal(await stageState(page), 'blocked');
    await page.getByRole('button', { name: 'Mic blocked' }).click();
    assert.deepEqual(await t.emits(), [{ name: 'navigate', payload: 'permissions' }]);
    assert.equal(await count(t, 'manual_toggle'), 3);
    const gate = await page.locator('.murmelly-gate').boundingBox();
    const withGate = await lastBox(t);
    assert.ok(withGate.y + withGate.h >= Math.floor(gate.y + gate.height), 'the gate button can take clicks');
    await t.emit('microphone-status', 'authorized');
    await page.clock.runFor(300);
    assert.equal(await stageState(page), 'idle');
  });
});

// A resize is observed only when the browser next renders, which on a busy machine can
// come after the frame that drew the badge; the hit box must not wait for it.
test('Murmelly: a badge joins the hit box in the frame that draws it, with no resize observed', async () => {
  const noObserver = () => {
    window.ResizeObserver = undefined;
  };
  await withPill({ get_settings: { ...PILL_REPLIES.get_settings, pillStyle: 'murmelly' } }, async (t) => {
    const { page } = t;
    await page.locator('.murmelly').waitFor();
    await page.clock.runFor(500);
    const alone = await lastBox(t);
    assert.ok((await meetingBadgeJoins(t)).h > alone.h);
  }, noObserver);
});

test('Murmelly: frames park with reduced motion, while hidden and while a meeting records; a state change wakes them', async () => {
  await withPill({ get_settings: { ...PILL_REPLIES.get_settings, pillStyle: 'murmelly' }, stop_meeting: null }, async (t) => {
    const { page } = t;
    await page.locator('.murmelly').waitFor();
    await page.clock.runFor(500);
    assert.equal(await loopMode(page), 'parked', 'reduced motion: nothing moves at rest');
    await t.emit('status', { recording: true });
    assert.equal(await loopMode(page), 'frames');
    await t.emit('pill_visible', false);
    await page.clock.runFor(300);
    assert.equal(await loopMode(page), 'parked', 'a hidden pill draws nothing');
    await t.emit('pill_visible', true);
    assert.equal(await loopMode(page), 'frames');

    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await t.emit('status', { recording: false, busy: false });
    await t.emit('transcript', { wordCount: 3 });
    await page.clock.runFor(5000);
    assert.equal(await stageState(page), 'idle');
    assert.equal(await loopMode(page), 'ambient', 'at rest it draws ten frames a second');
    await t.emit('meeting', { recording: true, id: 'm2', elapsedSeconds: 1 });
    await page.clock.runFor(3000);
    assert.equal(await loopMode(page), 'parked', 'settled beside a meeting it parks');
    await t.emit('audio_level', 0.5);
    await page.clock.runFor(16);
    assert.notEqual(await loopMode(page), 'parked', 'a loud level wakes it');
  });
});
