#!/usr/bin/env bash
# Builds everything and runs every test, from a bare Debian 12 machine.
# Usage: scripts/test.sh            (normal build)
#        MURMEL_SANITIZE=ON scripts/test.sh   (ASan + UBSan build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
./scripts/deps.sh
./scripts/pages.sh
san="${MURMEL_SANITIZE:-OFF}"
build="build/test"; [ "$san" = "ON" ] && build="build/test-sanitize"
# The plain test build carries no debug information, which nearly halves its compile
# time; the sanitizer build keeps it for readable reports.
type=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")
[ "$san" = "ON" ] && type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S . -B "$build" -G Ninja "${type[@]}" -DMURMEL_SANITIZE="$san" -DMURMEL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
"$here/scripts/pages.sh" test
