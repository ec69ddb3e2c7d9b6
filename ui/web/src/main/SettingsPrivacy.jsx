// The Meetings, Privacy and Diagnostics tabs: meeting offers, the user's data and the
// recording notice, the system-audio check, crashes and support, and the diagnostics
// snapshot with its export.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { errorMessage, withProductName } from '../shared/failures.js';
import {
  consentLine,
  counterLines,
  eventLine,
  healthLine,
  levelClass,
  localDateTime,
  sidecarSentence,
  sysAudioState,
} from '../shared/settings.js';
import { useAppCtx } from './AppContext.jsx';
import { usePageState } from './pageState.js';
import { Check, Hint, Pane, Panel, useAlive } from './SettingsParts.jsx';

export function MeetingsTab() {
  const { toastError } = useAppCtx();
  const alive = useAlive();
  const [view, setView] = useState(null);
  useEffect(() => {
    invoke('meeting_detect_settings').then(
      (v) => alive.current && setView(v),
      (e) => alive.current && toastError(e),
    );
  }, []);
  const change = async (patch) => {
    try {
      const v = await invoke('set_meeting_detect_settings', patch);
      if (alive.current) setView(v);
    } catch (e) {
      toastError(e);
    }
  };
  if (!view) return <Pane id="meetings" />;
  const calendarLocked = !view.useCalendar && view.calendarAccess !== 'full_access';
  return (
    <Pane id="meetings">
      <Panel title="Meeting detection">
        <Check
          name="Offer to record detected meetings"
          checked={!!view.offerDetected}
          onChange={(v) => change({ offerDetected: v })}
        />
        <Check
          name={`Use my calendar${calendarLocked ? ' — connect your calendar from the Meetings setup card first' : ''}`}
          checked={!!view.useCalendar}
          disabled={calendarLocked}
          onChange={(v) => change({ useCalendar: v })}
        />
        <Hint>Murmel can notice a meeting and ask if you want to record it. It never starts recording on its own.</Hint>
      </Panel>
    </Pane>
  );
}

export function PrivacyTab() {
  const ctx = useAppCtx();
  const { toast, toastError } = ctx;
  // The engine report is read each time the tab is shown; the last one stays meanwhile.
  const [engine, setEngine] = usePageState('settings.engine', null);
  useEffect(() => {
    invoke('engine_status').then(setEngine, () => setEngine(null));
  }, []);
  const exportHistory = async () => {
    try {
      const r = await invoke('export_history');
      toast(`Exported ${Number(r?.count ?? 0).toLocaleString()} transcripts → ${r?.path}`);
    } catch (e) {
      toastError(e);
    }
  };
  const openLogs = async () => {
    try {
      await invoke('open_logs_dir');
      toast('Opened logs folder — crash summary included');
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Pane id="privacy">
      <Panel title="Your data">
        <div class="settings-inline">
          <button type="button" onClick={exportHistory}>
            Export transcripts
          </button>
          <button type="button" onClick={() => invoke('open_data_dir').catch(() => {})}>
            Open data folder
          </button>
          <button type="button" onClick={openLogs}>
            Export diagnostics (logs)
          </button>
        </div>
        <Hint>Everything stays on your computer; export or open it from here.</Hint>
      </Panel>
      <Panel title="Recording other people">
        <button type="button" onClick={() => ctx.setConsentOpen('review')}>
          Read the recording notice
        </button>
        <Hint>
          Murmel does not announce itself; whether you may record someone is your call, and the law differs by place.{' '}
          {consentLine(ctx.consent)}
        </Hint>
        <Hint>
          Audio from a meeting that finished and was fully transcribed is deleted 7 days after the meeting started. A meeting
          that was interrupted, failed, has no transcript, or is only partly or not yet transcribed keeps its audio 30 days
          after it started, and past 5 GB of that audio the oldest is deleted first.
        </Hint>
      </Panel>
      <SystemAudioSetupPanel />
      <Panel title="Engine">
        <p data-engine-line>AI polish sidecar: {sidecarSentence(engine)}</p>
        <Hint>The models running on this computer. Nothing here leaves it.</Hint>
      </Panel>
      <StabilityPanel />
      <Panel title="Support">
        <button type="button" class="primary" onClick={() => ctx.openSupportSheet()}>
          Send crash report to Tamrel
        </button>
        <Hint>Redacted logs, crash summary, permission states and model list — never transcripts or recordings; you read it first.</Hint>
      </Panel>
      <div class="settings-footer">
        <button type="button" onClick={() => ctx.setNav('permissions')}>
          Permissions
        </button>
        <button type="button" onClick={() => ctx.replayOnboarding()}>
          Replay onboarding
        </button>
        <button type="button" class="primary" onClick={() => ctx.saveSettings(ctx.settings)}>
          Save settings
        </button>
      </div>
    </Pane>
  );
}

export function SystemAudioSetupPanel() {
  const ctx = useAppCtx();
  const product = ctx.perms?.productName;
  const say = (text) => withProductName(text, product);
  const state = sysAudioState(ctx.sysAudioGate, ctx.sysAudio);
  const busy = !!ctx.sysAudioBusy;
  const openSettings = async () => {
    try {
      await invoke('open_privacy_settings', { pane: 'SystemAudio' });
    } catch (e) {
      ctx.toastError(e);
    }
  };
  return (
    <Panel title={say('Set up meeting recording')} data-sysaudio-setup>
      <p class="tiny muted">
        {say('One step, once. Murmel asks the sound server for permission here instead of in the middle of your first call.')}
      </p>
      <p class="tiny">
        {say(
          "Recording the other people on a call means capturing your computer's own audio output, not just your microphone. The sound server offers it as a separate source, the monitor of your default output, and Murmel checks that it can read it.",
        )}
      </p>
      <p class="tiny">
        {say(
          'Pressing the button below opens a recording for a fifth of a second and throws away everything it hears. That is the only way to ask — the sound server has no other request for this permission — and it is why Murmel asks now, on a quiet screen, rather than as you join a meeting.',
        )}
      </p>
      <p class="tiny">
        {say(
          'While Murmel is capturing system audio, your sound settings (or pavucontrol) list its recording for as long as it lasts. That list comes from the sound server, not from Murmel, and no app can hide itself from it.',
        )}
      </p>
      <p class="tiny muted">
        {say("The sound server is asked once. If it refuses, it will not be asked again — you would have to check the output in your desktop's Sound settings by hand.")}
      </p>
      <p class={state.tone === 'bad' ? 'tiny warn-line' : 'tiny muted'} data-sysaudio-state={state.tone}>
        {say(state.line)}
      </p>
      <div class="settings-inline">
        <button
          type="button"
          class={state.tone === 'bad' ? undefined : 'primary'}
          disabled={busy || !state.canRun}
          onClick={() => ctx.runSystemAudioSetup()}
        >
          {busy ? say('Asking the sound server…') : say(state.action)}
        </button>
        {state.link && (
          <button type="button" onClick={openSettings}>
            {say('Open Sound settings')}
          </button>
        )}
      </div>
    </Panel>
  );
}

function StabilityPanel() {
  const ctx = useAppCtx();
  const rows = Array.isArray(ctx.crashes) ? ctx.crashes : [];
  const reloadThen = async (command, line) => {
    try {
      await invoke(command);
      ctx.setCrashes(await invoke('list_crash_events'));
      ctx.toast(line);
    } catch (e) {
      ctx.toastError(e);
    }
  };
  return (
    <Panel title="Stability">
      {rows.length === 0 ? (
        <p>No crashes recorded. Murmel has not died on this computer since it started keeping track.</p>
      ) : (
        <>
          <ul class="crash-list">
            {rows.map((c) => (
              <li key={c.id} class={c.acknowledged ? 'crash' : 'crash new'} data-crash={c.id}>
                <span>{localDateTime(c.occurredAt)}</span> <span>{c.kind}</span> <span>{c.signature}</span>{' '}
                <small>{c.sourceFile}</small>
              </li>
            ))}
          </ul>
          <div class="settings-inline">
            <button
              type="button"
              disabled={rows.every((c) => c.acknowledged)}
              onClick={() => reloadThen('acknowledge_crash_events', 'Marked as seen')}
            >
              Mark as seen
            </button>
            <button type="button" class="danger" onClick={() => reloadThen('clear_crash_events', 'Crash history cleared')}>
              Clear crash history
            </button>
          </div>
        </>
      )}
      <Hint>Read from this computer’s own crash reports; stored locally, never uploaded, never anything you dictated.</Hint>
    </Panel>
  );
}

export function DiagnosticsTab() {
  const { toast, toastError } = useAppCtx();
  const alive = useAlive();
  const [snapshot, setSnapshot] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [exporting, setExporting] = useState(false);
  const [saved, setSaved] = useState(null);
  const [exportError, setExportError] = useState(null);

  const read = () =>
    invoke('diagnostics_snapshot').then(
      (s) => {
        if (!alive.current) return;
        setSnapshot(s);
        setLoadError(null);
      },
      (e) => alive.current && setLoadError(errorMessage(e)),
    );
  useEffect(() => {
    read();
  }, []);

  const exportNow = async () => {
    setExporting(true);
    try {
      const r = await invoke('export_diagnostics');
      if (!alive.current) return;
      setSaved(r);
      setExportError(null);
      toast(`Diagnostics exported → ${r?.txt}`);
    } catch (e) {
      if (alive.current) {
        setSaved(null);
        setExportError(errorMessage(e));
      }
      toastError(e);
    } finally {
      if (alive.current) setExporting(false);
    }
  };

  const health = loadError ?? (snapshot ? healthLine(snapshot.health) : 'Reading…');
  const counters = counterLines(snapshot?.counters);
  const events = Array.isArray(snapshot?.events) ? snapshot.events : [];
  return (
    <Pane id="diagnostics">
      <Panel title="Health">
        <p class="mono" data-diag-health>
          {health}
        </p>
        <div class="settings-inline">
          <button type="button" onClick={read}>
            Refresh
          </button>
          <button type="button" disabled={exporting} onClick={exportNow}>
            {exporting ? 'Exporting…' : 'Export diagnostics'}
          </button>
        </div>
        {saved && (
          <p data-diag-export>
            Saved {saved.json} and {saved.txt}
          </p>
        )}
        {exportError && (
          <p class="bad" data-diag-export-error>
            {exportError}
          </p>
        )}
        <Hint>The export is redacted (no transcripts, no user name, file names only) and stays on your computer until you attach it.</Hint>
      </Panel>
      <Panel title="Counters">
        {counters.length === 0 ? (
          <p class="muted">Nothing measured yet this launch.</p>
        ) : (
          <ul class="mono diag-counters">
            {counters.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        )}
      </Panel>
      <Panel title="Recent events">
        {events.length === 0 ? (
          <p class="muted">No events yet this launch.</p>
        ) : (
          <ol class="diag-events mono" data-diag-events>
            {events.map((ev, i) => (
              <li key={i} class={`diag-${levelClass(ev.level)}`}>
                {eventLine(ev)}
              </li>
            ))}
          </ol>
        )}
      </Panel>
    </Pane>
  );
}
