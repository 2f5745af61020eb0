# shellcheck shell=bash disable=SC2154,SC2016
# Refusals that say what to do, in one chat in the project that grants
# `git` and `touch`: the agent's `git log --oneline | head -1` is refused
# naming the operator and the word that fell outside the rules and what
# would run on its own; its `touch ~/.npm/x` fails on npm's cache, a hidden
# folder of home that the command's bounds keep out, and both the agent and
# the person's screen hear which path it reports and the /allow that lets
# the command keep its cache there.
# Sourced by scripts/e2e-run.sh after its first chat (uses its `project`,
# `work`, `user_home`, `step`, `fail`, `client_in`).

refusals_say_what_to_do() {
  local said=$work/refusals.txt line
  step "User: a chat grants git and touch; the agent runs 'git log --oneline | head -1', then 'touch ~/.npm/x'"
  mkdir -p "$user_home/.npm"
  printf '%s\n' "/allow bash git" "/allow bash touch" 'run `git log --oneline | head -1`' \
    "run \`touch $user_home/.npm/x\`" "/allow remove git" "/allow remove touch" /exit |
    client_in "$project" chat --max-coins 50 | tee "$said"
  for line in '`git log --oneline | head -1` failed: shell_disabled: this command was not run: the operator `|` is not allowed and `head` is not among the granted commands; `git log --oneline` would run on its own' \
    'The granted commands (`git`, `touch`) still run, one at a time'; do
    grep -qF -- "$line" "$said" || fail "the piped command's refusal did not say \"$line\""
  done
  echo "  yes: the refusal named the operator and the word outside the rules, and what still runs"
  [[ ! -e $user_home/.npm/x ]] || fail "a granted touch wrote in ~/.npm, which its bounds keep out"
  for line in "this command reports a permission error on $user_home/.npm/x, which its bounds do not let it change" \
    "The agent's command reports a permission error on ~/.npm/x, which this chat's bounds do not let it change: '/allow add ~/.npm' lets it."; do
    grep -qF -- "$line" "$said" || fail "the command kept from ~/.npm did not say \"$line\""
  done
  echo "  yes: the agent and the chat heard that the command reports a refusal on ~/.npm, outside its bounds, and the /allow that lets it"
}
