// What the permission report means for the pages: the Permissions page's head line,
// the health banner, the repair rows and their states, and the microphone request.
import { describeFailure, withProductName } from './failures.js';

export const MIC_STATUSES = ['authorized', 'denied', 'restricted', 'not_determined', 'no_server', 'no_source', 'busy', 'silent'];
export const MIC_POLL_MS = 400;
export const MIC_POLL_MAX = 150;

// An answer outside the known words is treated as a policy block: nothing the user can
// do here will change it.
const micWord = (status) => (MIC_STATUSES.includes(status) ? status : 'restricted');

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks for the microphone; while the sound server has not decided, re-reads the status every
// 400 ms, at most 150 times. Resolves with the status word; a failed command rejects.
export async function requestMicrophoneAndWait(invoke, sleep = pause) {
  const first = micWord(await invoke('request_microphone'));
  if (first !== 'not_determined') return first;
  for (let i = 0; i < MIC_POLL_MAX; i++) {
    await sleep(MIC_POLL_MS);
    const now = micWord(await invoke('microphone_status'));
    if (now !== 'not_determined') return now;
  }
  return 'not_determined';
}

export const productOf = (report) => {
  const name = typeof report?.productName === 'string' ? report.productName.trim() : '';
  return name || 'Murmel';
};

export const PROBE_KEYS = ['accessibility', 'listenEvent', 'postEvent', 'microphone'];

export function devHostAttributed(report) {
  const probe = report?.probe;
  if (!probe) return false;
  if (probe.devHostAttributed === true) return true;
  return PROBE_KEYS.every((k) => probe[k]?.state === 'dev_host_attributed');
}

const ALL_GOOD = 'All critical permissions look good for Murmel.';

// The Permissions page's head line.
export function permissionsHeadline(report) {
  const product = productOf(report);
  const summary = typeof report?.summary === 'string' ? report.summary : '';
  const allGood =
    report?.allCriticalOk === true &&
    report?.accessibility === true &&
    (summary === ALL_GOOD || summary === withProductName(ALL_GOOD, product));
  return allGood ? `Everything ${product} needs is granted. Nothing to fix here.` : summary;
}

// ---- health banner ------------------------------------------------------------------

const AUDIO_SETTINGS_PATH = 'Sound › Output';

// The banner above every page: null when hidden, else { line, notes, open (the first
// denied grant, whose pane the button opens), reminder }.
export function healthBanner(report, settings) {
  const product = report?.productName;
  const denied = (Array.isArray(report?.grants) ? report.grants : []).filter((g) => g && g.status === 'denied');
  if (denied.length === 0) {
    const reminder =
      settings?.onboarded === true && settings?.dictationProven === false && settings?.autoPaste !== false;
    if (!reminder) return null;
    return {
      reminder: true,
      line: withProductName("Dictation hasn't pasted yet — try it once to confirm Murmel works.", product),
      notes: [],
      open: null,
    };
  }
  const first = denied[0];
  const path = report.checkedBundlePath || withProductName('Murmel', product);
  const detail =
    first.key === 'audio_capture'
      ? `No system audio reached ${path} in the last 2 meetings while other apps were playing sound — check the monitor of your default output in your desktop's Settings › ${AUDIO_SETTINGS_PATH} (or in pavucontrol), then start a new meeting.`
      : first.detail ?? '';
  const line =
    denied.length === 1 ? detail : `${denied.map((g) => g.label).join(' and ')} are off for ${productOf(report)}. ${detail}`;
  const notes = [];
  for (const c of Array.isArray(report.failingConditions) ? report.failingConditions : []) {
    notes.push(
      report.checkedBundlePath
        ? `${c.label} is off for ${report.checkedBundlePath} (${c.api} = ${c.observed}).`
        : `${c.text}.`,
    );
  }
  for (const s of Array.isArray(report.staleGrants) ? report.staleGrants : []) notes.push(s.message);
  for (const p of Array.isArray(report.duplicateBundles) ? report.duplicateBundles : []) {
    notes.push(withProductName(`Another copy of Murmel at ${p} may hold the permission.`, product));
  }
  return { reminder: false, line, notes, open: first };
}

// ---- repair rows --------------------------------------------------------------------

const SERVICE_OF = { accessibility: 'accessibility', listenEvent: 'listen_event', postEvent: 'post_event', microphone: 'microphone' };
const PANE_NAME = { accessibility: 'Accessibility', post_event: 'Accessibility', listen_event: 'Keyboard', microphone: 'Microphone' };

export const isBadProbe = (p) => p?.state === 'denied' || p?.state === 'stale_identity';

// The probes that need a repair, in the order they are offered: accessibility, input
// monitoring, microphone; event posting only when accessibility itself is fine, since
// repairing accessibility repairs posting too.
export function badProbes(report) {
  const probe = report?.probe ?? {};
  const list = ['accessibility', 'listenEvent', 'microphone']
    .filter((k) => isBadProbe(probe[k]))
    .map((k) => ({ ...probe[k], service: SERVICE_OF[k] }));
  if (isBadProbe(probe.postEvent) && !isBadProbe(probe.accessibility)) {
    list.splice(Math.min(1, list.length), 0, { ...probe.postEvent, service: 'post_event' });
  }
  return list;
}

// Title and body of a bad probe's row.
export function repairCopy(probe, product) {
  const pane = PANE_NAME[probe.service] ?? probe.service;
  const say = (t) => withProductName(t, product);
  if (probe.state === 'stale_identity') {
    return {
      title: say(`${probe.label}: the desktop lists Murmel as allowed, but that permission belongs to an older Murmel.`),
      body: say(
        `The setting you see in the desktop's settings was given to a differently signed Murmel, so it does nothing for this one. Repair clears Murmel's own entry and opens ${pane} — switch Murmel on there.`,
      ),
    };
  }
  return {
    title: say(`${probe.label} is off for Murmel.`),
    body: say(`${probe.api} answered no. Repair checks again and opens your desktop's ${pane} settings — turn it on there.`),
  };
}

export const IDLE = { phase: 'idle', line: '' };
const REPAIR_FALLBACK = "Murmel could not repair that permission — open your desktop's settings for it, then restart Murmel.";

// The next repair state of one service. Steps: { kind: 'pressed' } | { kind: 'failed',
// error } | { kind: 'outcome', outcome } | { kind: 'event', phase, message, service }.
export function nextRepair(state, step, product) {
  const s = state ?? IDLE;
  const say = (t) => withProductName(t, product);
  switch (step.kind) {
    case 'pressed':
      return { phase: 'running', line: say("Resetting Murmel's entry…") };
    case 'failed':
      return { phase: 'failed', line: 'Repair could not run.', detail: describeFailure(step.error, REPAIR_FALLBACK).line };
    case 'outcome': {
      const o = step.outcome ?? {};
      if (o.ok) {
        if (s.phase !== 'running' && s.phase !== 'idle') return s;
        const next = { phase: 'waiting', line: withProductName('Waiting for you to switch Murmel on…', o.product || product) };
        if (o.summary) next.detail = o.summary;
        return next;
      }
      const detail = [o.stderr, o.manualSteps].filter((x) => typeof x === 'string' && x.trim() !== '').join(' ');
      return { phase: 'failed', line: 'Repair could not reset the permission.', detail };
    }
    case 'event':
      switch (step.phase) {
        case 'waiting':
          if (['waiting', 'fixed', 'relaunch'].includes(s.phase)) return s;
          return { phase: 'waiting', line: step.message || say('Waiting for you to switch Murmel on…') };
        case 'fixed':
          return { phase: 'fixed', line: 'Fixed' };
        case 'relaunch':
          return { phase: 'relaunch', line: step.message || say('Granted — quit and reopen Murmel to finish') };
        case 'timed_out': {
          const tail = step.service === 'listen_event' ? say(' If you already switched it on, quit and reopen Murmel to finish.') : '';
          return { phase: 'timed_out', line: `${step.message ?? ''}${tail}` };
        }
        default:
          return s;
      }
    default:
      return s;
  }
}

// The rows to show: bad probes, then services whose repair is under way or finished
// though the probe is fine now, so the outcome stays visible.
export function repairRows(report, states, remembered = {}) {
  const bad = badProbes(report);
  const rows = bad.map((p) => ({ service: p.service, bad: true, copy: repairCopy(p, report?.productName) }));
  for (const [service, st] of Object.entries(states ?? {})) {
    if (!st || st.phase === 'idle' || bad.some((p) => p.service === service)) continue;
    rows.push({ service, bad: false, copy: remembered[service] ?? { title: '', body: '' } });
  }
  return rows;
}

// The toast line of a guided repair whose outcome was not ok.
export function repairDeclinedLine(outcome) {
  const parts = [outcome?.stderr, outcome?.manualSteps].filter((x) => typeof x === 'string' && x.trim() !== '');
  return ['Repair could not reset the permission.', ...parts].join(' ');
}

export const OPEN_SETTINGS_FALLBACK = "Murmel could not open the desktop's settings — open Settings from your desktop's menu.";

// Repairs one service and opens its pane when the repair cannot finish by itself. A
// failed command rejects (after opening the pane); a declined repair is toasted here.
// The report is read again whatever happened.
export async function guidedRepair(invoke, service, pane, { toast, toastError, refresh }) {
  try {
    let outcome;
    try {
      outcome = await invoke('repair_permission', { service });
    } catch (e) {
      await invoke('open_privacy_settings', { pane }).catch(() => {});
      throw e;
    }
    if (!outcome?.ok) {
      toast(repairDeclinedLine(outcome), { tone: 'error' });
      try {
        await invoke('open_privacy_settings', { pane });
      } catch (e) {
        toastError(e, OPEN_SETTINGS_FALLBACK);
      }
    }
  } finally {
    refresh();
  }
}
