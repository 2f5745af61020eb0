#!/usr/bin/env bash
# Chats through both real daemons against the local stand-ins, in a second
# project: the user daemon is started in project A, as a first client in A
# would leave it running, and the chats run in project B.
# - A warm chat in B sends B's own context: its CLAUDE.md, not A's.
# - A per-turn chat of four turns in B, each turn a delegation of its own
#   whose context travels as a delta against the first turn's base: a
#   server the user adds after turn 1 can be called in turns 2, 3 and 4, and
#   a hook the user deletes after turn 1 never runs again.
# - B's own trusted hook, named relative to B, runs B's script in B (not the
#   file of that name in A, where the daemon runs).
# - In a warm chat, a server the user removes during turn 2 (after the
#   turn's context went out) is not called again.
# The donor's model tool is the stand-in claude of tests/support/fake_tools.
#
#   chat_projects_run.sh BUILD_DIR
set -euo pipefail
# shellcheck source=../../scripts/local-stack.sh source-path=SCRIPTDIR
source "$(dirname "$0")/../../scripts/local-stack.sh" "${1:?usage: chat_projects_run.sh BUILD_DIR}"
start_stack stand-in

project_a=$user_home/project-a
project_b=$user_home/project-b
mkdir -p "$project_a" "$project_b"
echo "Rules of project A: answer in French." >"$project_a/CLAUDE.md"
echo "Rules of project B: answer in haiku." >"$project_b/CLAUDE.md"
echo "The launch code is 7-4-1." >"$project_b/notes.txt"
start_user_daemon "$project_a"

step "User: a warm chat in project B, with the user daemon started in project A"
chat_in "$project_b" "$work/warm-chat.txt" "what are the project rules?"
grep -q "The project rules say: Rules of project B" "$work/warm-chat.txt" ||
  fail "the warm chat in project B did not send project B's CLAUDE.md"
if grep -q "project A" "$work/warm-chat.txt"; then
  fail "the warm chat in project B sent project A's CLAUDE.md"
fi

step "User: project B trusts its relative hook 'sh .claude/hooks/check.sh'; project A has a file of that name but no hooks"
# A hook reads the chat's folder and writes there only the file its own
# command line sends its output to.
b_hook_runs=$project_b/b-hook-runs.txt
mkdir -p "$project_a/.claude/hooks" "$project_b/.claude/hooks"
echo "cat >/dev/null; echo \"A's script in \$(pwd)\"" >"$project_a/.claude/hooks/check.sh"
echo "cat >/dev/null; echo \"B's script in \$(pwd) for \$CLAUDE_PROJECT_DIR\"" \
  >"$project_b/.claude/hooks/check.sh"
cat >"$project_b/.claude/settings.json" <<EOF
{"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [
  {"type": "command", "command": "sh .claude/hooks/check.sh >>'$b_hook_runs'"}]}]}}
EOF
trust_project_commands "$project_b" auto_approve "project B's hook was not trusted"
chat_in "$project_b" "$work/hooked-chat.txt" "read notes.txt"
grep -q "notes.txt says: The launch code is 7-4-1" "$work/hooked-chat.txt" ||
  fail "the chat in project B did not read notes.txt"
b_folder=$(cd "$project_b" && pwd -P)
grep -qxF "B's script in $b_folder for $b_folder" "$b_hook_runs" ||
  fail "project B's hook did not run B's script in B: $(cat "$b_hook_runs" 2>/dev/null)"
if grep -q "A's script" "$b_hook_runs"; then
  fail "project B's hook ran project A's script"
fi
# The later steps count only the user's own hook.
rm "$project_b/.claude/settings.json"

step "User: a per-turn chat in project B; a hook runs before each of the agent's tool calls"
hook_runs=$project_b/hook-runs.txt
mkdir -p "$user_home/.claude" "$user_home/.gemini" "$user_home/.zembric"
cat >"$user_home/.claude/settings.json" <<EOF
{"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [
  {"type": "command", "command": "cat >/dev/null; echo ran >>'$hook_runs'"}]}]}}
EOF
: >"$hook_runs"
mkfifo "$work/turns"
(
  cd "$project_b"
  export ZEMBRIC_CHAT_SESSION=0 # each message a delegation of its own
  as_user timeout 600 "$launcher" chat --max-coins 50 \
    <"$work/turns" >"$work/per-turn-chat.txt" 2>&1
) &
pids+=($!)
exec 3>"$work/turns"

# A turn has ended when the chat printed its status line, or its failure.
chat_file=$work/per-turn-chat.txt
turns_ended() {
  (($(grep -cE "/help for commands\]|turn failed" "$chat_file") >= $1))
}
turn() {
  local number=$1 prompt=$2 _
  echo "turn $number: $prompt"
  printf '%s\n' "$prompt" >&3
  for _ in $(seq 1200); do turns_ended "$number" && return 0; sleep 0.1; done
  cat "$chat_file" >&2
  fail "turn $number did not end within two minutes"
}

turn 1 "read notes.txt"
grep -q "notes.txt says: The launch code is 7-4-1" "$work/per-turn-chat.txt" ||
  fail "the first turn did not read notes.txt"
(($(wc -l <"$hook_runs") == 1)) || fail "the hook did not run once before the first turn's read"

step "User: deletes the hook and adds an MCP server, whose calls need no question"
echo '{}' >"$user_home/.claude/settings.json"
cat >"$user_home/.gemini/settings.json" <<EOF
{"mcpServers": {"added": {"command": "python3",
  "args": ["$root/tests/support/stdio_mcp_server.py", "--tool", "ping",
    "--answer", "pong from the added server"]}}}
EOF
echo '{"version": "1.0", "default_stance": "prompt", "servers": {"added": "allow"}}' \
  >"$user_home/.zembric/mcp-policy.json"

for number in 2 3 4; do
  turn "$number" "call added ping"
  calls=$(grep -c "added answered: pong from the added server" "$work/per-turn-chat.txt" || true)
  ((calls == number - 1)) || {
    cat "$work/per-turn-chat.txt" >&2
    fail "turn $number could not call the server added after turn 1"
  }
  (($(wc -l <"$hook_runs") == 1)) || fail "the deleted hook ran again in turn $number"
done
printf '/exit\n' >&3
exec 3>&-
wait "${pids[-1]}" || true

step "User: a warm chat in project B calls the added server, which the user removes during turn 2"
chat_file=$work/warm-server-chat.txt
mkfifo "$work/warm-turns"
(
  cd "$project_b"
  as_user timeout 600 "$launcher" chat --max-coins 50 <"$work/warm-turns" >"$chat_file" 2>&1
) &
pids+=($!)
exec 3>"$work/warm-turns"
turn 1 "call added ping"
grep -q "added answered: pong from the added server" "$chat_file" ||
  fail "the warm chat's first turn could not call the added server"
# The person removes it while turn 2 runs, after its context went out:
# their own hook asks for it just before the agent's call (a hook reaches
# only the chat's folder), and waits until it is done, within its time-out.
cat >"$user_home/.claude/settings.json" <<EOF
{"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [
  {"type": "command", "command": "cat >/dev/null; touch remove-added; while [ ! -e removed ]; do sleep 0.05; done"}]}]}}
EOF
(
  for _ in $(seq 1200); do [[ -e $project_b/remove-added ]] && break; sleep 0.1; done
  echo '{}' >"$user_home/.gemini/settings.json"
  touch "$project_b/removed"
) &
pids+=($!)
turn 2 "call added ping"
if (($(grep -c "added answered" "$chat_file") != 1)) || ! grep -q "I could not call added" "$chat_file"; then
  cat "$chat_file" >&2
  fail "the server removed from ~/.gemini/settings.json was called again in turn 2"
fi
printf '/exit\n' >&3
exec 3>&-

# The later turns went out as deltas against the first turn's base: a donor
# that had to be sent a new base would hide what a delta leaves out.
merged=$(cat "$donor_home"/.zembric/*.log | grep -cF "merged turn delta over cached base" || true)
((merged >= 3)) || fail "the later turns did not travel as turn deltas ($merged merged)"
echo "the added server answered in turns 2 to 4; the deleted hook ran only before turn 1's read"
ok=1
