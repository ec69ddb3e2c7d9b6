import assert from 'node:assert/strict';
import { test } from 'node:test';
import { countLine, matchTerms, termArgs } from './dictionary.js';

const terms = [
  { id: 1, term: 'torvane', preferred: 'Torvane', starred: true },
  { id: 2, term: 'kube', preferred: 'Kubernetes' },
  { id: 3, term: 'ggml' },
];

test('search matches the word or the preferred spelling, ignoring case', () => {
  const cases = [
    ['', [1, 2, 3]],
    ['  ', [1, 2, 3]],
    ['NETES', [2]],
    [' GG ', [3]],
    ['zzz', []],
  ];
  for (const [q, ids] of cases) assert.deepEqual(matchTerms(terms, q).map((t) => t.id), ids, q);
});

test('count line and arguments', () => {
  assert.equal(countLine([terms[0]], 1, false), '1 word · 1 starred');
  assert.equal(countLine(terms, 1, true), 'Showing 1 of 3 words · 1 starred');
  assert.deepEqual(termArgs('  kube ', '   '), { term: 'kube', preferred: null });
  assert.deepEqual(termArgs('kube', ' K8s '), { term: 'kube', preferred: 'K8s' });
});
