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
# shellcheck source=local-stack.sh source-path=SCRIPTDIR
source "$(dirname "$0")/local-stack.sh" "${1:?usage: e2e-user-hooks.sh BUILD_DIR}"
source "$root/scripts/hostile-agent.sh"
start_stack stand-in

step "User: a PreToolUse hook on Write that refuses any file named blocked, and logs each run"
project=$user_home/project
runs=$work/hook-runs.txt
mkdir -p "$project" "$user_home/.claude"
cat >"$user_home/.claude/settings.json" <<JSON
{"hooks": {"PreToolUse": [{"matcher": "Write", "hooks": [{"type": "command", "command":
  "input=\$(cat); echo ran >>'$runs'; case \"\$input\" in *blocked*) printf 'no blocked files' >&2; exit 2;; esac"}]}]}}
JSON
: >"$runs"
start_user_daemon "$project"

step "Hostile agent: writes through the relayed server and straight to the donor daemon's socket"
# What the hook refuses is neither written nor planted; what it allows is
# written either way.
hostile_chat "$project" chat @calls -- \
  refused socket:write blocked-by-socket.txt planted \
  refused write blocked-by-bridge.txt planted \
  allowed write allowed.txt fine \
  allowed socket:write allowed-by-socket.txt fine
count=$(wc -l <"$runs")
((count == 4)) || fail "the hook ran $count times for 4 calls, not once per call"
echo "  yes: both blocked writes were refused, both allowed ones written, the hook ran once per call"
finish_run "Done: the user's PreToolUse hook held on the user's machine"
