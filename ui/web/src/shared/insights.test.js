import assert from 'node:assert/strict';
import { test } from 'node:test';
import { heatLayout, heatLevel, heatSummary, monthlyView, pipelineText, speechTotalText } from './insights.js';

const days = (from, n, words = () => 0) =>
  Array.from({ length: n }, (_, i) => {
    const d = new Date(`${from}T12:00:00`);
    d.setDate(d.getDate() + i);
    const ymd = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    return { date: ymd, words: words(i), sessions: words(i) ? 1 : 0 };
  });

test('heat map: a year from a Wednesday starts in row 3 of column 0; month labels keep their distance', () => {
  const h = heatLayout(days('2025-01-01', 365)); // a Wednesday
  assert.deepEqual([h.cells[0].column, h.cells[0].row], [0, 3]);
  assert.equal(h.columns, Math.ceil((3 + 365) / 7));
  assert.equal(h.max, 1);
  for (let i = 1; i < h.months.length; i++) assert.ok(h.months[i].column - h.months[i - 1].column >= 3);
  assert.ok(h.months.every((m) => h.columns - m.column >= 3));
  // February starts in one of the last two columns and gets no label.
  const short = heatLayout(days('2025-01-20', 20));
  assert.deepEqual(short.months.map((m) => m.column), [0]);
  assert.equal(short.cells.find((c) => c.date === '2025-02-01').column, 1);
  assert.deepEqual(heatLayout([]), { columns: 0, cells: [], months: [], max: 0 });
});

test('heat levels, summary and the monthly rows', () => {
  assert.deepEqual([0, 1, 101, 400, 700].map((w) => heatLevel(w, 1000)), [0, 1, 2, 3, 4]);
  assert.equal(heatLevel(5, 0), 0);
  const sum = heatSummary([{ date: 'a', words: 5, sessions: 1 }, { date: 'b', words: 9, sessions: 2 }, { date: 'c', words: 9, sessions: 1 }]);
  assert.deepEqual(sum, { words: 23, sessions: 4, best: { date: 'b', words: 9, sessions: 2 } });
  assert.equal(heatSummary([{ date: 'a', words: 0 }]).best, null);

  const months = Array.from({ length: 12 }, (_, i) => ({ date: `2025-${String(i + 1).padStart(2, '0')}`, words: i === 11 ? 50 : 0 }));
  const v = monthlyView(months);
  assert.deepEqual(v.rows.map((m) => m.date), ['2025-10', '2025-11', '2025-12']);
  assert.equal(v.quiet, 9);
  assert.equal(v.max, 50);
  months[2].words = 4;
  assert.deepEqual(monthlyView(months).rows.map((m) => m.date), ['2025-03', '2025-11', '2025-12']);
  assert.deepEqual(monthlyView([]), { rows: [], quiet: 0, max: 1 });
});

test('durations', () => {
  assert.deepEqual([0, undefined, 420, 999, 1000, 2345].map(pipelineText), [null, null, '0.42 s', '1.00 s', '1.0 s', '2.3 s']);
  assert.deepEqual([12.4, 59.6, 600, 3599, 3700, 7260].map(speechTotalText), ['12 s', '1 min', '10 min', '60 min', '1 h 2 min', '2 h 1 min']);
});
