#!/usr/bin/env bash
# CPU of an idle console fed by the simulator's once-a-second reports.
# Usage: scripts/measure_idle_cpu.sh [SECONDS]   (build first with ./run.sh or ./test.sh)
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"
out="$(mktemp)"
/usr/bin/time -f '%U %S %e' -o "$out.time" "$ROOT/build/quorvel" --display=none --sim=locked \
  </dev/null >"$out" 2>/dev/null &
tpid=$!
sleep "$secs"
pkill -INT -P "$tpid" -x quorvel
wait "$tpid" || true
read -r user sys elapsed <"$out.time"
tail -n 1 "$out"
awk -v u="$user" -v s="$sys" -v e="$elapsed" \
  'BEGIN { printf "user %.2f s, system %.2f s over %.1f s: %.3f%% of a core\n", u, s, e, 100 * (u + s) / e }'
rm -f "$out" "$out.time"
