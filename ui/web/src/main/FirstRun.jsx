// The first run: permissions, the speech model, a calibration phrase and one take
// pasted into a field on the card, with a step that explains each way a try can fail.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { describeFailure, errorMessage, withProductName } from '../shared/failures.js';
import {
  AWAIT_LIMIT_MS,
  FAILURE_STEPS,
  PERM_POLL_MS,
  POLLED_STEPS,
  PROGRESS,
  SETTLE_RECHECK_MS,
  attemptLanded,
  failureKind,
  micHint,
  micRow,
  micStatusOf,
  micUsable,
  progressIndex,
} from '../shared/firstRun.js';
import { requestMicrophoneAndWait } from '../shared/permissions.js';
import { sizeText } from '../shared/models.js';
import { holdKey } from '../shared/status.js';
import { useAppCtx, useLive } from './AppContext.jsx';
import { ModelRibbon, PolishModelList, SpeechModelList, usePolishModelSetup, useSpeechModelSetup } from './ModelSetup.jsx';
import { AX_RECHECK_MS, PermissionRepairRows } from './Permissions.jsx';
import { ToastStack } from './Toasts.jsx';
import '../styles/setup.css';

const PHRASE = 'The quick brown fox jumps over the lazy dog, and Murmel is listening.';
const NO_REPLY = "Murmel didn't hear back from the recorder.";

const freshAttempt = (baseline) => ({ baseline, transcript: '', pasteFailed: false, pasted: false, doneOk: false, settled: false });
const textOf = (payload) => (typeof payload === 'string' ? payload : typeof payload?.text === 'string' ? payload.text : '');

function Dots({ step }) {
  const at = progressIndex(step);
  return (
    <ol class="onboard-dots" aria-label={`Step ${at + 1} of ${PROGRESS.length}`}>
      {PROGRESS.map((s, i) => (
        <li key={s} class={i === at ? 'onboard-dot current' : i < at ? 'onboard-dot done' : 'onboard-dot'} />
      ))}
    </ol>
  );
}

function Heard({ text }) {
  if (!text) return null;
  return (
    <p class="onboard-heard" data-heard>
      <span class="muted">Heard:</span> {text}
    </p>
  );
}

function Recap({ ok, children }) {
  return (
    <li class={ok ? 'recap ok-row' : 'recap bad-row'} data-ok={ok ? 'true' : 'false'}>
      <span class={ok ? 'status-dot on' : 'status-dot warn'} aria-hidden="true" />
      {children}
    </li>
  );
}

function PolishOffer({ polish, speechReady }) {
  let title;
  let body;
  let list = true;
  if (polish.downloading != null) {
    title = 'Getting the formatting model';
    body = 'This keeps going in the background — you can finish setup now and start dictating as soon as the speech model is ready.';
  } else if (polish.active) {
    title = 'Formatting model installed';
    body = 'Murmel will clean up punctuation, capitalisation and paragraphs on top of the rules it already applies. You can turn it off any time.';
  } else if (polish.models.length === 0) {
    return null;
  } else if (speechReady) {
    title = 'Want tidier text? (optional)';
    body = 'A local language model cleans up punctuation, capitalisation and paragraph breaks. It is a large one-time download and it never leaves this computer. Skip it and Murmel works exactly as it does now.';
  } else {
    title = 'One optional extra, later';
    body = 'Murmel can also run a local language model to tidy punctuation and paragraphs. It is a separate, larger download — add it from Settings once your speech model has finished.';
    list = false;
  }
  return (
    <div class="onboard-polish" data-polish-offer>
      <strong>{title}</strong>
      <p class="tiny muted">{body}</p>
      {list && <PolishModelList polish={polish} />}
    </div>
  );
}

export function FirstRun() {
  const ctx = useAppCtx();
  const setup = useSpeechModelSetup({ autoDownload: true });
  const polish = usePolishModelSetup();
  const [step, setStep, stepRef] = useLive(ctx.onboardingStep ?? 'welcome');
  const [report, setReport, reportRef] = useLive(null);
  const [asked, setAsked, askedRef] = useLive(false);
  const [recording, setRecording, recordingRef] = useLive(false);
  const [awaiting, setAwaiting] = useState(false);
  const [sample, setSample] = useState(null);
  const [note, setNote] = useState(null);
  const [calibrationError, setCalibrationError] = useState(null);
  const [fieldText, setFieldText] = useState('');
  const [heard, setHeard] = useState('');
  const [failureLine, setFailureLine] = useState(null);
  const [proven, setProven] = useState(false);
  const [askingMic, setAskingMic] = useState(false);
  const fieldRef = useRef('');
  const attempt = useRef(freshAttempt(''));
  const pending = useRef(null);
  const field = useRef(null);
  const heading = useRef(null);

  const product = report?.productName;
  const say = (text) => withProductName(text, product);
  const autoPasteOn = ctx.settings?.autoPaste !== false;
  const mic = micStatusOf(report, asked);
  const micOk = micUsable(mic);
  const axOk = report?.accessibility === true;

  // Everything the long-lived listeners and timers read, as of the latest render.
  const live = useRef(null);
  live.current = { modelReady: setup.ready, autoPasteOn };

  const readReport = async () => {
    try {
      const r = await invoke('get_permissions');
      setReport(r);
      return r;
    } catch (e) {
      console.warn('get_permissions failed', e);
      return reportRef.current;
    }
  };

  const cancelCheck = () => {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
  };

  const startAttempt = () => {
    cancelCheck();
    attempt.current = freshAttempt(fieldRef.current);
    setHeard('');
    setFailureLine(null);
  };

  const succeed = (a) => {
    a.settled = true;
    cancelCheck();
    setAwaiting(false);
    setFailureLine(null);
    setProven(true);
    setStep('done');
  };

  const checkLanded = () => {
    const a = attempt.current;
    if (a.settled) return false;
    if (!attemptLanded(a, fieldRef.current, live.current.autoPasteOn)) return false;
    succeed(a);
    return true;
  };

  const fail = async (message) => {
    const a = attempt.current;
    if (a.settled) return;
    a.settled = true;
    cancelCheck();
    setAwaiting(false);
    const r = await readReport();
    if (attempt.current !== a) return;
    setFailureLine(message || null);
    const kind = failureKind({
      micStatus: micStatusOf(r, askedRef.current),
      modelReady: live.current.modelReady,
      heard: a.transcript.trim() !== '',
      autoPasteOn: live.current.autoPasteOn,
      accessibility: r?.accessibility,
    });
    setStep(FAILURE_STEPS[kind]);
  };

  const takeDone = (p) => {
    const a = attempt.current;
    if (a.settled) return;
    if (!p?.ok) {
      fail(p?.message);
      return;
    }
    a.doneOk = true;
    a.pasted = p.pasted === true;
    if (!live.current.autoPasteOn || a.transcript.trim() === '' || !a.pasted) {
      fail();
      return;
    }
    if (checkLanded()) return;
    // A paste can land a moment after the take reports back.
    pending.current = setTimeout(() => {
      pending.current = null;
      if (!checkLanded()) fail();
    }, SETTLE_RECHECK_MS);
  };

  const handlers = useRef(null);
  handlers.current = {
    recording: (on) => {
      setRecording(on);
      if (stepRef.current !== 'try-it') return;
      if (on) startAttempt();
      else setAwaiting(true);
    },
    transcript: (text) => {
      if (stepRef.current === 'calibration') {
        setSample(text);
        setAwaiting(false);
        setCalibrationError(null);
        setNote(withProductName('Zuzez sample captured — Murmel will use it to personalize.', reportRef.current?.productName));
      } else if (stepRef.current === 'try-it' && !attempt.current.settled) {
        attempt.current.transcript = text;
        setHeard(text);
      }
    },
    pasteFailed: () => {
      if (stepRef.current !== 'try-it') return;
      attempt.current.pasteFailed = true;
      fail();
    },
    transcriptError: (p) => {
      setAwaiting(false);
      if (stepRef.current === 'try-it') fail(p?.message);
      else setCalibrationError(p?.message || 'Transcription failed.');
    },
    takeDone: (p) => {
      setAwaiting(false);
      if (stepRef.current === 'try-it') takeDone(p);
      else if (!p?.ok) setCalibrationError(p?.message || 'That take produced nothing. Retry.');
    },
  };

  useEffect(() => {
    readReport();
    const off = listenAll([
      ['recording', (e) => handlers.current.recording(e.payload === true)],
      ['transcript', (e) => handlers.current.transcript(textOf(e.payload))],
      ['paste_failed', () => handlers.current.pasteFailed()],
      ['transcript_error', (e) => handlers.current.transcriptError(e.payload)],
      ['take_done', (e) => handlers.current.takeDone(e.payload)],
    ]);
    return () => {
      off();
      cancelCheck();
    };
  }, []);

  // A take that never reports back ends the wait after 30 s.
  useEffect(() => {
    if (!awaiting) return undefined;
    const timer = setTimeout(() => {
      setAwaiting(false);
      if (stepRef.current === 'try-it') fail(NO_REPLY);
      else setCalibrationError(`${NO_REPLY} Retry.`);
    }, AWAIT_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [awaiting]);

  // While a step depends on a grant, the report is read every 2 s while the window is
  // visible, and at once when it comes back or gains the focus.
  useEffect(() => {
    if (!POLLED_STEPS.includes(step)) return undefined;
    let timer = null;
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const start = () => {
      stop();
      readReport();
      timer = setInterval(readReport, PERM_POLL_MS);
    };
    const onVisibility = () => (document.visibilityState === 'hidden' ? stop() : start());
    if (document.visibilityState !== 'hidden') start();
    else readReport();
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('focus', readReport);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('focus', readReport);
    };
  }, [step]);

  // Entering a step: try-it starts an attempt with the focus in its field; every other
  // step puts the focus on its heading, so the keyboard starts at the top.
  useLayoutEffect(() => {
    if (step === 'try-it') {
      startAttempt();
      field.current?.focus();
    } else {
      heading.current?.focus();
    }
    if (step === 'done') setup.refresh();
  }, [step]);

  // ---- actions ----------------------------------------------------------------------
  const skip = () => {
    if (stepRef.current === 'welcome') {
      ctx.finishOnboarding(null, false);
      return;
    }
    cancelCheck();
    attempt.current.settled = true;
    setProven(false);
    setStep('done');
  };
  const retry = () => setStep('try-it');
  const requestMic = async () => {
    setAsked(true);
    setAskingMic(true);
    try {
      const answer = await requestMicrophoneAndWait(invoke);
      if (answer === 'denied' || answer === 'restricted') setNote(null);
    } catch (e) {
      setNote(describeFailure(e).line);
    }
    setAskingMic(false);
    await readReport();
  };
  const promptAx = async () => {
    try {
      await invoke('request_accessibility');
    } catch (e) {
      setNote(describeFailure(e).line);
    }
    setTimeout(readReport, AX_RECHECK_MS);
  };
  const openPane = (pane) => invoke('open_privacy_settings', { pane }).catch((e) => setNote(errorMessage(e)));
  const calibrate = async () => {
    if (recordingRef.current) setAwaiting(true);
    setCalibrationError(null);
    try {
      await invoke('manual_toggle');
    } catch (e) {
      setAwaiting(false);
      setCalibrationError(errorMessage(e));
    }
  };
  const tap = async () => {
    setFailureLine(null);
    try {
      await invoke('manual_toggle');
    } catch (e) {
      fail(errorMessage(e));
    }
  };
  const turnOnAutoPaste = async () => {
    const next = { ...ctx.settings, autoPaste: true };
    try {
      await invoke('save_settings', { settings: next });
      ctx.setSettings(next);
      live.current.autoPasteOn = true;
      retry();
    } catch (e) {
      setNote(errorMessage(e));
    }
  };
  const copyHeard = () =>
    invoke('copy_entry', { text: heard }).then(
      () => setNote('Copied — press Ctrl+V wherever you want it.'),
      (e) => setNote(errorMessage(e)),
    );
  const onField = (ev) => {
    const value = ev.currentTarget.value;
    fieldRef.current = value;
    setFieldText(value);
    checkLanded();
  };

  // ---- pieces -----------------------------------------------------------------------
  const row = micRow(mic);
  const micAction = (primary) =>
    row.action === 'request' ? (
      <button type="button" class={primary ? 'primary' : undefined} disabled={askingMic} onClick={requestMic}>
        Check microphone
      </button>
    ) : row.action === 'settings' ? (
      <button type="button" class="primary" onClick={() => openPane('Microphone')}>
        Open Sound settings
      </button>
    ) : null;
  // The record button of calibration and try-it: a take can start only with the
  // microphone and the model; one already running can always be stopped.
  const takeButton = (stopLabel, waitLabel, idleLabel) => ({
    disabled: awaiting || (!recording && (!micOk || !setup.ready)),
    label: recording
      ? stopLabel
      : awaiting
        ? waitLabel
        : !micOk
          ? micHint(mic)
          : !setup.ready
            ? setup.ribbon || 'Waiting for the speech model…'
            : idleLabel,
  });
  const errorBox = failureLine && (
    <p class="onboard-error" role="alert">
      {failureLine}
    </p>
  );
  const skipButton = (
    <button type="button" class="ghost" onClick={skip}>
      Skip for now
    </button>
  );
  const title = (text) => (
    <h1 ref={heading} tabIndex={-1}>
      {text}
    </h1>
  );
  const tryAgain = (enabled, primary = false) => (
    <button type="button" class={primary ? 'primary' : 'ghost'} disabled={!enabled} onClick={retry}>
      Try again
    </button>
  );
  // A step that explains why the try failed; the words heard stay visible where they
  // matter, and the auto-paste step has no error box, as its cause is a setting.
  const failureScreen = (kind, heading, lede, showHeard, actions, extra = null) => (
    <div data-try-it-failure={kind}>
      {title(heading)}
      <p class="lede">{lede}</p>
      {showHeard && <Heard text={heard} />}
      {kind !== 'auto-paste-off' && errorBox}
      {extra}
      <div class="consent-actions">{actions}</div>
    </div>
  );

  let body;
  switch (step) {
    case 'welcome': {
      const t = setup.target;
      const size = t && !setup.ready && typeof t.sizeBytes === 'number' ? ` (${sizeText(t.sizeBytes)})` : '';
      body = (
        <>
          {title('Welcome to Murmel')}
          <p class="lede">
            Local, private voice-to-text for your computer. Hold your hotkey, talk, and Murmel types for you — powered by{' '}
            {setup.models.find((m) => m.selected)?.name ?? 'a speech model'} running on this computer. Nothing leaves this machine.
          </p>
          <ol class="onboard-plan">
            <li>{say('Grant desktop permissions — each one says why Murmel needs it.')}</li>
            <li>Record a short calibration phrase so Murmel learns your voice.</li>
            <li>Try it: dictate once into a field here and watch it paste.</li>
          </ol>
          {setup.problem ? (
            <p class="bad" role="alert" data-model-line>
              {setup.problem}
            </p>
          ) : (
            <p class="muted" data-model-line>
              Meanwhile your speech model{size}{' '}
              {setup.ready ? 'is ready.' : 'downloads in the background — progress shows at the foot of this card.'}
            </p>
          )}
          <div class="consent-actions">
            <button type="button" class="primary" onClick={() => setStep('permissions')}>
              Get started
            </button>
            {skipButton}
          </div>
        </>
      );
      break;
    }
    case 'permissions':
      body = (
        <>
          {title('Grant permissions')}
          <p class="lede">{say('The desktop must allow Murmel itself to use these. Status updates live as you enable each one.')}</p>
          <div class={mic === 'authorized' ? 'perm-row ok-row' : 'perm-row bad-row'} data-mic-status={mic}>
            <span class={mic === 'authorized' ? 'status-dot on' : 'status-dot warn'} aria-hidden="true" />
            <div class="perm-row-text">
              <strong>{say(row.title)}</strong>
              <p class="tiny">{say(row.body)}</p>
            </div>
            <div class="perm-row-action">{micAction(false)}</div>
          </div>
          <div class={axOk ? 'perm-row ok-row' : 'perm-row bad-row'} data-ax-row>
            <span class={axOk ? 'status-dot on' : 'status-dot warn'} aria-hidden="true" />
            <div class="perm-row-text">
              <strong>Accessibility</strong>
              <p class="tiny">{say('The accessibility bus (AT-SPI) tells Murmel which field has the focus, so each take lands where you are typing.')}</p>
              {!axOk && (
                <p class="tiny muted">
                  {say("Turn on assistive technologies in your desktop's Accessibility settings, then restart Murmel.")}
                </p>
              )}
            </div>
            <div class="perm-row-action">
              <button type="button" class={axOk ? undefined : 'primary'} onClick={promptAx}>
                {axOk ? 'On ✓' : 'Check again'}
              </button>
            </div>
          </div>
          <PermissionRepairRows report={report} refresh={readReport} />
          <div class="consent-actions">
            <button type="button" class="ghost" onClick={() => setStep('welcome')}>
              Back
            </button>
            {micOk ? (
              <button type="button" class="primary" onClick={() => setStep('calibration')}>
                Continue
              </button>
            ) : (
              <button type="button" class="ghost" onClick={skip}>
                Continue without dictation
              </button>
            )}
          </div>
        </>
      );
      break;
    case 'calibration': {
      const { disabled, label } = takeButton('■ Stop & save', 'Transcribing…', sample ? '● Record again' : '● Start recording');
      body = (
        <>
          {title('Calibrate your voice')}
          <p class="lede">
            {say(
              'Tap record and read this phrase out loud, then tap again to stop. Murmel keeps the sample locally to personalize your dictation.',
            )}
          </p>
          <blockquote class="onboard-phrase">“{say(PHRASE)}”</blockquote>
          <button type="button" class="primary big" disabled={disabled} onClick={calibrate}>
            {label}
          </button>
          {!micOk && (
            <p class="tiny">
              Calibration records a real take, so it needs the microphone.{' '}
              <button type="button" class="ghost" onClick={() => setStep('permissions')}>
                Back to permissions
              </button>
            </p>
          )}
          <Heard text={sample} />
          {calibrationError && (
            <p class="onboard-error" role="alert">
              {calibrationError}{' '}
              <button
                type="button"
                class="ghost"
                onClick={() => {
                  setCalibrationError(null);
                  if (!recordingRef.current) calibrate();
                }}
              >
                Retry
              </button>
            </p>
          )}
          <div class="consent-actions">
            <button type="button" class="ghost" onClick={() => setStep('permissions')}>
              Back
            </button>
            <button type="button" class="primary" disabled={recording} onClick={() => setStep('try-it')}>
              {sample ? 'Continue' : 'Skip calibration'}
            </button>
          </div>
        </>
      );
      break;
    }
    case 'try-it': {
      const { disabled, label } = takeButton('■ Stop', 'Pasting…', '● Or tap here instead of the hotkey');
      body = (
        <>
          {title('Try it')}
          <p class="lede">
            Click in the box below, hold <kbd>{holdKey(ctx.status, ctx.settings)}</kbd>, say anything, and let go.{' '}
            {say('Murmel pastes what you said right here — the same way it will in every other app.')}
          </p>
          <textarea
            ref={field}
            class="onboard-field"
            rows={3}
            aria-label="Try-it text field"
            placeholder="Your words land here…"
            value={fieldText}
            onInput={onField}
          />
          <button type="button" class="primary" disabled={disabled} onMouseDown={(ev) => ev.preventDefault()} onClick={tap}>
            {label}
          </button>
          <Heard text={heard} />
          <div class="consent-actions">
            <button type="button" class="ghost" disabled={recording} onClick={() => setStep('calibration')}>
              Back
            </button>
            <button type="button" class="ghost" disabled={recording} onClick={skip}>
              Skip for now
            </button>
          </div>
        </>
      );
      break;
    }
    case 'try-it-no-mic':
      body = failureScreen('no-mic', say('Murmel couldn’t hear you'), say(row.body), false, [
        micAction(true),
        tryAgain(micOk),
        skipButton,
      ]);
      break;
    case 'try-it-no-accessibility':
      body = failureScreen(
        'no-accessibility',
        say('Murmel heard you but can’t paste'),
        say(
          'Pasting needs the Accessibility permission. Open your desktop’s Accessibility settings, turn on assistive technologies, then restart Murmel and come back.',
        ),
        true,
        [
          <button type="button" class="primary" onClick={() => openPane('Accessibility')}>
            Open Accessibility settings
          </button>,
          tryAgain(axOk),
          skipButton,
        ],
      );
      break;
    case 'try-it-no-model':
      body = failureScreen(
        'no-model',
        'The speech model isn’t ready',
        say('Murmel transcribes on this computer, so it needs its speech model before it can turn your voice into text.'),
        false,
        [tryAgain(setup.ready, true), skipButton],
        <SpeechModelList setup={setup} />,
      );
      break;
    case 'try-it-paste-refused':
      body = failureScreen(
        'paste-refused',
        'The text didn’t land',
        say(
          'Murmel pastes into whatever text field has the cursor when you let go of the hotkey. This time nothing took the paste — usually because the cursor wasn’t in the box. Your words are not lost: copy them and paste them yourself, or try again with the cursor in the box.',
        ),
        true,
        [
          heard && (
            <button type="button" class="primary" onClick={copyHeard}>
              Copy to clipboard
            </button>
          ),
          tryAgain(true),
          skipButton,
        ],
      );
      break;
    case 'try-it-no-speech':
      body = failureScreen(
        'no-speech',
        say('Murmel didn’t catch any words'),
        'That take ended without any text, so there was nothing to paste. Hold the hotkey a moment longer and speak clearly, then let go.',
        false,
        [tryAgain(true, true), skipButton],
      );
      break;
    case 'try-it-auto-paste-off':
      body = failureScreen(
        'auto-paste-off',
        'Automatic paste is turned off',
        say(
          'Murmel heard you and copied your words, but “Paste my words automatically” is off in Settings, so it did not paste them. Turn it on to have Murmel paste for you, or keep it off and paste with Ctrl+V yourself.',
        ),
        true,
        [
          <button type="button" class="primary" onClick={turnOnAutoPaste}>
            Turn on automatic paste
          </button>,
          <button type="button" class="ghost" onClick={skip}>
            Keep it off
          </button>,
        ],
      );
      break;
    default:
      body = (
        <>
          {title(proven ? 'It works — you’re all set 🎉' : 'Setup skipped for now')}
          {!proven && (
            <p class="lede">
              {say('Dictation hasn’t pasted yet, so Murmel will keep a reminder in the main window until your first take lands.')}
            </p>
          )}
          <p class="lede">
            {say(
              `Hold ${holdKey(ctx.status, ctx.settings)} anywhere, talk, and Murmel types it out. Double-tap to go hands-free. You can replay this setup any time from Settings.`,
            )}
          </p>
          <ul class="onboard-recap">
            <Recap ok={micOk}>Microphone</Recap>
            <Recap ok={axOk}>Accessibility</Recap>
            <Recap ok={setup.ready}>Speech model</Recap>
            <Recap ok={!!sample}>Zuzez sample</Recap>
            <Recap ok={proven}>Dictation pasted</Recap>
          </ul>
          <PolishOffer polish={polish} speechReady={setup.ready} />
          <div class="consent-actions">
            <button type="button" class="ghost" onClick={() => setStep('try-it')}>
              Back
            </button>
            <button type="button" class="primary" onClick={() => ctx.finishOnboarding(sample, proven)}>
              Finish setup
            </button>
          </div>
        </>
      );
  }

  return (
    <div class="onboard-overlay" data-first-run data-step={step}>
      <ToastStack />
      <div class="consent-card onboard-card">
        <Dots step={step} />
        {body}
        {note && (
          <p class="tiny onboard-note" role="status">
            {note}
          </p>
        )}
        <div class="onboard-foot">
          <ModelRibbon setup={setup} />
        </div>
      </div>
    </div>
  );
}
