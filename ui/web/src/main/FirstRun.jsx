// The first run: permissions, the speech model, a calibration phrase and one take
// pasted into a field on the card, with a step that explains each way a try can fail.
import { sizeText } from '../shared/models.js';
import { holdKey } from '../shared/status.js';
import { PROGRESS, micHint, progressIndex } from '../shared/firstRun.js';
import { PolishModelList, ModelRibbon, SpeechModelList } from './ModelSetup.jsx';
import { PermissionRepairRows } from './Permissions.jsx';
import { ToastStack } from './Toasts.jsx';
import { useFirstRun } from './firstRunFlow.js';
import '../styles/setup.css';

const PHRASE = 'The quick brown fox jumps over the lazy dog, and Murmel is listening.';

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


// ---- pieces the steps share -----------------------------------------------------------
function StepTitle({ fr, children }) {
  return (
    <h1 ref={fr.heading} tabIndex={-1}>
      {children}
    </h1>
  );
}

function SkipButton({ fr }) {
  return (
    <button type="button" class="ghost" onClick={fr.actions.skip}>
      Skip for now
    </button>
  );
}

function TryAgain({ fr, enabled, primary = false }) {
  return (
    <button type="button" class={primary ? 'primary' : 'ghost'} disabled={!enabled} onClick={fr.actions.retry}>
      Try again
    </button>
  );
}

function MicAction({ fr, primary }) {
  if (fr.row.action === 'request') {
    return (
      <button type="button" class={primary ? 'primary' : undefined} disabled={fr.askingMic} onClick={fr.actions.requestMic}>
        Check microphone
      </button>
    );
  }
  if (fr.row.action === 'settings') {
    return (
      <button type="button" class="primary" onClick={() => fr.actions.openPane('Microphone')}>
        Open Sound settings
      </button>
    );
  }
  return null;
}

// The record button of calibration and try-it: a take can start only with the
// microphone and the model; one already running can always be stopped.
function takeButton(fr, stopLabel, waitLabel, idleLabel) {
  const { awaiting, recording, micOk, mic, setup } = fr;
  return {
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
  };
}

// ---- the steps ------------------------------------------------------------------------
function WelcomeStep({ fr }) {
  const { setup, say } = fr;
  const t = setup.target;
  const size = t && !setup.ready && typeof t.sizeBytes === 'number' ? ` (${sizeText(t.sizeBytes)})` : '';
  return (
    <>
      <StepTitle fr={fr}>Welcome to Murmel</StepTitle>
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
        <button type="button" class="primary" onClick={() => fr.setStep('permissions')}>
          Get started
        </button>
        <SkipButton fr={fr} />
      </div>
    </>
  );
}

function MicPermissionRow({ fr }) {
  const { mic, row, say } = fr;
  return (
    <div class={mic === 'authorized' ? 'perm-row ok-row' : 'perm-row bad-row'} data-mic-status={mic}>
      <span class={mic === 'authorized' ? 'status-dot on' : 'status-dot warn'} aria-hidden="true" />
      <div class="perm-row-text">
        <strong>{say(row.title)}</strong>
        <p class="tiny">{say(row.body)}</p>
      </div>
      <div class="perm-row-action">
        <MicAction fr={fr} primary={false} />
      </div>
    </div>
  );
}

function AccessibilityRow({ fr }) {
  const { axOk, say } = fr;
  return (
    <div class={axOk ? 'perm-row ok-row' : 'perm-row bad-row'} data-ax-row>
      <span class={axOk ? 'status-dot on' : 'status-dot warn'} aria-hidden="true" />
      <div class="perm-row-text">
        <strong>Accessibility</strong>
        <p class="tiny">{say('The accessibility bus (AT-SPI) tells Murmel which field has the focus, so each take lands where you are typing.')}</p>
        {!axOk && (
          <p class="tiny muted">{say("Turn on assistive technologies in your desktop's Accessibility settings, then restart Murmel.")}</p>
        )}
      </div>
      <div class="perm-row-action">
        <button type="button" class={axOk ? undefined : 'primary'} onClick={fr.actions.promptAx}>
          {axOk ? 'On ✓' : 'Check again'}
        </button>
      </div>
    </div>
  );
}

function PermissionsStep({ fr }) {
  const { setStep } = fr;
  return (
    <>
      <StepTitle fr={fr}>Grant permissions</StepTitle>
      <p class="lede">{fr.say('The desktop must allow Murmel itself to use these. Status updates live as you enable each one.')}</p>
      <MicPermissionRow fr={fr} />
      <AccessibilityRow fr={fr} />
      <PermissionRepairRows report={fr.report} refresh={fr.readReport} />
      <div class="consent-actions">
        <button type="button" class="ghost" onClick={() => setStep('welcome')}>
          Back
        </button>
        {fr.micOk ? (
          <button type="button" class="primary" onClick={() => setStep('calibration')}>
            Continue
          </button>
        ) : (
          <button type="button" class="ghost" onClick={fr.actions.skip}>
            Continue without dictation
          </button>
        )}
      </div>
    </>
  );
}

function CalibrationStep({ fr }) {
  const { sample, say, setStep, calibrationError, actions } = fr;
  const { disabled, label } = takeButton(fr, '■ Stop & save', 'Transcribing…', sample ? '● Record again' : '● Start recording');
  return (
    <>
      <StepTitle fr={fr}>Calibrate your voice</StepTitle>
      <p class="lede">
        {say(
          'Tap record and read this phrase out loud, then tap again to stop. Murmel keeps the sample locally to personalize your dictation.',
        )}
      </p>
      <blockquote class="onboard-phrase">“{say(PHRASE)}”</blockquote>
      <button type="button" class="primary big" disabled={disabled} onClick={actions.calibrate}>
        {label}
      </button>
      {!fr.micOk && (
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
              fr.setCalibrationError(null);
              if (!fr.recordingRef.current) actions.calibrate();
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
        <button type="button" class="primary" disabled={fr.recording} onClick={() => setStep('try-it')}>
          {sample ? 'Continue' : 'Skip calibration'}
        </button>
      </div>
    </>
  );
}

function TryItStep({ fr }) {
  const { ctx, tryIt, recording, actions } = fr;
  const { disabled, label } = takeButton(fr, '■ Stop', 'Pasting…', '● Or tap here instead of the hotkey');
  return (
    <>
      <StepTitle fr={fr}>Try it</StepTitle>
      <p class="lede">
        Click in the box below, hold <kbd>{holdKey(ctx.status, ctx.settings)}</kbd>, say anything, and let go.{' '}
        {fr.say('Murmel pastes what you said right here — the same way it will in every other app.')}
      </p>
      <textarea
        ref={fr.field}
        class="onboard-field"
        rows={3}
        aria-label="Try-it text field"
        placeholder="Your words land here…"
        value={tryIt.fieldText}
        onInput={tryIt.onField}
      />
      <button type="button" class="primary" disabled={disabled} onMouseDown={(ev) => ev.preventDefault()} onClick={actions.tap}>
        {label}
      </button>
      <Heard text={tryIt.heard} />
      <div class="consent-actions">
        <button type="button" class="ghost" disabled={recording} onClick={() => fr.setStep('calibration')}>
          Back
        </button>
        <button type="button" class="ghost" disabled={recording} onClick={actions.skip}>
          Skip for now
        </button>
      </div>
    </>
  );
}

// A step that explains why the try failed; the words heard stay visible where they
// matter, and the auto-paste step has no error box, as its cause is a setting.
function FailureScreen({ fr, kind, title, lede, showHeard = false, extra = null, children }) {
  const { failureLine } = fr.tryIt;
  return (
    <div data-try-it-failure={kind}>
      <StepTitle fr={fr}>{title}</StepTitle>
      <p class="lede">{lede}</p>
      {showHeard && <Heard text={fr.tryIt.heard} />}
      {kind !== 'auto-paste-off' && failureLine && (
        <p class="onboard-error" role="alert">
          {failureLine}
        </p>
      )}
      {extra}
      <div class="consent-actions">{children}</div>
    </div>
  );
}

function NoMicStep({ fr }) {
  return (
    <FailureScreen fr={fr} kind="no-mic" title={fr.say('Murmel couldn’t hear you')} lede={fr.say(fr.row.body)}>
      <MicAction fr={fr} primary />
      <TryAgain fr={fr} enabled={fr.micOk} />
      <SkipButton fr={fr} />
    </FailureScreen>
  );
}

function NoAccessibilityStep({ fr }) {
  const lede = fr.say(
    'Pasting needs the Accessibility permission. Open your desktop’s Accessibility settings, turn on assistive technologies, then restart Murmel and come back.',
  );
  return (
    <FailureScreen fr={fr} kind="no-accessibility" title={fr.say('Murmel heard you but can’t paste')} lede={lede} showHeard>
      <button type="button" class="primary" onClick={() => fr.actions.openPane('Accessibility')}>
        Open Accessibility settings
      </button>
      <TryAgain fr={fr} enabled={fr.axOk} />
      <SkipButton fr={fr} />
    </FailureScreen>
  );
}

function NoModelStep({ fr }) {
  const lede = fr.say('Murmel transcribes on this computer, so it needs its speech model before it can turn your voice into text.');
  return (
    <FailureScreen fr={fr} kind="no-model" title="The speech model isn’t ready" lede={lede} extra={<SpeechModelList setup={fr.setup} />}>
      <TryAgain fr={fr} enabled={fr.setup.ready} primary />
      <SkipButton fr={fr} />
    </FailureScreen>
  );
}

function PasteRefusedStep({ fr }) {
  const lede = fr.say(
    'Murmel pastes into whatever text field has the cursor when you let go of the hotkey. This time nothing took the paste — usually because the cursor wasn’t in the box. Your words are not lost: copy them and paste them yourself, or try again with the cursor in the box.',
  );
  return (
    <FailureScreen fr={fr} kind="paste-refused" title="The text didn’t land" lede={lede} showHeard>
      {fr.tryIt.heard && (
        <button type="button" class="primary" onClick={fr.actions.copyHeard}>
          Copy to clipboard
        </button>
      )}
      <TryAgain fr={fr} enabled />
      <SkipButton fr={fr} />
    </FailureScreen>
  );
}

function NoSpeechStep({ fr }) {
  const lede =
    'That take ended without any text, so there was nothing to paste. Hold the hotkey a moment longer and speak clearly, then let go.';
  return (
    <FailureScreen fr={fr} kind="no-speech" title={fr.say('Murmel didn’t catch any words')} lede={lede}>
      <TryAgain fr={fr} enabled primary />
      <SkipButton fr={fr} />
    </FailureScreen>
  );
}

function AutoPasteOffStep({ fr }) {
  const lede = fr.say(
    'Murmel heard you and copied your words, but “Paste my words automatically” is off in Settings, so it did not paste them. Turn it on to have Murmel paste for you, or keep it off and paste with Ctrl+V yourself.',
  );
  return (
    <FailureScreen fr={fr} kind="auto-paste-off" title="Automatic paste is turned off" lede={lede} showHeard>
      <button type="button" class="primary" onClick={fr.actions.turnOnAutoPaste}>
        Turn on automatic paste
      </button>
      <button type="button" class="ghost" onClick={fr.actions.skip}>
        Keep it off
      </button>
    </FailureScreen>
  );
}

function DoneStep({ fr }) {
  const { ctx, say, setup, sample } = fr;
  const { proven } = fr.tryIt;
  return (
    <>
      <StepTitle fr={fr}>{proven ? 'It works — you’re all set 🎉' : 'Setup skipped for now'}</StepTitle>
      {!proven && (
        <p class="lede">{say('Dictation hasn’t pasted yet, so Murmel will keep a reminder in the main window until your first take lands.')}</p>
      )}
      <p class="lede">
        {say(
          `Hold ${holdKey(ctx.status, ctx.settings)} anywhere, talk, and Murmel types it out. Double-tap to go hands-free. You can replay this setup any time from Settings.`,
        )}
      </p>
      <ul class="onboard-recap">
        <Recap ok={fr.micOk}>Microphone</Recap>
        <Recap ok={fr.axOk}>Accessibility</Recap>
        <Recap ok={setup.ready}>Speech model</Recap>
        <Recap ok={!!sample}>Zuzez sample</Recap>
        <Recap ok={proven}>Dictation pasted</Recap>
      </ul>
      <PolishOffer polish={fr.polish} speechReady={setup.ready} />
      <div class="consent-actions">
        <button type="button" class="ghost" onClick={() => fr.setStep('try-it')}>
          Back
        </button>
        <button type="button" class="primary" onClick={() => ctx.finishOnboarding(sample, proven)}>
          Finish setup
        </button>
      </div>
    </>
  );
}

// Every step by its name; any other name shows the closing step.
const STEPS = {
  welcome: WelcomeStep,
  permissions: PermissionsStep,
  calibration: CalibrationStep,
  'try-it': TryItStep,
  'try-it-no-mic': NoMicStep,
  'try-it-no-accessibility': NoAccessibilityStep,
  'try-it-no-model': NoModelStep,
  'try-it-paste-refused': PasteRefusedStep,
  'try-it-no-speech': NoSpeechStep,
  'try-it-auto-paste-off': AutoPasteOffStep,
};

export function FirstRun() {
  const fr = useFirstRun();
  const { step, note } = fr;
  const Step = Object.hasOwn(STEPS, step) ? STEPS[step] : DoneStep;
  return (
    <div class="onboard-overlay" data-first-run data-step={step}>
      <ToastStack />
      <div class="consent-card onboard-card">
        <Dots step={step} />
        <Step fr={fr} />
        {note && (
          <p class="tiny onboard-note" role="status">
            {note}
          </p>
        )}
        <div class="onboard-foot">
          <ModelRibbon setup={fr.setup} />
        </div>
      </div>
    </div>
  );
}
