#!/usr/bin/env bash
# The package under a real systemd: each path a user takes from apt install to apt
# purge, in booted Debian boxes (tests/box/box.sh), three at once:
#   service  install (disabled, not started, no display or sound stack), enable --now
#            (runs as quorvel, active once ready, its state line in systemctl status),
#            chrony with the shipped snippet and drop-in (chronyd as _chrony reaches
#            the source, the socket is quorvel's), logrotate (SIGHUP, no second lost),
#            upgrade (restarted, a new PID), remove (stopped; chrony still restarts),
#            purge (what is left is what README.Debian says)
#   units    a disabled unit stays stopped over an upgrade, a bad configuration fails
#            once with 78, quorvel@a and quorvel@b side by side and a third on a port
#            taken refused, a missing NAME.conf fails, the watchdog after SIGSTOP,
#            remove stops the instances
#   ntpsec   ntpd (as ntpsec) selects the console's SHM and still receives after
#            systemctl restart quorvel
# Usage: tests/box/run.sh DIR (the folder with quorvel_*.deb, as scripts/package.sh
# leaves it). Exit 0 all passed, 1 a failure, 77 the machine cannot boot a box.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/box.sh"
DIR="$(cd "${1:?usage: tests/box/run.sh DIR}" && pwd)"
why="$(box_can_run)"
if [ -n "$why" ]; then echo "box tests skipped: $why"; exit 77; fi
DEB="$(ls "$DIR"/quorvel_*.deb | head -n1)"
[ -f "$DEB" ] || { echo "no quorvel_*.deb in $DIR"; exit 1; }
LOGS="$DIR/box"; rm -rf "$LOGS"; mkdir -p "$LOGS"

# The upgrade: the same build with a higher version.
UP="$LOGS/up"; mkdir -p "$UP/x"
dpkg-deb -R "$DEB" "$UP/x"
ver="$(dpkg-deb -f "$DEB" Version)"
sed -i "s/^Version: .*/Version: $ver+box1/" "$UP/x/DEBIAN/control"
dpkg-deb -b -Zgzip -z1 "$UP/x" "$UP/quorvel_${ver}+box1.deb" >/dev/null
rm -rf "$UP/x"

# ---- helpers, run on the host against box $B
fail() { echo "FAIL: $*"; failed=1; }
bx() { box_exec "$B" "$@"; }
# until SECONDS 'shell condition in the box': true once it holds, false at the deadline
until_in() {
  local t=$1 c=$2 end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do bx sh -c "$c" >/dev/null 2>&1 && return 0; sleep 0.3; done
  return 1
}
prop() { bx systemctl show -P "$2" "$1"; }
install_deb() {  # FILE: apt installs it with what it depends on, from the box's root only
  cp "$1" "$BOX_BASE/run/$B/root/var/tmp/"
  bx apt-get install -y --no-install-recommends -o Debug::NoLocking=1 "/var/tmp/$(basename "$1")" >>"$LOGS/$B.apt" 2>&1 ||
    { fail "apt install $(basename "$1"): $(tail -n 5 "$LOGS/$B.apt")"; return 1; }
}
# The service's configuration: the simulator, locked, on the host's clock (so that
# ntpd may select it), and what else is given.
config() {  # FILE lines...
  local f=$1; shift
  bx sh -c "sed -i 's|^port=.*|sim=locked,host-time|' $f; for l in \"\$@\"; do echo \"\$l\" >> $f; done" sh "$@"
}
# The seconds of the data lines of log files, one a line, in order.
log_seconds() { bx sh -c "cat $* | grep -E '^[0-9]{2}:[0-9]{2}:[0-9]{2} ' | awk '{split(\$1,t,\":\"); print t[1]*3600+t[2]*60+t[3]}'"; }

t_service() {
  failed=0
  install_deb "$DEB" || return 1
  [ "$(prop quorvel UnitFileState)" = disabled ] || fail "installed $(prop quorvel UnitFileState), not disabled"
  [ "$(prop quorvel ActiveState)" = inactive ] || fail "started by the install: $(prop quorvel ActiveState)"
  local gui; gui="$(bx dpkg-query -W -f='${Package}\n' | grep -Ei 'sdl|pulse|asound|libx11|wayland|libgbm' | tr '\n' ' ')"
  [ -z "$gui" ] && echo "no display or sound package installed" || fail "a server install brought $gui"

  config /etc/quorvel/quorvel.conf
  bx systemctl enable --now quorvel || fail "enable --now failed: $(bx journalctl -u quorvel --no-pager | tail -n 5)"
  [ "$(prop quorvel ActiveState)" = active ] || fail "not active after enable --now"
  local pid uid; pid="$(prop quorvel MainPID)"
  uid="$(bx awk '/^Uid:/ {print $2}' /proc/$pid/status)"
  [ "$uid" = "$(bx id -u quorvel)" ] && [ "$uid" != 0 ] || fail "the console runs as uid $uid, not quorvel"
  until_in 30 "systemctl status quorvel | grep -q 'Status: \"locked'" || fail "no state line: $(bx systemctl status quorvel | head -n 8)"
  echo "$(bx systemctl status quorvel | grep 'Status:' | sed 's/^ *//')"

  # logrotate: the log turned, SIGHUP, nothing lost
  # (one run of the console: every second of it is in the two files)
  local log=/var/lib/quorvel/REDAZ.LOG
  pid="$(prop quorvel MainPID)"
  until_in 30 "[ \$(grep -cE '^[0-9]{2}:' $log) -ge 5 ]" || fail "the log has no lines"
  bx logrotate -f /etc/logrotate.d/quorvel || fail "logrotate failed"
  until_in 30 "[ \$(grep -cE '^[0-9]{2}:' $log 2>/dev/null) -ge 3 ]" || fail "the log was not reopened: $(bx ls -l /var/lib/quorvel)"
  [ "$(prop quorvel MainPID)" = "$pid" ] || fail "the console was restarted, not reopened"
  local secs gaps; secs="$(log_seconds $log.1 $log)"
  gaps="$(echo "$secs" | awk 'NR > 1 && $1 != (p + 1) % 86400 {printf "%d->%d ", p, $1} {p = $1}')"
  local junction; junction="$(log_seconds $log.1 | tail -n 1)->$(log_seconds $log | head -n 1)"
  if [ -z "$gaps" ]; then echo "log turned: $(echo "$secs" | wc -l) seconds, none lost (turn at $junction)"
  else
    cp "$BOX_BASE/run/$B/root$log.1" "$BOX_BASE/run/$B/root$log" "$LOGS/" 2>/dev/null
    fail "seconds lost: $gaps (the turn at $junction; the logs are in $LOGS)"
  fi

  # chrony as shipped
  local ex=/usr/share/doc/quorvel/examples
  bx sh -c "cp $ex/chrony-quorvel.conf /etc/chrony/conf.d/quorvel.conf && mkdir -p /etc/systemd/system/chrony.service.d &&
            cp $ex/chrony-quorvel.service.conf /etc/systemd/system/chrony.service.d/quorvel.conf &&
            systemctl daemon-reload && systemctl restart chrony" || fail "chrony does not restart with the snippet"
  [ "$(bx stat -c %U /proc/"$(prop chrony MainPID)")" = _chrony ] || fail "chronyd does not run as _chrony"
  bx sh -c 'echo chrony=/run/chrony-quorvel.sock >> /etc/quorvel/quorvel.conf && systemctl restart quorvel'
  until_in 60 "chronyc -n sources | awk '\$2 == \"GPS\" && \$5 != \"0\" {f=1} END {exit !f}'" ||
    fail "chronyd got nothing: $(bx chronyc -n sources) $(bx journalctl -u chrony -u quorvel --no-pager | tail -n 8)"
  echo "chronyc: $(bx chronyc -n sources | grep GPS)"
  [ "$(bx stat -c %U /run/chrony-quorvel.sock)" = quorvel ] || fail "the socket is $(bx stat -c %U /run/chrony-quorvel.sock)'s"
  until_in 20 "systemctl status quorvel | grep -q 'Status: \"locked, serving chrony'" ||
    fail "state line: $(bx systemctl status quorvel | grep Status:)"

  # upgrade: restarted, a new PID
  pid="$(prop quorvel MainPID)"
  install_deb "$UP"/quorvel_*.deb
  until_in 20 "systemctl is-active -q quorvel" || fail "not running after the upgrade"
  [ "$(prop quorvel MainPID)" != "$pid" ] && [ "$(prop quorvel MainPID)" != 0 ] || fail "the upgrade did not restart it"
  # remove: stopped; chrony lives on
  bx apt-get remove -y quorvel >>"$LOGS/$B.apt" 2>&1 || fail "apt remove failed"
  bx systemctl is-active -q quorvel && fail "apt remove left it running"
  bx pgrep -u quorvel >/dev/null && fail "a quorvel process is left after remove"
  bx systemctl restart chrony || fail "chrony does not restart after remove: $(bx journalctl -u chrony --no-pager | tail -n 5)"
  # purge: what README.Debian says is left
  bx apt-get purge -y quorvel >>"$LOGS/$B.apt" 2>&1 || fail "apt purge failed"
  for f in /etc/quorvel /run/quorvel /etc/logrotate.d/quorvel /etc/systemd/system/multi-user.target.wants/quorvel.service; do
    bx test -e $f && fail "$f is left after purge"
  done
  bx test -f $log || fail "the logs in /var/lib/quorvel went with the purge"
  bx id quorvel >/dev/null || fail "the quorvel user went (README.Debian says it stays)"
  bx systemctl restart chrony || fail "chrony does not restart after purge"
  return $failed
}

t_units() {
  failed=0
  install_deb "$DEB" || return 1
  # The package's own autopkgtests, on the packaged programs, as a user would run them.
  cp -r "$HERE/../../debian/tests" "$BOX_BASE/run/$B/root/var/tmp/autopkgtest"
  for t in $(awk '/^Tests:/ {print $2}' "$HERE/../../debian/tests/control"); do
    bx sh -c "mkdir -p /var/tmp/apt-$t && chown nobody /var/tmp/apt-$t && cd /var/tmp && AUTOPKGTEST_TMP=/var/tmp/apt-$t runuser -u nobody -- sh /var/tmp/autopkgtest/$t" \
      >"$LOGS/$B.autopkgtest-$t" 2>&1 || fail "autopkgtest $t: $(tail -n 5 "$LOGS/$B.autopkgtest-$t")"
  done
  # a disabled unit stays stopped over an upgrade
  install_deb "$UP"/quorvel_*.deb
  [ "$(prop quorvel ActiveState)" = inactive ] || fail "the upgrade started a disabled unit"

  # a bad configuration: fails once with its code, not restarted
  config /etc/quorvel/quorvel.conf no-such-option=1
  bx systemctl start quorvel 2>/dev/null && fail "started with a bad configuration"
  until_in 10 "[ \"\$(systemctl show -P ActiveState quorvel)\" = failed ]" || fail "not failed: $(prop quorvel ActiveState)"
  # Past RestartSec=10 (a restart would have come by then).
  sleep 12
  [ "$(prop quorvel NRestarts)" = 0 ] || fail "restarted $(prop quorvel NRestarts) times after a bad configuration"
  [ "$(prop quorvel ExecMainStatus)" = 78 ] || fail "exit status $(prop quorvel ExecMainStatus), not 78"
  bx journalctl -u quorvel --no-pager | grep -q "unknown option" || fail "no line naming the cause in the journal"
  bx sed -i '/no-such-option/d' /etc/quorvel/quorvel.conf

  # one console per receiver, and a port taken
  # a and b each their own ports; c a copy of a's
  for ic in a:1 b:2 c:1; do
    bx sh -c "printf 'sim=locked,host-time\nhttp=127.0.0.1:%d\nshare=127.0.0.1:%d\nlog=1\n' $((8080 + ${ic#*:})) $((4000 + ${ic#*:})) > /etc/quorvel/${ic%:*}.conf"
  done
  bx systemctl enable --now quorvel@a quorvel@b || fail "quorvel@a, quorvel@b did not start"
  [ "$(prop quorvel@a ActiveState)$(prop quorvel@b ActiveState)" = activeactive ] || fail "not both active"
  bx systemctl start quorvel@c 2>/dev/null && fail "quorvel@c started on a port taken"
  until_in 10 "[ \"\$(systemctl show -P ActiveState quorvel@c)\" = failed ]" || fail "quorvel@c: $(prop quorvel@c ActiveState)"
  [ "$(prop quorvel@c ExecMainStatus)" = 78 ] || fail "quorvel@c exit status $(prop quorvel@c ExecMainStatus)"
  bx journalctl -u quorvel@c --no-pager | grep -q "cannot listen on 127.0.0.1:8081" ||
    fail "no line naming the port: $(bx journalctl -u quorvel@c --no-pager | tail -n 3)"
  bx journalctl -u quorvel@c --no-pager | grep -m1 "cannot listen"
  bx systemctl start quorvel@nosuch 2>/dev/null && fail "quorvel@nosuch started without its configuration"
  [ "$(prop quorvel@nosuch AssertResult)" = no ] || fail "quorvel@nosuch: no failed assertion"
  bx journalctl -u quorvel@nosuch --no-pager | grep -q "Assertion failed" || fail "no word of the missing configuration"

  # the watchdog: a console that stops is restarted
  bx systemctl reset-failed quorvel
  bx systemctl start quorvel || fail "does not start: $(bx journalctl -u quorvel --no-pager | tail -n 3)"
  local pid; pid="$(prop quorvel MainPID)"
  bx kill -STOP "$pid"
  until_in 60 "p=\$(systemctl show -P MainPID quorvel); [ \"\$p\" != $pid ] && [ \"\$p\" != 0 ] && systemctl is-active -q quorvel" ||
    fail "not restarted after SIGSTOP: $(bx systemctl status quorvel --no-pager | head -n 5)"
  bx journalctl -u quorvel --no-pager | grep -qi "watchdog timeout" || fail "no watchdog timeout in the journal"

  # remove stops every console
  bx apt-get remove -y quorvel >>"$LOGS/$B.apt" 2>&1 || fail "apt remove failed"
  for u in quorvel quorvel@a quorvel@b; do bx systemctl is-active -q $u && fail "$u is running after remove"; done
  bx apt-get purge -y quorvel >>"$LOGS/$B.apt" 2>&1 || fail "apt purge failed"
  bx sh -c 'ls /etc/systemd/system/multi-user.target.wants/ | grep quorvel' && fail "enablement links are left after purge"
  return $failed
}

t_ntpsec() {
  failed=0
  install_deb "$DEB" || return 1
  # The console first: it makes the segment, as the quorvel user.
  config /etc/quorvel/quorvel.conf ntp-shm=2
  bx systemctl enable --now quorvel || fail "does not start with ntp-shm=2"
  until_in 20 "ipcs -m | awk '\$1 == \"0x4e545032\" && \$3 == \"quorvel\" {f = 1} END {exit !f}'" ||
    fail "the console made no segment of its own: $(bx ipcs -m)"
  # As README.Debian gives it (a poll of 8 s instead of 64 s, to be quick).
  bx sh -c 'printf "refclock shm unit 2 refid GPS time1 0.022 prefer minpoll 3 maxpoll 3\ntos minsane 1\n" >> /etc/ntpsec/ntp.conf &&
            systemctl restart ntpsec'
  [ "$(bx ps -o user= -C ntpd)" = ntpsec ] || fail "ntpd does not run as ntpsec"
  until_in 120 "ntpq -pn | grep -q '^\*SHM(2)'" || fail "ntpd did not select the SHM: $(bx ntpq -pn)"
  echo "ntpq: $(bx ntpq -pn | grep 'SHM(2)')"
  # Its offset: the host's clock is the simulator's, so what is left is the lag model's
  # rest (a few ms); a second labelled wrong, or the lag not taken off, is far beyond.
  until_in 30 "ntpq -pn | awk '/SHM\\(2\\)/ {o = \$9 < 0 ? -\$9 : \$9; f = o < 12} END {exit !f}'" ||
    fail "ntpd's offset is not near 0 ms: $(bx ntpq -pn | grep 'SHM(2)')"
  until_in 20 "systemctl status quorvel | grep -q 'Status: \"locked, serving ntpd'" ||
    fail "state line: $(bx systemctl status quorvel | grep Status:)"
  # A restart leaves ntpd on the live segment: it still gets samples after it.
  # The segment stays what it was (a new one would leave ntpd on the old one, or
  # have it attach again): the same id, with ntpd and the new console on it.
  local id0 id1; id0="$(bx ipcs -m | awk '$1 == "0x4e545032" {print $2}')"
  bx systemctl restart quorvel || fail "restart failed"
  local t0; t0="$(bx date +%s)"
  id1="$(bx ipcs -m | awk '$1 == "0x4e545032" {print $2}')"
  [ -n "$id0" ] && [ "$id0" = "$id1" ] || fail "the segment went with the restart: id $id0, then $id1"
  until_in 10 "ipcs -m | awk '\$1 == \"0x4e545032\" && \$6 == 2 {f = 1} END {exit !f}'" ||
    fail "ntpd and the console are not both on the segment: $(bx ipcs -m)"
  # Two polls on (8 s each): the last poll took a sample (reach's low bit) and it is
  # recent; on a dead segment reach fills with zeros and "when" grows past the poll.
  until_in 60 "[ \$(date +%s) -ge $((t0 + 20)) ] && ntpq -pn | awk '/SHM\\(2\\)/ {f = \$5 != \"-\" && \$5 <= 8 && (\$7 % 2) == 1} END {exit !f}'" ||
    fail "ntpd gets nothing after the restart: $(bx ntpq -pn) $(bx ipcs -m)"
  until_in 60 "ntpq -pn | grep -q '^\*SHM(2)'" || fail "not selected after the restart: $(bx ntpq -pn)"
  echo "after restart: $(bx ntpq -pn | grep 'SHM(2)')"
  return $failed
}

run_box() {  # NAME KIND TEST [nspawn args]
  local name=$1 kind=$2 test=$3; shift 3
  B=$name
  local start=$SECONDS rc
  {
    if box_boot "$name" "$kind" "$@"; then
      "$test"; rc=$?
    else
      echo "FAIL: box $name did not boot"; rc=1
    fi
    if [ $rc -ne 0 ]; then bx journalctl --no-pager -n 60 2>/dev/null; fi
    box_stop "$name"
    echo "== $name: $([ $rc -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s"
    exit $rc
  } >"$LOGS/$name.log" 2>&1
}

# The roots first (once), then the boxes side by side.
box_cache chrony >/dev/null || { echo "cannot make the chrony root"; exit 1; }
box_cache ntpsec >/dev/null || { echo "cannot make the ntpsec root"; exit 1; }
start=$SECONDS
trap 'kill $p1 $p2 $p3 2>/dev/null; wait; for n in service units ntpsec; do box_stop $n; done' INT TERM
# QUORVEL_BOXES names a part of them (service units ntpsec), all by default.
want() { [[ " ${QUORVEL_BOXES:-service units ntpsec} " == *" $1 "* ]]; }
p1= p2= p3=
want service && { run_box service chrony t_service & p1=$!; }
want units && { run_box units chrony t_units & p2=$!; }
# ntpd must hold CAP_SYS_TIME to drop to its user; the clock calls are refused to the
# whole box, so nothing in it touches the host's clock.
want ntpsec && { run_box ntpsec ntpsec t_ntpsec --capability=CAP_SYS_TIME --system-call-filter=~@clock & p3=$!; }
status=0
for p in $p1 $p2 $p3; do wait $p || status=1; done
for n in service units ntpsec; do want $n || continue; grep -E '^(FAIL|== |no display|chronyc|log turned|ntpq|after restart|Status)|cannot listen' "$LOGS/$n.log" | sed "s/^/[$n] /"; done
echo "box tests: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - start)) s (logs: $LOGS)"
exit $status
