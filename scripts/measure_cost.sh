#!/usr/bin/env bash
# Instructions the console costs, counted (not timed) so that boards can be judged from
# here: per second of an idle console at 1 Hz (the simulator at host time, the web
# server, the status file and the time service's SOCK samples to a listener), and per
# /history.json?hours=72 over a full three-day queue. x86-64 counted by valgrind
# (callgrind), arm64 and armhf by qemu-user's log of the blocks it runs (build them
# with scripts/cross.sh first). Each figure is the difference of two runs, so the
# start-up is not in it.
#   scripts/measure_cost.sh [native|arm64|armhf]...   (default: all three)
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
W="$(mktemp -d /tmp/quorvel-cost.XXXXXX)"
trap 'rm -rf "$W"' EXIT
short="${COST_SHORT:-20}" long="${COST_LONG:-50}" # s of the two idle runs

# count ARCH OUT CMD...: runs CMD counting its instructions (not its children's) into OUT;
# with COUNT_FOR=S, it is ended by SIGTERM after S seconds.
count() {
  local arch="$1" out="$2"; shift 2
  local pid
  case "$arch" in
    native)
      valgrind --tool=callgrind --callgrind-out-file="$W/cg.out" "$@" </dev/null >"$W/cmd.out" 2>"$W/cmd.err" &
      pid=$! ;;
    *)
      local q; q=$([ "$arch" = arm64 ] && echo aarch64 || echo arm)
      rm -f "$W/q.fifo"; mkfifo "$W/q.fifo"
      awk -f "$ROOT/bench/cost/qemu_insns.awk" <"$W/q.fifo" >"$W/q.count" &
      local awkpid=$!
      "qemu-$q-static" -d in_asm,exec,nochain -D "$W/q.fifo" "$@" </dev/null >"$W/cmd.out" 2>"$W/cmd.err" &
      pid=$! ;;
  esac
  if [ -n "${COUNT_FOR:-}" ]; then sleep "$COUNT_FOR"; kill -TERM "$pid"; fi
  wait "$pid"
  case "$arch" in
    native) awk '/^summary:/ {print $2}' "$W/cg.out" >"$out" ;;
    *) wait "$awkpid"; cp "$W/q.count" "$out" ;;
  esac
}

for arch in "${@:-native arm64 armhf}"; do
  for a in $arch; do
    B="$ROOT/build"; [ "$a" = native ] || B="$ROOT/build-$a"
    [ -x "$B/quorvel" ] && [ -x "$B/quorvel-cost-history" ] || { echo "$a: not built ($B)"; continue; }
    for t in $short $long; do
      # The listener is the target's own (its sample layout), run outside the count.
      "$B/quorvel-smoke-peer" sock "$W/c.sock" $((t + 60)) 1000000 >/dev/null 2>&1 &
      peer=$!
      sleep 1
      port="$("$B/quorvel-smoke-peer" free-port)"
      COUNT_FOR=$t count "$a" "$W/idle.$t" "$B/quorvel" --display=none --quiet --sim=locked,host-time \
        --http=127.0.0.1:"$port" --status="$W/status.json" --chrony="$W/c.sock"
      kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null
    done
    count "$a" "$W/hist.1" "$B/quorvel-cost-history" 1
    count "$a" "$W/hist.3" "$B/quorvel-cost-history" 3
    awk -v a="$a" -v s="$(cat "$W/idle.$short")" -v l="$(cat "$W/idle.$long")" -v d=$((long - short)) \
        -v h1="$(cat "$W/hist.1")" -v h3="$(cat "$W/hist.3")" 'BEGIN {
      printf "%-7s idle console: %.2f M instructions per second; /history.json?hours=72: %.1f M instructions\n",
             a, (l - s) / d / 1e6, (h3 - h1) / 2 / 1e6 }'
  done
done
