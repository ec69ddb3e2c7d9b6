import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dismissToasts, emptyQueue, expireToasts, nextExpiry, pushToast, toastDuration } from './toastQueue.js';

test('duration grows with the line, stays within bounds and adds time for an action', () => {
  assert.equal(toastDuration('short', false), 2500);
  assert.equal(toastDuration('x'.repeat(60), false), 4000);
  assert.equal(toastDuration('x'.repeat(500), false), 9000);
  assert.equal(toastDuration('x'.repeat(500), true), 11000);
});

test('a key pushed five times is one toast counted five times, shown again from the last push', () => {
  let q = emptyQueue();
  for (let i = 0; i < 5; i++) q = pushToast(q, { line: `Saved ${i}`, key: 'k' }, 1000 * i);
  assert.equal(q.visible.length, 1);
  assert.equal(q.visible[0].count, 5);
  assert.equal(q.visible[0].line, 'Saved 4');
  assert.equal(q.visible[0].shownAt, 4000);
});

test('two toasts show, four wait, a seventh drops the oldest waiting one', () => {
  let q = emptyQueue();
  for (let i = 1; i <= 7; i++) q = pushToast(q, { line: `t${i}` }, 0);
  assert.deepEqual(q.visible.map((t) => t.line), ['t1', 't2']);
  assert.deepEqual(q.queued.map((t) => t.line), ['t4', 't5', 't6', 't7']);
  assert.ok(q.queued.every((t) => t.shownAt === 0));
  // A repeat of a waiting toast counts it and keeps it waiting.
  q = pushToast(q, { line: 't5' }, 10);
  assert.equal(q.queued[1].count, 2);
  assert.equal(q.queued[1].shownAt, 0);
});

test('expiry and dismissal move waiting toasts up, stamped with the time they show', () => {
  let q = emptyQueue();
  q = pushToast(q, { line: 'a', durationMs: 3000 }, 0);
  q = pushToast(q, { line: 'b', durationMs: 5000 }, 0);
  q = pushToast(q, { line: 'c', durationMs: 3000 }, 0);
  assert.equal(nextExpiry(q), 3000);
  assert.equal(expireToasts(q, 2999), q);
  q = expireToasts(q, 3000);
  assert.deepEqual(q.visible.map((t) => [t.line, t.shownAt]), [['b', 0], ['c', 3000]]);
  q = dismissToasts(q, q.visible[0].id, 4000);
  assert.deepEqual(q.visible.map((t) => t.line), ['c']);
  assert.equal(dismissToasts(q, 999, 5000), q, 'nothing removed, nothing changes');
  q = pushToast(q, { line: 'r', action: { kind: 'retry', arg: 't1' } }, 5000);
  q = dismissToasts(q, (t) => t.action?.kind === 'retry' && t.action.arg === 't1', 6000);
  assert.deepEqual(q.visible.map((t) => t.line), ['c']);
});
