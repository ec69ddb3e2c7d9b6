// The pages on this desktop: they name the push-to-talk key the status reports, and no
// text a user can read sends them to another system's keys, places or programs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_REPLIES, pttStatus, shows, startServer, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

const FOREIGN =
  /macOS|\bMac\b|System Settings|System Preferences|Privacy & Security|\bFinder\b|Activity Monitor|\bApple\b|Keychain|\bDock\b|Spotlight|menu bar|\bfn\b|\bGlobe\b|🌐|⌘|⌃|⌥/;

// Everything a user can read on the page: its text, and the titles, labels and
// placeholders that show on hover or to a screen reader.
const pageText = (page) =>
  page.evaluate(() => {
    const parts = [document.title, document.body.innerText];
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
      for (const a of ['title', 'aria-label', 'placeholder', 'alt']) {
        const v = el.getAttribute(a);
        if (v) parts.push(v);
      }
    }
    return parts.join('\n');
  });

async function expectLinux(page, where) {
  const text = await pageText(page);
  const hit = text.match(FOREIGN);
  if (hit) {
    const at = hit.index ?? 0;
    assert.fail(`${where}: "${hit[0]}" in …${text.slice(Math.max(0, at - 60), at + 60).replace(/\n/g, ' ')}…`);
  }
}

test('the scan catches the words it looks for', () => {
  for (const t of ['Ready — hold fn⌃', 'press ⌘V', 'System Settings → Privacy', "isn't on this Mac yet", 'Grant macOS permissions'])
    assert.match(t, FOREIGN, t);
  for (const t of ['Ready — hold Right Ctrl', 'press Ctrl+V', 'Ctrl+Super+J', 'a function', 'the desktop'])
    assert.doesNotMatch(t, FOREIGN, t);
});

const F13 = { status: pttStatus('F13'), settings: { ...DEFAULT_REPLIES.get_settings, hotkeyLabel: 'Ctrl+F13', pttBinding: 'fn_control' } };

test('Home, the status line and the Shortcut tab name the push-to-talk key the status reports', async () => {
  const replies = { get_status: F13.status, get_settings: F13.settings, hotkey_bindings: { rows: [], liveDictateKey: null } };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await shows(page, '.status-pill', 'Ready — hold Ctrl+F13 to dictate');
    assert.equal(await page.locator('.lede').textContent(), 'Hold Ctrl+F13 and talk — your words land where the cursor is.');
    await shows(page, '.record', 'Hold Ctrl+F13 · double-tap hands-free');
    assert.equal(await page.locator('.dictate-key').textContent(), 'Ctrl+F13');
    await shows(page, '[data-empty-state="home:history"]', 'Hold Ctrl+F13 and say something.');
    await expectLinux(page, 'home');

    // A take running: the status line assumes no key to release until the status says
    // how the take was started.
    await t.emit('recording', true);
    await shows(page, '.status-pill', 'Recording…');
    await t.emit('recording', false);

    await page.locator('[data-nav="settings"]').click();
    await page.getByRole('tab', { name: 'Shortcut', exact: true }).click();
    await shows(page, '[data-hotkey="Dictate (hold)"] .keycap', 'Ctrl+F13');
    assert.equal(await page.locator('[data-hotkey="Hands-free"] .keycap').textContent(), 'double-tap Ctrl+F13');
    const choices = await page.getByRole('group', { name: 'Hold-to-talk key' }).locator('b').allTextContents();
    assert.deepEqual(choices, ['Ctrl+F13', 'F13', 'F13 / Ctrl+F13']);
    await shows(page, '[data-settings-pane="shortcut"]', 'The key is F13');
    await expectLinux(page, 'shortcut tab');
  });
});

test('the Shortcut tab shows the lines that bind the key in a compositor without a shortcut service', async () => {
  const desktopBindings = {
    program: 'murmel',
    keysym: 'Control_R',
    swayLines: ['bindsym --no-repeat Control_R exec murmel --ptt press', 'bindsym --release Control_R exec murmel --ptt release'],
    commands: [
      { command: 'murmel --ptt press', what: 'Push-to-talk key pressed' },
      { command: 'murmel --toggle', what: 'Start or stop dictation' },
    ],
  };
  const replies = { hotkey_bindings: { rows: [], liveDictateKey: null, desktopBindings } };
  await withPage(server, { replies }, async (t) => {
    const { page } = t;
    await page.locator('[data-nav="settings"]').click();
    await page.getByRole('tab', { name: 'Shortcut', exact: true }).click();
    await shows(page, '[data-testid="sway-lines"]', desktopBindings.swayLines.join('\n'));
    const items = await page.locator('[data-testid="binding-commands"] li').allTextContents();
    assert.deepEqual(items, ['murmel --ptt press — Push-to-talk key pressed', 'murmel --toggle — Start or stop dictation']);
    await shows(page, '[data-testid="desktop-bindings"]', 'murmel --toggle to start and stop a take');
    await expectLinux(page, 'shortcut tab bindings');
  });
});

test('the first run names the push-to-talk key the status reports', async () => {
  const settings = { ...F13.settings, onboarded: false, dictationProven: false, autoPaste: true };
  await withPage(server, { replies: { get_status: F13.status, get_settings: settings, save_settings: null } }, async (t) => {
    const { page } = t;
    await shows(page, '[data-first-run] h1', 'Welcome to Murmel');
    await shows(page, '[data-first-run]', 'Local, private voice-to-text for your computer.');
    await expectLinux(page, 'first run: welcome');
    await page.getByRole('button', { name: 'Get started' }).click();
    await shows(page, '[data-first-run] h1', 'Grant permissions');
    await expectLinux(page, 'first run: permissions');
    await page.getByRole('button', { name: 'Continue', exact: true }).click();
    await page.getByRole('button', { name: 'Skip calibration' }).click();
    await shows(page, '[data-first-run] h1', 'Try it');
    await shows(page, '[data-first-run] .lede', 'hold Ctrl+F13, say anything, and let go.');
    assert.equal(await page.locator('[data-first-run] .lede kbd').textContent(), 'Ctrl+F13');
    await expectLinux(page, 'first run: try it');
  });
});

test('no page names another system: every page, every Settings tab, the pill and the scratchpad', async () => {
  const replies = {
    // The permission rows as a user with everything off sees them.
    get_permissions: {
      allCriticalOk: false,
      microphoneStatus: 'denied',
      microphone: false,
      accessibility: false,
      productName: 'Murmel',
      asrOk: true,
      asrDetail: 'Speech model on this computer — Murmel transcribes here, offline',
    },
    get_status: { ...DEFAULT_REPLIES.get_status, hotkeys: { carbon: { state: 'registered' }, fnTap: { state: 'armedNoDelivery' } } },
  };
  await withPage(server, { replies, allowErrors: true }, async (t) => {
    const { page } = t;
    await shows(page, '.status-pill');
    for (const nav of ['home', 'permissions', 'meetings', 'insights', 'dictionary', 'scratchpad']) {
      await page.locator(`[data-nav="${nav}"]`).click();
      await page.waitForFunction((n) => document.querySelector(`[data-nav="${n}"]`)?.getAttribute('aria-current') === 'page', nav);
      await expectLinux(page, nav);
    }
    await page.locator('[data-nav="settings"]').click();
    const tabs = await page.getByRole('tab').allTextContents();
    assert.ok(tabs.length >= 9, tabs.join(', '));
    for (const tab of tabs) {
      await page.getByRole('tab', { name: tab, exact: true }).click();
      await page.waitForFunction((n) => [...document.querySelectorAll('[role="tab"]')].some((e) => e.textContent === n && e.getAttribute('aria-selected') === 'true'), tab);
      await expectLinux(page, `settings: ${tab}`);
    }
  });
  for (const other of ['/float.html', '/scratchpad.html']) {
    await withPage(server, { page: other, allowErrors: true }, async (t) => {
      await t.page.waitForFunction(() => document.body.innerText.trim() !== '' || document.querySelector('[data-phase]'));
      await expectLinux(t.page, other);
    });
  }
});
