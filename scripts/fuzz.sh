#!/usr/bin/env bash
# Runs fuzz targets for a chosen time.
#
#   scripts/fuzz.sh <target|all> <seconds>
#
# Builds the fuzz preset (every library instrumented for libFuzzer, with ASan
# and UBSan), then runs each target for <seconds>, at most $FUZZ_JOBS targets
# at once (default 1). A target starts from its seed corpus (fuzz/corpus/<target>)
# and keeps what it finds in build/fuzz/corpus/<target>, so the repository is
# not touched; a crashing input is written to build/fuzz/crashes/<target>/.
# fuzz/dict/<target>.dict, when there is one, gives libFuzzer the input's
# syntax and the names its readers know.
# Copy a crash into fuzz/corpus/<target>/ once the fault is mended, so the
# test build replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <target|all> <seconds>" >&2
  exit 2
fi
which_target=$1
seconds=$2
jobs=${FUZZ_JOBS:-1}

all_targets=()
for folder in fuzz/corpus/*/; do
  all_targets+=("$(basename "$folder")")
done
if [[ $which_target == all ]]; then
  targets=("${all_targets[@]}")
elif [[ -d fuzz/corpus/$which_target ]]; then
  targets=("$which_target")
else
  echo "unknown fuzz target: $which_target (one of: ${all_targets[*]}, all)" >&2
  exit 2
fi

# The file readers' targets write their file on every run (with fsync where
# the product does): keep their private home folders in memory.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${BUILD_JOBS:-4}"

run_one() {
  local target=$1 seconds=$2
  local work=build/fuzz/corpus/$target crashes=build/fuzz/crashes/$target
  local log=build/fuzz/logs/$target.log
  mkdir -p "$work" "$crashes" build/fuzz/logs
  local dict=()
  [[ -f fuzz/dict/$target.dict ]] && dict=(-dict="fuzz/dict/$target.dict")
  local status=0
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    "build/fuzz/fuzz/fuzz_$target" "$work" "fuzz/corpus/$target" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" >"$log" 2>&1 || status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [[ $status -eq 0 ]]; then
    echo "$target: ${seconds} s, ${runs:-?} runs, no fault ($log)"
  else
    echo "$target: FAULT after ${runs:-?} runs, input in $crashes/ ($log)"
  fi
  return "$status"
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
