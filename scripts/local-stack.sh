# shellcheck shell=bash disable=SC2034,SC2154
# The local stand-ins and the two daemons on one machine, for the scripts
# that run whole delegations (scripts/e2e-*.sh, tests/client/*_run.sh,
# bench/turn_latency). Sourced with the build folder as its one argument
# (`source …/local-stack.sh BUILD_DIR`); sets `root` (the source folder) and
# `build`. Every process it starts is stopped on exit, and on failure (while
# `ok` is 0) the daemons' logs are shown.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
daemon=$build/src/daemon/zembric-daemon
launcher=$build/src/launcher/zembric
standin=$build/tests/support/zembric-standin
work=$(mktemp -d)
donor_home=$work/donor
user_home=$work/user
# The shell the person starts the user daemon from holds keys of their own.
person_github_token=ghp_person-token-held-by-the-shell
person_api_key=sk-ant-person-key-held-by-the-shell
pids=()
ok=0

# Processes whose environment names one of our profile folders: the daemons,
# the user daemon the client started in its own session, the model tool and
# the bridges it started.
processes_of() {
  grep -lzx "HOME=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
# The daemon of mode $2 (user or donor) whose profile folder is $1.
daemon_of() {
  local pid
  for pid in $(processes_of "$1"); do
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$daemon" ]] || continue
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "--mode $2" && echo "$pid" && return
  done
}
show_logs() {
  local log
  for log in "$donor_home"/.zembric/*.log "$user_home"/.zembric/*.log "$work"/*.out; do
    [[ -f $log ]] || continue
    printf '\n--- last lines of %s\n' "${log#"$work"/}" >&2
    tail -n 40 "$log" >&2
  done
}
cleanup() {
  local pid
  ((ok)) || show_logs
  for pid in "${pids[@]}" $(processes_of "$user_home") $(processes_of "$donor_home"); do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    [[ -z "$(processes_of "$user_home")$(processes_of "$donor_home")" ]] && break
    sleep 0.1
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
step() { printf "\n== %s (at %d s)\n" "$*" "$SECONDS"; }
fail() {
  echo "fail: $*" >&2
  exit 1
}
wait_for() {
  local what=$1 _
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for $what" >&2
  return 1
}
# Sets the person's file $1 aside, as $2, while a step writes its own there;
# give_back puts it back as it was, or removes the step's where there was
# none.
set_aside() {
  rm -f "$work/$2.set-aside"
  [[ ! -e $1 ]] || cp "$1" "$work/$2.set-aside"
}
give_back() {
  if [[ -e $work/$2.set-aside ]]; then mv "$work/$2.set-aside" "$1"; else rm -f "$1"; fi
}
# The daemons log JSON lines; this tells whether a message has appeared yet.
logged() { grep -qsF "$2" "$1"/.zembric/*.log; }
has_lines() { (($(wc -l <"$1") >= $2)); }

export ZEMBRIC_LOG=error
unset DBUS_SESSION_BUS_ADDRESS # tokens go to the encrypted file, not a keychain

# The stand-ins of the service (REST and relay on one port) and of the
# model's Messages API; exports what the daemons and the model tool need.
start_stand_ins() {
  step "Starting the local stand-in of the service (REST and relay on one port)"
  "$standin" >"$work/standin.out" &
  pids+=($!)
  wait_for "the service stand-in" has_lines "$work/standin.out" 2
  ZEMBRIC_RELAY_URL=$(sed -n 1p "$work/standin.out")
  export ZEMBRIC_RELAY_URL
  # The key the stand-in signs its content policy with.
  export "$(sed -n 2p "$work/standin.out")"
  echo "service stand-in at $ZEMBRIC_RELAY_URL"

  step "Starting the stand-in of the model's Messages API"
  python3 "$root/tests/support/messages_api_standin.py" --port-file "$work/model.port" \
    --log "$work/model-requests.jsonl" &
  pids+=($!)
  wait_for "the model API stand-in" test -s "$work/model.port"
  ANTHROPIC_BASE_URL=http://127.0.0.1:$(cat "$work/model.port")
  export ANTHROPIC_BASE_URL
  export ANTHROPIC_API_KEY=stand-in-key
  echo "model API stand-in at $ANTHROPIC_BASE_URL"
}

# Sets `tools`, the folder of the donor's model tool: the real claude when
# asked for or installed, else the stand-in (choice: claude, stand-in or
# empty). Exits 77 (skipped) when the real one is asked for but missing.
pick_model_tool() {
  local choice=$1
  tools=$root/tests/peers/node_modules/.bin
  if [[ $choice == stand-in || (-z $choice && ! -x $tools/claude) ]]; then
    [[ $choice == stand-in ]] || echo "the claude tool is not installed (scripts/install-peers.sh)"
    tools=$root/tests/support/fake_tools
    echo "donor's model tool: the stand-in claude of tests/support/fake_tools"
  else
    if [[ ! -x $tools/claude ]]; then
      echo "the claude tool is not installed (scripts/install-peers.sh)" >&2
      exit 77 # skipped, for the test that asks for the real tool
    fi
    echo "donor's model tool: the real claude $("$tools/claude" --version 2>/dev/null | head -1)"
  fi
}

# Puts a wrapper in front of the donor's model tool, in the folder $1 of
# the run's own: the body of the script named claude there is read from
# standard input (it names the tool it wraps as it was, "$tools/claude").
# Sets `tools` to that folder.
wrap_model_tool() {
  local wrapper=$work/$1
  mkdir -p "$wrapper"
  {
    echo '#!/bin/bash'
    cat
  } >"$wrapper/claude"
  chmod +x "$wrapper/claude"
  tools=$wrapper
}

# The donor and the user are two members with a profile folder each.
mkdir -p "$donor_home/run" "$user_home/run"
as_donor() { HOME=$donor_home XDG_RUNTIME_DIR=$donor_home/run PATH=$tools:$PATH "$@"; }
as_user() { HOME=$user_home XDG_RUNTIME_DIR=$user_home/run PATH=$(dirname "$daemon"):$PATH "$@"; }

# Signs the donor in, enrols its device and starts the donor daemon with the
# model tool in `tools`, at log level $1 (info by default).
start_donor() {
  local level=${1:-info}
  step "Donor: signing in (the stand-in approves the device grant at once) and enrolling the device"
  as_donor "$daemon" login </dev/null >"$work/donor-login.out"
  as_donor "$daemon" enrol </dev/null >>"$work/donor-login.out"
  grep -m1 "Logged in" "$work/donor-login.out"

  step "Donor: starting the donor daemon (set-up without questions, then connected to the relay)"
  as_donor "$daemon" --background --log "$level" --mode donor </dev/null >"$work/donor.out" 2>&1 &
  pids+=($!)
  wait_for "the donor's relay connection" logged "$donor_home" "donor daemon connected to relay"
  grep -m1 "serving" "$work/donor.out" || true
}

sign_in_user() {
  step "User: signing in and enrolling the device"
  as_user "$daemon" login </dev/null >"$work/user-login.out"
  as_user "$daemon" enrol </dev/null >>"$work/user-login.out"
  grep -m1 "Logged in" "$work/user-login.out"
}

# Trusts the commands of the project in folder $1 as the person does on a
# terminal (`context configure --approve`, answered yes), with its context
# sent at stance $2; stops the run, saying $3, when they were not trusted.
trust_project_commands() {
  local folder=$1 stance=$2 failure=$3
  (cd "$folder" && printf 'y\n' | as_user script -qec \
    "$daemon context configure --stance $stance --approve --no-history" /dev/null) |
    tee "$work/configure.txt"
  grep -q "trusted the project's commands" "$work/configure.txt" || fail "$failure"
}

# Starts the user daemon as the client would, with a 10-minute idle limit,
# in folder $1 (the current one by default) at log level $2 (info).
start_user_daemon() {
  local folder=${1:-.} level=${2:-info}
  step "User: starting the user daemon (as the client would, with a 10-minute idle limit; here it logs each step)"
  (
    cd "$folder" || exit
    GITHUB_TOKEN=$person_github_token ANTHROPIC_API_KEY=$person_api_key \
      HOME=$user_home XDG_RUNTIME_DIR=$user_home/run PATH=$(dirname "$daemon"):$PATH \
      exec "$daemon" --background --log "$level" --mode user --idle 600 \
      </dev/null >"$work/user-daemon.out" 2>&1
  ) &
  pids+=($!)
  wait_for "the user's relay connection" logged "$user_home" "user daemon connected to relay"
}

# Stops the user daemon that runs, and starts it again in folder $1 with
# what the caller exported; sets `daemon_pid` once it is connected.
restart_user_daemon() {
  local old connected
  old=$(daemon_of "$user_home" user)
  as_user "$daemon" daemon stop >/dev/null 2>&1 || true
  [[ -z $old ]] || wait_for "the user daemon to stop" test ! -e "/proc/$old"
  connected=$(cat "$user_home"/.zembric/*.log | grep -cF "user daemon connected to relay" || true)
  start_user_daemon "$1"
  wait_for "the user daemon's new relay connection" user_daemon_connected_since "$connected"
  daemon_pid=$(daemon_of "$user_home" user)
  [[ -n $daemon_pid ]] || fail "the user daemon started again is not running"
}
user_daemon_connected_since() {
  (($(cat "$user_home"/.zembric/*.log | grep -cF "user daemon connected to relay") > $1))
}

# The usual opening: the stand-ins, the donor's model tool ($1, as
# pick_model_tool takes it), the donor daemon, and the user signed in.
start_stack() {
  start_stand_ins
  pick_model_tool "$1"
  start_donor
  sign_in_user
}

# The client as the user in folder $1, with its other arguments; what it
# writes on standard error comes with its output, in order. A client that
# hangs is stopped, and says so: a chat is often one side of a pipeline,
# where its status alone would end the run without a word.
client_in() {
  local folder=$1 status=0
  shift
  (cd "$folder" && as_user timeout 300 "$launcher" "$@" 2>&1) || status=$?
  ((status != 124)) || echo "fail: the client was stopped after 300 s: zembric $1" >&2
  return "$status"
}

# A chat in folder $1 with the lines $3… typed in, then /exit; its screen is
# shown and kept in file $2.
chat_in() {
  local folder=$1 transcript=$2
  shift 2
  printf '%s\n' "$@" /exit | client_in "$folder" chat --max-coins 50 | tee "$transcript"
}

# A chat on a terminal: `zembric chat --max-coins $3` in folder $2, in a
# tmux session on socket $1, which the helpers below read and type into. The
# tmux server runs with the user's HOME so that the clean-up stops it; the
# terminal stays open after the chat, showing "[exit N]".
context_question="Send it? [o]nce / [a]pprove this shape / [n]o"
start_terminal_chat() {
  terminal_socket=$1
  local folder=$2 coins=$3
  contexts_asked=0
  HOME=$user_home tmux -S "$terminal_socket" -f /dev/null new-session -d -x 160 -y 50 \
    "cd '$folder' && env HOME='$user_home' XDG_RUNTIME_DIR='$user_home/run' \
      PATH='$(dirname "$daemon"):$PATH' '$launcher' chat --max-coins $coins; echo \"[exit \$?]\"; read ignored"
}
# The terminal's screen, its scrollback included.
terminal_screen() { tmux -S "$terminal_socket" capture-pane -p -J -S - 2>/dev/null || true; }
# How many times the screen shows text $1; whether it shows it $2 times.
times_shown() { terminal_screen | grep -cF -- "$1" || true; }
shown() { (($(times_shown "$1") >= $2)); }
# Types line $1, noting first how many context questions were on screen: a
# question shown after it, however soon, is a new one to answer.
type_line() {
  contexts_asked=$(times_shown "$context_question")
  tmux -S "$terminal_socket" send-keys -l "$1"
  tmux -S "$terminal_socket" send-keys Enter
}
# Whether a context question came since the last line typed.
new_context_question() { (($(times_shown "$context_question") > contexts_asked)); }
# Waits up to three minutes for text $1 shown $2 times, answering `o` to a
# context question shown since the last line typed; before each look it
# runs the command that follows, if any, which fails the run at once where
# it must.
await_shown() {
  local text=$1 count=$2 _
  shift 2
  for _ in $(seq 1800); do
    (($# == 0)) || "$@"
    shown "$text" "$count" && return 0
    new_context_question && type_line o
    sleep 0.1
  done
  fail_on_screen "gave up waiting for \"$text\" on the chat's screen"
}
fail_on_screen() {
  terminal_screen >&2
  fail "$*"
}
# Keeps the terminal's screen in file $1 and closes the terminal.
close_terminal_chat() {
  terminal_screen >"$1"
  tmux -S "$terminal_socket" kill-server
}

# The run's last step: the user daemon stopped as the person stops it, and
# the run marked passed; $1 says what it showed.
finish_run() {
  step "User: stopping the user daemon"
  as_user "$daemon" daemon stop
  ok=1
  step "$1"
}
