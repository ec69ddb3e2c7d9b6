// Settings: the tab frame and its save path, and each tab against scripted replies.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, fail, focusOn, pttStatus, shows, startServer, steps, tabTo, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const SETTINGS = { ...DEFAULT_REPLIES.get_settings, cleanupLevel: 'high', autoPaste: true, dictationMode: 'auto' };
const FORMATTING = {
  cleanupLevels: [
    { id: 'none', label: 'None', description: 'As said', needsPolishModel: false },
    { id: 'medium', label: 'Medium', description: 'Rules', needsPolishModel: false },
    { id: 'high', label: 'High', description: 'Rewrite', needsPolishModel: true },
  ],
  polishSpeeds: [
    { id: 'quick', label: 'Quick', description: 'q', deadlineMs: 600 },
    { id: 'balanced', label: 'Balanced', description: 'b', deadlineMs: 1200 },
    { id: 'thorough', label: 'Thorough', description: 't', deadlineMs: 2500 },
  ],
};
const POLISH_ON = [{ id: 'p1', name: 'Small', sizeBytes: 1e9, parameters: '1B', downloaded: true, selected: true }];
const BASE = {
  get_settings: SETTINGS,
  formatting_options: FORMATTING,
  save_settings: null,
  list_zuzez_preferences: [],
  get_user_context: {
    writingSamples: [], customRules: '', maxSamples: 3, minSampleWords: 20, maxSampleWordsTotal: 320, maxRulesWords: 80,
  },
  language_options: {
    offered: [{ code: 'en', name: 'English' }, { code: 'de', name: 'German' }, { code: 'fr', name: 'French' }],
    prefs: { primary: 'en', set: ['en'], auto: false },
    supportsDetect: null,
    mode: 'single',
    notice: null,
    maxSet: 2,
  },
};

async function open(t, tab) {
  await t.page.locator('[data-nav="settings"]').click();
  await shows(t.page, '[role="tablist"]');
  if (tab) await t.page.getByRole('tab', { name: tab, exact: true }).click();
}
const argsOf = async (t, command) => (await t.calls()).filter((c) => c.command === command).map((c) => c.args);
const saved = async (t) => (await argsOf(t, 'save_settings')).map((a) => a.settings);
const waitCall = (t, command, n = 1) =>
  t.page.waitForFunction(([c, k]) => window.__backend.names().filter((x) => x === c).length >= k, [command, n]);
const active = (page, pane) => page.locator(`[data-settings-pane="${pane}"] .profile.active b`).allTextContents();
// Waits until `selector` inside `scope` (a locator) shows `text`.
const inside = (scope, selector, text) =>
  scope.locator(selector, text === undefined ? {} : { hasText: text }).first().waitFor({ state: 'visible', timeout: 5000 });
const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ');

test('the frame: nine tabs, the "settings-tab" event, and only the selected pane mounted', async () => {
  await withPage(server, { replies: BASE }, async (t) => {
    await open(t);
    assert.deepEqual(await t.page.getByRole('tab').allTextContents(),
      ['Dictation', 'Shortcut', 'Snippets', 'Audio', 'Companion', 'Advanced', 'Meetings', 'Privacy', 'Diagnostics']);
    assert.equal(await t.page.getByRole('tab', { name: 'Dictation' }).getAttribute('aria-selected'), 'true');
    assert.equal(await t.page.locator('[data-settings-pane]').count(), 1);
    await t.emit('settings-tab', 'audio');
    await shows(t.page, '[data-settings-pane="audio"]', 'While you talk');
    assert.equal(await t.page.locator('.subnav-item.active').textContent(), 'Audio');
    // Each showing of a pane reads its data again.
    await t.page.getByRole('tab', { name: 'Dictation' }).click();
    await waitCall(t, 'language_options', 2);
  });
});

test('polish speeds: the nearest row, the earlier on a tie, "balanced" without a value; hidden without a model', async () => {
  const replies = { ...BASE, list_polish_models: POLISH_ON };
  await withPage(server, { replies }, async (t) => {
    await open(t);
    const speeds = t.page.getByRole('group', { name: 'How long may the model think?' });
    await shows(t.page, '[data-settings-pane="dictation"] h4', 'How long may the model think?');
    assert.equal(await speeds.locator('.profile.active b').textContent(), 'Balanced');
    for (const [stored, want] of [[1600, 'Balanced'], [900, 'Quick'], [2400, 'Thorough']]) {
      await t.emit('settings', { ...SETTINGS, polishDeadlineMs: stored });
      await t.page.waitForFunction(
        (w) => document.querySelector('[aria-label="How long may the model think?"] .profile.active b')?.textContent === w, want);
    }
    await speeds.getByRole('button', { name: /Quick/ }).click();
    await shows(t.page, '.toast', 'Settings saved');
    assert.equal((await saved(t)).at(-1).polishDeadlineMs, 600);
  });
  await withPage(server, { replies: BASE }, async (t) => {
    await open(t);
    await shows(t.page, '[data-settings-pane="dictation"] p.muted', 'No local model is installed');
    assert.equal(await t.page.locator('h4', { hasText: 'How long may the model think?' }).count(), 0);
    assert.equal(await t.page.locator('.profile', { hasText: 'High' }).locator('.tiny').textContent(),
      'Needs the local model — install it below');
  });
});

test('a rejected save toasts and every kind of control shows the stored value again', async () => {
  const replies = { ...BASE, save_settings: fail('Murmel could not write settings.json', 'refused') };
  await withPage(server, { replies }, async (t) => {
    await open(t);
    await shows(t.page, '.profile.active', 'Auto');
    await t.page.getByRole('button', { name: /^Email/ }).click();
    await shows(t.page, '.toast-error', 'Murmel could not write settings.json');
    assert.deepEqual(await active(t.page, 'dictation'), ['Auto', 'High', 'Off']);
    const box = t.page.getByLabel('Paste my words automatically when I finish talking');
    await box.click();
    await waitCall(t, 'save_settings', 2);
    assert.equal(await box.isChecked(), true);
    const dial = t.page.getByRole('combobox', { name: 'Email' });
    await dial.selectOption('formal');
    await waitCall(t, 'save_settings', 3);
    assert.equal(await dial.inputValue(), 'default');
    assert.deepEqual((await saved(t)).at(-1).polishStyles, { email: 'formal' });
  });
});

test('languages: the only language stays ticked, removing the primary promotes the next, failures show inline', async () => {
  const prefs = (primary, set) => ({ ...BASE.language_options, prefs: { primary, set, auto: false } });
  const replies = { ...BASE, set_dictation_languages: null };
  await withPage(server, { replies }, async (t) => {
    await open(t);
    const group = t.page.getByRole('group', { name: 'Languages I speak' });
    await group.getByLabel('English').click();
    await waitCall(t, 'set_dictation_languages');
    assert.deepEqual((await argsOf(t, 'set_dictation_languages'))[0], { primary: 'en', set: ['en'], auto: false });
    assert.equal(await group.getByLabel('English').isChecked(), true);
    assert.equal(await t.page.getByLabel("Detect which of these I'm speaking").count(), 0);
    await t.set('language_options', prefs('de', ['de', 'en']));
    await t.emit('settings', SETTINGS);
    await shows(t.page, 'select[aria-label="Otherwise use"]');
    assert.equal(await group.getByLabel('French').isDisabled(), true, 'a full set takes no more');
    await group.getByLabel('German').click();
    await waitCall(t, 'set_dictation_languages', 2);
    assert.deepEqual((await argsOf(t, 'set_dictation_languages'))[1], { primary: 'en', set: ['en'], auto: false });
    await t.set('set_dictation_languages', fail('dictation languages are not available yet'));
    await group.getByLabel('English').click();
    await shows(t.page, '.language-picker [role="alert"]', 'dictation languages are not available yet');
    assert.equal(await group.getByLabel('German').isChecked(), true);
  });
});

test('signature drafts survive tab switches and save only a change on blur; list overrides trim their app id', async () => {
  const replies = { ...BASE, get_settings: { ...SETTINGS, signature: 'Sam', structureAppOverrides: { 'com.x': 'fancy', 'b.app': 'off' } } };
  await withPage(server, { replies }, async (t) => {
    await open(t);
    const sig = t.page.getByLabel('Signature block');
    assert.equal(await sig.inputValue(), 'Sam');
    await sig.focus();
    await sig.blur();
    await sig.fill('Sam');
    await sig.blur();
    assert.equal((await saved(t)).length, 0, 'an unchanged signature sends nothing');
    await sig.fill('Sam\nNorthwind');
    await t.emit('settings-tab', 'audio');
    await shows(t.page, '[data-settings-pane="audio"]');
    await t.emit('settings-tab', 'dictation');
    await shows(t.page, 'textarea[aria-label="Signature block"]');
    assert.equal(await t.page.getByLabel('Signature block').inputValue(), 'Sam\nNorthwind', 'the draft survives');
    await t.page.getByLabel('Signature block').focus();
    await t.page.getByLabel('Signature block').blur();
    await waitCall(t, 'save_settings');
    assert.equal((await saved(t))[0].signature, 'Sam\nNorthwind');
    // Only known styles are listed; an unknown one is replaced by an added row.
    assert.deepEqual(await t.page.locator('[data-override]').evaluateAll((els) => els.map((e) => e.dataset.override)), ['b.app']);
    assert.equal(await t.page.getByRole('button', { name: 'Add', exact: true }).isDisabled(), true);
    await t.page.getByLabel('App ID').fill('  com.x ');
    await t.page.getByLabel('List style for that app').selectOption('markdown');
    await t.page.getByRole('button', { name: 'Add', exact: true }).click();
    await waitCall(t, 'save_settings', 2);
    assert.deepEqual((await saved(t))[1].structureAppOverrides, { 'com.x': 'markdown', 'b.app': 'off' });
    assert.equal(await t.page.getByLabel('App ID').inputValue(), '');
    assert.equal(await t.page.getByLabel('List style for that app').inputValue(), 'markdown');
  });
});

const BINDINGS = {
  rows: [
    { action: 'dictate_hold', key: 'Right Ctrl', status: { state: 'paused', detail: 'Tap paused' }, chip: 'Paused', liveKey: 'Ctrl+Alt+Super+Space', fallback: true },
    { action: 'record_meeting', key: 'Ctrl+Super+M', status: { state: 'works' }, chip: 'Works', note: 'Held by another app' },
    { action: 'cancel', key: 'esc', status: { state: 'failed', detail: 'x' }, chip: 'Failed' },
  ],
  liveDictateKey: 'Ctrl+Alt+Super+Space',
  dump: 'ignored',
};

test('shortcut chords are checked before saving, from the keyboard alone', async () => {
  const replies = { ...BASE, hotkey_bindings: BINDINGS };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Shortcut');
    await shows(page, '[data-testid="hotkey-table"] p.muted', 'The Right Ctrl hold is not working right now — Ctrl+Alt+Super+Space starts a take instead.');
    const row = (action) => page.locator(`[data-hotkey="${action}"]`);
    assert.equal(await row('dictate_hold').locator('.chip').textContent(), 'Paused · use Ctrl+Alt+Super+Space now');
    assert.equal(await row('dictate_hold').locator('.chip').getAttribute('class'), 'chip chip-warn');
    assert.equal(await row('cancel').locator('.chip').getAttribute('class'), 'chip chip-bad');
    assert.equal(await row('record_meeting').getByRole('status').textContent(), 'Held by another app');
    assert.equal(await row('Hands-free').getByRole('button', { name: /^Reset/ }).count(), 0);

    // Record meeting: system and menu chords are refused and nothing is saved.
    await tabTo(page, '[data-hotkey="record_meeting"] button');
    await page.keyboard.press('Enter');
    await inside(row('record_meeting'), '.capture-hint', 'Press the new chord. Esc to cancel.');
    await page.keyboard.press('Meta+KeyM');
    await inside(row('record_meeting'), '.capture-hint', "Super+M is the desktop's Minimize — pick another chord");
    await page.keyboard.press('Meta+KeyJ');
    await inside(row('record_meeting'), '.capture-hint', 'Super+J is an app menu shortcut in every app — add Ctrl or Alt');
    await page.keyboard.press('KeyQ');
    await inside(row('record_meeting'), '.capture-hint', 'Q needs Ctrl, Alt or Super — Murmel holds it in every app');
    await page.keyboard.press('Escape');
    await row('record_meeting').getByRole('button', { name: 'Record' }).waitFor();
    assert.equal((await saved(t)).length, 0);

    // Cancel take: bare keys are refused unless Esc or an F-key; Esc is saved as a chord.
    await tabTo(page, '[data-hotkey="cancel"] button', true);
    await page.keyboard.press('Enter');
    await row('cancel').getByRole('button', { name: 'Cancel · click to keep the current key' }).waitFor();
    await page.keyboard.press('Shift+F5');
    await inside(row('cancel'), '.capture-hint', 'Shift+F5 would stop typing that key in every app during a take');
    await page.keyboard.press('KeyQ');
    await inside(row('cancel'), '.capture-hint', 'Q would stop typing that key in every app during a take — use Esc, an F-key, or add Ctrl, Alt or Super');
    await page.keyboard.press('Escape');
    await waitCall(t, 'save_settings');
    assert.deepEqual((await saved(t))[0].cancelChord, { code: 'Escape', ctrl: false, alt: false, cmd: false, shift: false });
    await page.locator('[data-hotkey="cancel"] button', { hasText: 'Record' }).click();
    // The test keyboard has no F13: the press is dispatched as the web view would deliver it.
    await page.evaluate(() =>
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'F13', code: 'F13', bubbles: true, cancelable: true })));
    await waitCall(t, 'save_settings', 2);
    assert.equal((await saved(t))[1].cancelChord.code, 'F13');

    // "Works everywhere" takes Super+M without consulting the system table; the native save refuses it.
    await t.set('save_settings', fail('Super+M is taken by the desktop', 'refused'));
    await tabTo(page, '[data-settings-pane="shortcut"] .panel:first-child > button', true);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Meta+KeyM');
    await shows(page, '.toast-error', 'Super+M is taken by the desktop');
    assert.deepEqual((await saved(t))[2].dictateToggle, { code: 'KeyM', ctrl: false, alt: false, cmd: true, shift: false });

    // The hold-key capture: any key, alone or with Ctrl, goes to the native side, which
    // checks it and answers with the settings it saved.
    await t.set('save_settings', null);
    await t.set('set_hold_key', steps(
      { err: { code: 'refused', message: 'A types or acts in the app you are writing in' } },
      { ok: { ...BASE.get_settings, holdKey: 'F9', pttBinding: 'fn', hotkeyLabel: 'F9' } },
    ));
    await tabTo(page, '[data-settings-pane="shortcut"] .settings-inline button');
    await page.keyboard.press('Enter');
    await shows(page, '[data-settings-pane="shortcut"] p.muted', 'Listening… press the key to hold, alone or with Ctrl (Esc to cancel).');
    await page.keyboard.press('Alt+F9');
    await shows(page, '[data-settings-pane="shortcut"] p.muted', 'A hold key goes alone or with Ctrl — press the key alone, or hold Ctrl with it.');
    await page.keyboard.press('KeyA');
    await shows(page, '[data-settings-pane="shortcut"] p.muted', 'A types or acts in the app you are writing in');
    await page.keyboard.press('Enter');
    await page.keyboard.press('F9');
    await shows(page, '[data-settings-pane="shortcut"] p.muted', 'Hold key set — hold F9 to talk.');
    assert.deepEqual(await argsOf(t, 'set_hold_key'), [{ code: 'KeyA', key: 'a', ctrl: false }, { code: 'F9', key: 'F9', ctrl: false }]);
    await shows(page, '[data-settings-pane="shortcut"]', 'Currently F9');
  });
});

test('a hold row captures the push-to-talk key, and the choice buttons set every binding', async () => {
  const replies = { ...BASE, get_status: pttStatus('F13'), hotkey_bindings: fail('hotkeys are not available yet') };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Shortcut');
    await shows(page, '[data-hotkey="Dictate (hold)"]');
    assert.equal(await page.locator('.chip').count(), 0, 'no rows, no chips');
    await page.locator('[data-hotkey="Dictate (hold)"] button').click();
    await shows(page, '[data-hotkey="Dictate (hold)"] .capture-hint', 'Press the key to hold — alone or with Ctrl. Esc to cancel.');
    await page.keyboard.press('Shift+KeyA');
    await shows(page, '[data-hotkey="Dictate (hold)"] .capture-hint', 'A hold key goes alone or with Ctrl — press the key alone, or hold Ctrl with it.');
    // The test keyboard has no F13: the press is dispatched as the web view would deliver it.
    await page.evaluate(() =>
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F13', code: 'F13', ctrlKey: true, bubbles: true })));
    await waitCall(t, 'set_hold_key');
    assert.deepEqual(await argsOf(t, 'set_hold_key'), [{ code: 'F13', key: 'F13', ctrl: true }]);
    // The three bindings around the key, each with its own title.
    const choices = await page.getByRole('group', { name: 'Hold-to-talk key' }).locator('b').allTextContents();
    assert.deepEqual(choices, ['Ctrl+F13', 'F13', 'F13 / Ctrl+F13']);
    await page.getByRole('button', { name: /^F13 \/ Ctrl\+F13/ }).click();
    await waitCall(t, 'save_settings');
    const [b] = await saved(t);
    assert.deepEqual([b.pttBinding, b.hotkeyLabel], ['both', 'F13 / Ctrl+F13']);
  });
});

test('snippets: a trimmed trigger, a blank expansion keeps Add disabled, edit and remove', async () => {
  const list = [{ id: 's1', trigger: 'sig', expansion: 'Best,\nSam', enabled: false }];
  const replies = { ...BASE, add_snippet: null, list_snippets: steps({ ok: [] }, { ok: list }), update_snippet: fail('taken', 'refused'), delete_snippet: null };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Snippets');
    await shows(page, '[data-settings-pane="snippets"]', 'No snippets yet.');
    const add = page.getByRole('button', { name: 'Add snippet' });
    await page.getByLabel('Trigger phrase').fill('  my email ');
    await page.getByLabel('Expansion text').fill('   ');
    assert.equal(await add.isDisabled(), true);
    await page.getByLabel('Expansion text').fill('sam@example.com');
    await add.click();
    await shows(page, '.toast', 'Snippet saved');
    assert.deepEqual((await argsOf(t, 'add_snippet'))[0], { trigger: 'my email', expansion: 'sam@example.com' });
    await shows(page, '[data-snippet="s1"]', 'Off — this one never expands');
    assert.equal(await page.getByLabel('Trigger phrase').first().inputValue(), '');
    await page.locator('[data-snippet="s1"]').getByRole('button', { name: 'Edit' }).click();
    const editing = page.locator('[data-snippet="s1"]');
    await focusOn(page, '[data-snippet="s1"] [aria-label="Trigger phrase"]');
    await editing.getByLabel('Trigger phrase').fill(' sign ');
    await editing.getByRole('button', { name: 'Save' }).click();
    await shows(page, '.toast-error', 'taken');
    assert.deepEqual((await argsOf(t, 'update_snippet'))[0], { id: 's1', trigger: 'sign', expansion: 'Best,\nSam' });
    assert.equal(await editing.getByLabel('Trigger phrase').count(), 1, 'a failed save stays in editing');
    await editing.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('[data-snippet="s1"]').getByRole('button', { name: 'Remove' }).click();
    await shows(page, '[data-settings-pane="snippets"]', 'No snippets yet.');
  });
});

const PROVIDERS = {
  providers: [
    { id: 'bundled', kind: 'bundled', label: 'On this computer', leaves: false, leavesLabel: 'no', keySaved: false, deletable: false },
    { id: 'lab', kind: 'open_ai_compatible', label: 'Lab server', model: 'm-7b', leaves: true, leavesLabel: 'yes, to lab.example',
      keySaved: true, keyHint: 'x9Q2', deletable: true },
    { id: 'odd', kind: 'carrier_pigeon', label: 'Pigeon', leaves: true, leavesLabel: 'yes', deletable: true },
  ],
  notesProvider: '',
  polishProvider: 'lab',
  wiredKinds: ['bundled', 'open_ai_compatible'],
  activeLeaves: [{ task: 'polish', host: 'lab.example' }],
};

test('providers: unwired kinds hidden, failed and rejected tests, choices; updates clear a skipped version first', async () => {
  const replies = {
    ...BASE,
    get_settings: { ...SETTINGS, skippedUpdateVersion: '1.2.0' },
    list_model_providers: steps({ err: 'notes are not available yet' }, { ok: PROVIDERS }),
    test_model_provider: steps({ ok: { providerId: 'lab', ok: false, latencyMs: 812, error: 'HTTP 401' } }, { err: { code: 'command_failed', message: 'no route' } }),
    set_model_provider_choice: fail('nope'),
    check_for_update: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Advanced');
    await shows(page, '[data-model-providers]', 'Murmel could not read your model providers: notes are not available yet');
    await page.locator('[data-model-providers]').getByRole('button', { name: 'Try again' }).click();
    await shows(page, '[data-leaves-summary]', 'Polish goes to lab.example — that text leaves this computer.');
    assert.deepEqual(await page.locator('[data-provider]').evaluateAll((els) => els.map((e) => e.dataset.provider)), ['bundled', 'lab']);
    assert.equal(await page.locator('[data-picker="notes"] select').inputValue(), 'bundled');
    assert.deepEqual(await page.locator('[data-picker="polish"] option').allTextContents(),
      ['On this computer (Leaves this computer: no)', 'Lab server (Leaves this computer: yes, to lab.example)']);
    const lab = page.locator('[data-provider="lab"]');
    assert.equal(await lab.locator('.tiny').textContent(), 'Key saved ••••x9Q2');
    await lab.getByRole('button', { name: 'Test connection' }).click();
    await inside(lab, '[data-test-result="failed"]', 'Failed after 812 ms — HTTP 401');
    await lab.getByRole('button', { name: 'Test connection' }).click();
    await shows(page, '.toast-error', 'Test connection failed: no route');
    assert.equal(await lab.locator('[data-test-result]').count(), 0, 'a rejected test shows only the toast');
    await page.locator('[data-picker="notes"] select').selectOption('lab');
    await shows(page, '.toast-error', 'Could not change the provider: nope');
    assert.equal(await page.locator('[data-picker="notes"] select').inputValue(), 'bundled');

    await page.getByRole('button', { name: 'Check for updates now' }).click();
    await shows(page, '.toast', "You're on the latest Murmel");
    const names = (await t.names()).filter((n) => n === 'save_settings' || n === 'check_for_update');
    assert.deepEqual(names.slice(-2), ['save_settings', 'check_for_update']);
    assert.equal((await saved(t))[0].skippedUpdateVersion, null);
    assert.equal(await page.locator('.toast', { hasText: 'Settings saved' }).count(), 0);
    await page.getByLabel('Check for updates — at launch; nothing downloads or installs until you say so').click();
    await page.getByRole('button', { name: 'Check for updates now' }).waitFor({ state: 'detached' });
  });
});

test('diagnostics: sorted counters and event fields, and a failed export hides the earlier saved line', async () => {
  const snapshot = {
    health: { permissions: { microphone: 'granted' }, model: { selected: 'base', loaded: true }, hotkey: { chord: 'Ctrl+Alt+Super+Space', registered: false },
      meeting: { state: 'idle', lastStage: 'none' }, insert: { lastPath: 'ax', lastOutcome: 'ok' } },
    counters: { b_count: { last: 1, count: 2, max: 3 }, a_count: { last: 4, count: 5, max: 6 } },
    events: [
      { tsMs: Date.UTC(2026, 2, 2, 9, 41, 7, 250), level: 'error', module: 'paste', msg: 'failed', fields: { z: 1, a: 2 } },
      { tsMs: Date.UTC(2026, 2, 2, 9, 41, 8, 0), level: 'warn', module: 'vad', msg: 'slow', fields: {} },
    ],
    generatedAtMs: 0,
  };
  const replies = {
    ...BASE,
    diagnostics_snapshot: steps({ err: 'diagnostics are not available yet' }, { ok: snapshot }),
    export_diagnostics: steps({ ok: { json: '/d/diag.json', txt: '/d/diag.txt' } }, { err: 'disk full' }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Diagnostics');
    await shows(page, '[data-diag-health]', 'diagnostics are not available yet');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await shows(page, '[data-diag-health]', 'mic=granted at-spi=? hold-key=? paste-keys=? · model=base loaded=yes · hotkey=Ctrl+Alt+Super+Space registered=no');
    assert.deepEqual(await page.locator('.diag-counters li').allTextContents(),
      ['a_count  last=4 count=5 max=6', 'b_count  last=1 count=2 max=3']);
    assert.deepEqual(await page.locator('[data-diag-events] li').allTextContents(),
      ['09:41:07.250Z ERROR paste failed a=2 z=1', '09:41:08.000Z WARN vad slow']);
    assert.deepEqual(await page.locator('[data-diag-events] li').evaluateAll((els) => els.map((e) => e.className)), ['diag-error', 'diag-warn']);
    await page.getByRole('button', { name: 'Export diagnostics' }).click();
    await shows(page, '[data-diag-export]', 'Saved /d/diag.json and /d/diag.txt');
    await shows(page, '.toast', 'Diagnostics exported → /d/diag.txt');
    await page.getByRole('button', { name: 'Export diagnostics' }).click();
    await shows(page, '[data-diag-export-error]', 'disk full');
    assert.equal(await page.locator('[data-diag-export]').count(), 0);
  });
});

test('privacy: exports, the consent line, the system-audio link after "ran", crashes and the sidecar', async () => {
  const crashes = [
    { id: 'c1', occurredAt: '2026-03-01T08:00:00Z', kind: 'panic', signature: 'sig-1', sourceFile: 'a.ips', acknowledged: false },
    { id: 'c2', occurredAt: 'yesterday', kind: 'abort', signature: 'sig-2', sourceFile: 'b.ips', acknowledged: true },
  ];
  const replies = {
    ...BASE,
    export_history: { path: '/Users/sam/Desktop/history.jsonl', count: 12345 },
    meeting_consent: { shouldShow: false, acknowledgedAt: 'last spring', blocksRecording: false },
    system_audio_setup: { hasRun: true, lastRunAt: '2026-03-01T08:00:00Z', verdict: 'ran' },
    run_system_audio_setup: { hasRun: true, lastRunAt: '2026-03-02T08:00:00Z', verdict: 'granted' },
    engine_status: { polishSidecar: { state: 'failed', reason: null } },
    list_crash_events: steps({ ok: crashes }, { ok: crashes.map((c) => ({ ...c, acknowledged: true })) }),
    acknowledge_crash_events: null,
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Privacy');
    await page.getByRole('button', { name: 'Export transcripts' }).click();
    await shows(page, '.toast', 'Exported 12,345 transcripts → /Users/sam/Desktop/history.jsonl');
    await shows(page, '[data-settings-pane="privacy"]', 'Recording notice shown last spring. Recording other people stays your call.');
    await shows(page, '[data-engine-line]', 'AI polish sidecar: Stopped (unknown) — takes stay rules-only for the rest of this session.');
    const panel = page.locator('[data-sysaudio-setup]');
    assert.equal(await panel.getByRole('button', { name: 'Open Sound settings' }).count(), 1);
    await panel.getByRole('button', { name: 'Run the permission check again' }).click();
    await inside(panel, '[data-sysaudio-state="ok"]', 'System audio reached Murmel on');
    assert.equal(await panel.getByRole('button', { name: 'Open Sound settings' }).count(), 0);
    assert.deepEqual(await page.locator('.crash-list li').evaluateAll((els) => els.map((e) => e.className)), ['crash new', 'crash']);
    await shows(page, '[data-crash="c2"]', 'yesterday');
    await page.getByRole('button', { name: 'Mark as seen' }).click();
    await shows(page, '.toast', 'Marked as seen');
    assert.equal(await page.getByRole('button', { name: 'Mark as seen' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Save settings' }).click();
    await shows(page, '.toast', 'Settings saved');
  });
});

test('meetings: the calendar box is locked without access unless it is on', async () => {
  const replies = {
    ...BASE,
    meeting_detect_settings: { offerDetected: true, useCalendar: false, calendarAccess: 'denied' },
    set_meeting_detect_settings: steps({ err: 'refused' }, { ok: { offerDetected: true, useCalendar: true, calendarAccess: 'denied' } }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t, 'Meetings');
    const cal = page.getByLabel(/^Use my calendar/);
    await shows(page, '[data-settings-pane="meetings"]', 'Use my calendar — connect your calendar from the Meetings setup card first');
    assert.equal(await cal.isDisabled(), true);
    const offer = page.getByLabel('Offer to record detected meetings');
    await offer.click();
    await shows(page, '.toast-error');
    assert.equal(await offer.isChecked(), true, 'a refused change shows the last view');
    assert.deepEqual((await argsOf(t, 'set_meeting_detect_settings'))[0], { offerDetected: false });
    // On with access revoked: the box stays enabled so that it can be switched off.
    await offer.click();
    const on = page.getByLabel('Use my calendar', { exact: true });
    await on.waitFor();
    assert.equal(await on.isChecked(), true);
    assert.equal(await on.isDisabled(), false);
  });
});

test('rules and writing samples: the checks, the budget and a confirmed rule', async () => {
  const context = (samples, customRules = '') => ({
    ...BASE.get_user_context,
    writingSamples: samples.map((w, i) => ({ id: `w${i}`, body: words(w), words: w, createdAt: '', inUse: i === 0 })),
    customRules,
  });
  const pending = { id: 'p1', spoken: 'no shouting in email', filter: 'app:org.gnome.Evolution', rule: 'Never use exclamation marks!!', active: false, appliedAt: null, retractedAt: null };
  const replies = {
    ...BASE,
    get_user_context: context([150, 140]),
    set_custom_rules: context([150, 140], words(80)),
    derive_zuzez_preference: steps({ err: { code: 'refused', message: 'The polish model is not installed.' } }, { ok: pending }),
    list_zuzez_preferences: steps({ ok: [] }, { ok: [pending, { ...pending, id: 'p2', retractedAt: 't' }] }),
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await open(t);
    const style = page.locator('[data-writing-style]');
    await inside(style, '#writing-sample-status', '2 of 3 samples · at least 20 words each');
    assert.equal(await style.locator('li').first().locator('.tiny').textContent(), '150 words');
    assert.equal(await style.locator('li').nth(1).locator('.tiny').textContent(), '140 words · not used: over the word budget');
    const sample = page.getByRole('textbox', { name: 'Writing sample' });
    await sample.fill(words(19));
    await inside(style, '#writing-sample-status', '19 of at least 20 words — paste a whole email or message you wrote.');
    assert.equal(await page.getByRole('button', { name: 'Add sample' }).isDisabled(), true);
    await sample.fill(words(40));
    await inside(style, '#writing-sample-status', '40 words — only 30 more fit the 320-word budget.');
    assert.equal(await page.getByRole('button', { name: 'Add sample' }).isDisabled(), true);

    const rules = page.getByLabel('Custom rules', { exact: true });
    const saveRules = page.getByRole('button', { name: 'Save rules' });
    assert.equal(await saveRules.isDisabled(), true, 'nothing edited yet');
    await rules.fill(words(81));
    await shows(page, '#custom-rules-status', '81 words — keep custom rules under 80.');
    assert.equal(await saveRules.isDisabled(), true);
    await rules.fill(words(80));
    await shows(page, '#custom-rules-status', '80 of 80 words · the formatting rules always win');
    await saveRules.click();
    await shows(page, '.toast', 'Custom rules saved');
    assert.equal(await saveRules.isDisabled(), true);

    const input = page.getByLabel('Say or type a rule');
    await input.fill('  no shouting in email ');
    await input.press('Enter');
    await shows(page, '[data-voice-preferences] [role="alert"]', 'The polish model is not installed.');
    assert.equal(await input.inputValue(), '  no shouting in email ', 'a failed reading keeps the text');
    await page.getByRole('button', { name: 'Read rule' }).click();
    const confirm = page.getByRole('group', { name: 'Confirm rule' });
    await shows(page, '[aria-label="Confirm rule"] p', "I heard: never use exclamation marks. I'll apply it to: Evolution");
    assert.deepEqual((await argsOf(t, 'derive_zuzez_preference')).at(-1), { spoken: 'no shouting in email' });
    assert.equal(await input.inputValue(), '');
    await shows(page, '[data-status="discarded"]', '(discarded)');
    assert.equal(await page.locator('[data-status="discarded"] button').count(), 0);
    await t.set('apply_zuzez_preference', null);
    await confirm.getByRole('button', { name: 'Apply' }).click();
    await shows(page, '.toast', 'Rule applied — it takes effect from your next dictation');
    await confirm.waitFor({ state: 'detached' });
  });
});

test('every tab works from the keyboard alone', async () => {
  const replies = {
    ...BASE,
    meeting_detect_settings: { offerDetected: false, useCalendar: false, calendarAccess: 'full_access' },
    set_meeting_detect_settings: { offerDetected: true, useCalendar: false, calendarAccess: 'full_access' },
    diagnostics_snapshot: { health: {}, counters: {}, events: [] },
    list_model_providers: PROVIDERS,
    test_model_provider: { providerId: 'bundled', ok: true, latencyMs: 9, reply: 'pong' },
  };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await tabTo(page, '[data-nav="settings"]');
    await page.keyboard.press('Enter');
    const go = async (id, target) => {
      const inPane = await page.evaluate(() => !!document.activeElement?.closest('.settings-panel'));
      await tabTo(page, `#settings-tab-${id}`, inPane);
      await page.keyboard.press('Enter');
      await shows(page, `[data-settings-pane="${id}"]`);
      if (target) await tabTo(page, target);
    };
    await go('dictation', '[aria-label="Dictation mode"] .profile:nth-child(2)');
    await page.keyboard.press(' ');
    await waitCall(t, 'save_settings');
    await go('snippets', '[data-settings-pane="snippets"] input');
    await page.keyboard.type('brb');
    await page.keyboard.press('Tab');
    await page.keyboard.type('be right back');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await waitCall(t, 'add_snippet');
    await go('audio', '[data-settings-pane="audio"] input');
    await page.keyboard.press(' ');
    await waitCall(t, 'save_settings', 2);
    await go('companion', '[aria-label="Screen position"] .profile:nth-child(2)');
    await page.keyboard.press('Enter');
    await waitCall(t, 'save_settings', 3);
    await go('advanced', '[data-provider="bundled"] button');
    await page.keyboard.press('Enter');
    await shows(page, '[data-test-result="ok"]', 'Connected in 9 ms — replied “pong”');
    await go('meetings', '[data-settings-pane="meetings"] input');
    await page.keyboard.press(' ');
    await waitCall(t, 'set_meeting_detect_settings');
    await go('privacy', '[data-settings-pane="privacy"] .settings-footer .primary');
    await page.keyboard.press('Enter');
    await waitCall(t, 'save_settings', 4);
    await go('diagnostics', '[data-diag-health] + .settings-inline button');
    await page.keyboard.press('Enter');
    await waitCall(t, 'diagnostics_snapshot', 2);
    const s = await saved(t);
    assert.deepEqual([s[0].dictationMode, s[1].denoise, s[2].pillPosition], ['plain', false, 'left']);
  });
});

test('advanced: models this build cannot offer say so and are never downloaded', async () => {
  const speech = [
    { id: 'shipped', name: 'Shipped', sizeBytes: 34_000_000, quant: 'Q8_0', downloaded: true, selected: true, available: true },
    { id: 'unserved', name: 'Unserved', sizeBytes: 700_000_000, quant: 'Q8_0', downloaded: false, selected: false, available: false },
    { id: 'served', name: 'Served', sizeBytes: 40_000_000, quant: 'Q8_0', downloaded: false, selected: false, available: true },
  ];
  const polish = [{ id: 'p0', name: 'Unserved polish', sizeBytes: 1e9, parameters: '1B', downloaded: false, selected: false, available: false }];
  await withPage(server, { replies: { ...BASE, list_models: speech, list_polish_models: polish } }, async (t) => {
    await open(t, 'Advanced');
    const pane = t.page.locator('[data-settings-pane="advanced"]');
    await inside(pane, '.model-item', 'Unserved');
    // The speech rows in catalogue order, then the polish row.
    const button = (i) => pane.locator('.model-item').nth(i).locator('button');
    assert.equal(await button(0).textContent(), 'Downloaded ✓ · in use');
    assert.equal(await button(1).textContent(), 'Not available in this build');
    assert.equal(await button(1).isDisabled(), true);
    assert.equal(await button(2).textContent(), 'Download');
    assert.equal(await button(3).textContent(), 'Not available in this build');
    assert.equal(await button(3).isDisabled(), true);
    assert.deepEqual(await argsOf(t, 'download_model'), []);
  });
});
