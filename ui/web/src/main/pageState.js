// What a page of the main window keeps while another page is shown: its forms' drafts,
// the editor it has open, the choice it was making. Each page declares its own cells with
// `usePageState` in its own file; the keeper only holds them for the window's life, so a
// draft survives navigation without the shared context knowing about it.
import { createContext } from 'preact';
import { useCallback, useContext, useLayoutEffect, useReducer, useRef } from 'preact/hooks';

export const PageKeeper = createContext(null);

// A map of cells with watchers per cell: writing a cell re-renders only the components
// that show it, and a write from an action finishing after its page left is kept.
export function createPageKeeper() {
  const values = new Map();
  const watchers = new Map();
  return {
    get: (key, fallback) => (values.has(key) ? values.get(key) : fallback),
    set(key, value) {
      if (values.has(key) && Object.is(values.get(key), value)) return;
      values.set(key, value);
      for (const w of [...(watchers.get(key) ?? [])]) w();
    },
    watch(key, fn) {
      if (!watchers.has(key)) watchers.set(key, new Set());
      watchers.get(key).add(fn);
      return () => watchers.get(key).delete(fn);
    },
  };
}

export function usePageKeeper() {
  const keeper = useContext(PageKeeper);
  if (!keeper) throw new Error('usePageKeeper must be used inside <PageKeeper.Provider>');
  return keeper;
}

// One kept cell and its setter (a value or a function of the newest value, as useState).
export function usePageState(key, initial) {
  const keeper = usePageKeeper();
  const [, bump] = useReducer((n) => n + 1, 0);
  const value = keeper.get(key, initial);
  const shown = useRef(value);
  shown.current = value;
  const first = useRef(initial);
  useLayoutEffect(() => {
    const off = keeper.watch(key, bump);
    // A write between this render and the watch being set up is not missed.
    if (!Object.is(keeper.get(key, first.current), shown.current)) bump();
    return off;
  }, [keeper, key]);
  const set = useCallback(
    (next) => keeper.set(key, typeof next === 'function' ? next(keeper.get(key, first.current)) : next),
    [keeper, key],
  );
  return [value, set];
}
