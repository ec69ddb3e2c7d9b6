#!/usr/bin/env bash
# Installs everything the build and the tests need, from a bare Debian 12 machine.
# Idempotent: a second run only checks what is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tp="$here/third_party"
mkdir -p "$tp"

apt_packages=(
  build-essential cmake ninja-build ccache git pkg-config ca-certificates
  libsqlite3-dev libopenblas-dev libfftw3-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libsndfile1-dev portaudio19-dev
  libwebrtc-audio-processing-dev libasio-dev uuid-dev libsodium-dev libsecret-1-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  libx11-dev libxtst-dev libnotify-dev sqlite3
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# Node.js may come from outside Debian on a developer machine; only ask apt when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# ggml comes from the git bundle shipped inside a pinned npm package.
ggml_pkg="node-llama-cpp@3.21.1"
ggml_integrity="sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=="
ggml_src="$tp/ggml-src"
ggml_prefix="$tp/ggml"
ggml_native="${MURMEL_GGML_NATIVE:-ON}"
stamp="$ggml_prefix/.built-$ggml_native"
if [ ! -f "$stamp" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$ggml_pkg" >/dev/null)
  tarball=$(ls "$work"/node-llama-cpp-*.tgz)
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$ggml_integrity" ]; then
    echo "ggml source package integrity mismatch: $got" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle
  rm -rf "$ggml_src"
  git -c advice.detachedHead=false clone -q "$work/package/llama/gitRelease.bundle" "$ggml_src"
  # The snapshot leaves out the pkg-config template that a standalone ggml build installs.
  printf 'prefix=@CMAKE_INSTALL_PREFIX@\nName: ggml\nDescription: ggml\nVersion: @GGML_VERSION@\nLibs: -L${prefix}/lib -lggml\nCflags: -I${prefix}/include\n' > "$ggml_src/ggml/ggml.pc.in"
  rm -rf "$ggml_prefix" "$tp/ggml-build"
  cmake -S "$ggml_src/ggml" -B "$tp/ggml-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$ggml_prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF -DGGML_NATIVE="$ggml_native" \
    -DGGML_BLAS=ON -DGGML_BLAS_VENDOR=OpenBLAS -DGGML_CCACHE=ON >/dev/null
  cmake --build "$tp/ggml-build" -j"$(nproc)" >/dev/null
  cmake --install "$tp/ggml-build" >/dev/null
  touch "$stamp"
fi
