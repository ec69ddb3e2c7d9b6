#!/usr/bin/env bash
# Builds murmel and starts it. Extra arguments are passed to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
./scripts/deps.sh
./scripts/pages.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURMEL_BUILD_TESTS=OFF -DMURMEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target murmel
exec build/release/app/murmel "$@"
