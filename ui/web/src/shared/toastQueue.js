// The toast queue: at most two toasts on screen and four waiting. Pure: every operation
// takes the queue and the current time and returns a new queue.

export const MAX_VISIBLE = 2;
export const MAX_QUEUED = 4;

export function emptyQueue() {
  return { visible: [], queued: [], nextId: 1 };
}

export function toastDuration(line, hasAction) {
  const base = Math.min(9000, Math.max(2500, 1000 + 50 * String(line).length));
  return base + (hasAction ? 2000 : 0);
}

function promote(visible, queued, now) {
  const v = [...visible];
  const q = [...queued];
  while (v.length < MAX_VISIBLE && q.length > 0) v.push({ ...q.shift(), shownAt: now });
  return { v, q };
}

// Pushes { line, key?, tone?, action?, durationMs? }. A toast with the same key is
// updated in place and counted instead of stacking a copy.
export function pushToast(queue, options, now) {
  const line = options.line;
  const key = options.key ?? line;
  const action = options.action ?? null;
  const durationMs = options.durationMs ?? toastDuration(line, action !== null);
  const repeat = (t, shownAt) => ({
    ...t,
    line,
    tone: options.tone ?? t.tone,
    action,
    durationMs,
    count: t.count + 1,
    shownAt,
  });
  const vi = queue.visible.findIndex((t) => t.key === key);
  if (vi >= 0) {
    const visible = queue.visible.map((t, i) => (i === vi ? repeat(t, now) : t));
    return { ...queue, visible };
  }
  const qi = queue.queued.findIndex((t) => t.key === key);
  if (qi >= 0) {
    const queued = queue.queued.map((t, i) => (i === qi ? repeat(t, 0) : t));
    return { ...queue, queued };
  }
  const toast = { id: queue.nextId, key, line, tone: options.tone ?? 'info', action, count: 1, durationMs, shownAt: 0 };
  if (queue.visible.length < MAX_VISIBLE) {
    return { visible: [...queue.visible, { ...toast, shownAt: now }], queued: queue.queued, nextId: queue.nextId + 1 };
  }
  const queued = [...queue.queued, toast];
  while (queued.length > MAX_QUEUED) queued.shift();
  return { visible: queue.visible, queued, nextId: queue.nextId + 1 };
}

// Removes the toasts `match` accepts (an id or a predicate); waiting ones move up.
export function dismissToasts(queue, match, now) {
  const hit = typeof match === 'function' ? match : (t) => t.id === match;
  const visible = queue.visible.filter((t) => !hit(t));
  const queued = queue.queued.filter((t) => !hit(t));
  if (visible.length === queue.visible.length && queued.length === queue.queued.length) return queue;
  const { v, q } = promote(visible, queued, now);
  return { ...queue, visible: v, queued: q };
}

// When the next visible toast ends, or null.
export function nextExpiry(queue) {
  if (queue.visible.length === 0) return null;
  return Math.min(...queue.visible.map((t) => t.shownAt + t.durationMs));
}

// Removes every visible toast whose time is up; waiting ones move up.
export function expireToasts(queue, now) {
  const visible = queue.visible.filter((t) => t.shownAt + t.durationMs > now);
  if (visible.length === queue.visible.length) return queue;
  const { v, q } = promote(visible, queue.queued, now);
  return { ...queue, visible: v, queued: q };
}
