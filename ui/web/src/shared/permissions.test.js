import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  badProbes,
  devHostAttributed,
  guidedRepair,
  healthBanner,
  nextRepair,
  permissionsHeadline,
  repairRows,
  requestMicrophoneAndWait,
} from './permissions.js';

// A command backend answering from `replies` (a value, or a function of the call count),
// recording every call.
function backend(replies) {
  const calls = [];
  const count = {};
  const invoke = async (command, args) => {
    calls.push(args === undefined ? [command] : [command, args]);
    count[command] = (count[command] ?? 0) + 1;
    const r = replies[command];
    const v = typeof r === 'function' ? r(count[command]) : r;
    if (v instanceof Error || (v && v.code)) throw v;
    return v;
  };
  return { invoke, calls };
}

const quietly = async (fn) => {
  const saved = console.warn;
  console.warn = () => {};
  try {
    return await fn();
  } finally {
    console.warn = saved;
  }
};

test('the microphone request answers at once, polls an undecided prompt, and gives up after 150 polls', async () => {
  const slept = [];
  const sleep = async (ms) => slept.push(ms);
  for (const [first, want] of [['authorized', 'authorized'], ['denied', 'denied'], ['bogus', 'restricted']]) {
    const b = backend({ request_microphone: first });
    assert.equal(await requestMicrophoneAndWait(b.invoke, sleep), want);
    assert.equal(b.calls.length, 1);
  }
  const decided = backend({ request_microphone: 'not_determined', microphone_status: (n) => (n < 3 ? 'not_determined' : 'denied') });
  assert.equal(await requestMicrophoneAndWait(decided.invoke, sleep), 'denied');
  assert.equal(decided.calls.length, 4);
  slept.length = 0;
  const never = backend({ request_microphone: 'not_determined', microphone_status: 'not_determined' });
  assert.equal(await requestMicrophoneAndWait(never.invoke, sleep), 'not_determined');
  assert.equal(never.calls.filter(([c]) => c === 'microphone_status').length, 150);
  assert.ok(slept.length === 150 && slept.every((ms) => ms === 400));
});

test('the head line says everything is granted only for the exact all-good summary', () => {
  const good = { allCriticalOk: true, accessibility: true, summary: 'All critical permissions look good for Murmel.' };
  assert.equal(permissionsHeadline(good), 'Everything Murmel needs is granted. Nothing to fix here.');
  assert.equal(
    permissionsHeadline({ ...good, productName: 'Murmel Dev', summary: 'All critical permissions look good for Murmel Dev.' }),
    'Everything Murmel Dev needs is granted. Nothing to fix here.',
  );
  assert.equal(permissionsHeadline({ ...good, summary: 'Input Monitoring is stale.' }), 'Input Monitoring is stale.');
  assert.equal(permissionsHeadline({ ...good, accessibility: false }), good.summary);
});

test('a development host is recognised by its flag or by every probe', () => {
  const probe = (state) => ({ state });
  const all = { accessibility: probe('dev_host_attributed'), listenEvent: probe('dev_host_attributed'), postEvent: probe('dev_host_attributed'), microphone: probe('dev_host_attributed') };
  assert.equal(devHostAttributed({ probe: all }), true);
  assert.equal(devHostAttributed({ probe: { devHostAttributed: true } }), true);
  assert.equal(devHostAttributed({ probe: { ...all, microphone: probe('granted') } }), false);
  assert.equal(devHostAttributed({}), false);
});

test('bad probes: accessibility first, posting only while accessibility is fine', () => {
  const p = (state, label) => ({ state, label, api: `${label}Api` });
  const cases = [
    [{ accessibility: p('stale_identity', 'A'), postEvent: p('denied', 'P'), listenEvent: p('granted', 'L') }, ['accessibility']],
    [{ accessibility: p('granted', 'A'), postEvent: p('denied', 'P'), listenEvent: p('denied', 'L'), microphone: p('denied', 'M') }, ['listen_event', 'post_event', 'microphone']],
    [{ postEvent: p('stale_identity', 'P') }, ['post_event']],
    [{ accessibility: p('unknown', 'A'), microphone: p('not_determined', 'M') }, []],
  ];
  for (const [probe, want] of cases) assert.deepEqual(badProbes({ probe }).map((r) => r.service), want, JSON.stringify(probe));
  const [row] = repairRows({ probe: { listenEvent: p('denied', 'Input Monitoring') } }, {});
  assert.equal(row.copy.title, 'Input Monitoring is off for Murmel.');
  assert.equal(row.copy.body, "Input MonitoringApi answered no. Repair checks again and opens your desktop's Keyboard settings — turn it on there.");
  const [stale] = repairRows({ productName: 'Zed', probe: { accessibility: p('stale_identity', 'Accessibility') } }, {});
  assert.equal(stale.copy.title, 'Accessibility: the desktop lists Zed as allowed, but that permission belongs to an older Zed.');
});

test('repair states follow the command and the events, and a finished repair keeps its row', () => {
  const run = (steps, service = 'accessibility') => steps.reduce((s, step) => nextRepair(s, step, 'Murmel'), undefined);
  const pressed = { kind: 'pressed' };
  assert.deepEqual(run([pressed]), { phase: 'running', line: "Resetting Murmel's entry…" });
  assert.deepEqual(
    run([pressed, { kind: 'failed', error: { code: 'command_failed', message: 'tccutil exploded' } }]),
    {
      phase: 'failed',
      line: 'Repair could not run.',
      detail: "Murmel could not repair that permission — open your desktop's settings for it, then restart Murmel.",
    },
  );
  assert.deepEqual(run([pressed, { kind: 'outcome', outcome: { ok: false, stderr: 'no bundle', manualSteps: 'Toggle it.' } }]), {
    phase: 'failed',
    line: 'Repair could not reset the permission.',
    detail: 'no bundle Toggle it.',
  });
  assert.deepEqual(run([pressed, { kind: 'outcome', outcome: { ok: true, product: 'Zed', summary: 'Reset.' } }]), {
    phase: 'waiting',
    line: 'Waiting for you to switch Zed on…',
    detail: 'Reset.',
  });
  // An event that arrived before the reply wins.
  const fixedFirst = run([pressed, { kind: 'event', phase: 'fixed' }, { kind: 'outcome', outcome: { ok: true } }]);
  assert.deepEqual(fixedFirst, { phase: 'fixed', line: 'Fixed' });
  assert.equal(run([pressed, { kind: 'event', phase: 'fixed' }, { kind: 'event', phase: 'waiting', message: 'x' }]).phase, 'fixed');
  assert.equal(run([{ kind: 'event', phase: 'relaunch' }]).line, 'Granted — quit and reopen Murmel to finish');
  assert.equal(
    run([{ kind: 'event', phase: 'timed_out', message: 'Gave up.', service: 'listen_event' }]).line,
    'Gave up. If you already switched it on, quit and reopen Murmel to finish.',
  );
  assert.equal(run([{ kind: 'event', phase: 'timed_out', message: 'Gave up.', service: 'microphone' }]).line, 'Gave up.');
  // The probe is fine now, the row stays with its outcome.
  const rows = repairRows({ probe: {} }, { accessibility: { phase: 'fixed', line: 'Fixed' }, microphone: { phase: 'idle' } }, {
    accessibility: { title: 'Accessibility is off for Murmel.', body: '' },
  });
  assert.deepEqual(rows.map((r) => [r.service, r.bad, r.copy.title]), [['accessibility', false, 'Accessibility is off for Murmel.']]);
});

test('the health banner: one grant, several grants, system audio, notes, and the unproven reminder', () => {
  const mic = { key: 'microphone', label: 'Microphone', status: 'denied', detail: 'Turn on the microphone.', pane: 'Microphone' };
  const ax = { key: 'accessibility', label: 'Accessibility', status: 'denied', detail: 'Turn on Accessibility.', pane: 'Accessibility' };
  const ok = { key: 'calendar', label: 'Calendar', status: 'granted', detail: '', pane: 'Calendars' };
  assert.equal(healthBanner({ grants: [ok, mic] }, {}).line, 'Turn on the microphone.');
  const two = healthBanner({ grants: [mic, ok, ax] }, {});
  assert.equal(two.line, 'Microphone and Accessibility are off for Murmel. Turn on the microphone.');
  assert.equal(two.open.pane, 'Microphone');
  const audio = healthBanner({ productName: 'Zed', grants: [{ key: 'audio_capture', label: 'System audio', status: 'denied' }] }, {});
  assert.equal(
    audio.line,
    "No system audio reached Zed in the last 2 meetings while other apps were playing sound — check the monitor of your default output in your desktop's Settings › Sound › Output (or in pavucontrol), then start a new meeting.",
  );
  const notes = healthBanner(
    {
      checkedBundlePath: '/Applications/Murmel.app',
      grants: [mic],
      failingConditions: [{ label: 'Microphone', api: 'AVCaptureDevice', observed: 'denied', text: 'Mic off' }],
      staleGrants: [{ message: 'An old grant.' }],
      duplicateBundles: ['/tmp/Murmel.app'],
    },
    {},
  ).notes;
  assert.deepEqual(notes, [
    'Microphone is off for /Applications/Murmel.app (AVCaptureDevice = denied).',
    'An old grant.',
    'Another copy of Murmel at /tmp/Murmel.app may hold the permission.',
  ]);
  assert.deepEqual(healthBanner({ grants: [mic], failingConditions: [{ text: 'Mic off' }] }, {}).notes, ['Mic off.']);
  // No denied grant: only the reminder, and only when it applies.
  const settings = { onboarded: true, dictationProven: false };
  assert.equal(healthBanner({ grants: [ok] }, settings).line, "Dictation hasn't pasted yet — try it once to confirm Murmel works.");
  for (const s of [{ ...settings, onboarded: false }, { ...settings, dictationProven: true }, { ...settings, autoPaste: false }, {}]) {
    assert.equal(healthBanner({ grants: [] }, s), null, JSON.stringify(s));
  }
});

test('a guided repair opens the pane when it cannot finish, and always reads the report again', async () => {
  const toasts = [];
  const errors = [];
  let refreshed = 0;
  const cbs = { toast: (l) => toasts.push(l), toastError: (e, f) => errors.push(f), refresh: () => refreshed++ };
  const failed = backend({ repair_permission: { code: 'command_failed', message: 'x' }, open_privacy_settings: null });
  await assert.rejects(quietly(() => guidedRepair(failed.invoke, 'listen_event', 'InputMonitoring', cbs)));
  assert.deepEqual(failed.calls.at(-1), ['open_privacy_settings', { pane: 'InputMonitoring' }]);
  const declined = backend({ repair_permission: { ok: false, stderr: '', manualSteps: 'Toggle it.' }, open_privacy_settings: { code: 'command_failed', message: 'no' } });
  await guidedRepair(declined.invoke, 'listen_event', 'InputMonitoring', cbs);
  assert.deepEqual(toasts, ['Repair could not reset the permission. Toggle it.']);
  assert.deepEqual(errors, ["Murmel could not open the desktop's settings — open Settings from your desktop's menu."]);
  const fine = backend({ repair_permission: { ok: true } });
  await guidedRepair(fine.invoke, 'listen_event', 'InputMonitoring', cbs);
  assert.equal(fine.calls.length, 1);
  assert.equal(refreshed, 3);
});
