#!/usr/bin/env bash
# Shared set-up of run.sh and test.sh: install what is missing, configure and build.
# Sourced, not executed: it sets ROOT and leaves the build in $ROOT/build.
set -u
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# setup_packages [LIST...]: the packages of scripts/packages.txt and of each further
# list named (scripts/packages-test.txt for the tests).
setup_packages() {
  local want=() pkg list
  for list in "$ROOT/scripts/packages.txt" "${@/#/$ROOT/scripts/}"; do
    while read -r pkg; do
      case "$pkg" in ''|'#'*) continue ;; esac
      if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        want+=("$pkg")
      fi
    done < "$list"
  done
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

# build_tree DIR [cmake args...]: configure once, then build incrementally; output to
# DIR/build.log. A tree is configured again when one of the project's own options given
# (-DQUORVEL_...=VALUE) differs from its cache, so ./test.sh after ./run.sh gets the tests.
# BUILD_TARGETS, when set, names the only targets built (default: all).
build_tree() {
  local dir="$1"; shift
  local cache="$dir/CMakeCache.txt" arg name value configure=0
  mkdir -p "$dir"
  [ -f "$cache" ] || configure=1
  for arg in "$@"; do
    case "$arg" in
      -DQUORVEL_*=*)
        name="${arg#-D}"; name="${name%%=*}"; value="${arg#*=}"
        [ -f "$cache" ] && ! grep -q "^$name:[A-Z]*=$value\$" "$cache" && configure=1 ;;
    esac
  done
  if [ $configure -eq 1 ]; then
    cmake -S "$ROOT" -B "$dir" "$@" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; echo "*** configure failed"; exit 1; }
  fi
  local targets=()
  [ -n "${BUILD_TARGETS:-}" ] && targets=(--target $BUILD_TARGETS)
  cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >>"$dir/build.log" 2>&1 || { tail -n 80 "$dir/build.log"; echo "*** build failed (see $dir/build.log)"; exit 1; }
}
