#!/usr/bin/env bash
# Builds the Debian package from this tree with Debian's own tools, in build-deb/
# (the tree is copied there: dpkg-buildpackage writes beside the source), and with
# --check also judges it: lintian without errors or warnings, the files where they
# belong, the unit as systemd reads it, the programs running from the package.
# --install (root, a machine that may be changed) also installs it for real, checks the
# user, the folder and that the service is not enabled, and purges it again.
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
echo "-- built $(basename "$DEB")"
[ $check -eq 1 ] || exit 0

fail=0
bad() { echo "*** $*"; fail=1; }

echo "-- lintian"
if ! lintian --fail-on error,warning "$DEB" >"$OUT/lintian.log" 2>&1; then
  cat "$OUT/lintian.log"; bad "lintian has errors or warnings"
fi
grep -E '^[EW]: ' "$OUT/lintian.log" && bad "lintian has errors or warnings"

echo "-- contents"
dpkg-deb -c "$DEB" | awk '{print $6}' | sed 's|^\./|/|' >"$OUT/contents.txt"
for f in /usr/bin/quorvel /usr/bin/quorvel-sim /lib/systemd/system/quorvel.service \
         /usr/lib/sysusers.d/quorvel.conf /usr/lib/tmpfiles.d/quorvel.conf /etc/quorvel/quorvel.conf \
         /usr/share/man/man1/quorvel.1.gz /usr/share/man/man1/quorvel-sim.1.gz \
         /usr/share/quorvel/99-quorvel.rules /usr/share/quorvel/chrony-quorvel.conf \
         /usr/share/quorvel/chrony-quorvel.service.conf /lib/systemd/system/quorvel@.service \
         /usr/share/quorvel/prometheus/quorvel.rules.yml /usr/share/quorvel/alertmanager/alertmanager.yml \
         /usr/share/quorvel/grafana/quorvel.json \
         /usr/share/doc/quorvel/copyright; do
  grep -qx "$f" "$OUT/contents.txt" || bad "$f is not in the package"
done
# Every program has its page.
for p in $(grep '^/usr/bin/' "$OUT/contents.txt" | sed 's|^/usr/bin/||'); do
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
  echo "-- installed for real, then purged"
  dpkg -i "$DEB" >"$OUT/install.log" 2>&1 || { cat "$OUT/install.log"; bad "dpkg -i failed"; }
  id quorvel | grep -q '(dialout)' || bad "no quorvel user in dialout"
  [ "$(stat -c %U "/run/quorvel" 2>/dev/null)" = quorvel ] || bad "/run/quorvel is not the quorvel user's"
  [ -e /etc/systemd/system/multi-user.target.wants/quorvel.service ] && bad "the service was enabled"
  # The time service as shipped: chronyd (dropping to its own user, as Debian runs it)
  # with the packaged snippet makes the socket in /run/quorvel, and the console as the
  # quorvel user serves it; chronyc then shows the source reached.
  if command -v chronyd >/dev/null && id _chrony >/dev/null 2>&1; then
    C="$OUT/chrony"; rm -rf "$C"; mkdir -p "$C"; chown _chrony:_chrony "$C"; chmod 700 "$C"
    { grep -v '^#' /usr/share/quorvel/chrony-quorvel.conf | sed 's/$/ noselect/'
      echo "pidfile $C/chronyd.pid"; echo "bindcmdaddress $C/chronyd.sock"; echo "cmdport 0"; echo "port 0"
    } >"$C/chrony.conf"
    chronyd -x -d -u _chrony -f "$C/chrony.conf" >"$C/chronyd.log" 2>&1 &
    cpid=$!
    # What systemd runs after chronyd's start, from the packaged drop-in.
    post="$(sed -n "s/^ExecStartPost=-\/bin\/sh -c '\(.*\)'$/\1/p" /usr/share/quorvel/chrony-quorvel.service.conf | sed 's/\$\$/$/g')"
    [ -n "$post" ] || bad "no ExecStartPost in the chrony drop-in"
    sh -c "$post"
    [ "$(stat -c %U /run/quorvel/chrony.sock 2>/dev/null)" = quorvel ] ||
      bad "chronyd's socket in /run/quorvel is not the quorvel user's: $(cat "$C/chronyd.log")"
    runuser -u quorvel -- env TMPDIR=/run/quorvel /usr/bin/quorvel --display=none --quiet \
      --sim=locked,host-time --chrony=/run/quorvel/chrony.sock --status=/run/quorvel/status.json \
      </dev/null >"$C/console.out" 2>"$C/console.err" &
    qpid=$!
    reached=0
    for _ in $(seq 60); do
      line="$(chronyc -h "$C/chronyd.sock" -n sources 2>/dev/null | grep ' GPS ' || true)"
      if [ -n "$line" ] && [ "$(echo "$line" | awk '{print $5}')" != 0 ]; then reached=1; break; fi
      sleep 1
    done
    kill "$qpid" 2>/dev/null; wait "$qpid" 2>/dev/null || true
    kill "$cpid" 2>/dev/null; wait "$cpid" 2>/dev/null || true
    if [ $reached -eq 1 ]; then echo "   chronyc: $line"
    else bad "chronyd got no samples: $(cat "$C/console.err" "$C/chronyd.log")"; fi
  fi
  dpkg --purge quorvel >>"$OUT/install.log" 2>&1 || { cat "$OUT/install.log"; bad "dpkg --purge failed"; }
  for f in /usr/bin/quorvel /etc/quorvel /lib/systemd/system/quorvel.service /run/quorvel; do
    [ -e "$f" ] && bad "$f is left after purge"
  done
fi

[ $fail -eq 0 ] && echo "-- package ok" || exit 1
