// Settings: the tab bar, the selected tab's pane, and the Dictation tab.
import '../styles/settings.css';
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen, unlisten } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { LIST_STYLES, SETTINGS_TABS, activeSpeed, listOverrides, setOverride, toggleLanguage } from '../shared/settings.js';
import { useAppCtx } from './AppContext.jsx';
import { usePageState } from './pageState.js';
import { Check, ChoicePanel, Choices, Hint, Pane, Panel, Select, useAlive, useSave } from './SettingsParts.jsx';
import { PersonalStylePanels } from './SettingsStyle.jsx';
import { ShortcutTab, SnippetsTab } from './SettingsKeys.jsx';
import { AdvancedTab, AudioTab, CompanionTab } from './SettingsMore.jsx';
import { DiagnosticsTab, MeetingsTab, PrivacyTab } from './SettingsPrivacy.jsx';
import { ErrorState, LoadingState } from './ViewStates.jsx';

const PANES = {
  dictation: DictationTab,
  shortcut: ShortcutTab,
  snippets: SnippetsTab,
  audio: AudioTab,
  companion: CompanionTab,
  advanced: AdvancedTab,
  meetings: MeetingsTab,
  privacy: PrivacyTab,
  diagnostics: DiagnosticsTab,
};

export function Settings() {
  const ctx = useAppCtx();
  if (!ctx.settings && ctx.bootError) {
    return (
      <ErrorState
        attr="settings"
        view="settings"
        error={ctx.bootError}
        actionLabel="Read settings again"
        onAction={() => ctx.refreshAll()}
      />
    );
  }
  if (ctx.booting || !ctx.settings) {
    return <LoadingState attr="settings" noun="settings" rows={5} onRetry={() => ctx.refreshAll()} />;
  }
  const Tab = PANES[ctx.settingsTab];
  return (
    <div class="settings">
      <div class="settings-subnav" role="tablist" aria-label="Settings sections">
        {SETTINGS_TABS.map(([id, label]) => {
          const on = ctx.settingsTab === id;
          return (
            <button
              key={id}
              type="button"
              role="tab"
              id={`settings-tab-${id}`}
              aria-selected={on ? 'true' : 'false'}
              class={on ? 'subnav-item active' : 'subnav-item'}
              onClick={() => ctx.setSettingsTab(id)}
            >
              {label}
            </button>
          );
        })}
      </div>
      {Tab && <Tab key={ctx.settingsTab} />}
    </div>
  );
}

// ---- Dictation ------------------------------------------------------------------------

const MODES = [
  ['auto', 'Auto', 'Match the app I’m typing into'],
  ['plain', 'Plain', 'Exactly what I said, no changes'],
  ['list', 'List', 'Turn spoken lists into bullets'],
  ['email', 'Email', 'Tidy formatting for messages'],
  ['code', 'Code', 'Leave code and names untouched'],
  ['notes', 'Notes', 'Formatting for quick notes'],
];

const KINDS = [
  ['email', 'Email'],
  ['chat', 'Chat and messaging'],
  ['notes', 'Notes'],
  ['document', 'Documents'],
  ['list', 'Lists'],
  ['plain', 'Plain'],
];

const TONES = [
  ['very casual', 'Very casual'],
  ['casual', 'Casual'],
  ['default', 'Default'],
  ['formal', 'Formal'],
];

const SIGN_OFF = [
  ['off', 'Off', 'Never add a signature'],
  ['cue', 'On cue', 'Only when I say “sign it”'],
  ['auto', 'Automatic', 'On “sign it”, and on emails I end with “thanks”'],
];

function DictationTab() {
  const { settings } = useAppCtx();
  const save = useSave();
  return (
    <Pane id="dictation">
      <ChoicePanel
        title="Dictation mode"
        k="dictationMode"
        fallback="auto"
        options={MODES}
        hint="Auto fits the app you’re typing into; a fixed mode always formats the same way."
      />
      <CleanupPanel />
      <Panel title="How should Murmel sound in each app?">
        <div class="tone-dial">
          {KINDS.map(([key, label]) => (
            <label key={key}>
              <span>{label}</span>
              <Select
                label={label}
                value={settings.polishStyles?.[key] ?? 'default'}
                options={TONES}
                onChange={(v) => save('polishStyles', { ...(settings.polishStyles ?? {}), [key]: v })}
              />
            </label>
          ))}
        </div>
        <Hint>Only capitalisation and punctuation change, never your words.</Hint>
      </Panel>
      <SignaturePanel />
      <ListsPanel />
      <Panel title="Paste and language">
        <Check
          name="Paste my words automatically when I finish talking"
          checked={settings.autoPaste !== false}
          onChange={(v) => save('autoPaste', v)}
        />
        <LanguagePicker />
        <Hint>Auto-paste needs the Accessibility permission.</Hint>
      </Panel>
      <PersonalStylePanels />
    </Pane>
  );
}

function CleanupPanel() {
  const { settings, formatting, polishSetup } = useAppCtx();
  const save = useSave();
  const active = !!polishSetup?.active;
  const levels = formatting?.cleanupLevels ?? [];
  const speeds = formatting?.polishSpeeds ?? [];
  const level = settings.cleanupLevel ?? 'medium';
  const needs = !!levels.find((l) => l.id === level)?.needsPolishModel;
  const speed = activeSpeed(speeds, settings.polishDeadlineMs);
  const modelLine = active ? 'Uses the local model you installed' : 'Needs the local model — install it below';
  return (
    <Panel title="How much should Murmel clean up?">
      {settings.formattingNoticePending === true && (
        <p class="notice" role="status">
          Formatting is on now — spoken punctuation, lists and email shape. Change it in the picker below.{' '}
          <button type="button" class="linklike" onClick={() => save('formattingNoticePending', false)}>
            Got it
          </button>
        </p>
      )}
      <Choices
        label="Cleanup level"
        options={levels.map((l) => [l.id, l.label, l.description, l.needsPolishModel ? modelLine : null])}
        current={level}
        onPick={(v) => save('cleanupLevel', v)}
      />
      {needs && !active && (
        <p class="muted">
          No local model is installed, so this setting behaves like the one before it until you install one under “AI polish
          model” below.
        </p>
      )}
      {needs && active && (
        <>
          <h4>How long may the model think?</h4>
          <Choices
            label="How long may the model think?"
            options={speeds.map((s) => [s.id, s.label, s.description])}
            current={speed?.id}
            onPick={(id) => save('polishDeadlineMs', speeds.find((s) => s.id === id).deadlineMs)}
          />
        </>
      )}
      <Hint>Murmel keeps the raw take too — undo with Ctrl+Super+Z, “Undo AI Edit” in the tray menu, or “Paste raw” in History.</Hint>
    </Panel>
  );
}

function SignaturePanel() {
  const { settings } = useAppCtx();
  const [signatureDraft, setSignatureDraft] = usePageState('settings.signatureDraft', null);
  const save = useSave();
  const stored = typeof settings.signature === 'string' ? settings.signature : '';
  const hasDraft = typeof signatureDraft === 'string';
  const blur = () => {
    if (hasDraft && signatureDraft !== stored) save('signature', signatureDraft);
    setSignatureDraft(null);
  };
  return (
    <Panel title="Should Murmel sign off for you?">
      <Choices
        label="Sign-off"
        options={SIGN_OFF}
        current={settings.signatureMode ?? 'off'}
        onPick={(v) => save('signatureMode', v)}
      />
      <label class="settings-field">
        <span>Signature</span>
        <textarea
          rows={2}
          aria-label="Signature block"
          placeholder={'Sam\n— Northwind Studio'}
          value={hasDraft ? signatureDraft : stored}
          onInput={(e) => setSignatureDraft(e.currentTarget.value)}
          onBlur={blur}
        />
      </label>
      <Hint>Pasted exactly as typed, after every other step, so nothing rewrites it.</Hint>
    </Panel>
  );
}

function ListsPanel() {
  const { settings } = useAppCtx();
  const save = useSave();
  const [app, setApp] = useState('');
  const [style, setStyle] = useState('plain');
  const map = settings.structureAppOverrides ?? {};
  const without = (id) => {
    const next = { ...map };
    delete next[id];
    return next;
  };
  const add = () => {
    if (app.trim() === '') return;
    save('structureAppOverrides', setOverride(map, app, style));
    setApp('');
  };
  return (
    <Panel title="Lists">
      <Check
        name="Turn spoken lists into bullets"
        checked={settings.structureEnabled !== false}
        onChange={(v) => save('structureEnabled', v)}
      />
      <Hint>Spoken lists become a list in the app you’re typing into; your words stay as you said them.</Hint>
      {listOverrides(map).map(([id, value]) => (
        <div key={id} class="override-row" data-override={id}>
          <span class="mono">{id}</span>
          <Select
            label={`List style in ${id}`}
            value={value}
            options={LIST_STYLES}
            onChange={(v) => save('structureAppOverrides', { ...map, [id]: v })}
          />
          <button type="button" onClick={() => save('structureAppOverrides', without(id))}>
            Remove
          </button>
        </div>
      ))}
      <div class="override-row override-add">
        <span>A different list style for one app</span>
        <input
          aria-label="App ID"
          placeholder="App ID, e.g. thunderbird or org.gnome.Evolution"
          value={app}
          onInput={(e) => setApp(e.currentTarget.value)}
        />
        <select aria-label="List style for that app" value={style} onChange={(e) => setStyle(e.currentTarget.value)}>
          {LIST_STYLES.map(([v, text]) => (
            <option key={v} value={v}>
              {text}
            </option>
          ))}
        </select>
        <button type="button" disabled={app.trim() === ''} onClick={add}>
          Add
        </button>
      </div>
    </Panel>
  );
}

// The languages the user speaks, read from and written to the native language options.
function LanguagePicker() {
  const [opts, setOpts] = useState(null);
  const [error, setError] = useState(null);
  const alive = useAlive();

  useEffect(() => {
    let shown = true;
    const load = () =>
      invoke('language_options').then(
        (reply) => {
          if (!shown) return;
          setOpts(reply);
          setError(null);
        },
        (e) => shown && setError(errorMessage(e)),
      );
    load();
    let off = null;
    listen('settings', load).then(
      (f) => (shown ? (off = f) : unlisten(f)),
      (e) => console.warn('[murmel] listen settings failed', e),
    );
    return () => {
      shown = false;
      unlisten(off);
    };
  }, []);

  const send = async (prefs) => {
    try {
      await invoke('set_dictation_languages', { primary: prefs.primary, set: prefs.set, auto: prefs.auto });
      const reply = await invoke('language_options');
      if (!alive.current) return;
      setOpts(reply);
      setError(null);
    } catch (e) {
      if (alive.current) setError(errorMessage(e));
    }
  };

  const alert = error && (
    <p class="bad" role="alert">
      {error}
    </p>
  );
  if (!opts) return alert || null;
  const prefs = opts.prefs ?? { primary: '', set: [], auto: false };
  const set = Array.isArray(prefs.set) ? prefs.set : [];
  const offered = Array.isArray(opts.offered) ? opts.offered : [];
  const full = typeof opts.maxSet === 'number' && set.length >= opts.maxSet;
  const nameOf = (code) => offered.find((o) => o.code === code)?.name ?? code;
  const detectOk = opts.supportsDetect !== false;
  return (
    <div class="language-picker">
      <span id="languages-label">Languages I speak</span>
      <div role="group" aria-label="Languages I speak" class="language-grid">
        {offered.map((o) => {
          const on = set.includes(o.code);
          return (
            <Check
              key={o.code}
              name={o.name}
              checked={on}
              disabled={!on && full}
              onChange={() => send(toggleLanguage(prefs, o.code, opts.maxSet))}
            />
          );
        })}
      </div>
      {set.length > 1 && (
        <>
          <Check
            name="Detect which of these I'm speaking"
            checked={prefs.auto === true && detectOk}
            disabled={!detectOk}
            onChange={(v) => send({ ...prefs, auto: v })}
          />
          <label class="settings-field">
            <span>Otherwise use</span>
            <Select
              label="Otherwise use"
              value={prefs.primary}
              options={set.map((c) => [c, nameOf(c)])}
              onChange={(v) => send({ ...prefs, primary: v })}
            />
          </label>
        </>
      )}
      {opts.notice && <p role="status">{opts.notice}</p>}
      {alert}
      <Hint>
        Up to {opts.maxSet}. Spoken punctuation, filler clean-up and the polish model are English-only, so a take in another
        language is pasted as you said it.
      </Hint>
    </div>
  );
}
