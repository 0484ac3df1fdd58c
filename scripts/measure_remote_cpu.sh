#!/usr/bin/env bash
# CPU of an idle console fed by the simulator's once-a-second reports with the status
# file, the web server and the sharing on, a sharing client connected and the page open
# in headless Chromium (live over the event stream, /events).
# Usage: scripts/measure_remote_cpu.sh [SECONDS]   (build first with ./run.sh or ./test.sh)
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"
work="$(mktemp -d)"
http=$((20000 + RANDOM % 20000))
share=$((http + 1))
/usr/bin/time -f '%U %S %e' -o "$work/time" "$ROOT/build/quorvel" --display=none --sim=locked \
  --status="$work/status.json" --http=$http --share=$share </dev/null >"$work/out" 2>/dev/null &
tpid=$!
for _ in $(seq 100); do [ -s "$work/status.json" ] && break; sleep 0.1; done
exec 3<>"/dev/tcp/127.0.0.1/$share"
cat <&3 >"$work/shared" &
catpid=$!
sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox="--no-sandbox"
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" $sandbox \
  --remote-debugging-port=0 "http://127.0.0.1:$http/" >/dev/null 2>&1 &
cpid=$!
sleep "$secs"
echo "web requests answered: $(grep -o '"http_requests": *[0-9]*' "$work/status.json" | grep -o '[0-9]*$')"
kill "$cpid" 2>/dev/null || true
pkill -INT -P "$tpid" -x quorvel
wait "$tpid" || true
kill "$catpid" 2>/dev/null || true
wait "$cpid" 2>/dev/null || true
read -r user sys elapsed <"$work/time"
grep packets "$work/out" || true
echo "shared bytes: $(stat -c %s "$work/shared")"
awk -v u="$user" -v s="$sys" -v e="$elapsed" \
  'BEGIN { printf "user %.2f s, system %.2f s over %.1f s: %.3f%% of a core\n", u, s, e, 100 * (u + s) / e }'
rm -rf "$work"
