// What formatting changed between what was heard and what was delivered: a word diff
// over runs of whitespace and runs of other characters.

export const MAX_EDITS = 3000;

export function tokens(text) {
  return String(text ?? '').match(/\s+|\S+/g) ?? [];
}

// Greedy Myers over tokens; null when more than `maxEdits` edits are needed.
function myers(a, b, maxEdits) {
  const n = a.length;
  const m = b.length;
  const offset = maxEdits + 1;
  const v = new Int32Array(2 * offset + 1);
  const trace = [];
  for (let d = 0; d <= maxEdits; d++) {
    trace.push(v.slice(offset - d, offset + d + 1));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(trace, a, b, d, n, m);
    }
  }
  return null;
}

function backtrack(trace, a, b, dEnd, n, m) {
  const out = [];
  let x = n;
  let y = m;
  for (let d = dEnd; d > 0; d--) {
    const row = trace[d];
    const at = (k) => row[k + d];
    const k = x - y;
    const prevK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      out.push(['equal', a[--x]]);
      y--;
    }
    if (x === prevX) out.push(['added', b[--y]]);
    else out.push(['removed', a[--x]]);
  }
  while (x > 0 && y > 0) {
    out.push(['equal', a[--x]]);
    y--;
  }
  return out.reverse();
}

function merge(parts) {
  const runs = [];
  for (const [kind, text] of parts) {
    if (!text) continue;
    const last = runs[runs.length - 1];
    if (last && last.kind === kind) last.text += text;
    else runs.push({ kind, text });
  }
  return runs;
}

// Runs of { kind: 'equal' | 'added' | 'removed', text } turning `from` into `to`.
export function wordDiff(from, to, maxEdits = MAX_EDITS) {
  const a = tokens(from);
  const b = tokens(to);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const midA = a.slice(head, a.length - tail);
  const midB = b.slice(head, b.length - tail);
  const middle = myers(midA, midB, maxEdits) ?? [
    ['removed', midA.join('')],
    ['added', midB.join('')],
  ];
  return merge([
    ['equal', a.slice(0, head).join('')],
    ...middle,
    ['equal', a.slice(a.length - tail).join('')],
  ]);
}

const words = (text) => (text.match(/\S+/g) ?? []).length;

// "Nothing changed — …" or "{removed} removed · {added} added · {unchanged} unchanged".
export function diffSummary(runs) {
  if (runs.every((r) => r.kind === 'equal')) return 'Nothing changed — this is exactly what you said.';
  const count = { equal: 0, added: 0, removed: 0 };
  for (const r of runs) count[r.kind] += words(r.text);
  return `${count.removed} removed · ${count.added} added · ${count.equal} unchanged`;
}
