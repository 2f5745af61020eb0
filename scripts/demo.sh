#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the optimised tree and
# runs the furthest working path, in a throw-away profile folder: a
# helper-internal daemon in the background answering JSON-RPC over its local
# socket, its log file, and the record layer's benchmark. It grows into a full
# delegation against the local stand-in of the service.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j "$(nproc)"

daemon=$PWD/build/release/src/daemon/zembric-daemon
demo_home=$(mktemp -d)
export HOME=$demo_home
export ZEMBRIC_TEST_IPC_SOCKET=$demo_home/helper.sock
trap 'kill "$daemon_pid" 2>/dev/null || true; rm -rf "$demo_home"' EXIT

echo "== zembric-daemon --version"
"$daemon" --version

echo "== starting a helper-internal daemon (logs to ~/.zembric/zembric-daemon.log)"
"$daemon" --background --mode helper-internal &
daemon_pid=$!
for _ in $(seq 100); do [[ -S $ZEMBRIC_TEST_IPC_SOCKET ]] && break; sleep 0.05; done

echo "== status over the local socket"
echo '{"jsonrpc":"2.0","id":1,"method":"status"}' | socat -t2 - "UNIX-CONNECT:$ZEMBRIC_TEST_IPC_SOCKET"
echo "== a method this mode refuses"
echo '{"jsonrpc":"2.0","id":2,"method":"shutdown"}' |
  socat -t2 - "UNIX-CONNECT:$ZEMBRIC_TEST_IPC_SOCKET"

echo "== zembric-daemon daemon logs"
"$daemon" daemon logs

echo "== record layer benchmark"
./build/release/bench/json_records_bench --benchmark_min_time=0.2
