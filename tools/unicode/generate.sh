#!/usr/bin/env bash
# Regenerates engine/core/transcribe_unicode_data.{h,cpp} from the Unicode 15.1 data
# package. The package is fetched into a temporary folder, checked against its pinned
# integrity and removed afterwards; only the generated table is kept in the tree.
set -euo pipefail

PACKAGE="@unicode/unicode-15.1.0@2.0.7"
INTEGRITY="sha512-AKSkh2lcF0n70e4FMoH/U0PmVSMvT7/1SG8jVOwNzS0q+mqfCD93ce1gY+M8HIgBdj0PSOfxEVArVJv88Ax2Jg=="

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cd "$work"
tarball="$(npm pack "$PACKAGE" --silent)"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [[ "$actual" != "$INTEGRITY" ]]; then
  echo "integrity mismatch for $PACKAGE: got $actual" >&2
  exit 1
fi
tar xzf "$tarball"
node "$here/gen_unicode_data.mjs" "$work/package" "$root/engine/core"
