// The Audio, Companion and Advanced tabs: capture options, the pill's look and voice,
// models, start-up, updates and the language-model providers.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { KIND_LABELS, leaveSummary, shownProviders, testResultLine } from '../shared/settings.js';
import { useAppCtx } from './AppContext.jsx';
import { PolishModelList, SpeechModelList } from './ModelSetup.jsx';
import { ChoicePanel, Hint, Pane, Panel, Select, SettingCheck, useAlive } from './SettingsParts.jsx';

export function AudioTab() {
  return (
    <Pane id="audio">
      <Panel title="While you talk">
        <SettingCheck k="denoise" fallback name="Denoise" rest=" — remove fans, hum and keyboard clatter before transcribing" />
        <SettingCheck
          k="muteWhileDictating"
          fallback
          name="Mute the computer while dictating"
          rest=" — your exact volume comes back when you stop"
        />
        <SettingCheck
          k="earcons"
          fallback={false}
          name="Sounds"
          rest=" — a short chirp when you start, stop, paste and hit a word milestone. Silent during meetings"
        />
      </Panel>
    </Pane>
  );
}

const PILL_STYLES = [
  ['classic', 'Classic', 'A sleek waveform capsule'],
  ['murmelly', 'Murmelly 🐥', 'A pixel pet in a little world'],
];
const POSITIONS = [
  ['bottom', 'Bottom', 'Centred along the screen bottom'],
  ['left', 'Left edge', 'Docked left, halfway down'],
  ['right', 'Right edge', 'Docked right, halfway down'],
];
const COMPANION_TONES = [
  ['friendly', 'Friendly', 'Warm and encouraging'],
  ['rude', 'Rude 😏', 'Sassy — teases when you ramble'],
  ['rose', 'Rose 🌹', 'Sweet and adoring'],
];

export function CompanionTab() {
  return (
    <Pane id="companion">
      <ChoicePanel
        title="Pill style"
        k="pillStyle"
        fallback="classic"
        options={PILL_STYLES}
        hint="It appears while you dictate and switches live, so try both."
      />
      <ChoicePanel
        title="Screen position"
        k="pillPosition"
        fallback="bottom"
        options={POSITIONS}
        hint="The side docks pin it halfway down that edge, out of the way of your text."
      />
      <ChoicePanel
        title="Companion tone"
        k="companionTone"
        fallback="friendly"
        options={COMPANION_TONES}
        hint="How Murmelly reacts when you finish, whichever companion you picked."
      />
      <Panel title="Always on screen">
        <SettingCheck k="showFloatingPill" fallback name="Keep the companion on screen at all times" />
        <Hint>Off, it only appears while you talk.</Hint>
      </Panel>
    </Pane>
  );
}

const UPDATE_FALLBACK = 'Murmel could not check for updates.';

export function AdvancedTab() {
  const ctx = useAppCtx();
  const { settings } = ctx;
  const [checking, setChecking] = useState(false);
  // null until the build answers whether it has an update service at all.
  const [updates, setUpdates] = useState(null);
  useEffect(() => {
    invoke('update_service').then(
      (v) => setUpdates(v && v.available === true),
      () => setUpdates(false),
    );
  }, []);

  const checkNow = async () => {
    setChecking(true);
    try {
      const current = ctx.settings;
      if (current.skippedUpdateVersion) {
        const next = { ...current, skippedUpdateVersion: null };
        await invoke('save_settings', { settings: next });
        ctx.setSettings(next);
      }
      const found = await invoke('check_for_update');
      ctx.setUpdate(found ?? null);
      ctx.toast(found ? `Murmel ${found.version} is available` : "You're on the latest Murmel");
    } catch (e) {
      ctx.toastError(e, UPDATE_FALLBACK);
    } finally {
      setChecking(false);
    }
  };

  return (
    <Pane id="advanced">
      <Panel title="Speech model">
        <SpeechModelList setup={ctx.modelSetup} />
        <Hint>
          Runs inside Murmel, on this computer: smaller is faster, larger is more accurate on long or technical dictation.
        </Hint>
      </Panel>
      <Panel title="AI polish model (optional)">
        <PolishModelList polish={ctx.polishSetup} />
        <Hint>
          An optional local model that rewrites a finished take into cleaner prose; off until you install it, never off this
          computer.
        </Hint>
        {ctx.perms?.asrDetail && <p class="tiny muted">{ctx.perms.asrDetail}</p>}
        <SettingCheck
          k="preloadModel"
          fallback={false}
          name="Keep the model loaded from launch"
          rest=" — every take starts instantly; Murmel holds about 900 MB the whole time"
        />
      </Panel>
      <Panel title="Startup">
        <SettingCheck
          k="autostart"
          fallback={false}
          name="Launch Murmel at login"
          rest=" — it has to be running to catch your hold-to-talk key"
        />
      </Panel>
      <Panel title="Updates">
        {updates === false ? (
          <Hint>This build has no update service: Murmel is updated the way it was installed (for the Debian package, with the system's software updates).</Hint>
        ) : updates === true ? (
          <>
            <SettingCheck
              k="checkUpdates"
              fallback
              name="Check for updates"
              rest=" — at launch; nothing downloads or installs until you say so"
            />
            {settings.checkUpdates !== false && (
              <button type="button" disabled={checking} onClick={checkNow}>
                Check for updates now
              </button>
            )}
          </>
        ) : null}
      </Panel>
      <ProvidersPanel />
    </Pane>
  );
}

// One provider: what it is, whether text leaves this computer, its key, its test.
function ProviderRow({ p, test: t, onTest, onDelete }) {
  return (
    <li data-provider={p.id}>
      <div>
        <b>{p.label}</b>{' '}
        <span class="muted">
          {KIND_LABELS[p.kind] ?? p.kind}
          {p.model ? ` · ${p.model}` : ''}
        </span>
      </div>
      <div class={p.leaves ? 'leaves-yes' : 'leaves-no'}>Leaves this computer: {p.leavesLabel}</div>
      {p.keySaved && <div class="tiny">{p.keyHint ? `Key saved ••••${p.keyHint}` : 'Key saved'}</div>}
      <button type="button" disabled={!!t?.running} onClick={() => onTest(p.id)}>
        {t?.running ? 'Testing…' : 'Test connection'}
      </button>
      {p.deletable && (
        <button type="button" class="danger" onClick={() => onDelete(p.id)}>
          Delete
        </button>
      )}
      {t?.result && (
        <p role="status" data-test-result={t.result.ok ? 'ok' : 'failed'} class={t.result.ok ? 'ok' : 'bad'}>
          {testResultLine(t.result)}
        </p>
      )}
    </li>
  );
}

function ProvidersPanel() {
  const { toast } = useAppCtx();
  const [view, setView] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [tests, setTests] = useState({});
  const alive = useAlive();

  const load = () =>
    invoke('list_model_providers').then(
      (v) => {
        if (!alive.current) return;
        setView(v);
        setLoadError(null);
      },
      (e) => alive.current && setLoadError(errorMessage(e)),
    );
  useEffect(() => {
    load();
  }, []);

  if (!view) {
    return (
      <Panel title="Model providers" data-model-providers>
        {loadError ? (
          <>
            <Hint>Murmel could not read your model providers: {loadError}</Hint>
            <button type="button" onClick={load}>
              Try again
            </button>
          </>
        ) : (
          <Hint>Reading…</Hint>
        )}
      </Panel>
    );
  }

  const shown = shownProviders(view);
  const options = shown.map((p) => [p.id, `${p.label} (Leaves this computer: ${p.leavesLabel})`]);
  const choose = async (task, providerId) => {
    try {
      const v = await invoke('set_model_provider_choice', { task, providerId });
      if (alive.current) setView(v);
    } catch (e) {
      toast(`Could not change the provider: ${errorMessage(e)}`, { tone: 'error' });
    }
  };
  const runTest = async (id) => {
    setTests((t) => ({ ...t, [id]: { running: true, result: null } }));
    try {
      const result = await invoke('test_model_provider', { providerId: id });
      if (alive.current) setTests((t) => ({ ...t, [id]: { running: false, result } }));
    } catch (e) {
      if (alive.current) setTests((t) => ({ ...t, [id]: { running: false, result: null } }));
      toast(`Test connection failed: ${errorMessage(e)}`, { tone: 'error' });
    }
  };
  const remove = async (id) => {
    try {
      const v = await invoke('delete_model_provider', { providerId: id });
      if (alive.current) setView(v);
    } catch (e) {
      toast(`Could not delete the provider: ${errorMessage(e)}`, { tone: 'error' });
    }
  };
  const summary = leaveSummary(view.activeLeaves);
  const pickers = [
    ['notes', 'Notes use', 'sends the meeting transcript', view.notesProvider],
    ['polish', 'Polish uses', 'sends every dictation', view.polishProvider],
  ];
  return (
    <Panel title="Model providers" data-model-providers>
      {summary ? (
        <p role="status" data-leaves-summary>
          <b>{summary}</b> — that text leaves this computer.
        </p>
      ) : (
        <p data-leaves-summary>Notes and polish run on this computer. Nothing leaves it.</p>
      )}
      {pickers.map(([task, lead, what, chosen]) => (
        <label key={task} class="settings-field" data-picker={task}>
          <span>
            <b>{lead}</b> — {what}
          </span>
          <Select label={lead} value={chosen || 'bundled'} options={options} onChange={(v) => choose(task, v)} />
        </label>
      ))}
      <ul class="provider-list">
        {shown.map((p) => (
          <ProviderRow key={p.id} p={p} test={tests[p.id]} onTest={runTest} onDelete={remove} />
        ))}
      </ul>
    </Panel>
  );
}
