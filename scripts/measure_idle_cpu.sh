#!/usr/bin/env bash
# CPU of an idle console fed by the simulator's once-a-second reports.
# Usage: scripts/measure_idle_cpu.sh [SECONDS] [headless|terminal]   (build first with ./run.sh or ./test.sh)
#   headless  (default) no screen
#   terminal  the graphics screen in a 130x50 tmux pane (symbols), the pane's own
#             tmux server left out of the figure
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-60}"
kind="${2:-headless}"
out="$(mktemp)"
if [ "$kind" = terminal ]; then
  sock="quorvel-idle-$$"
  conf="$out.tmux.conf"
  printf 'set -g default-terminal tmux-256color\n' >"$conf"
  tmux -L "$sock" -f "$conf" new-session -d -s idle -x 130 -y 50 \
    "env -u DISPLAY -u WAYLAND_DISPLAY LANG=C.UTF-8 '$ROOT/build/quorvel' --sim=locked 2>/dev/null"
  shell="$(tmux -L "$sock" display-message -p -t idle '#{pane_pid}')"
  pid=""
  for _ in $(seq 100); do
    pid="$(cat "/proc/$shell/task/$shell/children" 2>/dev/null | awk '{print $1}')"
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "the console did not start"; tmux -L "$sock" kill-server; exit 1; }
  ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
  sleep 5 # start-up and the first full screen are not idling
  t0="$(ticks)"; s0="$(date +%s.%N)"
  sleep "$secs"
  t1="$(ticks)"; s1="$(date +%s.%N)"
  hz="$(getconf CLK_TCK)"
  tmux -L "$sock" kill-server
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s0="$s0" -v s1="$s1" \
    'BEGIN { c = (b - a) / hz; e = s1 - s0; printf "graphics screen in a terminal: CPU %.2f s over %.1f s: %.3f%% of a core\n", c, e, 100 * c / e }'
  rm -f "$out" "$conf"
  exit 0
fi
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
