#!/usr/bin/env bash
# The Debian package as a user meets it: built from the build folder, checked by lintian,
# installed with apt into a bare Debian 12 root (debootstrap's minimal system, with this
# machine's apt sources), run from its launcher's command by an unprivileged user on real
# speech, removed with apt, and the root searched for anything of it left behind.
#
# packaging/package_test.sh <build folder> <speech.wav>
#
# It downloads the bare system once and the packages the program depends on once; both
# are kept in $MURMEL_PACKAGE_TEST_CACHE (default ~/.cache/murmel-package-test), outside
# the work tree, so a second run takes a couple of minutes. It runs only as root (chroot,
# mounts), only where debootstrap is installed, and only with MURMEL_PACKAGE_TEST=1;
# otherwise it exits 77, which the test runner reports as skipped.
set -euo pipefail
build=$(cd "$1" && pwd)
speech=$2
skip() { echo "SKIPPED: $*"; exit 77; }

[ "${MURMEL_PACKAGE_TEST:-0}" = "1" ] || skip "the package test runs only with MURMEL_PACKAGE_TEST=1 (it downloads a bare Debian 12 system once)"
[ "$(id -u)" -eq 0 ] || skip "the package test needs root (it installs into a chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/deps.sh installs it)"
command -v lintian >/dev/null || skip "lintian is not installed (scripts/deps.sh installs it)"
[ -f "$speech" ] || { echo "the speech file $speech is missing: run scripts/deps.sh" >&2; exit 1; }

cache=${MURMEL_PACKAGE_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/murmel-package-test}
mkdir -p "$cache/archives/partial"
work=$(mktemp -d "${TMPDIR:-/tmp}/murmel-package-test.XXXXXX")
root="$work/root"
cleanup() {
  # The mounts live in the test's own mount namespace and end with it; never delete
  # through a mount that is somehow still there.
  if ! grep -q " $root/" /proc/self/mounts; then rm -rf "$work"; fi
}
trap cleanup EXIT
started=$SECONDS
stage() { echo "[$((SECONDS - started)) s] $*"; }

stage "building the package"
# Packing runs the build folder's install step, which rewrites its install_manifest.txt:
# the install test holds the same lock while it installs and uninstalls.
flock "$build/install.lock" cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/murmel_*.deb)
echo "package: $(basename "$deb") ($(du -h "$deb" | cut -f1))"
dpkg-deb --field "$deb" Depends

stage "lintian"
# Errors fail the test; the warnings are listed.
lintian --fail-on error --tag-display-limit 0 "$deb"

# The launcher entry in the package passes the desktop's own check.
dpkg-deb -x "$deb" "$work/unpacked"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work"/unpacked/usr/share/applications/*.desktop
fi

# The bare system, made once from the mirror this machine's apt is set to.
base="$cache/debian12-minbase.tar.gz"
if [ ! -f "$base" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' | awk '$2 == "bookworm" && !found { print $1; found = 1 }')
  [ -n "$mirror" ] || { echo "this machine's apt sources name no bookworm mirror" >&2; exit 1; }
  stage "making a bare Debian 12 system from $mirror (once)"
  debootstrap --variant=minbase bookworm "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  tar -C "$work/bootstrap" -czf "$base.tmp" .
  mv "$base.tmp" "$base"
  rm -rf "$work/bootstrap"
fi
stage "unpacking the bare system"
mkdir "$root"
tar -C "$root" -xzf "$base"
# This machine's apt sources and name service, so the root reaches the same mirror.
rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
cp -a /etc/apt/sources.list "$root/etc/apt/" 2>/dev/null || true
cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/" 2>/dev/null || true
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
install -m 0644 "$deb" "$root/tmp/murmel.deb"
install -m 0644 "$speech" "$root/tmp/speech.wav"

# What runs inside the root, in a mount namespace of its own (/proc, the download cache).
cat >"$root/tmp/inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
apt_get() { apt-get -q -o APT::Sandbox::User=root -o Dpkg::Use-Pty=0 "$@"; }
stage() { echo "[inside] $*"; }
# Every path on the root's own file system, but the package manager's books and the
# test's own files.
snapshot() {
  find / -xdev \( -path /proc -o -path /var/cache/apt -o -path /var/lib/apt -o -path /var/lib/dpkg \
    -o -path /var/log -o -path /tmp/inside.sh -o -path /tmp/murmel.deb -o -path /tmp/speech.wav \
    -o -path /var/cache/debconf -o -path /var/cache/ldconfig \) -prune -o -print | sort
}

stage "apt install ./murmel.deb (and what it depends on)"
apt_get update >/dev/null
umask 077  # an installer's strict umask leaves the files readable by everyone all the same
apt_get install -y --no-install-recommends /tmp/murmel.deb >/tmp/install.log 2>&1 || { tail -30 /tmp/install.log; exit 1; }
umask 022
dpkg -L murmel >/tmp/package-files
useradd -m -u 4242 -s /bin/sh listener
install -o listener -g listener -m 0600 /tmp/speech.wav /home/listener/speech.wav
# The root as it is without the package but with everything it depends on, and the user.
dpkg -r murmel >/dev/null
snapshot >/tmp/before
umask 077
dpkg -i /tmp/murmel.deb >/dev/null
umask 022

stage "checking the installed files"
bad=$(find /usr/lib/murmel /usr/share/applications /usr/share/doc/murmel /usr/share/icons/hicolor/scalable/apps \
        \( \( -type f ! -perm -0444 \) -o \( -type d ! -perm -0555 \) \) -print)
[ -z "$bad" ] || { echo "not readable by every user: $bad"; exit 1; }
for elf in /usr/lib/murmel/murmel /usr/lib/murmel/murmel-polish /usr/lib/murmel/libonnxruntime.so.1; do
  if ldd "$elf" | grep -q "not found"; then
    echo "$elf needs a library the package does not bring in:"; ldd "$elf" | grep "not found"; exit 1
  fi
done
entry=$(ls /usr/share/applications/*.desktop)
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = /usr/bin/murmel ] || { echo "the launcher runs \"$exec_line\", not /usr/bin/murmel"; exit 1; }

stage "a user transcribes real speech with the launcher's command"
as_listener() {
  chroot --userspec=4242:4242 / env -i HOME=/home/listener USER=listener PATH=/usr/bin:/bin LANG=C.UTF-8 \
    OMP_WAIT_POLICY=passive "$@"
}
as_listener "$exec_line" --transcribe-file /home/listener/speech.wav >/tmp/heard 2>/tmp/heard.err ||
  { cat /tmp/heard.err; exit 1; }
echo "heard: $(cat /tmp/heard)"
grep -qi "ask not what your country can do for you" /tmp/heard || { cat /tmp/heard.err; exit 1; }
as_listener "$exec_line" --version

stage "apt remove murmel"
apt_get remove -y murmel >/dev/null
left=$(while read -r f; do if [ -e "$f" ] || [ -L "$f" ]; then [ -d "$f" ] && [ ! -L "$f" ] || echo "$f"; fi; done </tmp/package-files)
[ -z "$left" ] || { echo "files of the package left after apt remove:"; echo "$left"; exit 1; }
for folder in /usr/lib/murmel /usr/share/doc/murmel; do
  [ ! -e "$folder" ] || { echo "$folder is still there"; exit 1; }
done
# Anything new since the package was first removed is the person's own: their data
# folder.
snapshot >/tmp/after
new=$(comm -13 /tmp/before /tmp/after | grep -v -e '^/home/listener/\.local$' -e '^/home/listener/\.local/share$' \
        -e '^/home/listener/\.local/share/TamrelZuzez\(/.*\)\?$' \
        -e '^/tmp/\(before\|after\|heard\|heard\.err\)$' || true)
[ -z "$new" ] || { echo "left behind after apt remove:"; echo "$new"; exit 1; }
echo "data folder kept: $(ls -d /home/listener/.local/share/TamrelZuzez)"
INSIDE

stage "installing into the bare system"
unshare --mount --propagation private -- sh -c '
  set -e
  root=$1
  mount -t proc proc "$root/proc"
  mount --bind "$2" "$root/var/cache/apt/archives"
  status=0
  chroot "$root" /bin/bash /tmp/inside.sh || status=$?
  umount "$root/var/cache/apt/archives" "$root/proc"
  exit $status
' sh "$root" "$cache/archives"
stage "done"
