#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them.
# Usage: scripts/bench.sh                 (every benchmark program)
#        scripts/bench.sh history_bench   (just the named ones; extra --benchmark_* flags pass through)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
./scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURMEL_BUILD_TESTS=OFF -DMURMEL_BUILD_BENCH=ON >/dev/null
names=() flags=()
for a in "$@"; do
  case "$a" in --*) flags+=("$a") ;; *) names+=("$a") ;; esac
done
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*_bench.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${names[@]}"
for n in "${names[@]}"; do
  echo "== $n"
  "$build/bench/$n" "${flags[@]}"
done
