#!/usr/bin/env bash
# Cross build for a board (arm64 or armhf) with Debian's cross compilers and the
# target's multiarch libraries, in build-ARCH/ (kept between runs: a second run builds
# only what changed), then under qemu-user the unit tests and a smoke run of the whole
# program (tests/cross/smoke.sh), and the Debian package built for it and checked
# (scripts/package.sh --arch, its tree in build-deb-ARCH/). Installs what is missing
# when root (the architecture, its -dev packages), registers binfmt (mounting
# binfmt_misc when it is not).
# Exit 77: this machine cannot run it, with the reason on the last line.
#   scripts/cross.sh arm64|armhf [--build-only]
set -uo pipefail
source "$(dirname "$0")/setup.sh"
set -o pipefail
arch="${1:-}" build_only=0
[ "${2:-}" = --build-only ] && build_only=1
case "$arch" in
  arm64) triplet=aarch64-linux-gnu qemu=aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=arm ;;
  *) echo "usage: scripts/cross.sh arm64|armhf [--build-only]"; exit 2 ;;
esac
skip() { echo "skipped: $*"; exit 77; }

# The architecture and the target's libraries.
want=()
while read -r pkg; do
  case "$pkg" in ''|'#'*) continue ;; esac
  dpkg-query -W -f='${Status}' "$pkg:$arch" 2>/dev/null | grep -q 'install ok installed' || want+=("$pkg:$arch")
done <"$ROOT/scripts/packages-cross.txt"
command -v "$triplet-g++" >/dev/null || skip "no $triplet-g++ (crossbuild-essential-$arch)"
if [ ${#want[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || skip "not root: missing ${want[*]}"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  # Another run may hold dpkg's lock (the two architectures are set up side by side).
  apt=(apt-get -o DPkg::Lock::Timeout=600 -y --no-install-recommends)
  { flock 9; "${apt[@]}" update && "${apt[@]}" install "${want[@]}"; } 9>"$ROOT/.cross-apt.lock" \
    >"$ROOT/apt-$arch.log" 2>&1 || { tail -n 30 "$ROOT/apt-$arch.log"; skip "the $arch libraries do not install"; }
fi

dir="$ROOT/build-$arch"
echo "-- build-$arch (log: $dir/build.log)"
BUILD_TARGETS="quorvel quorvel-sim quorvel-stats quorvel_tests quorvel-smoke-peer quorvel-cost-history" \
  build_tree "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON
file -b "$dir/quorvel" | grep -q "$([ $arch = arm64 ] && echo aarch64 || echo 'ARM, EABI5')" ||
  { echo "*** build-$arch/quorvel is not an $arch program: $(file -b "$dir/quorvel")"; exit 1; }
[ $build_only -eq 1 ] && exit 0

# binfmt: the console starts the simulator, the tests start the console.
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  [ "$(id -u)" -eq 0 ] || skip "binfmt_misc is not mounted and this is not root"
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || skip "binfmt_misc cannot be mounted"
fi
if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$qemu" 2>/dev/null; then
  [ "$(id -u)" -eq 0 ] || skip "qemu-$qemu is not registered with binfmt and this is not root"
  update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || update-binfmts --import "qemu-$qemu" >/dev/null 2>&1
  grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$qemu" 2>/dev/null || skip "qemu-$qemu cannot be registered with binfmt"
fi

status=0
echo "-- unit tests under qemu-$qemu"
# One process for all of them: each start under the emulator costs a fraction of a
# second, and ctest would start one per test. Left to the native run: an event program
# that cannot be started (qemu-user runs posix_spawn's vfork as a fork, so the exec's
# failure reaches the parent as the child's exit, not as posix_spawn's answer).
native_only="Remote.EachEventLineIsOneRunWithTheTextAfterItsMark"
# At a lower priority: the smoke runs and wall-clock tests beside them keep their pace.
(cd "$dir" && nice -n 10 ./quorvel_tests --gtest_brief=1 --gtest_filter="-$native_only" >"$dir/unit.log" 2>&1) ||
  { grep -B3 -A12 'Failure$\|FAILED\|Segmentation\|Aborted' "$dir/unit.log" | head -n 150
    echo "*** unit tests failed on $arch"; status=1; }
grep -E '^\[  (PASSED|SKIPPED) ' "$dir/unit.log" | sed 's/^/   /'
echo "-- smoke run under qemu-$qemu"
# The target's own chronyd takes the SOCK samples: its package unpacked in build-ARCH/
# (kept), run under qemu-user like the console.
peer="$dir/peer"
if [ ! -x "$peer/usr/sbin/chronyd" ]; then
  rm -rf "$peer"; mkdir -p "$peer"
  (cd "$peer" && apt-get download "chrony:$arch" >download.log 2>&1 && dpkg-deb -x chrony_*.deb . && rm -f chrony_*.deb) ||
    echo "   no chrony:$arch package to unpack: the smoke run's own listener takes the samples"
fi
CHRONYD="$peer/usr/sbin/chronyd" bash "$ROOT/tests/cross/smoke.sh" "$dir" "$ROOT/build" || { echo "*** smoke run failed on $arch"; status=1; }
echo "-- Debian package for $arch"
nice -n 10 "$ROOT/scripts/package.sh" --arch="$arch" --check | sed 's/^/   /' || status=1
exit $status
