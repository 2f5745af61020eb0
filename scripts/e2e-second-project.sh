# shellcheck shell=bash disable=SC2154
# A chat on a terminal in a second project, with the user daemon still the
# one started in the first: the project's own MCP server, trusted, answers
# the donor's agent; the context question waits out a pause before the
# person's answer; `/new` settles the session it replaces, `/exit` the last.
# Sourced by scripts/e2e-run.sh after its first chat (uses its `root`,
# `work`, `user_home`, `tools`, `step`, `fail`, `trust_project_commands` and
# the terminal chat of scripts/local-stack.sh).

second_project_chat() {
  local second=$user_home/second-project
  local rules="Rules of the second project: answer in haiku."

  step "User: a second project with its own CLAUDE.md and its own MCP server in .mcp.json"
  mkdir -p "$second/tools" "$user_home/.zembric"
  echo "$rules" >"$second/CLAUDE.md"
  cp "$root/tests/support/stdio_mcp_server.py" "$second/tools/codes.py"
  # A project's server runs confined: a python3 first on PATH in home's
  # hidden folders (a pyenv shim) would be out of its reach.
  cat >"$second/.mcp.json" <<JSON
{"mcpServers":{"codes":{"command":"/usr/bin/python3","args":["codes.py"],"cwd":"tools",
  "env":{"SERVER_NAME":"the second project's codes"}}}}
JSON
  # The user lets their MCP servers answer without asking each time.
  echo '{"version":"1.0","default_stance":"allow","servers":{}}' >"$user_home/.zembric/mcp-policy.json"

  step "User: trusting the second project's commands on a terminal; its context is asked for each time"
  trust_project_commands "$second" prompt "the second project's commands were not trusted"

  step "User: zembric chat on a terminal in the second project: \"call codes code\", a pause at the context question, then o"
  start_terminal_chat "$work/tmux.sock" "$second" 50
  await_shown "Type a message and press Enter." 1
  type_line "call codes code"
  for _ in $(seq 1800); do
    shown "$context_question" 1 && break
    sleep 0.1
  done
  shown "$context_question" 1 || fail_on_screen "the chat never asked whether to send the second project's context"
  # The person thinks it over for longer than an unseen question would wait.
  sleep 7
  if shown "The context question closed" 1; then
    fail_on_screen "the context question closed while the person was still reading it"
  fi
  type_line o
  await_shown "codes answered: code of the second project's codes in $(cd "$second/tools" && pwd -P)" 1

  step "User: /new, then \"what are the project rules?\", then /exit"
  type_line /new
  await_shown "Started a fresh session" 1
  type_line "what are the project rules?"
  await_shown "/help for commands]" 2
  type_line /exit
  await_shown "[exit 0]" 1
  close_terminal_chat "$work/second-chat.txt"
  cat "$work/second-chat.txt"

  if (($(grep -c "Session settled" "$work/second-chat.txt") != 2)); then
    fail "/new and /exit did not each settle their session"
  fi
  echo "  yes: /new settled the session it replaced and /exit the last one"
  if [[ $tools == */fake_tools ]]; then
    grep -qF "The project rules say: $rules" "$work/second-chat.txt" ||
      fail "the second project's chat did not send its own CLAUDE.md"
  elif ! python3 - "$work/model-requests.jsonl" "$rules" "keep answers short" <<'PY'; then
import json, sys
path, ours, theirs = sys.argv[1:]
turns = [line for line in open(path)
         if "what are the project rules" in line or "call codes code" in line]
sys.exit(0 if turns and all(ours in t and theirs not in t for t in turns) else 1)
PY
    fail "the second project's turns did not carry its own CLAUDE.md alone to the model API"
  fi
  echo "  yes: the second project's turns carried its own CLAUDE.md, not the first project's"
}
