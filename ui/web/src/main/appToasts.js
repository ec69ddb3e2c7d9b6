// The main window's toast queue: what is shown, what waits, and when each one goes.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { describeFailure, errorCode } from '../shared/failures.js';
import { dismissToasts, emptyQueue, expireToasts, nextExpiry, pushToast } from '../shared/toastQueue.js';

export function useToasts() {
  const [toasts, setToasts] = useState(emptyQueue);
  const toast = useCallback((line, options = {}) => {
    setToasts((q) => pushToast(q, { ...options, line }, Date.now()));
  }, []);
  const toastError = useCallback(
    (error, fallbackLine) => {
      const { line, action } = describeFailure(error, fallbackLine);
      toast(line, { key: errorCode(error) ?? line, tone: 'error', action });
    },
    [toast],
  );
  const dismissToast = useCallback((id) => setToasts((q) => dismissToasts(q, id, Date.now())), []);
  const dropRetry = useCallback(
    (takeId) => setToasts((q) => dismissToasts(q, (t) => t.action?.kind === 'retry' && t.action.arg === takeId, Date.now())),
    [],
  );
  useEffect(() => {
    const at = nextExpiry(toasts);
    if (at === null) return undefined;
    const timer = setTimeout(() => setToasts((q) => expireToasts(q, Date.now())), Math.max(0, at - Date.now()));
    return () => clearTimeout(timer);
  }, [toasts]);
  return { toasts, toast, toastError, dismissToast, dropRetry };
}
