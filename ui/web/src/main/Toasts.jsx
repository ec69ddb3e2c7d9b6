// The toast stack at the top right.
import { useAppCtx } from './AppContext.jsx';

export function ToastStack() {
  const ctx = useAppCtx();
  const act = (t) => {
    const a = t.action;
    if (a.kind === 'retry') return ctx.retryFailed(a.arg);
    if (a.kind === 'copy-again') {
      const entry = ctx.history.find((e) => e.id === a.arg);
      if (entry) ctx.copyText(entry.text);
      else ctx.toast('That transcript is in History');
    } else if (a.kind === 'support') ctx.openSupportSheet();
    else if (a.kind === 'permissions') ctx.setNav('permissions');
    else if (a.kind === 'models') ctx.openModelSettings();
    ctx.dismissToast(t.id);
  };
  return (
    <div class="toast-stack" role="status" aria-live="polite">
      {ctx.toasts.visible.map((t) => {
        const retryingThis = t.action?.kind === 'retry' && ctx.retrying === t.action.arg;
        return (
          <div
            key={t.id}
            class={t.tone === 'error' ? 'toast toast-error' : 'toast toast-info'}
            data-toast-key={t.key}
            onKeyDown={(ev) => ev.key === 'Escape' && ctx.dismissToast(t.id)}
          >
            <span class="toast-line">
              {t.line}
              {t.count > 1 && <span class="toast-count"> ×{t.count}</span>}
            </span>
            {t.action && (
              <button type="button" class="toast-action" disabled={retryingThis} onClick={() => act(t)}>
                {retryingThis ? 'Retrying…' : t.action.label}
              </button>
            )}
            <button type="button" class="toast-dismiss" aria-label="Dismiss" onClick={() => ctx.dismissToast(t.id)}>
              ×
            </button>
          </div>
        );
      })}
    </div>
  );
}
