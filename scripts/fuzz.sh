#!/usr/bin/env bash
# Builds a libFuzzer target with clang (16: it has the C++23 library features the
# code uses; Debian packages clang-16, libclang-rt-16-dev, libomp-16-dev, and llvm-16
# for llvm-symbolizer, which names the functions in a crash's stack) and runs it for N
# seconds (default 60). The targets are tools/fuzz/*_fuzz.cpp.
#   scripts/fuzz.sh [target] [seconds]      e.g. scripts/fuzz.sh model_load_fuzz 60
# clang 16 implements what libstdc++ 12 needs for std::expected but reports an older
# concepts level, so the library would hide it; the flag below states the real level.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-model_load_fuzz}"
seconds="${2:-60}"
build="$root/build/fuzz"
missing=()
for p in clang-16 libclang-rt-16-dev libomp-16-dev llvm-16; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
CC="${CC:-clang-16}" CXX="${CXX:-clang++-16}" cmake -S "$root" -B "$build" -G Ninja -DMURMEL_FUZZ=ON \
  -DMURMEL_BUILD_TESTS=OFF -DMURMEL_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-builtin-macro-redefined" >/dev/null
ninja -C "$build" "$target"
corpus="$build/corpus/$target"
mkdir -p "$corpus"
# Seed: a minimal GGUF v3 file (an architecture key and one F32 tensor), so the
# fuzzer starts past the magic and the header instead of finding them by chance.
if [ "$target" = model_load_fuzz ] && [ -z "$(ls -A "$corpus")" ]; then
  /usr/bin/python3 - "$corpus/seed.gguf" <<'PY'
import struct, sys
def s(x): b = x.encode(); return struct.pack('<Q', len(b)) + b
kv = s('general.architecture') + struct.pack('<I', 8) + s('medasr')
ti = s('w') + struct.pack('<I', 1) + struct.pack('<Q', 4) + struct.pack('<I', 0) + struct.pack('<Q', 0)
head = b'GGUF' + struct.pack('<IQQ', 3, 1, 1) + kv + ti
head += b'\0' * (-len(head) % 32)
open(sys.argv[1], 'wb').write(head + struct.pack('<4f', 1, 2, 3, 4))
PY
fi
if [ "$target" = legacy_whisper_fuzz ] && [ -z "$(ls -A "$corpus")" ]; then
  /usr/bin/python3 "$root/tools/fuzz/legacy_whisper_seed.py" "$corpus/seed.bin"
fi
# Seed: settings files of the current layout and of the first one, so the fuzzer starts
# from members the reader knows.
if [ "$target" = settings_file_fuzz ] && [ -z "$(ls -A "$corpus")" ]; then
  printf '{\n  "autoPaste": true,\n  "language": "de",\n  "schemaVersion": 2\n}' >"$corpus/current.json"
  printf '{"cleanupLevel": " Light ", "nativeModel": "gone/model", "meetingChord": {"ctrl": true}}' \
    >"$corpus/first-layout.json"
fi
# Seed: two short WAVs the program writes or is handed (16-bit mono at 16 kHz, float
# stereo at 48 kHz), so the fuzzer starts inside the chunks.
if [ "$target" = wav_reader_fuzz ] && [ -z "$(ls -A "$corpus")" ]; then
  /usr/bin/python3 - "$corpus" <<'PY'
import math, struct, sys
def wav(path, rate, channels, fmt, bits, samples):
    data = b''.join(struct.pack('<h' if fmt == 1 else '<f', s) for s in samples)
    block = channels * bits // 8
    head = struct.pack('<4sI4s4sIHHIIHH4sI', b'RIFF', 36 + len(data), b'WAVE', b'fmt ', 16, fmt, channels, rate,
                       rate * block, block, bits, b'data', len(data))
    open(path, 'wb').write(head + data)
wav(sys.argv[1] + '/pcm16.wav', 16000, 1, 1, 16, [int(8000 * math.sin(i / 5)) for i in range(64)])
wav(sys.argv[1] + '/float.wav', 48000, 2, 3, 32, [math.sin(i / 7) / 2 for i in range(64)])
PY
fi
cd "$build"
# The sanitizers look for llvm-symbolizer on PATH; Debian's unversioned one may be
# another release's or missing.
export PATH="/usr/lib/llvm-16/bin:$PATH"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
exec "./tools/fuzz/$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1
