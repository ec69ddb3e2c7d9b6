// The personal-style panels at the foot of the Dictation tab: rules the user said,
// writing samples and custom rules for the local polish model.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../shared/bridge.js';
import { errorMessage } from '../shared/failures.js';
import { filterDescription, heardRule, preferenceStatus, rulesCheck, sampleCheck, wordCount } from '../shared/settings.js';
import { useAppCtx } from './AppContext.jsx';
import { Hint, Panel, useAlive } from './SettingsParts.jsx';

export function PersonalStylePanels() {
  const { toastError } = useAppCtx();
  const alive = useAlive();
  const [context, setContext] = useState(null);
  const take = (reply) => {
    if (alive.current && reply && Array.isArray(reply.writingSamples)) setContext(reply);
  };
  useEffect(() => {
    invoke('get_user_context').then(take, (e) => alive.current && toastError(e));
  }, []);
  return (
    <>
      <SpokenRules />
      {context && <WritingStyle context={context} take={take} />}
      {context && <CustomRules context={context} take={take} />}
    </>
  );
}

const STATUS_BUTTONS = { active: ['Retract'], pending: ['Apply', 'Discard'] };

// One rule said: what was said, the rule read from it, where it applies, its buttons.
function SpokenRuleRow({ p, act }) {
  const status = preferenceStatus(p);
  return (
    <li data-status={status}>
      <span>
        “{p.spoken}” → {p.rule}{' '}
        <em>
          {filterDescription(p.filter)} · ({status})
        </em>
      </span>
      {(STATUS_BUTTONS[status] ?? []).map((name) => (
        <button key={name} type="button" class={name === 'Apply' ? 'primary' : undefined} onClick={() => act[name](p.id)}>
          {name}
        </button>
      ))}
    </li>
  );
}

function SpokenRules() {
  const { toast, toastError } = useAppCtx();
  const alive = useAlive();
  const [prefs, setPrefs] = useState([]);
  const [input, setInput] = useState('');
  const [reading, setReading] = useState(false);
  const [error, setError] = useState(null);
  const [pending, setPending] = useState(null);

  const reload = () =>
    invoke('list_zuzez_preferences').then(
      (rows) => alive.current && setPrefs(Array.isArray(rows) ? rows : []),
      (e) => alive.current && toastError(e),
    );
  useEffect(() => {
    reload();
  }, []);

  const read = async () => {
    const spoken = input.trim();
    if (spoken === '' || reading) return;
    setError(null);
    setPending(null);
    setReading(true);
    try {
      const rule = await invoke('derive_zuzez_preference', { spoken });
      if (!alive.current) return;
      setPending(rule);
      setInput('');
      reload();
    } catch (e) {
      if (alive.current) setError(errorMessage(e));
    } finally {
      if (alive.current) setReading(false);
    }
  };
  const apply = async (id) => {
    try {
      await invoke('apply_zuzez_preference', { id });
      if (!alive.current) return;
      setPending(null);
      toast('Rule applied — it takes effect from your next dictation');
      reload();
    } catch (e) {
      toastError(e);
    }
  };
  const retract = async (id) => {
    try {
      await invoke('retract_zuzez_preference', { id });
      if (!alive.current) return;
      setPending((p) => (p && p.id === id ? null : p));
      reload();
    } catch (e) {
      toastError(e);
    }
  };
  const act = { Apply: apply, Discard: retract, Retract: retract };

  return (
    <Panel title="Rules you've said" data-voice-preferences>
      <div class="settings-inline">
        <input
          aria-label="Say or type a rule"
          placeholder="e.g. never use exclamation marks in email"
          value={input}
          disabled={reading}
          onInput={(e) => setInput(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              read();
            }
          }}
        />
        <button type="button" class="primary" disabled={input.trim() === '' || reading} onClick={read}>
          {reading ? 'Reading…' : 'Read rule'}
        </button>
      </div>
      {error && (
        <p class="bad" role="alert">
          {error}
        </p>
      )}
      {pending && (
        <div class="confirm-rule" role="group" aria-label="Confirm rule">
          <p>
            I heard: {heardRule(pending.rule)}. I'll apply it to: {filterDescription(pending.filter)}
          </p>
          <button type="button" class="primary" onClick={() => apply(pending.id)}>
            Apply
          </button>
          <button type="button" onClick={() => retract(pending.id)}>
            Discard
          </button>
        </div>
      )}
      <Hint>
        Read on this computer by your polish model. A rule changes nothing until you press Apply, and you can retract it any time —
        everything you've said stays listed here.
      </Hint>
      {prefs.length > 0 && (
        <ul class="snip-list">
          {prefs.map((p) => (
            <SpokenRuleRow key={p.id} p={p} act={act} />
          ))}
        </ul>
      )}
    </Panel>
  );
}

function WritingStyle({ context, take }) {
  const { toast, toastError } = useAppCtx();
  const [text, setText] = useState('');
  const samples = context.writingSamples;
  const problem = sampleCheck(text, context);
  const status =
    text === ''
      ? `${samples.length} of ${context.maxSamples} samples · at least ${context.minSampleWords} words each`
      : (problem ?? `${wordCount(text)} words — ready to add`);
  const add = async () => {
    if (sampleCheck(text, context)) return;
    try {
      take(await invoke('add_writing_sample', { body: text }));
      setText('');
      toast('Writing sample saved');
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async (id) => {
    try {
      take(await invoke('delete_writing_sample', { id }));
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Panel title="Writing style" data-writing-style>
      <Hint>
        Paste an email or message you wrote. The polish model on your computer reads it as an example of how you write, so its
        cleanup sounds like you. Samples stay on this computer — they are never uploaded, logged or put in a diagnostics file.
      </Hint>
      <textarea
        rows={5}
        aria-label="Writing sample"
        aria-describedby="writing-sample-status"
        placeholder="Paste an email you've written…"
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
      />
      <p id="writing-sample-status" class="tiny" aria-live="polite">
        {status}
      </p>
      <button type="button" class="primary" disabled={!!problem} onClick={add}>
        Add sample
      </button>
      <Hint>Used only when an AI polish model is installed.</Hint>
      {samples.length > 0 && (
        <ul class="snip-list" aria-label="Writing samples">
          {samples.map((s) => (
            <li key={s.id} data-sample={s.id}>
              <p class="pre">{s.body}</p>
              <span class="tiny muted">
                {s.words} words{s.inUse === false ? ' · not used: over the word budget' : ''}
              </span>
              <button
                type="button"
                class="ghost"
                aria-label={`Remove writing sample (${s.words} words)`}
                onClick={() => remove(s.id)}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}

function CustomRules({ context, take }) {
  const { toast, toastError } = useAppCtx();
  const [edit, setEdit] = useState(null);
  const shown = edit ?? context.customRules ?? '';
  const problem = rulesCheck(shown, context);
  const save = async () => {
    if (edit === null || rulesCheck(edit, context)) return;
    try {
      take(await invoke('set_custom_rules', { rules: edit }));
      setEdit(null);
      toast('Custom rules saved');
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Panel title="Custom rules">
      <textarea
        rows={3}
        aria-label="Custom rules"
        aria-describedby="custom-rules-status"
        placeholder="e.g. Sign off with just my first name. Never use exclamation marks."
        value={shown}
        onInput={(e) => setEdit(e.currentTarget.value)}
      />
      <button type="button" class="primary" disabled={edit === null || !!problem} onClick={save}>
        Save rules
      </button>
      <p id="custom-rules-status" class="tiny" aria-live="polite">
        {problem ?? `${wordCount(shown)} of ${context.maxRulesWords} words · the formatting rules always win`}
      </p>
    </Panel>
  );
}
