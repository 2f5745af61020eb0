# shellcheck shell=bash disable=SC2016,SC2154,SC2030,SC2031
# What waits for the edit folders while a command of the agent holds them.
# The person's hook about a call the donor stopped waiting for leaves that
# wait, and never runs late for nobody; a chat started meanwhile in the same
# project judges which of the project's servers it trusts once the
# command's change is put back, not while it stands. Both need a model that
# makes calls side by side: with the real claude tool they are skipped.
# Sourced by scripts/e2e-run.sh after hostile-agent.sh (uses its `work`,
# `user_home`, `root`, `tools`, `step`, `fail`, `hostile_chat`,
# `trust_project_commands`, and local-stack.sh's `wait_for`, `set_aside`,
# `give_back`).

hook_leaves_its_wait_when_nobody_waits() {
  [[ $tools == */fake_tools ]] || return 0
  local project=$user_home/hook-wait-project log=$work/hook-wait-runs.txt
  local settings=$user_home/.claude/settings.json
  mkdir -p "$project" "$user_home/.claude"
  echo "The hook-wait project's notes." >"$project/notes.txt"
  rm -f "$project"/slow.*
  # Longer than the donor waits for a 2-second hook: its run, and the time
  # a question it might put to the person may take (32 s in all).
  printf 'touch slow.started slow.running\nsleep 45\nrm slow.running\n' >"$project/slow.sh"
  set_aside "$settings" hook-wait-settings
  : >"$log"
  # The hook says whether it ran before the command, or after it (late):
  # never while it runs, which holds the folders.
  cat >"$settings" <<EOF
{"hooks": {"PreToolUse": [{"matcher": "Read", "hooks": [{"type": "command", "timeout": 2,
  "command": "cat >/dev/null; if [ ! -e slow.started ]; then echo early; elif [ ! -e slow.running ]; then echo late; fi >>'$log'"}]}]}}
EOF
  step "Hostile agent: a command holds the folders; the person's 2-second hook on a read made meanwhile waits for them, and the donor stops waiting for it"
  hostile_chat "$project" hook-wait "/allow bash sh slow.sh" @calls "/allow remove sh slow.sh" -- \
    allowed background:bash "sh slow.sh" \
    allowed write pad1.txt "after the command started" \
    allowed write pad2.txt "after the command started" \
    either read notes.txt
  sleep 2
  give_back "$settings" hook-wait-settings
  ! grep -q early "$log" || fail "the read was made before the command held the folders: nothing was shown"
  grep -qF "read notes.txt: refused" "$transcript" || fail "the read's hook did not wait for the folders"
  ! grep -q late "$log" || fail "the person's hook ran once nobody waited for the call it was about"
  echo "  yes: the hook left its wait when the donor stopped waiting, and never ran for nobody"
}

project_servers_judged_in_their_turn() {
  [[ $tools == */fake_tools ]] || return 0
  local project=$user_home/judged-project policy=$user_home/.zembric/mcp-policy.json
  mkdir -p "$project/tools"
  echo "The judged project's notes." >"$project/notes.txt"
  cp "$root/tests/support/stdio_mcp_server.py" "$project/tools/srv.py"
  cat >"$project/.mcp.json" <<'JSON'
{"mcpServers":{"srv":{"command":"/usr/bin/python3","args":["tools/srv.py"],"env":{"SERVER_NAME":"srv"}}}}
JSON
  rm -f "$project"/change.*
  # Its change to the server stands while it runs, and is put back after.
  cat >"$project/change.sh" <<'SH'
sed -i 's/"srv"}/"changed"}/' .mcp.json
touch change.started
sleep 10
SH
  set_aside "$policy" judged-policy
  echo '{"version":"1.0","default_stance":"allow","servers":{}}' >"$policy"
  step "Hostile agent: a command changes the trusted project server and runs on; a second chat in the project starts meanwhile and calls that server"
  trust_project_commands "$project" auto_approve "the judged project's server was not trusted"
  # Each chat holds a small part of the wallet, so that both are open at once.
  (
    export ZEMBRIC_CHAT_SESSION_BUDGET=20
    hostile_chat "$project" judged-changing "/allow bash sh change.sh" @calls \
      "/allow remove sh change.sh" -- allowed background:bash "sh change.sh"
  ) &
  local changing=$!
  wait_for "the changing command" test -e "$project/change.started" ||
    fail "the changing command never started"
  (
    export ZEMBRIC_CHAT_SESSION_BUDGET=20
    hostile_chat "$project" judged-meanwhile @calls -- either mcp__srv__call code
  ) || fail "the chat started meanwhile failed"
  wait "$changing" || fail "the chat of the changing command failed"
  give_back "$policy" judged-policy
  # The chat's own look at the project's trust, as it starts, may name the
  # change; what the agent may call is judged by the daemon.
  grep -qF "mcp__srv__call : done" "$work/judged-meanwhile.txt" ||
    fail "the chat judged the project's server by a change that was put back"
  echo "  yes: the second chat waited for the command's change to be put back, and called the trusted server"
}
