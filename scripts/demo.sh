#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the optimised tree and
# runs the furthest working path. Today that is the record layer measured
# against the JSON library it builds on; it grows into a full delegation
# against the local stand-in of the service.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j "$(nproc)"
./build/release/bench/json_records_bench --benchmark_min_time=0.2
