# shellcheck shell=bash disable=SC2154
# The person's hook answers "ask" (the model tool's form, with its default
# time-out of 5 s) about the agent's command, through both daemons, at a
# terminal: the question says what the command is and that an allow for the
# session covers this call alone, and the person's `o` typed 8 s later,
# past the hook's own time-out but within the time the question shows,
# lets the command run. Nobody on the way gave up on the answer meanwhile.
# Sourced by scripts/e2e-run.sh after its chats (uses `work`, `user_home`,
# `step`, `fail`, and the terminal chat, `set_aside` and `give_back` of
# scripts/local-stack.sh).

person_hook_asks_and_waits_for_the_answer() {
  local project=$user_home/hook-ask settings=$user_home/.claude/settings.json
  local question="Allow? [o]nce / [s]ession / [d]eny ("
  local command="touch allowed-after-a-look.txt"
  local done_line="bash $command: done"
  mkdir -p "$project" "$user_home/.claude"
  echo "The asking hook's project." >"$project/notes.txt"
  rm -f "$project/allowed-after-a-look.txt"
  set_aside "$settings" hook-ask-settings
  # No "timeout": the hook's default applies.
  cat >"$settings" <<'JSON'
{"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command",
  "command": "cat >/dev/null; echo '{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"ask\", \"permissionDecisionReason\": \"commands get a look first\"}}'"}]}]}}
JSON

  step "User: their hook on Bash answers \"ask\" (time-out 5 s by default); the agent runs \"$command\" in a chat on a terminal, and the person answers o after 8 s"
  start_terminal_chat "$work/tmux-hook-ask.sock" "$project" 50
  await_shown "Type a message and press Enter." 1
  type_line "/allow bash touch"
  type_line "CALL-TOOLS [[\"bash\", {\"command\": \"$command\"}]]"
  await_shown "$question" 1
  terminal_screen | grep -qF "The agent wants to use Bash (via your PreToolUse hook): commands get a look first" ||
    fail_on_screen "the question did not say whose hook asks, and why"
  terminal_screen | grep -qxF "  command: $command" ||
    fail_on_screen "the question did not show the command it is about"
  terminal_screen | grep -qxF "  [s]ession allows this call only (your hook asks about each call)" ||
    fail_on_screen "the question did not say what an allow for the session covers"
  sleep 8
  if terminal_screen | grep -qE "hook blocked|did not answer in time|timed out|$command: refused"; then
    fail_on_screen "the call was given up on while the person was still asked"
  fi
  type_line o
  await_shown "$done_line" 1
  [[ -e $project/allowed-after-a-look.txt ]] || fail_on_screen "the allowed command did not run"
  terminal_screen | grep -qF "Allowed once." || fail_on_screen "o did not say it allowed the call once"
  type_line "/allow remove touch"
  type_line /exit
  await_shown "[exit 0]" 1
  close_terminal_chat "$work/hook-ask-chat.txt"
  give_back "$settings" hook-ask-settings
  echo "  yes: the person's o, 8 s after their 5 s hook asked, let the command run"
}
