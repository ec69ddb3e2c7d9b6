import assert from 'node:assert/strict';
import { test } from 'node:test';
import { carriedProblem, defaultTarget, isAvailable, orderCatalog, progressPct, ribbonText, setupTarget, shouldAutoDownload, sizeText } from './models.js';

test('sizes read in MB below a gigabyte and GB with one decimal above', () => {
  const cases = [[0, '0 MB'], [40_400_000, '40 MB'], [999_999_999, '1000 MB'], [1e9, '1.0 GB'], [1_650_000_000, '1.6 GB']];
  for (const [bytes, want] of cases) assert.equal(sizeText(bytes), want);
});

test('recommended rows come first by rank, a missing rank after ranks 1–98', () => {
  const rows = [
    { id: 'plain', recommended: false, recommendedRank: 1 },
    { id: 'norank', recommended: true },
    { id: 'r98', recommended: true, recommendedRank: 98 },
    { id: 'r2', recommended: true, recommendedRank: 2 },
  ];
  assert.deepEqual(orderCatalog(rows).map((m) => m.id), ['r2', 'r98', 'norank', 'plain']);
  assert.equal(defaultTarget(rows).id, 'r2');
  const withDownloaded = [...rows, { id: 'have', downloaded: true, selected: false }];
  assert.equal(defaultTarget(withDownloaded).id, 'have');
  assert.equal(setupTarget(withDownloaded, 'r98', 'plain').id, 'r98');
  assert.equal(setupTarget(withDownloaded, null, 'plain').id, 'plain');
  assert.equal(defaultTarget([]), null);
});

test('progress is a whole percentage only once a total is known', () => {
  assert.equal(progressPct({ downloaded: 5, total: 0 }), 0);
  assert.equal(progressPct({ downloaded: 1, total: 3 }), 33);
  assert.equal(progressPct({ downloaded: 9, total: 3 }), 100);
  assert.equal(progressPct(null), 0);
});

test('the ribbon says what the speech model setup is doing', () => {
  const target = { id: 'm', sizeBytes: 1_500_000_000 };
  const base = { loaded: true, models: [target], downloading: null, progress: null, downloadError: null, catalogError: null, target };
  const cases = [
    [{ loaded: false }, null],
    [{ models: [{ ...target, downloaded: true, selected: true }] }, null],
    [{ downloadError: 'X' }, 'Speech model download failed (1.5 GB) — X'],
    [{ downloadError: 'X', target: null }, 'Speech model download failed — X'],
    [{ catalogError: 'Y' }, "Couldn't read the speech model list — Y"],
    [{ downloading: 'm', progress: { model_id: 'm', downloaded: 0, total: 0 } }, 'Downloading speech model · 1.5 GB · starting…'],
    [{ downloading: 'm', target: null }, 'Downloading speech model · starting…'],
    [
      { downloading: 'm', progress: { model_id: 'm', downloaded: 500_000_000, total: 1_500_000_000 } },
      'Downloading speech model · 500 MB of 1.5 GB · 33%',
    ],
    [{}, 'Speech model needed · 1.5 GB download'],
    [{ target: null }, 'Speech model needed'],
  ];
  for (const [change, want] of cases) assert.equal(ribbonText({ ...base, ...change }), want, JSON.stringify(change));
});

test('auto-download fires once, never for an empty catalogue or while something downloads', () => {
  const models = [{ id: 'a' }];
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: false, downloading: null, models }), true);
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: false, downloading: null, models: [] }), false);
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: true, downloading: null, models }), false);
  assert.equal(shouldAutoDownload({ autoDownload: false, fired: false, downloading: null, models }), false);
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: false, downloading: 'a', models }), false);
  const ready = [{ id: 'a', downloaded: true, selected: true }];
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: false, downloading: null, models: ready }), false);
});

test('a model this build cannot offer is never the target of a download', () => {
  const rows = [
    { id: 'gone', recommended: true, recommendedRank: 1, available: false },
    { id: 'served', recommended: true, recommendedRank: 2, available: true },
    { id: 'old', recommended: false },
  ];
  assert.equal(isAvailable(rows[0]), false);
  assert.equal(isAvailable(rows[2]), true); // a row without the field counts as available
  assert.equal(defaultTarget(rows).id, 'served');
  const none = [{ id: 'a', available: false, sizeBytes: 1e9 }, { id: 'b', available: false }];
  assert.equal(defaultTarget(none).id, 'a');
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: false, downloading: null, models: none }), false);
  assert.equal(shouldAutoDownload({ autoDownload: true, fired: false, downloading: null, models: rows }), true);
  const ribbon = { loaded: true, models: none, downloading: null, progress: null, downloadError: null, catalogError: null };
  assert.equal(ribbonText({ ...ribbon, target: none[0] }), 'Speech model needed · none is available in this build');
});

test('a damaged model that comes with the program is named until a model is ready', () => {
  const why = 'Moonshine Tiny comes with Murmel and is never downloaded; its file beside the program is missing or damaged. Reinstall Murmel to restore it.';
  const carried = { id: 'c', bundled: true, downloaded: false, available: false, problem: why, sizeBytes: 34e6 };
  const other = { id: 'o', available: false, problem: 'O is not available in this build', sizeBytes: 1e9 };
  assert.equal(carriedProblem([carried, other]), why);
  assert.equal(carriedProblem([other]), null); // only the carried model's problem is this sentence
  assert.equal(carriedProblem([carried, { id: 'r', downloaded: true, selected: true }]), null);
  assert.equal(carriedProblem([{ ...carried, downloaded: true, problem: null }]), null);
  const ribbon = { loaded: true, downloading: null, progress: null, downloadError: null, catalogError: null };
  assert.equal(ribbonText({ ...ribbon, models: [carried, other], target: carried }), why);
  // A download under way or failed still speaks first.
  assert.equal(ribbonText({ ...ribbon, models: [carried], target: carried, downloadError: 'X' }), 'Speech model download failed (34 MB) — X');
});
