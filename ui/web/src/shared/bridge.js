// The pages' one door to the native side. The window shell injects its transport as
// `window.__murmel` before any page script runs; everything here goes through it, so a
// test replaces the transport and keeps this module.

const missing = { code: 'command_failed', message: 'The native bridge is not available.' };

function transport() {
  return typeof window === 'undefined' ? undefined : window.__murmel;
}

// Calls the native command `command` (snake_case) with camelCase `args`, or with none.
// Resolves with the reply; rejects with the command's error value.
export function invoke(command, args) {
  const t = transport();
  if (!t) return Promise.reject(missing);
  try {
    return Promise.resolve(args === undefined ? t.invoke(command) : t.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Sends the event `name` with `payload` to every window of the app. Resolves when sent.
export function emit(name, payload) {
  const t = transport();
  if (!t || typeof t.emit !== 'function') return Promise.reject(missing);
  try {
    return Promise.resolve(t.emit(name, payload));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Calls `handler({ payload })` for every event `name`, from any window. Resolves with
// the function that stops listening.
export function listen(name, handler) {
  const t = transport();
  if (!t) return Promise.reject(missing);
  try {
    return Promise.resolve(t.listen(name, handler)).then((off) => (typeof off === 'function' ? off : () => {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Stops a listener; safe with none and with one already stopped.
export function unlisten(off) {
  if (typeof off !== 'function') return;
  try {
    off();
  } catch (e) {
    console.warn('[murmel] unlisten failed', e);
  }
}

// Listens to each `name → handler` pair and resolves with one function that stops all
// of them. A registration that completes after `stop` was called is undone at once.
export function listenAll(pairs) {
  const offs = [];
  let stopped = false;
  for (const [name, handler] of pairs) {
    listen(name, handler).then(
      (off) => (stopped ? unlisten(off) : offs.push(off)),
      (e) => console.warn(`[murmel] listen ${name} failed`, e),
    );
  }
  return () => {
    stopped = true;
    offs.splice(0).forEach(unlisten);
  };
}
