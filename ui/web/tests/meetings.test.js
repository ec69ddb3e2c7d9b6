// Meetings page: the list and its actions, recording, one meeting's detail, and the
// notetaker checklist with its import and tour.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fail, shows, startServer, steps, tabTo, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const meeting = (id, fields = {}) => ({
  id,
  title: `Meeting ${id}`,
  source: 'recorded',
  kind: 'virtual',
  startedAt: '2026-03-02T09:30:00Z',
  durationSeconds: 1800,
  state: 'complete',
  error: null,
  processedThroughSeconds: 1800,
  audioKept: true,
  micWavPath: '/data/m.wav',
  summary: null,
  segmentCount: 4,
  ...fields,
});

const idle = { recording: false, id: null, title: null, elapsedSeconds: 0, elapsedLabel: '00:00:00', captureAvailable: true };
const BASE = {
  get_insights: { totalSessions: 0, meetings: { totalMeetings: 2, audioRetentionDays: 14 } },
  meeting_status: idle,
  meeting_kind_choices: [
    { kind: 'in_person', label: 'In person' },
    { kind: 'virtual', label: 'Virtual' },
    { kind: 'unknown', label: 'Not sure' },
  ],
  notes_backlog: { offer: false, count: 0 },
  list_notes_jobs: [],
  notetaker_setup_state: { tour: false, calendar: false, import: false, dismissed: true },
};

const openMeetings = async (page) => {
  await page.locator('[data-nav="meetings"]').click();
};
const row = (page, id) => page.locator(`[data-meeting="${id}"]`);

test('progress events move a row forward only, and notes states change its chip and actions', async () => {
  const replies = {
    ...BASE,
    list_meetings: [
      meeting('t', { state: 'transcribing', durationSeconds: 1200, processedThroughSeconds: 0 }),
      meeting('c', { summary: '## Summary\nShipped it.' }),
      meeting('f'),
    ],
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await openMeetings(page);
    await shows(page, '[data-meetings-list]');
    await t.emit('meeting:progress', { id: 't', state: 'transcribing', percent: 40, processedThroughSeconds: 480, durationSeconds: 1200 });
    await t.emit('meeting:progress', { id: 't', state: 'transcribing', percent: 35, processedThroughSeconds: 420, durationSeconds: 1200 });
    await shows(page, '[data-meeting="t"] .meeting-state', 'Transcribing 40%');
    await shows(page, '[data-meeting="t"]', 'Transcribed 8 of 20 min');
    assert.equal(await row(page, 't').getByRole('progressbar', { name: 'Meeting t transcription' }).getAttribute('aria-valuenow'), '40');
    assert.equal(await row(page, 'c').locator('.meeting-state').textContent(), 'Notes ready');
    assert.equal(await row(page, 'c').locator('p.tiny').first().textContent(), 'Summary: Shipped it.');

    await t.emit('meeting:progress', { id: 'c', state: 'notes_queued', percent: 0 });
    await shows(page, '[data-meeting="c"] .meeting-state', 'Transcript ready · Notes queued');
    assert.equal(await row(page, 'c').getByRole('button', { name: 'Cancel notes' }).count(), 1);
    assert.equal(await row(page, 'c').getByRole('button', { name: 'Write notes' }).count(), 0);

    await t.emit('meeting:progress', { id: 'f', state: 'notes_failed', error: ' ' });
    await shows(page, '[data-meeting="f"] .meeting-state', 'Notes failed — something went wrong');
    await row(page, 'f').getByRole('button', { name: 'Retry', exact: true }).click();
    await page.waitForFunction(() => window.__backend.names().includes('retry_meeting_summary'));
    const call = (await t.calls()).find((c) => c.command === 'retry_meeting_summary');
    assert.deepEqual(call.args, { id: 'f' });
  });
});

test('delete arms one row at a time, asks twice, and opening a meeting disarms it', async () => {
  const replies = {
    ...BASE,
    list_meetings: [meeting('a'), meeting('b')],
    get_meeting: { meeting: meeting('a'), segments: [], echoSegments: [], audioOnDisk: true },
    delete_meeting: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await openMeetings(page);
    await row(page, 'a').getByRole('button', { name: 'Delete' }).click();
    await row(page, 'b').getByRole('button', { name: 'Delete' }).click();
    assert.equal(await row(page, 'a').getByRole('button', { name: 'Delete', exact: true }).count(), 1);
    assert.equal(await row(page, 'b').getByRole('button', { name: 'Delete for good?' }).count(), 1);

    await row(page, 'a').getByRole('button', { name: 'Open' }).click();
    await shows(page, '.meeting-detail');
    await page.getByRole('button', { name: '← All meetings' }).click();
    assert.equal(await page.getByRole('button', { name: 'Delete for good?' }).count(), 0, 'opening a meeting disarms');

    await row(page, 'b').getByRole('button', { name: 'Delete' }).click();
    await t.set('list_meetings', [meeting('a')]);
    await row(page, 'b').getByRole('button', { name: 'Delete for good?' }).click();
    await shows(page, '.toast', 'Meeting deleted');
    const deletes = (await t.calls()).filter((c) => c.command === 'delete_meeting');
    assert.deepEqual(deletes.map((c) => c.args), [{ id: 'b' }]);
    await row(page, 'b').waitFor({ state: 'detached' });
  });
});

test('recording unavailable: record buttons disabled and the empty card gives the reason', async () => {
  const replies = {
    ...BASE,
    list_meetings: [],
    meeting_status: { ...idle, captureAvailable: false, unavailableReason: 'No microphone is connected.' },
  };
  await withPage(server, { replies }, async ({ page }) => {
    await openMeetings(page);
    const empty = page.locator('[data-empty-state="meetings"]');
    await shows(page, '[data-empty-state="meetings"]', 'No meetings yet');
    await shows(page, '[data-empty-state="meetings"]', 'Audio is kept for 14 days');
    const record = empty.getByRole('button', { name: 'Record this meeting' });
    assert.equal(await record.isDisabled(), true);
    assert.equal(await record.getAttribute('title'), 'No microphone is connected.');
    await shows(page, '[data-empty-state="meetings"] p.tiny', 'No microphone is connected.');
    assert.equal(await empty.getByText('Or press Ctrl+Super+M').count(), 0);
  });
});

test('a refused start is toasted; a start by keyboard sends the chosen kind and shows the recording bar', async () => {
  const recording = { recording: true, id: 'r', title: null, elapsedSeconds: 65, elapsedLabel: '', captureAvailable: true, systemAudio: 'Call audio is recorded too.' };
  const replies = {
    ...BASE,
    list_meetings: [],
    toggle_meeting_recording: steps({ err: { code: 'refused', message: 'Murmel is still starting up.' } }, { ok: recording }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await openMeetings(page);
    const record = page.getByRole('button', { name: 'Record this meeting' });
    await record.click();
    await shows(page, '.toast', 'Murmel is still starting up.');
    await tabTo(page, '.kind-picker [role="radio"]:nth-child(1)');
    await page.keyboard.press('Enter');
    await tabTo(page, '[data-empty-state="meetings"] button.primary');
    await page.keyboard.press('Enter');
    await shows(page, '.recording-bar', 'Recording a meeting');
    await shows(page, '.recording-bar', 'Recording for 00:01:05 · stop from here');
    await shows(page, '.rec-sysaudio-note', 'Call audio is recorded too.');
    await shows(page, '[data-live-transcript="waiting"]');
    await t.emit('meeting:live', { recording: true, tracks: [{ track: 0, speaker: 'You', lines: [' hello ', ''] }, { track: 1, speaker: 'Call', lines: [] }] });
    await shows(page, '[data-live-transcript="lines"]', 'hello');
    assert.equal(await page.locator('[data-live-transcript="lines"] .seg-who').count(), 1);
    const toggles = (await t.calls()).filter((c) => c.command === 'toggle_meeting_recording');
    assert.deepEqual(toggles.map((c) => c.args), [{ kind: 'unknown' }, { kind: 'in_person' }]);
  });
});

test('without insights the list still shows; a failed load offers to open again', async () => {
  const replies = {
    ...BASE,
    get_insights: fail('stats are broken'),
    list_meetings: steps({ err: { code: 'db', message: 'disk I/O error' } }, { ok: [] }),
  };
  await withPage(server, { replies }, async ({ page }) => {
    await openMeetings(page);
    await shows(page, '[data-error-state="meetings"]', 'disk I/O error');
    await page.getByRole('button', { name: 'Open meetings again' }).click();
    await shows(page, '[data-empty-state="meetings"]', 'Audio is kept for 7 days');
  });
});

test('detail: notes as text, echo lines on request, speakers by kind, rename on blur', async () => {
  const segments = [
    { id: 's1', startSeconds: 0, track: 0, text: 'Hi all' },
    { id: 's2', startSeconds: 4, track: 1, text: 'Hello' },
  ];
  const echo = [3, 5, 7].map((s, i) => ({ id: `e${i}`, startSeconds: s, track: 0, text: `echo ${i}` }));
  const virtual = meeting('v', { summary: '# Sync\n\n## Summary\n<b>x</b> and **bold**\n\n- item\n_by Murmel_', audioKept: true });
  const inPerson = meeting('p', { kind: 'in_person' });
  const replies = {
    ...BASE,
    list_meetings: [virtual, inPerson],
    get_meeting: steps(
      { ok: { meeting: virtual, segments, echoSegments: echo, audioOnDisk: true } },
      { ok: { meeting: inPerson, segments, echoSegments: [], audioOnDisk: false } },
    ),
    rename_meeting: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await openMeetings(page);
    await row(page, 'v').getByRole('button', { name: 'Open' }).click();
    const notes = page.getByTestId('meeting-notes');
    await shows(page, '[data-testid="meeting-notes"]', '<b>x</b> and bold');
    assert.equal(await notes.locator('b').count(), 0, 'markup in notes is never rendered');
    assert.equal(await notes.locator('strong').textContent(), 'bold');
    assert.equal(await notes.locator('.meeting-notes-heading').textContent(), 'Sync');
    assert.equal(await notes.locator('.meeting-notes-note').textContent(), 'by Murmel');
    assert.equal(await page.locator('.transcript-echo-note').textContent(), '3 lines hidden as speaker echo - Show');
    assert.deepEqual(await page.locator('.transcript .seg-who').allTextContents(), ['You', 'Call']);
    await page.getByRole('button', { name: 'Show' }).click();
    assert.deepEqual(await page.locator('.transcript .seg-text').allTextContents(), ['Hi all', 'echo 0', 'Hello', 'echo 1', 'echo 2']);
    await shows(page, '.card-meta', 'audio kept');

    const title = page.getByLabel('Meeting title');
    await title.fill('   ');
    await title.blur();
    await title.fill(' Weekly ');
    await title.blur();
    await page.waitForFunction(() => window.__backend.names().includes('rename_meeting'));
    const renames = (await t.calls()).filter((c) => c.command === 'rename_meeting');
    assert.deepEqual(renames.map((c) => c.args), [{ id: 'v', title: 'Weekly' }]);

    await page.getByRole('button', { name: '← All meetings' }).click();
    await row(page, 'p').getByRole('button', { name: 'Open' }).click();
    await shows(page, '.card-meta', 'audio deleted after 14 days');
    assert.deepEqual(await page.locator('.transcript .seg-who').allTextContents(), ['Speaker', 'Call']);
  });
});

test('notetaker import: a folder sends only its text exports; summaries of what came back', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'murmel-import-'));
  const pics = mkdtempSync(join(tmpdir(), 'murmel-pics-'));
  writeFileSync(join(dir, 'A.TXT'), 'Speaker 1  0:00\nHello');
  writeFileSync(join(dir, 'b.srt'), '1\n00:00:00,000 --> 00:00:01,000\nHi');
  writeFileSync(join(dir, 'pic.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47]));
  writeFileSync(join(pics, 'pic.png'), Buffer.from([0x89, 0x50, 0x4e, 0x47]));
  const replies = {
    ...BASE,
    list_meetings: [meeting('a')],
    notetaker_setup_state: { tour: false, calendar: false, import: false, dismissed: false },
    import_meetings: steps(
      {
        ok: [
          { name: 'A.TXT', meetingId: 'n1', segments: 1, error: null },
          { name: 'b.srt', meetingId: null, segments: 0, error: 'no timestamps' },
        ],
      },
      {
        ok: [
          { name: 'x.txt', meetingId: 'n2', segments: 1 },
          { name: 'y.txt', meetingId: 'n3', segments: 1 },
          { name: 'z.srt', meetingId: null, error: 'empty file' },
        ],
      },
    ),
  };
  try {
    await withPage(server, { replies }, async (t) => {
      const { page } = t;
      await openMeetings(page);
      const card = page.locator('[data-notetaker-setup]');
      await shows(page, '[data-notetaker-setup]', '0 of 3 done');
      await page.setInputFiles('[data-import="folder"]', pics);
      await shows(page, '[data-row="import"] [role="status"]', 'No Otter .txt or .srt files found there.');
      assert.equal((await t.names()).includes('import_meetings'), false);

      await page.setInputFiles('[data-import="folder"]', dir);
      await shows(page, '[data-row="import"] [role="status"]', 'Imported 1; b.srt: no timestamps');
      const sent = (await t.calls()).find((c) => c.command === 'import_meetings').args.files;
      assert.deepEqual(sent.map((f) => f.name).sort(), ['A.TXT', 'b.srt']);
      assert.equal(sent.find((f) => f.name === 'A.TXT').content, 'Speaker 1  0:00\nHello');
      assert.ok(sent.every((f) => typeof f.modifiedMs === 'number'));
      await shows(page, '[data-notetaker-setup]', '1 of 3 done');

      await page.setInputFiles('[data-import="files"]', [
        { name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('a') },
        { name: 'y.txt', mimeType: 'text/plain', buffer: Buffer.from('b') },
        { name: 'z.srt', mimeType: 'text/plain', buffer: Buffer.from('') },
      ]);
      await shows(page, '[data-row="import"] [role="status"]', 'Imported 2; z.srt: empty file');
      assert.equal(await card.getByRole('button', { name: 'Import files' }).isDisabled(), false);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
    rmSync(pics, { recursive: true, force: true });
  }
});

test('notetaker tour: exit saves nothing, finishing saves the tour and the row reads Replay; closing the card saves dismissed', async () => {
  const start = { tour: false, calendar: true, import: false, dismissed: false };
  const replies = {
    ...BASE,
    list_meetings: [meeting('a')],
    notetaker_setup_state: start,
    save_notetaker_setup: steps({ ok: { ...start, tour: true } }, { ok: { ...start, tour: true, dismissed: true } }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await openMeetings(page);
    await page.locator('[data-row="tour"]').getByRole('button', { name: 'Start' }).click();
    await shows(page, '[data-tour-step="start"]', '1 of 6');
    await page.getByRole('button', { name: 'Exit tour' }).click();
    await shows(page, '[data-notetaker-setup]');
    assert.equal((await t.names()).includes('save_notetaker_setup'), false);

    await tabTo(page, '[data-row="tour"] button');
    await page.keyboard.press('Enter');
    for (const step of ['start', 'meters', 'stop', 'transcript', 'notes']) {
      await shows(page, `[data-tour-step="${step}"]`);
      if (step === 'transcript') assert.deepEqual(await page.locator('.nt-tour .seg-who').allTextContents(), ['You', 'Call', 'You', 'Call']);
      await page.getByRole('button', { name: 'Next' }).click();
    }
    await shows(page, '[data-tour-step="export"]', '## Transcript');
    await page.getByRole('button', { name: 'Finish' }).click();
    await shows(page, '[data-row="tour"] button', 'Replay');
    const saves = (await t.calls()).filter((c) => c.command === 'save_notetaker_setup');
    assert.deepEqual(saves.map((c) => c.args), [{ setup: { ...start, tour: true } }]);

    await page.getByRole('button', { name: 'Close. Reopen anytime from the Murmel tray menu' }).click();
    await page.locator('[data-notetaker-setup]').waitFor({ state: 'detached' });
    await t.emit('notetaker-setup', { ...start, tour: true, dismissed: false });
    await shows(page, '[data-notetaker-setup]', '2 of 3 done');
  });
});
