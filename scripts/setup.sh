#!/usr/bin/env bash
# Shared set-up of run.sh and test.sh: install what is missing, configure and build.
# Sourced, not executed: it sets ROOT and leaves the build in $ROOT/build.
set -u
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

setup_packages() {
  local want=() pkg
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      want+=("$pkg")
    fi
  done < "$ROOT/scripts/packages.txt"
  [ ${#want[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install -y ${want[*]}"
    exit 1
  fi
  echo "Installing: ${want[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends "${want[@]}" >"$ROOT/apt.log" 2>&1; then
    apt-get update >>"$ROOT/apt.log" 2>&1
    apt-get install -y --no-install-recommends "${want[@]}" >>"$ROOT/apt.log" 2>&1 || {
      cat "$ROOT/apt.log"; echo "*** package installation failed"; exit 1; }
  fi
}

# build_tree DIR [cmake args...]: configure once, then build incrementally; output to DIR/build.log.
build_tree() {
  local dir="$1"; shift
  mkdir -p "$dir"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" "$@" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; echo "*** configure failed"; exit 1; }
  fi
  cmake --build "$dir" -j"$(nproc)" >>"$dir/build.log" 2>&1 || { tail -n 80 "$dir/build.log"; echo "*** build failed (see $dir/build.log)"; exit 1; }
}
