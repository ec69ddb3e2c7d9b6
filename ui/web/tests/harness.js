// Page tests: the built pages served from 127.0.0.1 with the window shell's policy, in
// Debian's Chromium, with a scripted command backend in place of the shell's transport.
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

// The policy the window shell sends with every page, with the hashes of every script
// and, for a page with a nonce placeholder, that response's style nonce.
function policy(nonce) {
  const hashes = files(dist)
    .filter((f) => f.endsWith('.js'))
    .map((f) => `'sha256-${createHash('sha256').update(readFileSync(f)).digest('base64')}'`);
  return [
    'default-src \'self\'',
    `script-src ${["'self'", ...hashes].join(' ')}`,
    nonce ? `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'` : "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self'",
    "media-src 'none'",
    "connect-src 'self' ipc:",
    "object-src 'none'",
    "child-src 'none'",
    "frame-src 'none'",
    "worker-src 'none'",
    "frame-ancestors 'none'",
    "base-uri 'self'",
    "form-action 'none'",
  ].join('; ');
}

const NONCE_PLACEHOLDER = '__MURMEL_STYLE_NONCE__';

export async function startServer() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist)) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' };
    if (file.endsWith('.html')) {
      let nonce = '';
      const html = body.toString('utf8');
      if (html.includes(NONCE_PLACEHOLDER)) {
        nonce = randomBytes(16).toString('base64');
        body = Buffer.from(html.replace(NONCE_PLACEHOLDER, nonce));
      }
      headers['content-security-policy'] = policy(nonce);
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// What a freshly installed, onboarded Murmel answers.
export const DEFAULT_REPLIES = {
  get_settings: { onboarded: true, companionTone: 'friendly', languages: ['en'], pillPosition: 'bottom' },
  get_status: {
    recording: false,
    busy: false,
    lastError: null,
    message: '',
    accessibility: true,
    hotkeys: { carbon: { state: 'registered' }, fnTap: { state: 'delivering' } },
    dictateToggleLabel: 'Ctrl+Alt+Super+Space',
    modelReady: true,
    pttKey: 'Right Ctrl',
    holdLabel: 'Right Ctrl',
    holdLabels: { fn_control: 'Right Ctrl', fn: 'Right Ctrl', both: 'Right Ctrl' },
  },
  get_insights: { totalSessions: 0, wordsToday: 0, streakDays: 0 },
  daily_series: [],
  monthly_series: [],
  list_dictionary: [],
  list_dict_candidates: [],
  list_snippets: [],
  list_scratch: [],
  list_failed_dictations: [],
  list_crash_events: [],
  get_history: [],
  get_permissions: { allCriticalOk: true, microphoneStatus: 'authorized', microphone: true, accessibility: true, productName: 'Murmel' },
  user_display_name: '',
  list_models: [{ id: 'base', name: 'Base', sizeBytes: 150_000_000, quant: 'q8', downloaded: true, selected: true }],
  list_polish_models: [],
  check_for_update: null,
  update_service: { available: true },
};

// The status of a desktop whose push-to-talk key is `key` (a key that is not Ctrl, so
// each hold binding has its own label), as the native side reports it.
export function pttStatus(key = 'F13') {
  const labels = { fn_control: `Ctrl+${key}`, fn: key, both: `${key} / Ctrl+${key}` };
  return { ...DEFAULT_REPLIES.get_status, pttKey: key, holdLabel: labels.fn_control, holdLabels: labels };
}

// Scripted steps for one command: { ok: value }, { err: value } or { hold: true } (waits
// until the test settles it); the last step repeats.
export const steps = (...list) => ({ script: list });
export const fail = (message, code = 'command_failed') => steps({ err: { code, message } });

// The transport the page sees as `window.__murmel`: each command answers its value or
// its scripted steps, every call is recorded, and events are delivered as the shell
// delivers them.
function fakeTransport(replies) {
  const asSteps = (v) => (v && typeof v === 'object' && Array.isArray(v.script) ? [...v.script] : [{ ok: v }]);
  const script = new Map(Object.entries(replies).map(([k, v]) => [k, asSteps(v)]));
  const listeners = new Map();
  const calls = [];
  const emits = [];
  const held = [];
  const next = (command) => {
    const list = script.get(command);
    if (!list) return { err: { code: 'command_failed', message: `${command} is not available yet` } };
    return list.length > 1 ? list.shift() : list[0];
  };
  window.__backend = {
    calls,
    emits,
    held,
    set(command, value) {
      script.set(command, asSteps(value));
    },
    names: () => calls.map((c) => c.command),
  };
  Object.defineProperty(window, '__murmel', {
    value: Object.freeze({
      invoke(command, args) {
        calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const r = next(command);
        if (r.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
        return 'err' in r ? Promise.reject(r.err) : Promise.resolve(r.ok);
      },
      listen(name, fn) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(fn);
        return () => listeners.get(name)?.delete(fn);
      },
      emit(name, payload) {
        emits.push({ name, payload: payload === undefined ? null : JSON.parse(JSON.stringify(payload)) });
        return Promise.resolve();
      },
      deliver(name, payload) {
        for (const fn of [...(listeners.get(name) ?? [])]) fn({ event: name, payload });
      },
    }),
  });
  document.addEventListener('securitypolicyviolation', (e) =>
    console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`),
  );
}

const browserArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// Opens the main page against `replies` (merged over the defaults). Unexpected console
// errors and policy violations are collected; `done` fails the test on any of them.
export async function openPage(server, { replies = {}, clock, page: pageName = '/', viewport, colorScheme = 'light' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'murmel-pages-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.MURMEL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: browserArgs,
    viewport: viewport ?? { width: 1100, height: 800 },
    colorScheme,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
    if (m.type() === 'warning') warnings.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  if (clock) await page.clock.install({ time: clock });
  await page.addInitScript(fakeTransport, { ...DEFAULT_REPLIES, ...replies });
  await page.goto(server.url + pageName);
  return {
    page,
    errors,
    warnings,
    emit: (name, payload) => page.evaluate(([n, p]) => window.__murmel.deliver(n, p), [name, payload]),
    calls: () => page.evaluate(() => window.__backend.calls),
    emits: () => page.evaluate(() => window.__backend.emits),
    // Stops the page's clock; from then on only `page.clock.runFor` moves it. The clock
    // runs on while the page is asked for its time, so on a busy machine the chosen moment
    // may already be past: ask again.
    async pause() {
      for (let attempt = 0; ; attempt += 1) {
        const now = await page.evaluate(() => Date.now());
        try {
          return await page.clock.pauseAt(now + 1000);
        } catch (e) {
          if (attempt >= 5 || !String(e?.message).includes('to the past')) throw e;
        }
      }
    },
    names: () => page.evaluate(() => window.__backend.names()),
    set: (command, value) => page.evaluate(([c, v]) => window.__backend.set(c, v), [command, value]),
    async done() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      return errors;
    },
  };
}

// An entry of the history as the native side sends it.
export function entry(id, fields = {}) {
  return {
    id,
    text: `Entry ${id}`,
    createdAt: '2026-03-02T09:30:00Z',
    sourceApp: 'Editor',
    wordCount: 2,
    backend: 'parakeet',
    speechSeconds: 1.5,
    asrSeconds: 0.2,
    pipelineMs: 340,
    stagesThatRan: 'dictionary,rules',
    polishSkipReason: null,
    feedback: null,
    ...fields,
  };
}

// Runs `fn` against a fresh page and fails on any unexpected console error.
export async function withPage(server, options, fn) {
  const t = await openPage(server, options);
  try {
    await fn(t);
  } finally {
    const errors = await t.done();
    if (!options.allowErrors) {
      if (errors.length) throw new Error(`console errors: ${errors.join(' | ')}`);
    }
  }
}

// Moves the keyboard focus with Tab (or Shift+Tab) until `selector` has it.
export async function tabTo(page, selector, back = false) {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`the keyboard never reached ${selector}`);
}

// Waits until the element matching `selector` holds the keyboard focus. Pages
// move the focus from an effect, which runs after the render that showed the
// element, so the check must wait for it rather than look once.
export async function focusOn(page, selector, timeout = 10000) {
  try {
    await page.waitForFunction((sel) => document.activeElement?.matches(sel) ?? false, selector, { timeout });
  } catch {
    const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');
    throw new Error(`the focus never reached ${selector}; it is on ${at}`);
  }
}

// Waits until an element matching `selector` shows `text` (a substring).
export async function shows(page, selector, text, timeout = 10000) {
  await page.locator(selector, text === undefined ? {} : { hasText: text }).first().waitFor({ state: 'visible', timeout });
}
