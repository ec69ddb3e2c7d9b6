#!/usr/bin/env bash
# `scripts/pages.sh`: builds the pages of the windows (ui/web/dist, compiled into the
# program) with the npm packages pinned by the committed lockfile.
# `scripts/pages.sh test`: runs the pages' tests on that build (pure functions, then
# the built pages in Debian's Chromium).
set -euo pipefail
cd "$(dirname "$0")/../ui/web"
if [ "${1:-}" = "test" ]; then
  exec node --test src/ tests/
fi
# No package runs install scripts: what the build needs ships inside the packages. The
# install is done again only when the lockfile changed since the last one (its hash is
# kept beside the packages), so a launch with nothing to install does not wait for npm.
stamp=node_modules/.murmel-lock-sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
npm run --silent build -- --logLevel warn
