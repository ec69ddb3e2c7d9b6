// The Shortcut tab (global chords, the hold key and command mode, each with its live
// health) and the Snippets tab.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import {
  canAddSnippet,
  chipTone,
  chordOf,
  chordRefusal,
  holdKeyPress,
  holdKeyRelease,
  holdLabel,
  isModifierOnly,
} from '../shared/settings.js';
import { DEFAULT_CHORD, holdKey, pttKey } from '../shared/status.js';
import { useAppCtx } from './AppContext.jsx';
import { usePageState } from './pageState.js';
import { ChoicePanel, Choices, Hint, Pane, Panel, SettingCheck, useAlive, useSave } from './SettingsParts.jsx';
import { BootNote } from './ViewStates.jsx';

// A key recorder: while it listens, every key press in the window goes to `handle` and
// nowhere else. The listener is attached as the listening state renders, so no key
// typed right after "Record" slips past it.
function useRecorder(startHint, handle) {
  const [listening, setListening] = useState(false);
  const [hint, setHint] = useState('');
  const stop = () => {
    setListening(false);
    setHint('');
  };
  const latest = useRef(null);
  latest.current = (ev, up) => handle(ev, { stop, setHint, up });
  useLayoutEffect(() => {
    if (!listening) return undefined;
    const onKey = (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      latest.current(ev, false);
    };
    // Releases too: a modifier let go on its own is a hold key.
    const onUp = (ev) => latest.current(ev, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onUp, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onUp, true);
    };
  }, [listening]);
  const toggle = () => {
    if (listening) return stop();
    setHint(startHint);
    return setListening(true);
  };
  return { listening, hint, toggle };
}

const plainEsc = (ev) => ev.code === 'Escape' && !ev.ctrlKey && !ev.altKey && !ev.metaKey;

const LISTEN = {
  hold: ['Cancel · Esc to cancel', 'Press the key to hold — alone or with Ctrl. Esc to cancel.'],
  chord: ['Cancel · Esc to cancel', 'Press the new chord. Esc to cancel.'],
  bare: [
    'Cancel · click to keep the current key',
    'Press the new cancel key — Esc or F1–F20 on its own, or a chord with Ctrl, Alt or Super. Esc here sets Esc, so click Cancel to keep the current key.',
  ],
};

// One binding: its key, its live health, and a recorder for a new key.
function HotkeyRow({ title, keyLabel, defaultLabel, isDefault, mode, row, onCapture, onReset }) {
  const { status, setHoldKey } = useAppCtx();
  const [listenLabel, listenText] = LISTEN[mode];
  const listenHint = typeof listenText === 'function' ? listenText(status) : listenText;
  const pending = useRef(null);
  const { listening, hint, toggle } = useRecorder(listenHint, (ev, { stop, setHint, up }) => {
    if (mode === 'hold') {
      // Any key that does nothing in apps can be held, alone or with Ctrl; a modifier
      // counts once it is let go with nothing else pressed.
      if (up) {
        if (!holdKeyRelease(ev, pending.current)) return undefined;
        const press = pending.current;
        pending.current = null;
        stop();
        return setHoldKey(press, false).then((line) => line && onCapture?.(line));
      }
      if (plainEsc(ev)) return stop();
      const verdict = holdKeyPress(ev);
      pending.current = verdict.pending ? { code: ev.code, key: ev.key } : null;
      if (verdict.pending) return undefined;
      if (verdict.refuse) return setHint(verdict.refuse);
      stop();
      return setHoldKey(ev, verdict.ctrl).then((line) => line && onCapture?.(line));
    }
    if (up) return undefined;
    if (plainEsc(ev) && mode !== 'bare') return stop();
    if (isModifierOnly(ev)) return setHint('Keep holding the modifiers and press a key.');
    const chord = chordOf(ev);
    const refusal = chordRefusal(chord, mode === 'bare');
    if (refusal) return setHint(refusal);
    stop();
    return onCapture(chord);
  });
  const tone = row ? chipTone(row.status?.state) : null;
  return (
    <div class="hotkey-row" data-hotkey={row?.action ?? title}>
      <span class="hotkey-title">{title}</span>
      <kbd class="keycap">{keyLabel}</kbd>
      {row && (
        <span class={`chip chip-${tone}`} title={row.status?.detail || row.chip}>
          {row.chip}
          {row.fallback && row.liveKey ? ` · use ${row.liveKey} now` : ''}
        </span>
      )}
      <button
        type="button"
        aria-pressed={listening ? 'true' : 'false'}
        onClick={toggle}
      >
        {listening ? listenLabel : 'Record'}
      </button>
      {!isDefault && onReset && (
        <button type="button" onClick={onReset}>
          Reset to {defaultLabel}
        </button>
      )}
      {hint && <span class="muted capture-hint">{hint}</span>}
      {row?.note && (
        <p class="warn-line" role="status">
          {row.note}
        </p>
      )}
    </div>
  );
}

const CHORD_ROWS = [
  ['cancel', 'Cancel take', 'esc', 'cancelChord', 'bare'],
  ['record_meeting', 'Record meeting', 'Ctrl+Super+M', 'meetingChord', 'chord'],
  ['hands_free_toggle', 'Hands-free (toggle)', 'Ctrl+Super+H', 'handsFreeChord', 'chord'],
  ['copy_last', 'Copy last transcript', 'Ctrl+Super+C', 'copyLastChord', 'chord'],
  ['open_scratchpad', 'Open Scratchpad', 'Ctrl+Super+J', 'scratchpadChord', 'chord'],
];

// The hold bindings, labelled with this desktop's push-to-talk key. A Ctrl key holds Ctrl
// itself, so its three labels are one name: each title then says which it is.
export const holdKeys = (status) => {
  const labels = [holdLabel('fn_control', status), holdLabel('fn', status), holdLabel('both', status)];
  const same = new Set(labels).size < 3;
  const titles = same ? [`${labels[0]} (with Ctrl)`, `${labels[1]} (alone)`, `${labels[2]} (either)`] : labels;
  return [
    ['fn_control', titles[0], 'Hold + double-tap hands-free'],
    ['fn', titles[1], 'The key alone'],
    ['both', titles[2], 'Either combo'],
  ];
};

const COMMAND_KEYS = [
  ['command', 'Super', 'Hold your key plus Super'],
  ['option', 'Alt', 'Hold your key plus Alt'],
  ['off', 'Off', 'Every hold just dictates'],
];

// The hold-key capture the Shortcut tab starts, kept while another page is shown.
function useHoldKeyCapture() {
  const [capturing, setCapturing] = usePageState('settings.capturing', false);
  const [captureHint, setCaptureHint] = usePageState('settings.captureHint', '');
  return { capturing, setCapturing, captureHint, setCaptureHint };
}

// The capture itself is window-wide: every key press goes here while it runs, from the
// render that starts it, whichever page shows meanwhile. Mounted once beside the pages.
export function HoldKeyCapture() {
  const { setHoldKey } = useAppCtx();
  const { capturing, setCapturing, setCaptureHint } = useHoldKeyCapture();
  useLayoutEffect(() => {
    if (!capturing) return undefined;
    let pending = null;
    const onKey = (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      const end = (hint) => {
        setCaptureHint(hint);
        setCapturing(false);
      };
      if (ev.key === 'Escape') return end('Cancelled — the hold key is unchanged.');
      const verdict = holdKeyPress(ev);
      pending = verdict.pending ? { code: ev.code, key: ev.key } : null;
      if (verdict.pending) return undefined;
      if (verdict.refuse) return setCaptureHint(verdict.refuse);
      setCapturing(false);
      return setHoldKey(ev, verdict.ctrl).then(setCaptureHint);
    };
    const onUp = (ev) => {
      if (!holdKeyRelease(ev, pending)) return;
      ev.preventDefault();
      const press = pending;
      pending = null;
      setCapturing(false);
      setHoldKey(press, false).then(setCaptureHint);
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onUp, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onUp, true);
    };
  }, [capturing, setHoldKey]);
  return null;
}

// The rebindable chords' rows of the hotkey table.
function ChordRows({ rowOf, settings, save }) {
  return CHORD_ROWS.map(([action, title, def, key, mode]) => {
    const row = rowOf(action);
    return (
      <HotkeyRow
        key={action}
        title={title}
        keyLabel={row?.key || def}
        defaultLabel={def}
        isDefault={!settings[key]}
        mode={mode}
        row={row}
        onCapture={(chord) => save(key, chord)}
        onReset={() => save(key, null)}
      />
    );
  });
}

// The dictate toggle that works everywhere, with its recorder: any chord with Ctrl, Alt
// or Super, unchecked against the system.
function ToggleChordPanel({ toggleLabel, save }) {
  const change = useRecorder('Press the new chord. Esc to cancel.', (ev, { stop, setHint, up }) => {
    if (up) return undefined;
    if (plainEsc(ev)) return stop();
    if (isModifierOnly(ev)) return setHint('Keep holding the modifiers and press a key.');
    if (ev.ctrlKey || ev.altKey || ev.metaKey) {
      stop();
      return save('dictateToggle', chordOf(ev));
    }
    return setHint('Add Ctrl, Alt or Super to the key.');
  });
  return (
    <Panel
      title={
        <>
          Works everywhere: <b>{toggleLabel}</b>
        </>
      }
    >
      <button
        type="button"
        aria-pressed={change.listening ? 'true' : 'false'}
        onClick={change.toggle}
      >
        {change.listening ? 'Cancel · Esc to cancel' : 'Change'}
      </button>
      {change.hint && <p class="muted">{change.hint}</p>}
      <Hint>Press to start, press again to stop — or hold and let go. It works in every app; a program that grabs the whole keyboard (a password prompt, a screen locker) holds it back until it lets go.</Hint>
    </Panel>
  );
}

// Which modifier, held with the hold key, makes a take a command.
function CommandModePanel({ hold, settings }) {
  return (
    <ChoicePanel
      title="Command mode"
      k="commandBinding"
      fallback="command"
      options={COMMAND_KEYS}
      hint={
        <>
          Select text, hold{' '}
          <b>
            {hold}
            {settings.commandBinding === 'option' ? '+Alt' : '+Super'}
          </b>{' '}
          and say “make it a list” or “delete that”; anything Murmel doesn’t know exactly is ignored.
        </>
      }
    />
  );
}

export function ShortcutTab() {
  const ctx = useAppCtx();
  const { settings, status } = ctx;
  const save = useSave();
  const [bindings, setBindings] = useState(null);
  const alive = useAlive();
  useEffect(() => {
    invoke('hotkey_bindings').then(
      (reply) => alive.current && setBindings(reply),
      () => alive.current && setBindings(null),
    );
  }, [status, settings]);

  const rows = Array.isArray(bindings?.rows) ? bindings.rows : [];
  const rowOf = (action) => rows.find((r) => r.action === action);
  const hold = holdKey(status, settings);
  const defaultHold = holdLabel('fn_control', status);
  const toggleLabel = status?.dictateToggleLabel || DEFAULT_CHORD;
  const holdRow = rowOf('dictate_hold');

  const { capturing, setCapturing, captureHint, setCaptureHint } = useHoldKeyCapture();
  const toggleCapture = () => {
    if (capturing) {
      setCapturing(false);
      setCaptureHint('');
    } else {
      setCaptureHint('Listening… press the key to hold, alone or with Ctrl (Esc to cancel).');
      setCapturing(true);
    }
  };

  return (
    <Pane id="shortcut">
      <ToggleChordPanel toggleLabel={toggleLabel} save={save} />

      <Panel title="Hotkeys" data-testid="hotkey-table">
        {bindings?.liveDictateKey && holdRow?.fallback === true && (
          <p class="muted">
            The {pttKey(status)} hold is not working right now — <b>{bindings.liveDictateKey}</b> starts a take instead.
          </p>
        )}
        <HotkeyRow
          title="Dictate (hold)"
          keyLabel={hold}
          defaultLabel={defaultHold}
          isDefault={(settings.pttBinding ?? 'fn_control') === 'fn_control'}
          mode="hold"
          row={holdRow}
          onCapture={setCaptureHint}
          onReset={() => ctx.applyBinding('fn_control')}
        />
        <HotkeyRow
          title="Hands-free"
          keyLabel={`double-tap ${hold}`}
          defaultLabel={defaultHold}
          isDefault
          mode="hold"
          row={rowOf('hands_free')}
          onCapture={setCaptureHint}
        />
        <HotkeyRow
          title="Dictate (toggle)"
          keyLabel={toggleLabel}
          defaultLabel={DEFAULT_CHORD}
          isDefault={!settings.dictateToggle}
          mode="chord"
          row={rowOf('dictate_toggle')}
          onCapture={(chord) => save('dictateToggle', chord)}
          onReset={() => save('dictateToggle', null)}
        />
        <ChordRows rowOf={rowOf} settings={settings} save={save} />
      </Panel>

      <Panel title="Hold-to-talk key">
        <Choices
          label="Hold-to-talk key"
          options={holdKeys(status)}
          current={settings.pttBinding ?? 'fn_control'}
          onPick={(v) => ctx.applyBinding(v)}
        />
        <div class="settings-inline">
          <button type="button" aria-pressed={capturing ? 'true' : 'false'} onClick={toggleCapture}>
            {capturing ? 'Listening… press the key to hold' : 'Set hold key'}
          </button>
          <span>
            Currently <b>{hold}</b>
          </span>
        </div>
        {captureHint && <p class="muted">{captureHint}</p>}
        <SettingCheck k="keepCmdShiftV" fallback={false} name="Also let me hold Shift+Super+V as a backup" />
        <Hint>
          Hold to talk, double-tap for hands-free. The key is {pttKey(status)}: press Set hold key, then the key you want
          to hold — an F-key, Pause, Scroll Lock, Insert, Menu, or a right-hand Ctrl, Alt or Super. MURMEL_FN_KEYSYM, when
          set before Murmel starts, overrides the choice.
        </Hint>
      </Panel>

      <DesktopBindings desktop={bindings?.desktopBindings} />

      <CommandModePanel hold={hold} settings={settings} />

      {settings.dictateToggle && (
        <div class="settings-footer">
          <button type="button" onClick={() => save('dictateToggle', null)}>
            Reset to {DEFAULT_CHORD}
          </button>
        </div>
      )}
    </Pane>
  );
}

// Where the desktop offers no shortcut service to Murmel, the desktop's own key bindings run a
// command that passes the key to the running Murmel.
function DesktopBindings({ desktop }) {
  if (!desktop || !Array.isArray(desktop.swayLines)) return null;
  const commands = Array.isArray(desktop.commands) ? desktop.commands : [];
  return (
    <Panel title="Keys through your desktop’s own shortcuts" data-testid="desktop-bindings">
      <p class="muted">
        On sway and other wlroots compositors, add these lines to the compositor’s config to hold{' '}
        <b>{desktop.keysym}</b> to talk:
      </p>
      <pre data-testid="sway-lines">{desktop.swayLines.join('\n')}</pre>
      <p class="muted">
        On GNOME without its shortcut service: Settings → Keyboard → Custom Shortcuts, one shortcut per command. GNOME runs
        a shortcut only when it is pressed, so use <b>{desktop.program} --toggle</b> to start and stop a take.
      </p>
      <ul data-testid="binding-commands">
        {commands.map((c) => (
          <li key={c.command}>
            <code>{c.command}</code> — {c.what}
          </li>
        ))}
      </ul>
      <Hint>These commands do nothing while Murmel is not running.</Hint>
    </Panel>
  );
}

// ---- Snippets ---------------------------------------------------------------------------

const SCOPES = [
  ['inline', 'Inline', 'Anywhere in what I said'],
  ['utterance', 'Whole utterance', 'Only when I say just the trigger'],
];

// A snippet being edited: its trigger and expansion drafts, saved or dropped.
function SnippetEditor({ s, d, setDraft, onSave }) {
  return (
    <li data-snippet={s.id} class="editing">
      <input
        aria-label="Trigger phrase"
        ref={(el) => el && !el.dataset.focused && ((el.dataset.focused = '1'), el.focus())}
        value={d.editTrigger ?? ''}
        onInput={(e) => setDraft({ editTrigger: e.currentTarget.value })}
      />
      <textarea
        rows={3}
        aria-label="Expansion text"
        value={d.editExpansion ?? ''}
        onInput={(e) => setDraft({ editExpansion: e.currentTarget.value })}
      />
      <button type="button" class="primary" onClick={() => onSave(s)}>
        Save
      </button>
      <button type="button" onClick={() => setDraft({ editingId: null })}>
        Cancel
      </button>
    </li>
  );
}

// A snippet as it stands: its trigger and expansion, whether it is on, and its buttons.
function SnippetView({ s, setDraft, onToggle, onRemove }) {
  return (
    <li data-snippet={s.id}>
      <b>{s.trigger}</b>
      <pre class="pre">{s.expansion}</pre>
      {s.enabled === false && <p class="muted">Off — this one never expands</p>}
      <label class="settings-check">
        <input
          type="checkbox"
          checked={s.enabled !== false}
          aria-label={`Enable ${s.trigger}`}
          onChange={(e) => {
            e.currentTarget.checked = s.enabled !== false;
            onToggle(s);
          }}
        />
        <span>On</span>
      </label>
      <button type="button" onClick={() => setDraft({ editingId: s.id, editTrigger: s.trigger, editExpansion: s.expansion })}>
        Edit
      </button>
      <button type="button" onClick={() => onRemove(s)}>
        Remove
      </button>
    </li>
  );
}

export function SnippetsTab() {
  const ctx = useAppCtx();
  const { snippets, toast, toastError } = ctx;
  const [snippetDrafts, setSnippetDrafts] = usePageState('settings.snippetDrafts', {});
  const d = snippetDrafts ?? {};
  const setDraft = (patch) => setSnippetDrafts((prev) => ({ ...prev, ...patch }));
  const newTrigger = d.newTrigger ?? '';
  const newExpansion = d.newExpansion ?? '';
  const list = Array.isArray(snippets) ? snippets : [];

  const reload = () => invoke('list_snippets').then((rows) => ctx.setSnippets(Array.isArray(rows) ? rows : []));
  const add = async () => {
    if (!canAddSnippet(newTrigger, newExpansion)) return;
    try {
      await invoke('add_snippet', { trigger: newTrigger.trim(), expansion: newExpansion });
      setDraft({ newTrigger: '', newExpansion: '' });
      toast('Snippet saved');
      await reload();
    } catch (e) {
      toastError(e);
    }
  };
  const update = async (s) => {
    if (!canAddSnippet(d.editTrigger, d.editExpansion)) return;
    try {
      await invoke('update_snippet', { id: s.id, trigger: d.editTrigger.trim(), expansion: d.editExpansion });
      setDraft({ editingId: null });
      toast('Snippet updated');
      await reload();
    } catch (e) {
      toastError(e);
    }
  };
  const toggle = async (s) => {
    try {
      await invoke('set_snippet_enabled', { id: s.id, enabled: !s.enabled });
      await reload();
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async (s) => {
    try {
      await invoke('delete_snippet', { id: s.id });
      ctx.setSnippets((rows) => (Array.isArray(rows) ? rows.filter((r) => r.id !== s.id) : rows));
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <Pane id="snippets">
      <BootNote keys={['list_snippets']} />
      <Panel title="New snippet">
        <input
          aria-label="Trigger phrase"
          placeholder="Trigger phrase (e.g. my email)"
          value={newTrigger}
          onInput={(e) => setDraft({ newTrigger: e.currentTarget.value })}
        />
        <textarea
          rows={3}
          aria-label="Expansion text"
          placeholder="Expands to… (multiple lines are fine)"
          value={newExpansion}
          onInput={(e) => setDraft({ newExpansion: e.currentTarget.value })}
        />
        <button type="button" class="primary" disabled={!canAddSnippet(newTrigger, newExpansion)} onClick={add}>
          Add snippet
        </button>
        <Hint>Say the trigger while dictating and Murmel pastes the expansion — whole words only, any capitalisation.</Hint>
      </Panel>
      <ChoicePanel
        title="Where triggers fire"
        k="snippetScope"
        fallback="inline"
        options={SCOPES}
        hint="Whole utterance only expands when the trigger is all you said."
      />
      {list.length === 0 ? (
        <Panel>
          <p class="muted">No snippets yet. Add one above and it takes effect on your next dictation.</p>
        </Panel>
      ) : (
        <ul class="snip-list">
          {list.map((s) =>
            d.editingId === s.id ? (
              <SnippetEditor key={s.id} s={s} d={d} setDraft={setDraft} onSave={update} />
            ) : (
              <SnippetView key={s.id} s={s} setDraft={setDraft} onToggle={toggle} onRemove={remove} />
            ),
          )}
        </ul>
      )}
    </Pane>
  );
}
