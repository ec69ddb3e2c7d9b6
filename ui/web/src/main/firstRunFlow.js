// What the first run keeps and does: the permission report and when it is read again,
// one try of dictation into the card's field from key down to landed paste, the take's
// events, the focus on entering a step, and what the steps' buttons do.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listenAll } from '../shared/bridge.js';
import { describeFailure, errorMessage, withProductName } from '../shared/failures.js';
import {
  AWAIT_LIMIT_MS,
  FAILURE_STEPS,
  PERM_POLL_MS,
  POLLED_STEPS,
  SETTLE_RECHECK_MS,
  attemptLanded,
  failureKind,
  micRow,
  micStatusOf,
  micUsable,
} from '../shared/firstRun.js';
import { requestMicrophoneAndWait } from '../shared/permissions.js';
import { useAppCtx, useLive } from './AppContext.jsx';
import { usePolishModelSetup, useSpeechModelSetup } from './ModelSetup.jsx';
import { AX_RECHECK_MS } from './Permissions.jsx';

const NO_REPLY = "Murmel didn't hear back from the recorder.";

const freshAttempt = (baseline) => ({ baseline, transcript: '', pasteFailed: false, pasted: false, doneOk: false, settled: false });
const textOf = (payload) => (typeof payload === 'string' ? payload : typeof payload?.text === 'string' ? payload.text : '');

// The desktop's permission report, read once on opening, and whether the microphone
// has been asked for on this run.
function usePermissionReport() {
  const [report, setReport, reportRef] = useLive(null);
  const [asked, setAsked, askedRef] = useLive(false);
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
  useEffect(() => {
    readReport();
  }, []);
  return { report, reportRef, readReport, asked, setAsked, askedRef };
}

// While a step depends on a grant, the report is read every 2 s while the window is
// visible, and at once when it comes back or gains the focus.
function usePermissionPolling(step, readReport) {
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
}

// One try of dictation into the card's field: it succeeds when the words land in the
// field, and otherwise ends on the failure step that explains why.
function useTryAttempt({ readReport, askedRef, live, setStep, setAwaiting }) {
  const [fieldText, setFieldText] = useState('');
  const [heard, setHeard] = useState('');
  const [failureLine, setFailureLine] = useState(null);
  const [proven, setProven] = useState(false);
  const fieldRef = useRef('');
  const attempt = useRef(freshAttempt(''));
  const pending = useRef(null);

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
  const hear = (text) => {
    if (attempt.current.settled) return;
    attempt.current.transcript = text;
    setHeard(text);
  };
  const pasteRefused = () => {
    attempt.current.pasteFailed = true;
    fail();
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
  // Skipping ends the try unproven; a take still reporting back changes nothing.
  const abandon = () => {
    cancelCheck();
    attempt.current.settled = true;
    setProven(false);
  };
  const onField = (ev) => {
    const value = ev.currentTarget.value;
    fieldRef.current = value;
    setFieldText(value);
    checkLanded();
  };
  return { fieldText, heard, failureLine, setFailureLine, proven, startAttempt, cancelCheck, fail, hear, pasteRefused, takeDone, abandon, onField };
}

// The recorder's events go to calibration or to the try, whichever step is showing, and
// a take that never reports back ends the wait after 30 s.
function useTakeEvents(fr) {
  const { stepRef, setAwaiting, setCalibrationError, tryIt } = fr;
  const handlers = useRef(null);
  handlers.current = {
    recording: (on) => {
      fr.setRecording(on);
      if (stepRef.current !== 'try-it') return;
      if (on) tryIt.startAttempt();
      else setAwaiting(true);
    },
    transcript: (text) => {
      if (stepRef.current === 'calibration') {
        fr.setSample(text);
        setAwaiting(false);
        setCalibrationError(null);
        fr.setNote(withProductName('Zuzez sample captured — Murmel will use it to personalize.', fr.reportRef.current?.productName));
      } else if (stepRef.current === 'try-it') {
        tryIt.hear(text);
      }
    },
    pasteFailed: () => {
      if (stepRef.current === 'try-it') tryIt.pasteRefused();
    },
    transcriptError: (p) => {
      setAwaiting(false);
      if (stepRef.current === 'try-it') tryIt.fail(p?.message);
      else setCalibrationError(p?.message || 'Transcription failed.');
    },
    takeDone: (p) => {
      setAwaiting(false);
      if (stepRef.current === 'try-it') tryIt.takeDone(p);
      else if (!p?.ok) setCalibrationError(p?.message || 'That take produced nothing. Retry.');
    },
  };

  useEffect(() => {
    const off = listenAll([
      ['recording', (e) => handlers.current.recording(e.payload === true)],
      ['transcript', (e) => handlers.current.transcript(textOf(e.payload))],
      ['paste_failed', () => handlers.current.pasteFailed()],
      ['transcript_error', (e) => handlers.current.transcriptError(e.payload)],
      ['take_done', (e) => handlers.current.takeDone(e.payload)],
    ]);
    return () => {
      off();
      tryIt.cancelCheck();
    };
  }, []);

  useEffect(() => {
    if (!fr.awaiting) return undefined;
    const timer = setTimeout(() => {
      setAwaiting(false);
      if (stepRef.current === 'try-it') tryIt.fail(NO_REPLY);
      else setCalibrationError(`${NO_REPLY} Retry.`);
    }, AWAIT_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [fr.awaiting]);
}

// Entering a step: try-it starts an attempt with the focus in its field; every other
// step puts the focus on its heading, so the keyboard starts at the top.
function useStepFocus({ step, tryIt, field, heading, setup }) {
  useLayoutEffect(() => {
    if (step === 'try-it') {
      tryIt.startAttempt();
      field.current?.focus();
    } else {
      heading.current?.focus();
    }
    if (step === 'done') setup.refresh();
  }, [step]);
}

// What the steps' buttons do.
function firstRunActions(fr) {
  const { ctx, setStep, setNote, setAwaiting, setCalibrationError, tryIt, readReport } = fr;
  const skip = () => {
    if (fr.stepRef.current === 'welcome') {
      ctx.finishOnboarding(null, false);
      return;
    }
    tryIt.abandon();
    setStep('done');
  };
  const retry = () => setStep('try-it');
  const requestMic = async () => {
    fr.setAsked(true);
    fr.setAskingMic(true);
    try {
      const answer = await requestMicrophoneAndWait(invoke);
      if (answer === 'denied' || answer === 'restricted') setNote(null);
    } catch (e) {
      setNote(describeFailure(e).line);
    }
    fr.setAskingMic(false);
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
    if (fr.recordingRef.current) setAwaiting(true);
    setCalibrationError(null);
    try {
      await invoke('manual_toggle');
    } catch (e) {
      setAwaiting(false);
      setCalibrationError(errorMessage(e));
    }
  };
  const tap = async () => {
    tryIt.setFailureLine(null);
    try {
      await invoke('manual_toggle');
    } catch (e) {
      tryIt.fail(errorMessage(e));
    }
  };
  const turnOnAutoPaste = async () => {
    const next = { ...ctx.settings, autoPaste: true };
    try {
      await invoke('save_settings', { settings: next });
      ctx.setSettings(next);
      fr.live.current.autoPasteOn = true;
      retry();
    } catch (e) {
      setNote(errorMessage(e));
    }
  };
  const copyHeard = () =>
    invoke('copy_entry', { text: tryIt.heard }).then(
      () => setNote('Copied — press Ctrl+V wherever you want it.'),
      (e) => setNote(errorMessage(e)),
    );
  return { skip, retry, requestMic, promptAx, openPane, calibrate, tap, turnOnAutoPaste, copyHeard };
}

// Everything the first run's steps show and do, as of this render.
export function useFirstRun() {
  const ctx = useAppCtx();
  const setup = useSpeechModelSetup({ autoDownload: true });
  const polish = usePolishModelSetup();
  const [step, setStep, stepRef] = useLive(ctx.onboardingStep ?? 'welcome');
  const [recording, setRecording, recordingRef] = useLive(false);
  const [awaiting, setAwaiting] = useState(false);
  const [sample, setSample] = useState(null);
  const [note, setNote] = useState(null);
  const [calibrationError, setCalibrationError] = useState(null);
  const [askingMic, setAskingMic] = useState(false);
  const field = useRef(null);
  const heading = useRef(null);
  const perms = usePermissionReport();
  const autoPasteOn = ctx.settings?.autoPaste !== false;

  // Everything the long-lived listeners and timers read, as of the latest render.
  const live = useRef(null);
  live.current = { modelReady: setup.ready, autoPasteOn };

  const tryIt = useTryAttempt({ readReport: perms.readReport, askedRef: perms.askedRef, live, setStep, setAwaiting });
  const mic = micStatusOf(perms.report, perms.asked);
  const fr = {
    ...perms,
    ctx,
    setup,
    polish,
    step,
    setStep,
    stepRef,
    recording,
    setRecording,
    recordingRef,
    awaiting,
    setAwaiting,
    sample,
    setSample,
    note,
    setNote,
    calibrationError,
    setCalibrationError,
    askingMic,
    setAskingMic,
    field,
    heading,
    live,
    tryIt,
    mic,
    row: micRow(mic),
    micOk: micUsable(mic),
    axOk: perms.report?.accessibility === true,
    say: (text) => withProductName(text, perms.report?.productName),
  };
  useTakeEvents(fr);
  usePermissionPolling(step, perms.readReport);
  useStepFocus(fr);
  fr.actions = firstRunActions(fr);
  return fr;
}
