// Which of the four states a view of `data` is in.
export function viewStateOf(data, loading, error) {
  if (error !== undefined && error !== null && String(error) !== '') return 'error';
  if (loading || data === undefined || data === null) return 'loading';
  if (Array.isArray(data) && data.length === 0) return 'empty';
  if (typeof data === 'number' && !(Number.isFinite(data) && data > 0)) return 'empty';
  if (typeof data === 'string' && data.trim() === '') return 'empty';
  if ((data instanceof Map || data instanceof Set) && data.size === 0) return 'empty';
  return 'ready';
}
