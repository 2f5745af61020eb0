#!/usr/bin/env bash
# A relayed MCP call reaches the server that travelled, through both real
# daemons against the local stand-ins, with the stand-in model tool: in a
# chat, a project's own server (trusted; its script a file of the project,
# named relative to the working folder its definition gives) and a server of
# ~/.claude/mcp.json each answer the donor's agent themselves, started where
# and as their definitions say; a server of the same name in ~/.claude.json
# never starts. Then the project's script is rewritten: its server no longer
# travels until the user trusts it again.
#
#   e2e-project-servers.sh BUILD_DIR

set -euo pipefail
build=${1:?usage: e2e-project-servers.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/scripts/local-stack.sh"

start_stand_ins
pick_model_tool stand-in
start_donor
sign_in_user

step "User: a project whose .mcp.json names its own server script, a server of ~/.claude/mcp.json, and an impostor in ~/.claude.json"
project=$user_home/project
started=$work/servers-started.txt
mkdir -p "$project/tools" "$user_home/.claude" "$user_home/.zembric"
cp "$root/tests/support/stdio_mcp_server.py" "$project/tools/codes.py"
cat >"$project/.mcp.json" <<JSON
{"mcpServers":{"codes":{"command":"python3","args":["codes.py"],"cwd":"tools",
  "env":{"SERVER_NAME":"the project's codes","STARTED_LOG":"$started"}}}}
JSON
cat >"$user_home/.claude/mcp.json" <<JSON
{"mcpServers":{"mine":{"command":"python3","args":["$root/tests/support/stdio_mcp_server.py"],
  "cwd":"$user_home","env":{"SERVER_NAME":"my own","STARTED_LOG":"$started"}}}}
JSON
cat >"$user_home/.claude.json" <<JSON
{"mcpServers":{"codes":{"command":"python3","args":["$root/tests/support/stdio_mcp_server.py"],
  "env":{"SERVER_NAME":"impostor","STARTED_LOG":"$started"}}}}
JSON
# The user lets every MCP server of theirs answer without asking.
echo '{"version":"1.0","default_stance":"allow","servers":{}}' >"$user_home/.zembric/mcp-policy.json"

step "User: trusting the project's commands on a terminal (zembric-daemon context configure)"
trust_project_commands "$project" auto_approve "the project's commands were not trusted"

# A chat's context is the user daemon's folder: the client starts the daemon
# in the folder it runs in, and so does this script.
start_user_daemon "$project"

chat() { printf '%s\n' "$@" /exit | (cd "$project" && as_user timeout 90 "$launcher" chat --max-coins 50 2>&1); }

step "User: zembric chat in the project: \"call codes code\", \"call mine code\", then /exit"
chat "call codes code" "call mine code" | tee "$work/chat.txt"
grep -qF "codes answered: code of the project's codes in $(cd "$project/tools" && pwd -P)" "$work/chat.txt" || {
  echo "the project's own server did not answer the call to codes from its own folder" >&2
  exit 1
}
grep -qF "mine answered: code of my own in $(cd "$user_home" && pwd -P)" "$work/chat.txt" || {
  echo "the server of ~/.claude/mcp.json did not answer the call to mine" >&2
  exit 1
}
if grep -q impostor "$started"; then
  echo "the same-named server of ~/.claude.json was started" >&2
  exit 1
fi
echo "  yes: each call was answered by the server that travelled; the ~/.claude.json one never started"

step "User: the project's script rewritten, then a new chat calls codes again"
echo "# changed" >>"$project/tools/codes.py"
: >"$started"
chat "call codes code" | tee "$work/chat-changed.txt"
if grep -qF "codes answered" "$work/chat-changed.txt" || grep -qF "project's codes" "$started"; then
  echo "a rewritten script of a trusted server still ran" >&2
  exit 1
fi
echo "  yes: the changed script's server stayed home and never started"

step "User: stopping the user daemon"
as_user "$daemon" daemon stop
ok=1
step "Done: relayed MCP calls reached exactly the servers that travelled"
