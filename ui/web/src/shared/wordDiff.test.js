import assert from 'node:assert/strict';
import { test } from 'node:test';
import { diffSummary, wordDiff } from './wordDiff.js';

const side = (runs, keep) => runs.filter((r) => r.kind === 'equal' || r.kind === keep).map((r) => r.text).join('');

test('runs rebuild both texts and merge neighbours of one kind', () => {
  const pairs = [
    ['so um I think we should ship it', 'So I think we should ship it.'],
    ['hello world', 'hello   world'],
    ['a b c d e f', 'a x c y e f z'],
    ['', 'new text'],
    ['old text', ''],
    ['line one\nline two', 'line one\n\nline 2'],
  ];
  for (const [from, to] of pairs) {
    const runs = wordDiff(from, to);
    assert.equal(side(runs, 'removed'), from);
    assert.equal(side(runs, 'added'), to);
    for (let i = 1; i < runs.length; i++) assert.notEqual(runs[i].kind, runs[i - 1].kind);
    assert.ok(runs.every((r) => r.text !== ''));
  }
});

test('identical texts are one equal run, two empty texts none', () => {
  assert.deepEqual(wordDiff('same words', 'same words'), [{ kind: 'equal', text: 'same words' }]);
  assert.deepEqual(wordDiff('', ''), []);
  assert.equal(diffSummary(wordDiff('same', 'same')), 'Nothing changed — this is exactly what you said.');
});

test('the summary counts words per kind', () => {
  assert.equal(diffSummary(wordDiff('um so we go', 'so we go now')), '1 removed · 1 added · 3 unchanged');
});

test('a middle needing more than 3000 edits becomes one removal and one addition', () => {
  const words = (p, n) => Array.from({ length: n }, (_, i) => `${p}${i}`).join(' ');
  const from = `start ${words('a', 1600)} end`;
  const to = `start ${words('b', 1600)} end`;
  const runs = wordDiff(from, to);
  assert.deepEqual(runs.map((r) => r.kind), ['equal', 'removed', 'added', 'equal']);
  assert.equal(side(runs, 'removed'), from);
  assert.equal(side(runs, 'added'), to);
  // Just under the bound the diff is exact: the shared spaces stay equal.
  const near = wordDiff(words('a', 700), words('b', 700));
  assert.ok(near.length > 4);
  assert.equal(side(near, 'added'), words('b', 700));
});
