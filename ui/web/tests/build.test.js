// The built pages keep to the shell's rules: every script is a file of the pages'
// origin, and no page keeps data of its own or routes by address.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const read = (p) => readFileSync(dist + p, 'utf8');

test('the three pages load module scripts from files and no inline script', () => {
  for (const page of ['index.html', 'scratchpad.html', 'float.html']) {
    const html = read(page);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.ok(scripts.length >= 1, page);
    for (const [, attrs, body] of scripts) {
      assert.match(attrs, /type="module"/, page);
      assert.match(attrs, /src="\/assets\/[\w.-]+\.js"/, page);
      assert.equal(body.trim(), '', page);
    }
    assert.doesNotMatch(html, /\son[a-z]+=/i, `${page} has no inline handlers`);
  }
  // The main page shares the library chunk with the other two.
  const ui = read('index.html').match(/\/assets\/ui-[\w-]+\.js/)[0];
  assert.ok(read('scratchpad.html').includes(ui) && read('float.html').includes(ui));
});

test('no script uses browser storage, address routing or eval', () => {
  const scripts = readdirSync(dist + 'assets').filter((f) => f.endsWith('.js'));
  for (const f of scripts) {
    const js = read(`assets/${f}`);
    for (const banned of ['localStorage', 'sessionStorage', 'indexedDB', 'pushState', 'replaceState', 'eval(', 'new Function']) {
      assert.ok(!js.includes(banned), `${f} uses ${banned}`);
    }
  }
});
