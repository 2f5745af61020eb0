# shellcheck shell=bash disable=SC2154
# A chat on a terminal in the second project, whose MCP server asks the
# person first: `s` at the permission question lets the same call of the
# chat's next message go ahead unasked, and no further (the chat after
# `/new` is asked again). While that chat holds every free coin, a second
# chat is refused with what the open one holds and how to free it.
# Sourced by scripts/e2e-run.sh after second_project_chat (uses its second
# project, and `work`, `user_home`, `step`, `fail`, `client_in` and the
# terminal chat of scripts/local-stack.sh).

session_grant_lasts_the_chat() {
  local second=$user_home/second-project
  local policy=$user_home/.zembric/mcp-policy.json
  local permission="Allow? [o]nce / [s]ession / [d]eny"
  local answered="codes answered: code of the second project's codes"
  local kept_policy
  kept_policy=$(cat "$policy")
  echo '{"version":"1.0","default_stance":"prompt","servers":{}}' >"$policy"

  # Fails when the permission question was shown more than $1 times.
  # shellcheck disable=SC2317 # await_shown runs it
  asked_at_most() {
    (($(times_shown "$permission") <= $1)) ||
      fail_on_screen "the permission question was asked again (more than $1 times)"
  }
  # Waits for text $1 shown $2 times, failing at once when the permission
  # question is shown more than $3 times.
  await() { await_shown "$1" "$2" asked_at_most "$3"; }

  step "User: a chat that may hold every free coin, in the second project; its server asks first: \"call codes code\", then s"
  start_terminal_chat "$work/tmux-grant.sock" "$second" 100000
  await "Type a message and press Enter." 1 0
  type_line "call codes code"
  await "$permission" 1 1
  type_line s
  await "$answered" 1 1
  terminal_screen | grep -qxF "  [s]ession allows code of codes for the rest of this chat" ||
    fail_on_screen "the question did not say what an allow for the session covers"
  terminal_screen | grep -qF "Allowed: code of codes for the rest of this chat." ||
    fail_on_screen "s did not say what it allowed for the session"

  step "User: a second chat while the first holds every free coin"
  printf 'hello\n/exit\n' | client_in "$second" chat --max-coins 50 >"$work/second-chat-coins.txt" || true
  cat "$work/second-chat-coins.txt"
  grep -qE "Another chat still open holds [0-9]+ of your coins until it settles: end it there with /exit or /new" \
    "$work/second-chat-coins.txt" || fail "the refused second chat did not say what the open chat holds"
  echo "  yes: the refusal says what the open chat holds and how to free it"

  step "User: the same call in the chat's next message goes ahead unasked; after /new it is asked again"
  type_line "call codes code"
  await "$answered" 2 1
  echo "  yes: the session grant answered the next message's call"
  type_line /new
  await "Started a fresh session" 1 1
  type_line "call codes code"
  await "$permission" 2 2
  type_line d
  await "I could not call codes" 1 2
  type_line /exit
  await "[exit 0]" 1 2
  close_terminal_chat "$work/grant-chat.txt"
  echo "$kept_policy" >"$policy"
  echo "  yes: the fresh session's call was asked about again, and denied"
}
