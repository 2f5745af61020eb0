#!/usr/bin/env bash
# Start-up cost of zembric-daemon as a whole process: `--version` beside
# /bin/true, N runs each, reported as mean milliseconds and their difference.
# Usage: bench/startup_cost.sh [path/to/zembric-daemon] [runs]
set -euo pipefail
daemon=${1:-build/release/src/daemon/zembric-daemon}
runs=${2:-200}

mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / $runs / 1000000" | bc
}

base=$(mean_ms /bin/true)
ours=$(mean_ms "$daemon" --version)
echo "/bin/true:                  ${base} ms"
echo "zembric-daemon --version:   ${ours} ms"
echo "difference:                 $(echo "scale=3; $ours - $base" | bc) ms"
