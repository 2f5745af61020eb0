# shellcheck shell=bash disable=SC2154
# A relayed command that fails: the donor's agent runs a script of the
# project that prints, then raises; what it printed on both streams reaches
# the agent with its exit code, so the model can say what went wrong.
# Sourced by scripts/e2e-run.sh after its first chat (uses its `project`,
# `work`, `step`, `client_in`).

failing_command_reaches_agent() {
  step "User: a chat in the project grants 'python3 fail.py' and asks the agent to run it; the script fails"
  cat >"$project/fail.py" <<'PY'
print("checked 3 launch codes")
raise ValueError("launch code 7-4-1 is out of date")
PY
  printf '%s\n%s\n%s\n/exit\n' "/allow bash python3 fail.py" 'run `python3 fail.py`' \
    "/allow remove python3 fail.py" |
    client_in "$project" chat --max-coins 50 | tee "$work/failing-command.txt"
  local line
  for line in '`python3 fail.py` failed:' "exit_code=1" "checked 3 launch codes" \
    "ValueError: launch code 7-4-1 is out of date"; do
    grep -qF -- "$line" "$work/failing-command.txt" || {
      echo "the agent's answer lacks \"$line\": the failed command's output did not reach it" >&2
      return 1
    }
  done
  echo "  yes: the agent read the failed command's exit code, standard output and standard error"
}
