#!/usr/bin/env bash
# A smoke run of the whole program built for another architecture, under qemu-user
# (binfmt): the console with its simulator for a minute at speed 10, headless, with the
# status file, the web server and the log; the log read back by a second console; the
# time service's SOCK samples to a listener built for the target (at host time, beside
# the first; the target's own chronyd where CHRONYD names it); a real capture replayed
# into the log the native build writes; quorvel-stats on the run's phase, on the
# capture's and on a reference set, printing what the native build prints.
#   tests/cross/smoke.sh BUILD-DIR [NATIVE-BUILD-DIR]
set -uo pipefail
B="$1" N="${2:-}"
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
D="$(mktemp -d /tmp/quorvel-smoke.XXXXXX)"
fail=0
bad() { echo "*** $*"; fail=1; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; [ $fail -eq 0 ] && rm -rf "$D"; }
trap cleanup EXIT
# wait_for SECONDS COMMAND...: until COMMAND succeeds (polled every 0.2 s).
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.2; done
}

port="$("$B/quorvel-smoke-peer" free-port)" || { echo "*** no free port"; exit 1; }

# The time service at host time, to the target's own chronyd when CHRONYD names it
# (root: it keeps its user, with the clock left alone) and to a SOCK listener
# declaring chronyd's sample otherwise.
chronyd="${CHRONYD:-}"
[ -n "$chronyd" ] && [ -x "$chronyd" ] && [ "$(id -u)" -eq 0 ] || chronyd=""
if [ -n "$chronyd" ]; then
  mkdir -m 700 "$D/chrony"
  printf '%s\n' "refclock SOCK $D/chrony.sock refid GPS poll 0 noselect" "pidfile $D/chrony/chronyd.pid" \
    "cmdport 0" "port 0" "logdir $D/chrony" "log refclocks" >"$D/chrony.conf"
  "$chronyd" -u root -x -d -f "$D/chrony.conf" >"$D/peer.out" 2>&1 &
  peer=$!
  wait_for 30 test -S "$D/chrony.sock" || bad "chronyd made no socket: $(cat "$D/peer.out")"
else
  "$B/quorvel-smoke-peer" sock "$D/chrony.sock" 120 5 >"$D/peer.out" 2>"$D/peer.err" &
  peer=$!
  wait_for 30 grep -q listening "$D/peer.out" || bad "the SOCK listener did not start: $(cat "$D/peer.err")"
fi
"$B/quorvel" --display=none --quiet --sim=locked,host-time,seed=7 --chrony="$D/chrony.sock" \
  </dev/null >"$D/ts.out" 2>"$D/ts.err" &
ts=$!
pids+=("$ts" "$peer")

# A minute at speed 10: status file, web page, log.
start=$SECONDS
"$B/quorvel" --display=none --quiet --sim=locked,speed=10,seed=5 --status="$D/status.json" \
  --http=127.0.0.1:"$port" --log-file="$D/smoke.log" --log </dev/null >"$D/run.out" 2>"$D/run.err" &
run=$!
pids+=("$run")
wait_for 60 grep -q '"gps_time"\|"time"' "$D/status.json" 2>/dev/null || bad "no status file: $(cat "$D/run.err")"
page="$(curl -fsS --max-time 30 "http://127.0.0.1:$port/" 2>&1)" && [[ "$page" == *"<html"* ]] ||
  bad "the web page was not answered: ${page:0:200}"
doc="$(curl -fsS --max-time 30 "http://127.0.0.1:$port/status.json" 2>&1)" && [[ "$doc" == "{"* ]] ||
  bad "/status.json was not answered: ${doc:0:200}"
sleep $((start + 60 - SECONDS > 0 ? start + 60 - SECONDS : 0)) # the run's minute, not a wait for a condition
hist="$(curl -fsS --max-time 60 "http://127.0.0.1:$port/history.json?hours=1" 2>&1)" && [[ "$hist" == *'"time"'* ]] ||
  bad "/history.json was not answered: ${hist:0:200}"
kill -TERM "$run"; wait "$run"; rc=$?
[ $rc -eq 0 ] || bad "the console ended with $rc: $(tail -n 5 "$D/run.err")"
grep -q '"sats\|"satellites' "$D/status.json" || bad "the status file has no satellites: $(head -c 300 "$D/status.json")"
lines="$(grep -c '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "$D/smoke.log" 2>/dev/null || true)"
# Ten simulated minutes: a line a second, less the start-up.
[ "${lines:-0}" -ge 400 ] || bad "the log holds ${lines:-0} lines of the 600 simulated seconds"
echo "   speed 10 for $((SECONDS - start)) s: status file, web page, history, $lines log lines"

# The log read back.
"$B/quorvel" --display=none --quiet --no-receiver --read-log="$D/smoke.log" --snapshot="$D/read.txt" \
  --snapshot-every=1 </dev/null >"$D/read.out" 2>"$D/read.err" &
rd=$!
pids+=("$rd")
wait_for 120 grep -q 'Log: loaded' "$D/read.txt" 2>/dev/null || bad "the log was not read back: $(tail -n 5 "$D/read.err")"
kill -TERM "$rd"; wait "$rd" 2>/dev/null
echo "   log read back"

# A real receiver's capture replayed: the same packets and the same log lines as the
# native build decodes (TSIP's big-endian singles and doubles on this processor).
cap=""
for d in "$SRC/../shared" /work/shared; do [ -f "$d/captures/thunderbolt-2015-06-20.tsip" ] && cap="$d/captures/thunderbolt-2015-06-20.tsip" && break; done
replay() { # replay BUILD NAME: the capture through BUILD's console, logged to $D/NAME.log
  "$1/quorvel" --display=none --port="$cap" --snapshot="$D/$2.txt" --log-file="$D/$2.log" --log \
    </dev/null >"$D/$2.out" 2>"$D/$2.err" &
  local p=$!
  wait_for 120 test -e "$D/$2.txt" || bad "the capture's replay did not end: $(tail -n 3 "$D/$2.err")"
  kill -TERM "$p"; wait "$p" 2>/dev/null
}
if [ -n "$cap" ] && [ -n "$N" ] && [ -x "$N/quorvel" ]; then
  replay "$B" capture
  replay "$N" capture-native
  grep -q "214 packets.  1 bad packets" "$D/capture.out" || bad "the capture decodes otherwise: $(grep packets "$D/capture.out")"
  diff <(grep '^[0-9]' "$D/capture-native.log") <(grep '^[0-9]' "$D/capture.log") >"$D/capture.diff" ||
    bad "the capture's log differs from the native build's: $(head -n 6 "$D/capture.diff")"
  [ "$(grep -c '^[0-9]' "$D/capture.log")" -gt 0 ] || bad "the capture's log has no lines"
  echo "   capture replayed: $(grep -o '[0-9]* packets.  [0-9]* bad packets' "$D/capture.out"), $(grep -c '^[0-9]' "$D/capture.log") log lines as the native build's"
fi

# quorvel-stats on the run's phase and on a reference set: the native build's output.
"$B/quorvel-stats" "$D/smoke.log" >"$D/stats.txt" 2>&1 || bad "quorvel-stats failed: $(tail -n 3 "$D/stats.txt")"
grep -qi 'adev\|tau' "$D/stats.txt" || bad "quorvel-stats printed no deviations: $(head -n 5 "$D/stats.txt")"
ref=""
for d in "$SRC/../shared" /work/shared; do [ -f "$d/stability/nbs14_1000/PHASE.DAT" ] && ref="$d/stability/nbs14_1000/PHASE.DAT" && break; done
if [ -n "$N" ] && [ -x "$N/quorvel-stats" ]; then
  for f in "$D/smoke.log" $ref $([ -s "$D/capture.log" ] && echo "$D/capture.log"); do
    for t in oadev mdev totdev; do
      diff <("$N/quorvel-stats" --type=$t "$f" 2>&1) <("$B/quorvel-stats" --type=$t "$f" 2>&1) >"$D/stats.diff" ||
        bad "quorvel-stats --type=$t $(basename "$f") differs from the native build: $(head -n 8 "$D/stats.diff")"
    done
  done
  echo "   quorvel-stats as the native build"
fi

# The time service's samples: chronyd logs each one it takes (its refclocks log: a
# sample of the wrong size or magic is dropped unlogged), within 100 ms of the host's
# clock (the simulator's reports lag it by about 20 ms).
if [ -n "$chronyd" ]; then
  took() { [ "$(awk '$3 == "GPS" && $7 != "-" {n++} END {print n + 0}' "$D/chrony/refclocks.log" 2>/dev/null)" -ge 5 ]; }
  wait_for 120 took || bad "chronyd took no 5 samples: $(tail -n 5 "$D/peer.out") $(tail -n 5 "$D/ts.err")"
  far="$(awk '$3 == "GPS" && $7 != "-" && ($7 > 0.1 || $7 < -0.1)' "$D/chrony/refclocks.log" | head -n 3)"
  [ -z "$far" ] || bad "chronyd's samples are not the host's time: $far"
  echo "   SOCK: $(basename "$chronyd") of the target took $(awk '$3 == "GPS" && $7 != "-"' "$D/chrony/refclocks.log" | wc -l) samples"
  kill -TERM "$peer"; wait "$peer" 2>/dev/null
else
  wait "$peer"; prc=$?
  [ $prc -eq 0 ] || bad "the SOCK listener: $(cat "$D/peer.out" "$D/peer.err") $(tail -n 5 "$D/ts.err")"
  echo "   SOCK: $(tail -n 1 "$D/peer.out")"
fi
kill -TERM "$ts"; wait "$ts" 2>/dev/null
[ $fail -eq 0 ] || echo "   (the run's files are kept in $D)"
exit $fail
