#!/usr/bin/env bash
# Builds the Debian package from this tree with Debian's own tools, in build-deb/
# (the tree is copied there: dpkg-buildpackage writes beside the source), and with
# --check also judges it: lintian without errors or warnings, the files where they
# belong, the unit as systemd reads it, the programs running from the package.
# --install also tries it under a real systemd (tests/box/run.sh: apt install to apt
# purge in booted Debian boxes, with chrony and ntpsec); skipped, with the reason, on a
# machine that cannot boot one.
# The build tree in build-deb/src/obj-* is kept, so a second run rebuilds only what
# changed; the package's own tests are not run (nocheck): ./test.sh runs them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
check=0 install=0 arch=""
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    --install) check=1; install=1 ;;
    # Another architecture (arm64, armhf): cross built with dpkg-buildpackage -a, in
    # build-deb-ARCH/; scripts/cross.sh sets up its libraries and qemu-user, which runs
    # the packaged programs of the checks.
    --arch=*) arch="${a#--arch=}" ;;
    *) echo "usage: scripts/package.sh [--check] [--install] [--arch=arm64|armhf]"; exit 2 ;;
  esac
done
OUT="$ROOT/build-deb${arch:+-$arch}"
SRC="$OUT/src"

# The sources as they are now (not only what is committed), keeping their times so
# that the kept build tree sees what changed.
mkdir -p "$SRC"
find "$SRC" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
rm -f "$OUT"/*.deb "$OUT"/*.ddeb "$OUT"/*.changes "$OUT"/*.buildinfo
(cd "$ROOT" && tar --exclude='./build*' --exclude=./.git --exclude=./apt.log -cf - .) | tar -C "$SRC" -xf -

echo "-- dpkg-buildpackage (log: $OUT/build.log)"
if ! (cd "$SRC" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -us -uc -nc ${arch:+-a"$arch"}) >"$OUT/build.log" 2>&1; then
  tail -n 60 "$OUT/build.log"; echo "*** package build failed"; exit 1
fi
DEB="$(ls "$OUT"/quorvel_*.deb)"
GUI_DEB="$(ls "$OUT"/quorvel-gui_*.deb)"
echo "-- built $(basename "$DEB") $(basename "$GUI_DEB")"
[ $check -eq 1 ] || exit 0

fail=0
bad() { echo "*** $*"; fail=1; }

echo "-- lintian"
if ! lintian --fail-on error,warning "$DEB" "$GUI_DEB" >"$OUT/lintian.log" 2>&1; then
  cat "$OUT/lintian.log"; bad "lintian has errors or warnings"
fi
grep -E '^[EW]: ' "$OUT/lintian.log" && bad "lintian has errors or warnings"

echo "-- contents"
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$OUT/contents.txt"
E=/usr/share/doc/quorvel/examples
for f in /usr/bin/quorvel /usr/bin/quorvel-sim /lib/systemd/system/quorvel.service \
         /usr/lib/sysusers.d/quorvel.conf /usr/lib/tmpfiles.d/quorvel.conf /etc/quorvel/quorvel.conf \
         /etc/logrotate.d/quorvel /usr/share/man/man5/quorvel.conf.5.gz \
         /usr/share/man/man1/quorvel.1.gz /usr/share/man/man1/quorvel-sim.1.gz \
         $E/99-quorvel.rules $E/60-quorvel-pps.rules $E/chrony-quorvel.conf \
         $E/chrony-quorvel.service.conf /lib/systemd/system/quorvel@.service $E/quorvel@.conf.example \
         $E/prometheus/quorvel.rules.yml $E/alertmanager/alertmanager.yml \
         $E/grafana/quorvel.json /usr/share/doc/quorvel/README.Debian \
         /usr/share/doc/quorvel/copyright; do
  grep -qx "$f" "$OUT/contents.txt" || bad "$f is not in the package"
done
# The window and its libraries are quorvel-gui's only: a server gets no display or
# sound stack with quorvel.
dpkg-deb -c "$GUI_DEB" >"$OUT/contents-gui.txt"; grep -q "\./usr/bin/quorvel-gui$" "$OUT/contents-gui.txt" || bad "quorvel-gui is not in its package"
dpkg-deb -f "$DEB" Depends | grep -Eiq 'sdl|pulse|asound|x11|wayland' && bad "quorvel depends on a display or sound library: $(dpkg-deb -f "$DEB" Depends)"
dpkg-deb -f "$GUI_DEB" Depends | grep -q libsdl2 || bad "quorvel-gui does not depend on SDL2"
# Every program has its page.
for p in $(grep '^/usr/bin/.' "$OUT/contents.txt" | sed 's|^/usr/bin/||'); do
  grep -qx "/usr/share/man/man1/$p.1.gz" "$OUT/contents.txt" || bad "$p has no manual page in the package"
done
grep -E '^/usr/local|^/home|^/tmp|^/root' "$OUT/contents.txt" && bad "files outside their places"
grep -qx /etc/quorvel/quorvel.conf <(dpkg-deb -f "$DEB" Conffiles 2>/dev/null; dpkg-deb -I "$DEB" conffiles 2>/dev/null) ||
  bad "/etc/quorvel/quorvel.conf is not a conffile"
dpkg-deb -I "$DEB" postinst | grep -q systemd-sysusers || bad "the postinst does not run systemd-sysusers"
dpkg-deb -I "$DEB" postinst | grep -q systemd-tmpfiles || bad "the postinst does not run systemd-tmpfiles"
dpkg-deb -I "$DEB" postinst | grep -q 'systemctl.*start\|deb-systemd-invoke start' && bad "the postinst starts the service"
# Installed disabled: the only enable is that of a service the administrator had enabled.
dpkg-deb -I "$DEB" postinst | awk '/deb-systemd-helper enable/ && prev !~ /was-enabled/ {bad=1} !/^[ \t]*#/ {prev=$0} END {exit bad}' ||
  bad "the postinst enables the service"

echo "-- unpacked into a scratch root"
ROOTFS="$OUT/root"
rm -rf "$ROOTFS"; mkdir -p "$ROOTFS"
dpkg-deb -x "$DEB" "$ROOTFS"
grep -qx 'm quorvel dialout' "$ROOTFS/usr/lib/sysusers.d/quorvel.conf" || bad "the user is not put in dialout"
out="$("$ROOTFS/usr/bin/quorvel" --version 2>&1)" && [[ "$out" == "quorvel "* ]] || bad "the packaged console does not run: $out"
out="$("$ROOTFS/usr/bin/quorvel-sim" --help 2>&1)" && [[ "$out" == "Usage: quorvel-sim"* ]] ||
  bad "the packaged simulator does not run: ${out:0:200}"
# The unit as installed, its program and its page taken from the scratch root.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$OUT/unit"
  sed "s|/usr/bin/quorvel |$ROOTFS/usr/bin/quorvel |" "$ROOTFS/lib/systemd/system/quorvel.service" >"$OUT/unit/quorvel.service"
  if ! out="$(MANPATH="$ROOTFS/usr/share/man" systemd-analyze verify "$OUT/unit/quorvel.service" 2>&1)" || [ -n "$out" ]; then
    echo "$out"; bad "systemd-analyze verify has remarks on the packaged unit"
  fi
fi

if [ $install -eq 1 ]; then
  # Under a real systemd, in booted Debian boxes: nothing is installed on this machine.
  echo "-- box tests (systemd-nspawn)"
  "$ROOT/tests/box/run.sh" "$OUT"; rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 77 ] || bad "box tests failed"
fi

[ $fail -eq 0 ] && echo "-- package ok" || exit 1
