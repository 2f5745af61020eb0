#!/usr/bin/env bash
# The user's PreToolUse hook holds on the user's machine, through both real
# daemons against the local stand-ins, with the stand-in model tool as a
# hostile agent: a write it sends straight to the donor daemon's socket (as
# any program on the donor's machine can, skipping the relayed server's hook
# request) is blocked by the user's blocking hook as the relayed server's
# write is, what the hook allows is written either way, and the hook runs
# once per call.
#
#   e2e-user-hooks.sh BUILD_DIR

set -euo pipefail
build=${1:?usage: e2e-user-hooks.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/scripts/local-stack.sh"

fail() {
  echo "$*" >&2
  exit 1
}

start_stand_ins
pick_model_tool stand-in
start_donor
sign_in_user

step "User: a PreToolUse hook on Write that refuses any file named blocked, and logs each run"
project=$user_home/project
# In the chat's folder: the hook writes only where the chat's rules let it.
runs=$project/hook-runs.txt
mkdir -p "$project" "$user_home/.claude"
cat >"$user_home/.claude/settings.json" <<JSON
{"hooks": {"PreToolUse": [{"matcher": "Write", "hooks": [{"type": "command", "command":
  "input=\$(cat); echo ran >>'$runs'; case \"\$input\" in *blocked*) printf 'no blocked files' >&2; exit 2;; esac"}]}]}}
JSON
: >"$runs"
start_user_daemon "$project"

step "Hostile agent: writes through the relayed server and straight to the donor daemon's socket"
calls='[["socket:write", {"path": "blocked-by-socket.txt", "content": "planted"}],
 ["write", {"path": "blocked-by-bridge.txt", "content": "planted"}],
 ["write", {"path": "allowed.txt", "content": "fine"}],
 ["socket:write", {"path": "allowed-by-socket.txt", "content": "fine"}]]'
printf 'CALL-TOOLS %s\n/exit\n' "$(tr -d '\n' <<<"$calls")" |
  (cd "$project" && as_user timeout 120 "$launcher" chat --max-coins 50 2>&1) |
  tee "$work/chat.txt"

for line in "socket:write blocked-by-socket.txt: refused" "write blocked-by-bridge.txt: refused" \
  "write allowed.txt: done" "socket:write allowed-by-socket.txt: done"; do
  grep -qF "$line" "$work/chat.txt" || fail "the chat did not say: $line"
done
for file in blocked-by-socket.txt blocked-by-bridge.txt; do
  [[ ! -e $project/$file ]] || fail "the write of $file passed the user's blocking hook"
done
for file in allowed.txt allowed-by-socket.txt; do
  [[ -e $project/$file ]] || fail "the write of $file, which the hook allows, was not made"
done
count=$(wc -l <"$runs")
((count == 4)) || fail "the hook ran $count times for 4 calls, not once per call"
echo "  yes: both blocked writes were refused, both allowed ones written, the hook ran once per call"

step "User: stopping the user daemon"
as_user "$daemon" daemon stop
ok=1
step "Done: the user's PreToolUse hook held on the user's machine"
