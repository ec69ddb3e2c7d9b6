// Pure rules of the Dictionary page.

// Terms whose word or preferred spelling holds the search text, ignoring case.
export function matchTerms(terms, search) {
  const q = String(search ?? '').trim().toLowerCase();
  if (q === '') return terms;
  return terms.filter((t) => String(t.term ?? '').toLowerCase().includes(q) || String(t.preferred ?? '').toLowerCase().includes(q));
}

export function countLine(terms, shown, searching) {
  const n = terms.length;
  const starred = terms.filter((t) => t.starred).length;
  let line = `${n.toLocaleString()} ${n === 1 ? 'word' : 'words'}`;
  if (starred > 0) line += ` · ${starred} starred`;
  return searching ? `Showing ${shown} of ${line}` : line;
}

// The arguments of an add or update: trimmed, and a blank spelling sent as null.
export function termArgs(term, preferred) {
  const p = String(preferred ?? '').trim();
  return { term: String(term ?? '').trim(), preferred: p === '' ? null : p };
}
