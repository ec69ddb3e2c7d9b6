import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

const here = fileURLToPath(new URL('.', import.meta.url));

// The version the pages show is the program's own: the one the top CMakeLists.txt gives
// the build (`murmel --version` prints the same), not the pages' package number.
export function programVersion(cmakeText) {
  const m = /project\(\s*murmel\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)/.exec(cmakeText);
  if (!m) throw new Error('the top CMakeLists.txt names no project version');
  return m[1];
}
const version = programVersion(readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'));

// Chunks shared by the three pages: the UI library with the bridge, the shared helpers,
// and the pixel-grid helpers of the companion room.
function chunkOf(id) {
  if (id.includes('/node_modules/preact/') || id.endsWith('/src/shared/bridge.js')) return 'ui';
  if (id.endsWith('/src/shared/pixels.js')) return 'pixels';
  // The pill chick's rules travel with its stage, which the pill fetches only when chosen.
  if (id.endsWith('/src/shared/pillMurmelly.js')) return undefined;
  if (id.includes('/src/shared/')) return 'shared';
  return undefined;
}

export default defineConfig({
  root: here,
  base: '/',
  plugins: [preact({ devToolsEnabled: false, prefreshEnabled: false })],
  define: {
    __MURMEL_VERSION__: JSON.stringify(version),
    __MURMEL_BUILD__: JSON.stringify({
      channel: process.env.MURMEL_BUILD_CHANNEL ?? '',
      sha: process.env.MURMEL_BUILD_SHA ?? '',
      branch: process.env.MURMEL_BUILD_BRANCH ?? '',
    }),
  },
  resolve: {
    alias: { '@pixel-font': `${here}node_modules/@fontsource/vt323/files/vt323-latin-400-normal.woff2` },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The pages' policy allows no inline script and fonts only from the pages' origin,
    // so nothing may be inlined as a data address and no preload polyfill is injected.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      input: {
        index: `${here}index.html`,
        scratchpad: `${here}scratchpad.html`,
        float: `${here}float.html`,
      },
      output: { manualChunks: chunkOf },
    },
  },
});
