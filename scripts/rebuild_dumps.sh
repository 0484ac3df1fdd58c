#!/usr/bin/env bash
# Rewrites the expected dumps of the capture replays (tests/receiver/replays) from
# what the decoders now produce. Review the diff and say in the commit why it changed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target quorvel_tests -j"$(nproc)"
QUORVEL_REBUILD_DUMPS=1 "$BUILD/quorvel_tests" --gtest_filter='Replay.CapturesMatchTheirDumps'
git -C "$ROOT" diff --stat -- tests/receiver/replays
