// The column of banners above every page: conditions the user should act on, each
// shown only while it holds.
import { useEffect, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { withProductName } from '../shared/failures.js';
import { guidedRepair, isBadProbe } from '../shared/permissions.js';
import { inputMonitoringApplies } from '../shared/status.js';
import { useAppCtx } from './AppContext.jsx';
import { PermissionHealthBanner, PermissionRepairRows } from './Permissions.jsx';

function DegradedHotkeyBanner() {
  const ctx = useAppCtx();
  const { status } = ctx;
  const repair = async () => {
    try {
      if (isBadProbe(ctx.perms?.probe?.listenEvent)) {
        await guidedRepair(invoke, 'listen_event', 'InputMonitoring', {
          toast: ctx.toast,
          toastError: ctx.toastError,
          refresh: ctx.refreshPerms,
        });
      } else {
        await invoke('open_privacy_settings', { pane: 'InputMonitoring' });
      }
    } catch (e) {
      ctx.toastError(e);
    }
  };
  return (
    <div class="banner warn" role="status" data-banner="hotkey">
      <strong>{status.hotkeyDegraded}</strong>
      {inputMonitoringApplies(status) && (
        <div class="banner-actions">
          <button type="button" onClick={repair}>
            Repair
          </button>
        </div>
      )}
    </div>
  );
}

// The note that closing the window keeps Murmel running. The native side grants it
// once per data folder; the page asks at start and whenever the window was hidden.
function WindowHiddenHint() {
  const [shown, setShown] = useState(false);
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    const claim = () =>
      invoke('claim_hide_hint').then(
        (yes) => yes === true && setShown(true),
        (e) => console.warn('claim_hide_hint failed', e),
      );
    claim();
    return listenAll([['window_hidden_hint', claim]]);
  }, []);
  if (!shown || dismissed) return null;
  return (
    <p class="hide-hint banner" data-hide-hint>
      Closing the window keeps Murmel running in the tray, so the hotkey still works. Click the Murmel icon in the tray
      or its launcher to come back; quit with Quit Murmel in the tray menu.{' '}
      <button type="button" class="linklike" onClick={() => setDismissed(true)}>
        Got it
      </button>
    </p>
  );
}

function UpdateBanner() {
  const ctx = useAppCtx();
  const u = ctx.update;
  const busy = ctx.installing;
  return (
    <div class="banner update" data-banner="update">
      <strong>
        Update available — Murmel {u.version} (you're on {u.currentVersion}). Install now?
      </strong>
      {typeof u.notes === 'string' && u.notes.trim() !== '' && <p class="pre update-notes">{u.notes}</p>}
      <div class="banner-actions">
        <button type="button" class="primary" disabled={busy} onClick={() => ctx.installUpdateNow()}>
          {busy ? 'Installing…' : 'Install now'}
        </button>
        <button type="button" disabled={busy} onClick={() => ctx.setUpdate(null)}>
          Later
        </button>
        <button type="button" disabled={busy} onClick={() => ctx.skipUpdateVersion()}>
          Skip this version
        </button>
      </div>
    </div>
  );
}

export function Banners() {
  const ctx = useAppCtx();
  const { status } = ctx;
  return (
    <div class="banners">
      {status.secureInputBlocked && (
        <div class="banner blocked" role="alert" data-banner="secure-input">
          <strong>Dictation paused — another program has grabbed the keyboard</strong>
          {status.secureInputDetail && <p class="banner-detail">{status.secureInputDetail}</p>}
        </div>
      )}
      {status.hotkeyDegraded && !status.secureInputBlocked && <DegradedHotkeyBanner />}
      <WindowHiddenHint />
      {/* The Permissions page opens with its own report of the same grants. */}
      {ctx.nav !== 'permissions' && <PermissionHealthBanner />}
      <PermissionRepairRows report={ctx.perms} refresh={ctx.refreshPerms} />
      {ctx.modelIsReady && ctx.needsPerms && ctx.nav === 'home' && (
        <button type="button" class="banner warn" data-banner="setup" onClick={() => ctx.setNav('permissions')}>
          {withProductName(
            'Setup incomplete — open Permissions to enable Mic / Accessibility for Murmel',
            ctx.perms?.productName,
          )}
        </button>
      )}
      {ctx.update && <UpdateBanner />}
      {ctx.installedVersion && (
        <p class="banner update" data-banner="installed">
          Murmel {ctx.installedVersion} installed — quit and reopen Murmel to finish.
        </p>
      )}
    </div>
  );
}
