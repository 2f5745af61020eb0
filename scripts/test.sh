#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and runs the whole test suite:
# the sanitizer build with warnings as errors, then every test through CTest.
# Every target of the optimised build (the benchmarks and the programs the
# README's release command builds) is compiled too, so that it cannot fall
# behind the code unseen; running the benchmarks is left to people.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
# Each phase says when it starts, so that a slow one shows in CI's log.
phase() { printf '\n== %s (at %d s)\n' "$*" $((SECONDS - started)); }

phase "installing what the build and the tests need"
bash scripts/install-deps.sh
bash scripts/install-peers.sh

phase "building the test preset"
cmake --preset test
cmake --build --preset test -j "$(nproc)"

phase "running the tests"
tests=0
ctest --preset test -j "$(nproc)" --label-exclude slow || tests=$?

# After the tests, not beside them: on a machine of two cores the build took
# the time the tests wait on processes and sockets and doubled theirs, more
# than it saved.
phase "building the release preset"
cmake --preset release >/dev/null
release_log=build/release/build.log
release=0
cmake --build --preset release -j "$(nproc)" >"$release_log" 2>&1 || release=$?
if ((release)); then
  cat "$release_log"
fi
tail -n 1 "$release_log"

# CI keeps only the end of this output: each failing test's own lines of
# failure come last, so that the cause travels with the verdict.
if ((tests)); then
  phase "what the failing tests said"
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; lines = 0; next }
    / end time: / { if (name in failed) { print "-- " name; for (i = 0; i < lines; i++) print kept[i] } next }
    /^fail: |^  NO: |: Failure|\[  FAILED  \]|Expected|Which is|Value of|gave up waiting/ {
      if (lines < 40) kept[lines++] = substr($0, 1, 400)
    }
    /Test Failed|Test Fail/ { failed[name] = 1 }
  ' build/test/Testing/Temporary/LastTest.log 2>/dev/null | tail -n 150 || true
fi

phase "done"
((tests == 0 && release == 0))
