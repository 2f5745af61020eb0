#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the daemon and the local
# stand-in of the service, and runs the furthest working path against it in a
# throw-away profile folder: device-grant login (approved at once by the
# stand-in), device enrolment, wallet balance and ledger, the MCP policy
# commands, the context bundle of a small project, then a helper-internal
# daemon answering JSON-RPC on its local socket. It grows into a full
# delegation as the user and donor sides land.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j "$(nproc)"
cmake --preset test
cmake --build --preset test -j "$(nproc)" --target zembric-standin

daemon=$PWD/build/release/src/daemon/zembric-daemon
standin=$PWD/build/test/tests/support/zembric-standin
demo_home=$(mktemp -d)
export HOME=$demo_home
export ZEMBRIC_TEST_IPC_SOCKET=$demo_home/helper.sock
export ZEMBRIC_LOG=error
# No desktop session here: tokens go to the encrypted file, not a keychain.
unset DBUS_SESSION_BUS_ADDRESS
standin_pid=
daemon_pid=
trap 'kill $standin_pid $daemon_pid 2>/dev/null || true; rm -rf "$demo_home"' EXIT

"$standin" >"$demo_home/standin.url" &
standin_pid=$!
for _ in $(seq 100); do [[ -s $demo_home/standin.url ]] && break; sleep 0.05; done
export ZEMBRIC_RELAY_URL=$(head -1 "$demo_home/standin.url")
echo "== local stand-in of the service at $ZEMBRIC_RELAY_URL"

echo "== zembric-daemon login"
"$daemon" login </dev/null
echo "== zembric-daemon wallet balance"
"$daemon" wallet balance
echo "== zembric-daemon wallet ledger"
"$daemon" wallet ledger

echo "== zembric-daemon mcp deny filesystem; zembric-daemon mcp list"
"$daemon" mcp deny filesystem
"$daemon" mcp list

echo "== zembric-daemon context show, in a small project"
project=$demo_home/project
mkdir -p "$project/.claude/commands"
echo "# Project rules: run the tests before every change." >"$project/CLAUDE.md"
printf -- '---\ndescription: Run the tests\n---\nRun the tests and report failures.\n' \
  >"$project/.claude/commands/test.md"
(cd "$project" && "$daemon" context show)

echo "== a helper-internal daemon in the background, asked for its status"
"$daemon" --background --log info --mode helper-internal &
daemon_pid=$!
for _ in $(seq 100); do [[ -S $ZEMBRIC_TEST_IPC_SOCKET ]] && break; sleep 0.05; done
echo '{"jsonrpc":"2.0","id":1,"method":"status"}' | socat -t2 - "UNIX-CONNECT:$ZEMBRIC_TEST_IPC_SOCKET"
echo
echo "== zembric-daemon daemon logs"
"$daemon" daemon logs
