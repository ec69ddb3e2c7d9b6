// The lists the main page loads at start, with the names shown when one failed.
export const HISTORY_LIMIT = 200;

export const BOOT_COMMANDS = [
  { command: 'get_settings', state: 'settings', label: 'settings' },
  { command: 'get_status', state: 'status', label: 'status' },
  { command: 'get_insights', state: 'insights', label: 'stats' },
  { command: 'daily_series', args: { days: 365 }, state: 'dailySeries', label: 'daily activity' },
  { command: 'monthly_series', args: { months: 12 }, state: 'monthlySeries', label: 'monthly activity' },
  { command: 'list_dictionary', state: 'dictionary', label: 'dictionary' },
  { command: 'list_dict_candidates', state: 'candidates', label: 'suggested words' },
  { command: 'list_snippets', state: 'snippets', label: 'snippets' },
  { command: 'list_scratch', state: 'scratch', label: 'notes' },
  { command: 'list_failed_dictations', state: 'failed', label: 'failed takes' },
  { command: 'list_crash_events', state: 'crashes', label: 'crash reports' },
];

export function bootLabel(command) {
  if (command === 'get_history') return 'history';
  return BOOT_COMMANDS.find((row) => row.command === command)?.label ?? command;
}

// The history arguments for `query` (blank searches send null).
export function historyArgs(query, before) {
  const q = typeof query === 'string' && query.trim() !== '' ? query : null;
  const args = { query: q, limit: HISTORY_LIMIT };
  if (before) args.before = before;
  return args;
}

// Puts `entry` first, replacing one with the same id, keeping at most the limit.
export function putFirst(list, entry, limit = HISTORY_LIMIT) {
  return [entry, ...list.filter((e) => e.id !== entry.id)].slice(0, limit);
}
