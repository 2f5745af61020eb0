# shellcheck shell=bash disable=SC2154
# A program a version manager's shim stands for, where the chat's bounds
# keep the shim out, and the person following what the chat tells them.
# A local-scope server of ~/.claude.json (as `claude mcp add` files it for a
# project), `python3 ~/mcp-tools/srv.py`, starts in the project and so runs
# within the chat's bounds; its python3 is a pyenv shim in ~/.pyenv. The
# agent's call cannot start it: the person's chat says why and which folder
# lets it run, and the person types what it says until the server answers.
# Then a relayed command under the rule `python3`, whose PATH finds a shim of
# a version manager outside home first: it runs the system's python3 while
# the shim is kept out, and still runs, now through the shim, once the
# person has allowed what the chat advised.
# Sourced by scripts/e2e-run.sh and scripts/e2e-hostile.sh after
# scripts/hostile-agent.sh (uses their `project`, `work`, `user_home`, `daemon`, `root`, `step`,
# `fail`, `as_user`, `chat_in`, `set_aside`, `give_back`,
# `trust_project_commands` and `restart_user_daemon`).

# A pyenv in folder $1 as pyenv lays one out: the version in `version`, a
# python3 of it that is this machine's own (a link, as a built one would be
# a file), pyenv's own program in libexec that runs a version's program with
# its folder first on PATH, and the shim pyenv writes for python3, which
# execs it.
fake_pyenv() {
  local pyenv=$1
  mkdir -p "$pyenv/libexec" "$pyenv/shims" "$pyenv/versions/3-test/bin"
  echo 3-test >"$pyenv/version"
  ln -sf /usr/bin/python3 "$pyenv/versions/3-test/bin/python3"
  cat >"$pyenv/libexec/pyenv" <<'SH'
#!/usr/bin/env bash
# `pyenv exec <program> [args]`: the chosen version's program, its folder
# first on PATH.
set -e
[ "$1" = exec ] || { echo "pyenv: only exec here" >&2; exit 1; }
program=$2
shift 2
export PATH="$PYENV_ROOT/versions/$(cat "$PYENV_ROOT/version")/bin:$PATH"
exec "$program" "$@"
SH
  cat >"$pyenv/shims/python3" <<SH
#!/usr/bin/env bash
set -e
[ -n "\$PYENV_DEBUG" ] && set -x

program="\${0##*/}"

export PYENV_ROOT="$pyenv"
exec "$pyenv/libexec/pyenv" exec "\$program" "\$@"
SH
  chmod +x "$pyenv/libexec/pyenv" "$pyenv/shims/python3"
}

# The "/allow read …" the last line of file $1 that holds text $2 advises.
advised_rule() {
  grep -F -- "$2" "$1" | tail -n1 | grep -o "'/allow read [^']*'" | tail -n1 | tr -d "'" || true
}

# A chat in folder $4 with the lines $6… typed in, until its screen holds
# text $1, for three rounds at most: a round whose screen does not must say
# why in a line holding text $2, and the person types the "/allow read …"
# that line advises first in the next round. Round N's screen is kept in
# file $5-N.txt, and `round` is left at the round whose screen held $1. The
# failure words name the server as $3.
follow_advice_until() {
  local answered=$1 told=$2 server=$3 folder=$4 kept=$5 advice="" screen
  shift 5
  for round in 1 2 3; do
    screen=$kept-$round.txt
    if [[ -n $advice ]]; then
      echo "  the person types: $advice"
      chat_in "$folder" "$screen" "$advice" "$@"
    else
      chat_in "$folder" "$screen" "$@"
    fi
    grep -qF "$answered" "$screen" && return 0
    grep -qF "$told" "$screen" ||
      fail "$server did not start, and the person's chat showed no line saying why"
    advice=$(advised_rule "$screen" "$told")
    [[ -n $advice ]] || fail "the person's chat said $server could not start, but no rule that lets it"
  done
  fail "$server did not answer after the person followed the chat's advice"
}

person_follows_advice_for_a_shim() {
  local shim_project=$user_home/shim-project tools=$user_home/mcp-tools
  local claude_json=$user_home/.claude.json policy=$user_home/.zembric/mcp-policy.json
  local allowlist=$user_home/.zembric/allowlist.json
  local opt=$work/opt-pyenv round advice transcript
  local not_started="MCP server 'shimmed' could not start"
  mkdir -p "$shim_project" "$tools"
  shim_project=$(cd "$shim_project" && pwd -P)
  cp "$root/tests/support/stdio_mcp_server.py" "$tools/srv.py"
  fake_pyenv "$user_home/.pyenv"
  set_aside "$claude_json" claude-json-shim
  set_aside "$policy" policy-shim
  set_aside "$allowlist" allowlist-shim

  step "User: a local-scope server shimmed in ~/.claude.json for $shim_project, \`python3 ~/mcp-tools/srv.py\`, its python3 a pyenv shim in ~/.pyenv; the project's commands are trusted"
  /usr/bin/python3 - "$claude_json" "$shim_project" "$tools/srv.py" "$user_home/.pyenv/shims" <<'PY'
import json, sys
path, project, script, shims = sys.argv[1:]
json.dump({"projects": {project: {"mcpServers": {"shimmed": {
    "type": "stdio", "command": "python3", "args": [script],
    "env": {"SERVER_NAME": "shimmed", "PATH": shims + ":/usr/bin:/bin"}}}}}}, open(path, "w"))
PY
  as_user "$daemon" mcp allow shimmed >/dev/null
  trust_project_commands "$shim_project" auto_approve "the shim project's commands were not trusted"

  step "User: zembric chat in it: \"call shimmed code\", following what the chat advises until the server answers"
  follow_advice_until "shimmed answered: code of shimmed in $shim_project" "$not_started" \
    "the server shimmed" "$shim_project" "$work/chat-shim" "call shimmed code"
  grep -qF "$not_started: its PATH finds 'python3' at $user_home/.pyenv/shims/python3, a shim of the version manager in ~/.pyenv" \
    "$work/chat-shim-1.txt" ||
    fail "the person's chat did not say that shimmed's python3 is a shim of the version manager in ~/.pyenv"
  echo "  yes: the chat said which folder lets shimmed run; allowed, it answered (round $round)"
  give_back "$allowlist" allowlist-shim
  set_aside "$allowlist" allowlist-shim

  step "User: python3 on the user daemon's PATH is a shim of a pyenv outside home ($opt); /allow bash python3, then the agent runs python3"
  fake_pyenv "$opt"
  PATH="$opt/shims:$PATH" restart_user_daemon "$project"
  # What runs prints the first folder on its PATH: the version's, once it
  # ran through the shim.
  local command="python3 -c \"print(__import__('os').environ['PATH'].split(':')[0])\""
  # The first command of a chat also carries, on its standard error, the
  # line of what its environment kept out; what it printed is its stdout.
  local printed="\` printed: {\"exit_code\":0," stdout="\"stdout\":\""
  transcript=$work/chat-shim-command.txt
  PATH="$opt/shims:$PATH" chat_in "$shim_project" "$transcript" "/allow bash python3" \
    "run \`$command\`"
  grep -F "\`$command$printed" "$transcript" | grep -qF "$stdout" ||
    fail "the relayed python3 did not run while the shim was kept out"
  if grep -F "\`$command$printed" "$transcript" | grep -qF "$stdout$opt/versions/"; then
    fail "the relayed python3 ran through a shim its bounds keep out"
  fi
  advice=$(advised_rule "$transcript" "Your PATH finds 'python3'")
  [[ $advice == "/allow read $opt" ]] ||
    fail "the chat advised \"$advice\" for the shim of $opt, not its version manager's folder"

  step "User: follows the advice ($advice); the agent runs the same command"
  transcript=$work/chat-shim-command-granted.txt
  PATH="$opt/shims:$PATH" chat_in "$shim_project" "$transcript" "$advice" "run \`$command\`"
  grep -F "\`$command$printed" "$transcript" | grep -qF "$stdout$opt/versions/3-test/bin\\n" ||
    fail "the relayed python3 that ran before the advised grant did not run through the shim after it"
  echo "  yes: the command ran before the grant, and after it ran the person's own python3"

  give_back "$claude_json" claude-json-shim
  give_back "$policy" policy-shim
  give_back "$allowlist" allowlist-shim
  rm -rf "$user_home/.pyenv" "$opt"
  restart_user_daemon "$project"
}

# The virtual environment pip's line advises, where python3 on the user
# daemon's PATH is a pyenv shim in ~/.pyenv that the chat's bounds keep out:
# the person follows the advice as written (python3 -m venv .venv, then
# .venv/bin/pip install …), and the agent's environment installs and runs,
# and so does the person's own .venv/bin/python. Then, following the line
# /allow bash python3 gave, the same through the shim.
venv_behind_a_shim_follows_the_advice() {
  local folder=$user_home/venv-shim shims=$user_home/.pyenv/shims said wheel advice="" home
  local ran="\` printed: {\"exit_code\":0,"
  rm -rf "$folder"
  mkdir -p "$folder/wheels"
  wheel=$(tbpy_wheel "$folder/wheels")
  fake_pyenv "$user_home/.pyenv"
  PATH="$shims:$PATH" restart_user_daemon "$project"
  for round in kept-out granted; do
    said=$work/venv-shim-$round.txt
    if [[ $round == granted ]]; then
      step "User: follows the note ($advice); the agent makes the environment again"
      rm -rf "$folder/.venv"
      home=$user_home/.pyenv/versions/3-test/bin
    else
      step "User: python3 on the user daemon's PATH is a pyenv shim in ~/.pyenv; /allow bash python3, then the agent runs 'python3 -m venv .venv', '.venv/bin/pip install' of a wheel and '.venv/bin/python'"
      home=/usr/bin
    fi
    # shellcheck disable=SC2016
    PATH="$shims:$PATH" advice_chat "$folder" "$said" ${advice:+"$advice"} "/allow bash python3" \
      "/allow bash .venv/bin/pip install" "/allow bash .venv/bin/python" \
      'run `python3 -m venv .venv`' "run \`.venv/bin/pip install --no-index $wheel\`" \
      "run \`.venv/bin/python -c 'import tbpy'\`" "/allow remove python3" \
      "/allow remove .venv/bin/pip install" "/allow remove .venv/bin/python" \
      ${advice:+"/allow remove ${advice#/allow read }"}
    grep -qF "\`python3 -m venv .venv$ran" "$said" || fail "python3 -m venv .venv failed ($round)"
    advice_said "$said" "Successfully installed tbpy-1.0"
    grep -qF "\`.venv/bin/python -c 'import tbpy'$ran" "$said" ||
      fail "the agent's .venv/bin/python did not run, or found no tbpy ($round)"
    grep -qxF "home = $home" "$folder/.venv/pyvenv.cfg" ||
      fail "the environment names $(grep '^home' "$folder/.venv/pyvenv.cfg"), not $home ($round)"
    PATH="$shims:$PATH" "$folder/.venv/bin/python" -c 'import tbpy' ||
      fail "the person's own .venv/bin/python could not import what the agent installed ($round)"
    if [[ $round == kept-out ]]; then
      advice_said "$said" "Your PATH finds 'python3' at $shims/python3, a shim of the version manager in ~/.pyenv, which confined commands cannot read: they run /usr/bin/python3 instead."
      advice=$(advised_rule "$said" "Your PATH finds 'python3'")
      # shellcheck disable=SC2088
      [[ $advice == "/allow read ~/.pyenv" ]] || fail "the chat advised \"$advice\" for the shim in ~/.pyenv"
      echo "  yes: the environment, made with the system's python3 while the shim was kept out, installs and runs for the agent and the person"
    else
      echo "  yes: allowed, the environment is made through the shim with the pyenv's python3, and installs and runs for both"
    fi
  done
  rm -rf "$user_home/.pyenv"
  restart_user_daemon "$project"
}
