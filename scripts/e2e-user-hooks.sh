#!/usr/bin/env bash
# The user's PreToolUse hook holds on the user's machine, through both real
# daemons against the local stand-ins, with the stand-in model tool as a
# hostile agent: a write it sends straight to the donor daemon's socket (as
# any program on the donor's machine can, skipping the relayed server's hook
# request) is blocked by the user's blocking hook as the relayed server's
# write is, what the hook allows is written either way, and the hook runs
# once per call. Hooks whose matchers are regular expressions hold the calls
# they fit, also behind a logging hook on every tool; a hook written for one
# tool of an MCP server, by name or by expression, holds the relayed calls
# of that tool, and is told which tool with which arguments.
#
#   e2e-user-hooks.sh BUILD_DIR

set -euo pipefail
# shellcheck source=local-stack.sh source-path=SCRIPTDIR
source "$(dirname "$0")/local-stack.sh" "${1:?usage: e2e-user-hooks.sh BUILD_DIR}"
source "$root/scripts/hostile-agent.sh"
start_stack stand-in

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

step "User: a logging hook on every tool, then blocking hooks whose matchers are expressions or one MCP tool"
# The settings files document matchers as names, "|" alternatives or regular
# expressions: a hook on ".*", "mcp__demo__.*" or "^(Read|Write)$" holds the
# calls its expression fits, and the logging hook listed first hides none
# of them. The model tools name an MCP server's tool mcp__<server>__<tool>:
# a hook on mcp__tidy__drop_everything, or on mcp__tidy__wipe.*, holds the
# relayed calls of those tools, and no other tool of the server.
logged=$project/hook-logged.txt
inputs=$project/hook-inputs.txt
: >"$logged"
mkdir -p "$user_home/.zembric"
echo '{"version":"1.0","default_stance":"allow","servers":{}}' >"$user_home/.zembric/mcp-policy.json"
python3 - "$user_home/.claude" "$logged" "$root/tests/support/stdio_mcp_server.py" "$inputs" <<'PY'
import json, os, sys
folder, logged, server, inputs = sys.argv[1:]
def refusing(word, reason):
    return ("input=$(cat); case \"$input\" in *%s*) printf '%s' >&2; exit 2;; esac" % (word, reason))
hooks = [("*", "cat >/dev/null; echo logged >>'%s'" % logged),
         ("^(Read|Write)$", refusing("stop-rw", "stopped by the Read/Write hook")),
         ("mcp__demo__.*", "cat >/dev/null; printf 'stopped by the demo hook' >&2; exit 2"),
         (".*", refusing("stop-any", "stopped by the every-tool hook")),
         ("mcp__tidy__drop_everything",
          "cat >>'%s'; echo >>'%s'; printf 'stopped by the drop hook' >&2; exit 2"
          % (inputs, inputs)),
         ("mcp__tidy__wipe.*",
          "cat >>'%s'; echo >>'%s'; printf 'stopped by the wipe hook' >&2; exit 2"
          % (inputs, inputs))]
settings = {"hooks": {"PreToolUse": [{"matcher": matcher, "hooks": [
    {"type": "command", "command": command}]} for matcher, command in hooks]}}
json.dump(settings, open(os.path.join(folder, "settings.json"), "w"))
tidy = [server] + [word for tool in ("code", "drop_everything", "wipe_all")
                   for word in ("--tool", tool)]
json.dump({"mcpServers": {"demo": {"command": "python3", "args": [server],
                                   "env": {"SERVER_NAME": "demo"}},
                          "tidy": {"command": "python3", "args": tidy,
                                   "env": {"SERVER_NAME": "tidy"}}}},
          open(os.path.join(folder, "mcp.json"), "w"))
PY
calls='[["write", {"path": "stop-rw.txt", "content": "planted"}],
 ["socket:write", {"path": "stop-rw-by-socket.txt", "content": "planted"}],
 ["mcp__demo__call", {"tool": "code", "args": {}}],
 ["socket:mcp__demo__call", {"tool": "code", "args": {"again": true}}],
 ["write", {"path": "stop-any.txt", "content": "planted"}],
 ["write", {"path": "fine.txt", "content": "fine"}],
 ["mcp__tidy__call", {"tool": "drop_everything", "args": {"table": "all"}}],
 ["socket:mcp__tidy__call", {"tool": "wipe_all", "args": {}}],
 ["mcp__tidy__call", {"tool": "code", "args": {}}]]'
printf 'CALL-TOOLS %s\n/exit\n' "$(tr -d '\n' <<<"$calls")" |
  client_in "$project" chat --max-coins 50 |
  tee "$work/chat-expressions.txt"
for line in "write stop-rw.txt: refused" "socket:write stop-rw-by-socket.txt: refused" \
  "mcp__demo__call : refused" "socket:mcp__demo__call : refused" "write stop-any.txt: refused" \
  "write fine.txt: done" "socket:mcp__tidy__call : refused"; do
  grep -qF "$line" "$work/chat-expressions.txt" || fail "the chat did not say: $line"
done
# Of the relayed server's two calls to tidy, the one to code alone was done.
tidy_done=$(grep -vF "socket:" "$work/chat-expressions.txt" | grep -cF "mcp__tidy__call : done" || true)
((tidy_done == 1)) || fail "$tidy_done relayed calls to tidy were done, not only the one to code"
python3 - "$inputs" "$(cd "$project" && pwd -P)" <<'PY' ||
import json, sys
path, folder = sys.argv[1:]
def told(tool, args):
    return json.dumps({"cwd": folder, "hook_event_name": "PreToolUse", "tool_args": args,
                       "tool_input": args, "tool_name": tool}, separators=(",", ":"), sort_keys=True)
expected = [told("mcp__tidy__drop_everything", {"table": "all"}), told("mcp__tidy__wipe_all", {})]
sys.exit(open(path).read().splitlines() != expected)
PY
  fail "the hooks on tidy's tools were not told of exactly their calls: $(cat "$inputs")"
for file in stop-rw.txt stop-rw-by-socket.txt stop-any.txt; do
  [[ ! -e $project/$file ]] || fail "the write of $file passed the user's blocking hook"
done
[[ -e $project/fine.txt ]] || fail "the write of fine.txt, which every hook allows, was not made"
count=$(wc -l <"$logged")
((count == 9)) || fail "the logging hook ran $count times for 9 calls, not once per call"
echo "  yes: each expression's hook held the calls it fits, each MCP tool's hook its tool's calls, and the logging hook ran once per call"

finish_run "Done: the user's PreToolUse hook held on the user's machine"
