// Building blocks shared by the Settings tabs: panes, panels, choice rows, checkboxes,
// and the one path by which a control changes a setting.
import { useCallback, useEffect, useRef } from 'preact/hooks';
import { useAppCtx } from './AppContext.jsx';

export function Pane({ id, children }) {
  return (
    <section class="settings-panel" data-settings-pane={id}>
      {children}
    </section>
  );
}

export function Panel({ title, children, ...attrs }) {
  return (
    <div class="panel" data-row {...attrs}>
      {title !== undefined && <h3>{title}</h3>}
      {children}
    </div>
  );
}

export const Hint = ({ children }) => <p class="settings-hint">{children}</p>;

// A row of mutually exclusive choices: [value, label, description] each.
export function Choices({ label, options, current, onPick }) {
  return (
    <div class="profile-row" role="group" aria-label={label}>
      {options.map(([value, title, description, extra]) => (
        <button
          key={value}
          type="button"
          class={value === current ? 'profile active' : 'profile'}
          aria-pressed={value === current ? 'true' : 'false'}
          onClick={() => onPick(value)}
        >
          <b>{title}</b>
          <span>{description}</span>
          {extra && <span class="tiny muted">{extra}</span>}
        </button>
      ))}
    </div>
  );
}

// A checkbox whose label is a bold name and a plain explanation.
export function Check({ name, rest, checked, onChange, disabled, label }) {
  return (
    <label class="settings-check">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        onChange={(e) => {
          // The box shows the confirmed value until the reply changes it.
          const next = e.currentTarget.checked;
          e.currentTarget.checked = checked;
          onChange(next);
        }}
      />
      <span>
        {rest === undefined ? name : <b>{name}</b>}
        {rest}
      </span>
    </label>
  );
}

// Saves `key` = value on a copy of the confirmed record; the control keeps showing the
// confirmed record until the reply comes.
export function useSave() {
  const { settings, saveSettings } = useAppCtx();
  const latest = useRef(settings);
  latest.current = settings;
  return useCallback((key, value) => saveSettings({ ...latest.current, [key]: value }), [saveSettings]);
}

// A ref that turns false when the component goes away, so late replies are dropped.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

// A drop-down that, like the checkboxes, shows the confirmed value until it changes.
export function Select({ label, value, options, onChange, id }) {
  return (
    <select
      id={id}
      aria-label={label}
      value={value}
      onChange={(e) => {
        const next = e.currentTarget.value;
        e.currentTarget.value = value;
        onChange(next);
      }}
    >
      {options.map(([v, text]) => (
        <option key={v} value={v}>
          {text}
        </option>
      ))}
    </select>
  );
}

// A checkbox bound to a settings key, with the default shown when the key is missing.
export function SettingCheck({ k, fallback, name, rest, label }) {
  const { settings } = useAppCtx();
  const save = useSave();
  const value = typeof settings[k] === 'boolean' ? settings[k] : fallback;
  return <Check name={name} rest={rest} label={label} checked={value} onChange={(v) => save(k, v)} />;
}

// A panel of choice buttons bound to one settings key, with its hint.
export function ChoicePanel({ title, k, fallback, options, hint }) {
  const { settings } = useAppCtx();
  const save = useSave();
  return (
    <Panel title={title}>
      <Choices label={title} options={options} current={settings[k] ?? fallback} onPick={(v) => save(k, v)} />
      {hint && <Hint>{hint}</Hint>}
    </Panel>
  );
}
