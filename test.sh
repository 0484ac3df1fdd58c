#!/usr/bin/env bash
# Install what is missing, build, and run every test: the Release build, the Debian
# package, the sanitizer build and the fuzz target.
source "$(dirname "$0")/scripts/setup.sh"
setup_packages packages-test.txt
set -o pipefail
build_tree "$ROOT/build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON
status=0
echo "== tests (Release)"
(cd "$ROOT/build" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=1
# The Debian package, once a run (its build tree is kept in build-deb/ between runs),
# and the box tests: the package under a real systemd (tests/box/run.sh), when this
# machine can boot a box (root, systemd-nspawn, mmdebstrap); skipped with the reason.
echo "== Debian package"
package_args=(--check)
box_why="$(source "$ROOT/tests/box/box.sh"; box_can_run)"
if [ -z "$box_why" ]; then package_args=(--install); else echo "box tests skipped: $box_why"; fi
"$ROOT/scripts/package.sh" "${package_args[@]}" || status=1
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
build_tree "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_TESTS=ON
(cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$ROOT/tests/lsan-third-party.supp" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
   ctest --output-on-failure -j"$(nproc)" --timeout 900) || status=1
echo "== fuzz (libFuzzer, fixed budget)"
build_tree "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
mkdir -p "$ROOT/build-fuzz/corpus"
"$ROOT/build-fuzz/fuzz_dispatch" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  "$ROOT/build-fuzz/corpus" "$ROOT/tests/fuzz/corpus" >"$ROOT/build-fuzz/fuzz.log" 2>&1 \
  || { tail -n 60 "$ROOT/build-fuzz/fuzz.log"; echo "*** fuzz target failed"; status=1; }
mkdir -p "$ROOT/build-fuzz/read_log_corpus"
"$ROOT/build-fuzz/fuzz_read_log" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  "$ROOT/build-fuzz/read_log_corpus" "$ROOT/tests/fuzz/read_log_corpus" >"$ROOT/build-fuzz/fuzz_read_log.log" 2>&1 \
  || { tail -n 60 "$ROOT/build-fuzz/fuzz_read_log.log"; echo "*** fuzz target fuzz_read_log failed"; status=1; }
mkdir -p "$ROOT/build-fuzz/corpus-keys"
"$ROOT/build-fuzz/fuzz_keys" -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  "$ROOT/build-fuzz/corpus-keys" "$ROOT/tests/fuzz/corpus-keys" >"$ROOT/build-fuzz/fuzz-keys.log" 2>&1 \
  || { tail -n 60 "$ROOT/build-fuzz/fuzz-keys.log"; echo "*** key fuzz target failed"; status=1; }
[ $status -eq 0 ] && echo "== all tests passed" || echo "*** some tests failed"
exit $status
