// The Permissions page, and the two widgets shown above every page: the permission
// health banner and the repair rows.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { withProductName } from '../shared/failures.js';
import {
  IDLE,
  devHostAttributed,
  healthBanner,
  nextRepair,
  permissionsHeadline,
  productOf,
  repairRows,
  requestMicrophoneAndWait,
} from '../shared/permissions.js';
import { micRow, micUsable } from '../shared/firstRun.js';
import { sysAudioState } from '../shared/settings.js';
import { chordLabel, chordRegistered, fnDelivering, holdKey } from '../shared/status.js';
import { viewStateOf } from '../shared/viewState.js';
import { useAppCtx } from './AppContext.jsx';
import { ErrorState, LoadingState } from './ViewStates.jsx';
import '../styles/setup.css';

const BUNDLE_ID = 'com.orvant.tamrel-zuzez';
export const AX_RECHECK_MS = 800;

function PermRow({ ok, title, body, attr, children, muted }) {
  return (
    <div class={ok ? 'perm-row ok-row' : 'perm-row bad-row'} data-perm-row={attr} data-ok={ok ? 'true' : 'false'}>
      <span class={ok ? 'status-dot on' : 'status-dot warn'} aria-hidden="true" />
      <div class="perm-row-text">
        <strong>{title}</strong>
        <p class={muted ? 'tiny muted' : 'tiny'}>{body}</p>
      </div>
      <div class="perm-row-action">{children}</div>
    </div>
  );
}

function SystemAudioSetupRow({ say }) {
  const ctx = useAppCtx();
  const state = sysAudioState(ctx.sysAudioGate, ctx.sysAudio);
  const denied = ctx.sysAudio?.hasRun && ctx.sysAudio?.verdict === 'looks_denied';
  const busy = !!ctx.sysAudioBusy;
  const openPane = () => invoke('open_privacy_settings', { pane: 'SystemAudio' }).catch((e) => ctx.toastError(e));
  return (
    <PermRow ok={state.tone === 'ok'} attr="system-audio" title="System audio (meetings)" body={say(state.line)}>
      {denied ? (
        <button type="button" onClick={openPane}>
          {say('Open Sound settings')}
        </button>
      ) : (
        <button type="button" disabled={busy || !state.canRun} onClick={() => ctx.runSystemAudioSetup()}>
          {busy ? say('Asking the sound server…') : say(state.action)}
        </button>
      )}
    </PermRow>
  );
}

// The microphone's row: ask for it, check again, or open the desktop's Sound settings.
function MicrophoneRow({ micStatus, say, asking, onRequest, onRecheck, onOpenPane }) {
  const row = micRow(micStatus);
  return (
    <PermRow ok={micStatus === 'authorized'} attr="microphone" title={say(row.title)} body={say(row.body)}>
      {row.action === 'request' ? (
        <button type="button" class="primary" disabled={asking} onClick={onRequest}>
          Check microphone
        </button>
      ) : micStatus === 'no_server' || micStatus === 'denied' || micStatus === 'restricted' ? (
        <button type="button" onClick={onRecheck}>
          Check again
        </button>
      ) : (
        <button type="button" onClick={() => onOpenPane('Microphone')}>
          Open Sound settings
        </button>
      )}
    </PermRow>
  );
}

export function PermissionsPage() {
  const ctx = useAppCtx();
  const report = ctx.perms;
  const [asking, setAsking] = useState(false);
  const state = viewStateOf(report, ctx.booting, ctx.permsError);
  if (state === 'error') {
    return (
      <ErrorState
        attr="permissions"
        view="permissions"
        error={ctx.permsError}
        actionLabel="Re-check permissions"
        onAction={() => ctx.refreshPerms()}
      />
    );
  }
  if (state === 'loading') {
    return <LoadingState attr="permissions" noun="permissions" rows={4} onRetry={() => ctx.refreshPerms()} />;
  }
  if (devHostAttributed(report)) {
    return (
      <div class="panel perm-intro" data-dev-host-attributed>
        <p>dev build: permissions are the host terminal's</p>
      </div>
    );
  }

  const product = productOf(report);
  const say = (text) => withProductName(text, report.productName);
  const openPane = (pane) => invoke('open_privacy_settings', { pane }).catch((e) => ctx.toastError(e));
  const micStatus = report.microphoneStatus;
  const requestMic = async () => {
    setAsking(true);
    try {
      const answer = await requestMicrophoneAndWait(invoke);
      // An undecided answer says nothing new; any other one that blocks says what to do.
      if (!micUsable(answer) && answer !== 'not_determined') ctx.toast(say(micRow(answer).body), { tone: 'error' });
    } catch (e) {
      ctx.toastError(e);
    } finally {
      setAsking(false);
      ctx.refreshPerms();
    }
  };
  const promptAx = async () => {
    try {
      await invoke('request_accessibility');
    } catch (e) {
      ctx.toastError(e);
    }
    setTimeout(() => ctx.refreshPerms(), AX_RECHECK_MS);
  };
  const headline = permissionsHeadline(report);
  const status = ctx.status;
  const carbon = status.hotkeys?.carbon ?? {};
  const chordText = chordRegistered(status)
    ? 'Registered. Starts and stops a take with no permissions at all.'
    : carbon.state === 'failed'
      ? `Not registered: ${carbon.reason}. Pick another chord in Settings → Shortcut.`
      : 'Not registered yet.';

  return (
    <div class="permissions">
      <div class="perm-head">
        <p data-settled-state={headline.startsWith('Everything') ? 'granted' : 'attention'}>{headline}</p>
        <button type="button" class="primary" onClick={() => ctx.refreshPerms()}>
          Re-check permissions
        </button>
      </div>
      <div class="perm-rows">
        <MicrophoneRow
          micStatus={micStatus}
          say={say}
          asking={asking}
          onRequest={requestMic}
          onRecheck={() => ctx.refreshPerms()}
          onOpenPane={openPane}
        />
        <PermRow
          ok={report.accessibility === true}
          attr="accessibility"
          title="Accessibility"
          body={say('The accessibility bus (AT-SPI) tells Murmel which field has the focus, so each take lands where you are typing.')}
        >
          {report.accessibility === true ? (
            <button type="button" onClick={() => openPane('Accessibility')}>
              Open Accessibility settings
            </button>
          ) : (
            <button type="button" class="primary" onClick={promptAx}>
              Check again
            </button>
          )}
        </PermRow>
        <SystemAudioSetupRow say={say} />
        <PermRow ok={chordRegistered(status)} attr="chord" title={`${chordLabel(status)} — works everywhere`} body={chordText} />
        <PermRow
          ok={fnDelivering(status)}
          attr="fn"
          title={`Hold ${holdKey(status, ctx.settings)}`}
          body={
            fnDelivering(status)
              ? 'Delivering key events.'
              : status.hotkeyDegraded || `No key event has reached ${product} yet — press any key.`
          }
        />
        <PermRow ok={report.asrOk === true} attr="speech-model" title="Speech model" body={report.asrDetail ?? ''} muted />
      </div>
      <p class="tiny muted perm-foot">
        Bundle id <code>{BUNDLE_ID}</code> names {product} to the desktop; {product} runs no helper process, so these rows
        are all you ever enable. Capture is in-process, so Dictate never asks for access to your files. After a reinstall,
        if paste stops working, sign out and back in so the accessibility bus starts afresh, then Re-check.
      </p>
    </div>
  );
}

// The banner of missing grants, or the reminder that dictation has not been proven.
export function PermissionHealthBanner() {
  const ctx = useAppCtx();
  const banner = healthBanner(ctx.perms, ctx.settings);
  if (!banner) return null;
  if (banner.reminder) {
    return (
      <div class="perm-health banner" data-perm-health data-unproven>
        <p>{banner.line}</p>
        <button type="button" onClick={() => ctx.replayOnboarding('try-it')}>
          Try it
        </button>
      </div>
    );
  }
  const open = () =>
    invoke('open_privacy_settings', { pane: banner.open.pane }).catch((e) => console.warn('open_privacy_settings failed', e));
  return (
    <div class="perm-health banner" data-perm-health role="alert">
      <div class="perm-health-text">
        <p>{banner.line}</p>
        {banner.notes.map((n, i) => (
          <p key={i} class="tiny">
            {n}
          </p>
        ))}
      </div>
      <button type="button" onClick={open}>
        Open {banner.open.label} settings
      </button>
    </div>
  );
}

// One row per permission that needs a repair, with the repair's progress. `report` is
// the permission report it reads (the shell's, or the first run's own) and `refresh`
// reads it again.
export function PermissionRepairRows({ report, refresh }) {
  const [states, setStates] = useState({});
  const remembered = useRef({});
  const live = useRef({ report, refresh });
  live.current = { report, refresh };

  const apply = useCallback((service, step) => {
    setStates((all) => ({ ...all, [service]: nextRepair(all[service] ?? IDLE, step, live.current.report?.productName) }));
  }, []);

  useEffect(
    () =>
      listenAll([
        [
          'permission_repair',
          (e) => {
            const p = e.payload ?? {};
            if (typeof p.service !== 'string') return;
            apply(p.service, { kind: 'event', phase: p.phase, message: p.message, service: p.service });
            if (p.phase !== 'waiting') live.current.refresh();
          },
        ],
      ]),
    [apply],
  );

  const rows = repairRows(report, states, remembered.current);
  if (rows.length === 0) return null;

  const repair = async (service) => {
    apply(service, { kind: 'pressed' });
    try {
      const outcome = await invoke('repair_permission', { service });
      apply(service, { kind: 'outcome', outcome });
      if (outcome?.ok && service === 'microphone') {
        invoke('request_microphone').catch((e) => console.warn('request_microphone failed', e));
      }
    } catch (e) {
      apply(service, { kind: 'failed', error: e });
    }
  };
  const relaunch = () => invoke('relaunch_app').catch((e) => console.warn('relaunch_app failed', e));

  return (
    <div class="perm-repair" data-perm-repair>
      {rows.map((row) => {
        if (row.bad) remembered.current[row.service] = row.copy;
        const st = states[row.service] ?? IDLE;
        const relaunchable = row.service === 'listen_event' && (st.phase === 'relaunch' || st.phase === 'timed_out');
        return (
          <div class="perm-health perm-repair-row" key={row.service} data-repair-service={row.service} data-repair-phase={st.phase}>
            <div class="perm-health-text">
              <strong>{row.copy.title}</strong>
              {st.phase === 'idle' && <p class="tiny">{row.copy.body}</p>}
              {st.line && <p class="repair-line">{st.line}</p>}
              {st.detail && <p class="tiny muted repair-detail">{st.detail}</p>}
            </div>
            {relaunchable ? (
              <button type="button" onClick={relaunch}>
                Relaunch
              </button>
            ) : (
              row.bad &&
              st.phase !== 'fixed' && (
                <button
                  type="button"
                  disabled={st.phase === 'running' || st.phase === 'waiting'}
                  onClick={() => repair(row.service)}
                >
                  Repair
                </button>
              )
            )}
          </div>
        );
      })}
    </div>
  );
}
