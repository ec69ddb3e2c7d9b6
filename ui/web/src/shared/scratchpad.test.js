import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closeTab, insertDictation, isDirty, sortNotes } from './scratchpad.js';

test('dictation lands with one blank where it would touch a word', () => {
  const cases = [
    // content, start, end, text, want content, want caret
    ['Hello', 5, 5, 'world', 'Hello world', 11],
    ['world', 0, 0, 'Hello', 'Hello world', 5],
    ['Hello ', 6, 6, 'there', 'Hello there', 11],
    ['a  b', 2, 2, 'x', 'a x b', 3],
    ['', 0, 0, 'first', 'first', 5],
    ['keep this', 5, 9, 'that', 'keep that', 9],
    ['abc', 99, 120, 'd', 'abc d', 5],
  ];
  for (const [content, s, e, text, want, caret] of cases) {
    assert.deepEqual(insertDictation(content, s, e, text), { content: want, caret }, `${content}|${text}`);
  }
  assert.equal(insertDictation('Hello', 5, 5, '  '), null);
});

test('closing tabs activates the right neighbour, else the new last', () => {
  assert.deepEqual(closeTab(['a', 'b', 'c'], 'b', 'b'), { tabs: ['a', 'c'], active: 'c' });
  assert.deepEqual(closeTab(['a', 'b', 'c'], 'c', 'c'), { tabs: ['a', 'b'], active: 'b' });
  assert.deepEqual(closeTab(['a', 'b', 'c'], 'a', 'c'), { tabs: ['a', 'b'], active: 'a' });
  assert.deepEqual(closeTab(['a'], 'a', 'a'), { tabs: [], active: null });
});

test('dirty drafts and note order', () => {
  assert.equal(isDirty({ title: 'Untitled', content: '' }, null), false);
  assert.equal(isDirty({ title: '', content: '' }, null), false);
  assert.equal(isDirty({ title: 'Plan', content: '' }, null), true);
  assert.equal(isDirty({ title: 'Plan', content: 'x' }, { title: 'Plan', content: 'x' }), false);
  assert.equal(isDirty({ title: 'Plan', content: 'y' }, { title: 'Plan', content: 'x' }), true);
  const notes = [
    { id: 1, modified: '2026-01-01T00:00:00Z' },
    { id: 2, modified: '2026-03-01T00:00:00Z' },
    { id: 3, modified: '2025-01-01T00:00:00Z', pinned: true },
  ];
  assert.deepEqual(sortNotes(notes).map((n) => n.id), [3, 2, 1]);
});
