// A state cell whose newest value is also readable from actions that finish later.
import { useCallback, useRef, useState } from 'preact/hooks';

// A state member and its setter, with a ref that always holds the newest value so that
// actions finishing later read the present state, not the one they started with.
export function useLive(initial) {
  const [value, setValue] = useState(initial);
  const ref = useRef(value);
  ref.current = value;
  const set = useCallback((next) => {
    setValue((prev) => {
      const v = typeof next === 'function' ? next(prev) : next;
      ref.current = v;
      return v;
    });
  }, []);
  return [value, set, ref];
}
