import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  boldSpans,
  durationText,
  elapsedText,
  importSummary,
  importable,
  mergeProgress,
  notesButtonLabel,
  notesFirstLine,
  parseNotes,
  rowActions,
  rowLabel,
  seedNotesJobs,
  transcriptLines,
  transcriptionProgress,
  unavailableReason,
} from './meetings.js';

const row = (fields = {}) => ({ id: 'm1', title: 'Sync', state: 'complete', audioKept: true, micWavPath: '/a.wav', ...fields });

test('progress never goes back within one transcription, and other states replace it', () => {
  let m = mergeProgress({}, { id: 'm1', state: 'transcribing', percent: 40, processedThroughSeconds: 480, durationSeconds: 1200 });
  m = mergeProgress(m, { id: 'm1', state: 'transcribing', percent: 35, processedThroughSeconds: 420, durationSeconds: 1200 });
  assert.equal(m.m1.percent, 40);
  assert.equal(rowLabel(row({ state: 'transcribing' }), m.m1), 'Transcribing 40%');
  assert.equal(transcriptionProgress(row({ state: 'transcribing' }), m.m1).text, 'Transcribed 8 of 20 min');
  m = mergeProgress(m, { id: 'm1', state: 'notes_queued', percent: 0 });
  assert.equal(m.m1.state, 'notes_queued');
  m = mergeProgress(m, { id: 'm1', state: 'transcribing', percent: 5 });
  assert.equal(m.m1.percent, 5, 'a new transcription starts over');
  const seeded = seedNotesJobs({ m1: { id: 'm1', state: 'summarizing' } }, [
    { id: 'm1', phase: 'notes_failed', percent: 0 },
    { id: 'm2', phase: 'notes_queued', percent: 0, reason: null },
  ]);
  assert.equal(seeded.m1.state, 'summarizing', 'an event already seen wins over the job list');
  assert.deepEqual(seeded.m2, { id: 'm2', state: 'notes_queued', percent: 0, processedThroughSeconds: 0, durationSeconds: 0, error: null });
});

test('transcription progress text and percent', () => {
  const cases = [
    [{ durationSeconds: 45, processedThroughSeconds: 30.7 }, null, { percent: 68, text: 'Transcribed 30 of 45 s' }],
    [{ durationSeconds: 1200 }, { state: 'transcribing', processedThroughSeconds: 300 }, { percent: 25, text: 'Transcribed 5 of 20 min' }],
    [{ durationSeconds: 0 }, { state: 'transcribing', durationSeconds: 600, processedThroughSeconds: 900 }, { percent: 99, text: 'Transcribed 10 of 10 min' }],
    [{ durationSeconds: null }, { state: 'transcribing', percent: 12 }, null],
  ];
  for (const [fields, entry, want] of cases) {
    assert.deepEqual(transcriptionProgress(row({ state: 'transcribing', ...fields }), entry), want, JSON.stringify(fields));
  }
  assert.equal(rowLabel(row({ state: 'transcribing', durationSeconds: null }), { state: 'transcribing', percent: 12 }), 'Transcribing 12%');
  assert.equal(rowLabel(row({ state: 'transcribing', durationSeconds: 1200 }), { state: 'transcribing', processedThroughSeconds: 300 }), 'Transcribing 25%');
});

test('row labels and actions follow the notes job', () => {
  const cases = [
    // row fields, progress entry, label, actions, notes button
    [{ summary: '# Notes\n- a' }, undefined, 'Notes ready', ['export', 'delete']],
    [{ summary: '# Notes' }, { state: 'notes_queued' }, 'Transcript ready · Notes queued', ['cancel-notes', 'export', 'delete']],
    [{}, { state: 'summarizing' }, 'Writing notes', ['cancel-notes', 'export', 'delete']],
    [{}, { state: 'preparing_notes', percent: 140 }, 'Transcript ready · Getting the notes model 100%', ['cancel-notes', 'export', 'delete']],
    [{}, { state: 'notes_failed', error: '  ' }, 'Transcript ready · Notes failed — something went wrong', ['notes', 'export', 'delete'], 'Retry'],
    [{}, undefined, 'Transcript ready', ['notes', 'export', 'delete'], 'Write notes'],
    [{ state: 'partial' }, { state: 'notes_cancelled' }, 'Partly transcribed · Notes cancelled', ['retry', 'notes', 'export', 'delete'], 'Retry notes'],
    [{ state: 'failed', audioKept: false }, undefined, 'Failed', ['export', 'delete']],
    [{ state: 'failed', micWavPath: ' ' }, undefined, 'Failed', ['export', 'delete']],
    [{ state: 'failed' }, undefined, 'Failed', ['retry', 'export', 'delete']],
    [{ state: 'waiting_for_model' }, undefined, 'Waiting for a speech model', ['export', 'delete']],
    [{ state: '  ' }, undefined, 'Unknown state', ['export', 'delete']],
  ];
  for (const [fields, entry, label, actions, button] of cases) {
    const r = row(fields);
    assert.equal(rowLabel(r, entry), label, JSON.stringify(fields));
    const list = rowActions(r, entry);
    assert.deepEqual(list, actions, label);
    if (button) assert.equal(notesButtonLabel(list, entry), button);
  }
});

test('texts of durations, elapsed time and the unavailable reason', () => {
  assert.deepEqual([3725, 65.4, 59.6, -3, undefined].map(durationText), ['1h 02m', '1m 05s', '1m 00s', '0s', '0s']);
  assert.equal(elapsedText({ elapsedLabel: '', elapsedSeconds: 3661.9 }), '01:01:01');
  assert.equal(elapsedText({ elapsedLabel: '12:00', elapsedSeconds: 5 }), '12:00');
  assert.equal(elapsedText({ elapsedSeconds: Infinity }), '00:00:00');
  assert.equal(unavailableReason({ captureAvailable: false, unavailableReason: '' }), 'Meeting recording is unavailable in this build.');
  assert.equal(unavailableReason({ captureAvailable: false, unavailableReason: 'No mic' }), 'No mic');
  assert.equal(unavailableReason({ captureAvailable: true }), null);
  assert.equal(unavailableReason({ recording: true, captureAvailable: false }), null);
});

test('first line of the notes', () => {
  const cases = [
    ['# **Weekly** sync\n\n> - 1. Ship `v2` on Friday', 'Weekly sync: Ship v2 on Friday'],
    ['## Summary\n### Details\n', 'Summary'],
    ['* __Only__ a bullet', 'Only a bullet'],
    ['###\n\n', null],
    ['', null],
  ];
  for (const [md, want] of cases) assert.equal(notesFirstLine(md), want, md);
});

test('transcript lines: speakers by kind, order, blanks dropped', () => {
  const segs = [
    { id: 'b', startSeconds: 5, track: 1, text: 'them' },
    { id: 'a', startSeconds: 5, track: 0, text: ' me\u00a0 too ' },
    { id: 'c', startSeconds: 65.9, text: 'later' },
    { id: 'd', startSeconds: 1, track: 1, text: ' \u2003 ' },
  ];
  const virtual = transcriptLines(segs, 'virtual');
  assert.deepEqual(virtual.map((l) => [l.seg.id, l.speaker, l.offset, l.text]), [
    ['a', 'You', '00:00:05', 'me too'],
    ['b', 'Call', '00:00:05', 'them'],
    ['c', 'You', '00:01:05', 'later'],
  ]);
  assert.deepEqual(transcriptLines(segs, 'in_person').map((l) => l.speaker), ['Speaker', 'Call', 'Speaker']);
  const oneSided = transcriptLines([segs[1], segs[3]], 'virtual');
  assert.deepEqual(oneSided.map((l) => l.speaker), ['Speaker'], 'blank track-1 lines leave it one-sided');
});

test('notes Markdown: title, sections, lists, notes and bold', () => {
  const doc = parseNotes('# Weekly\n\n## Summary\nWe met.\n\n- **Ship** it\n_Generated on this Mac_\n');
  assert.deepEqual(doc, {
    title: 'Weekly',
    sections: [
      {
        heading: 'Summary',
        blocks: [
          { type: 'paragraph', text: 'We met.' },
          { type: 'list', items: ['**Ship** it'] },
          { type: 'note', text: 'Generated on this Mac' },
        ],
      },
    ],
  });
  assert.deepEqual(parseNotes('### Early\ntext'), { title: null, sections: [{ heading: 'Early', blocks: [{ type: 'paragraph', text: 'text' }] }] });
  assert.deepEqual(boldSpans('a **b** c **d'), [
    { text: 'a ', bold: false },
    { text: 'b', bold: true },
    { text: ' c **d', bold: false },
  ]);
});

test('import: which files go, and the summary', () => {
  assert.deepEqual(['A.TXT', 'b.srt', 'pic.png', 'notes.txt.bak'].filter(importable), ['A.TXT', 'b.srt']);
  const ok = (name) => ({ name, meetingId: name, segments: 3 });
  const cases = [
    [[], 'No Otter .txt or .srt files found there.'],
    [[ok('a')], 'Imported 1 meeting.'],
    [[ok('a'), ok('b')], 'Imported 2 meetings.'],
    [[ok('a'), ok('b'), { name: 'c.txt', meetingId: null, error: 'no lines' }], 'Imported 2; c.txt: no lines'],
    [[{ name: 'x.srt' }, { name: 'y.srt', error: 'bad' }, { name: 'z.srt' }], 'x.srt: not imported (+2 more)'],
  ];
  for (const [outcomes, want] of cases) assert.equal(importSummary(outcomes), want);
});
