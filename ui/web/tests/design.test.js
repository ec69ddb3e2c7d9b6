// The design system: tokens under both appearances, the narrow layout, and the other
// two pages loading under the shell's policy.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { shows, startServer, withPage } from './harness.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server.close());

// Every custom property of the document root, resolved.
const tokens = (page) =>
  page.evaluate(() => {
    const out = {};
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.selectorText !== ':root') continue;
        for (const name of rule.style) if (name.startsWith('--')) out[name] = '';
      }
    }
    const style = getComputedStyle(document.documentElement);
    for (const name of Object.keys(out)) out[name] = style.getPropertyValue(name).trim();
    return out;
  });

const DARK = [
  '--surface', '--surface-sidebar', '--surface-card', '--surface-raised', '--surface-glass', '--surface-glass-border',
  '--border-subtle', '--text-primary', '--text-muted', '--text-on-accent', '--accent-action', '--accent-action-soft',
  '--accent-data', '--accent-data-soft', '--accent-action-ink', '--accent-data-ink', '--accent-urgent-ink',
  '--accent-caution-ink', '--heat-0', '--heat-1', '--heat-2', '--heat-3', '--heat-4', '--elevation-raised',
  '--elevation-house',
];

test('the dark appearance swaps exactly the dark tokens, and the aliases follow', async () => {
  let light;
  await withPage(server, {}, async ({ page }) => {
    await shows(page, 'h1', 'Welcome');
    light = await tokens(page);
  });
  await withPage(server, { colorScheme: 'dark' }, async ({ page }) => {
    await shows(page, 'h1', 'Welcome');
    const dark = await tokens(page);
    const direct = Object.keys(light).filter((k) => light[k] !== dark[k] && !/^var\(/.test(light[k]));
    const changed = direct.filter((k) => !['--bg', '--bg-side', '--bg-card', '--bg-elev', '--glass', '--glass-border',
      '--border', '--text', '--muted', '--accent', '--accent-soft', '--accent-ink', '--danger-ink', '--warn-ink', '--shadow',
      '--focus-ring'].includes(k));
    assert.deepEqual(changed.sort(), [...DARK].sort());
    assert.equal(dark['--surface'], '#201811');
    assert.equal(dark['--accent-urgent'], '#be123c', 'a token without a dark value keeps its light one');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(32, 24, 17)');
  });
});

test('at 860px or less the sidebar becomes a top bar whose navigation scrolls on one line', async () => {
  await withPage(server, { viewport: { width: 640, height: 700 } }, async ({ page }) => {
    await shows(page, 'h1', 'Welcome');
    const tops = await page.locator('.nav-item').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
    assert.equal(new Set(tops).size, 1, `one line: ${tops}`);
    const nav = await page.locator('.nav').evaluate((el) => ({ scroll: el.scrollWidth, width: el.clientWidth, overflow: getComputedStyle(el).overflowX }));
    assert.equal(nav.overflow, 'auto');
    assert.ok(nav.scroll > nav.width, JSON.stringify(nav));
  });
});

test('the Scratchpad and pill pages load under the policy', async () => {
  await withPage(server, { page: '/scratchpad.html' }, async ({ page }) => {
    await shows(page, '.sp [aria-label="Notes"]');
    assert.equal(await page.title(), 'Scratchpad');
  });
  await withPage(server, { page: '/float.html' }, async ({ page }) => {
    await page.locator('.float-root').waitFor({ state: 'attached' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
  });
});
