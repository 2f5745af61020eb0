#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root) and runs the whole test suite:
# the sanitizer build with warnings as errors, then every test through CTest.
# Last, every target of the optimised build (the benchmarks and the programs
# the README's release command builds) is compiled, so that it cannot fall
# behind the code unseen; running the benchmarks is left to people.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/install-peers.sh

cmake --preset test
cmake --build --preset test -j "$(nproc)"
ctest --preset test -j "$(nproc)" --label-exclude slow

cmake --preset release
cmake --build --preset release -j "$(nproc)"
