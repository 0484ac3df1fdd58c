#!/usr/bin/env bash
# Rewrites the golden pictures of the graph (tests/screen/golden/graph_{s,m,l}.png)
# from what the graph code now draws. Look at the pictures and say in the commit why
# they changed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target quorvel_tests -j8
QUORVEL_REBUILD_GOLDEN=1 "$BUILD/quorvel_tests" --gtest_filter='Grid.MatchesTheGoldenPictureOfEachSize'
git -C "$ROOT" status --short -- tests/screen/golden
