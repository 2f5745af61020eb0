#!/usr/bin/env bash
# How long CI takes on a machine with two cores and an empty compiler cache:
# runs `.ci/run` as CI does (CI=true, no standard input) in a fresh clone of
# this checkout's HEAD, pinned to two cores with a new, empty CCACHE_DIR, and
# prints when each phase of scripts/test.sh started and the total.
#
#   bench/ci_time.sh [cores]      # cores as taskset takes them; default 0,1
#
# Packages the run installs stay installed; a machine that already has them
# skips that step (a fresh one spends a few minutes there).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=${1:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone -q "$root" "$work/clone"
commit=$(git -C "$work/clone" rev-parse --short HEAD)
export CCACHE_DIR=$work/ccache CI=true
log=$work/ci.log
status=0
start=$SECONDS
taskset -c "$cores" bash "$work/clone/.ci/run" </dev/null >"$log" 2>&1 || status=$?
elapsed=$((SECONDS - start))

echo "commit $commit, cores $cores ($(taskset -c "$cores" nproc) seen)"
grep -E '^== |tests passed|tests failed' "$log" || true
printf 'total: %d s (%d min), exit %d\n' "$elapsed" $(((elapsed + 59) / 60)) "$status"
if ((status)); then tail -n 60 "$log"; fi
exit "$status"
