# shellcheck shell=bash disable=SC2016,SC2154
# A relayed command runs only while someone waits for its answer: it ends,
# with all it started, when its chat ends, and when the donor stops waiting
# for it; the agent then hears what it printed, and the next command in its
# folder does not wait for it. While it runs, the chat shows it and for how
# long. Sourced by scripts/e2e-run.sh at the end of its run (uses its `work`,
# `user_home`, `donor_home`, `daemon`, `launcher`, `step`, `fail`,
# `client_in`, `processes_of`, `as_donor`).

# A folder of its own, with a command that prints, then runs for minutes,
# and a quick one; the long one's sleep is named by this run alone.
long_runs=$user_home/long-runs
long_marker=297.$$
long_run_folder() {
  mkdir -p "$long_runs"
  rm -f "$long_runs"/slow.*
  printf 'echo "warming up"\ntouch slow.started\nsleep %s\ntouch slow.finished\n' \
    "$long_marker" >"$long_runs/slow.sh"
  echo 'echo "quick done"' >"$long_runs/quick.sh"
}
long_run_gone() { ! pgrep -f "sleep $long_marker" >/dev/null; }
long_run_ended() {
  wait_for "the long command to end" long_run_gone || fail "$1"
  [[ ! -e $long_runs/slow.finished ]] || fail "$1"
}

command_ends_with_its_chat() {
  long_run_folder
  step "User: a chat grants 'sh slow.sh' and the agent starts it; the chat ends (SIGTERM, as a closing terminal ends it) while it runs"
  local feed chat _
  mkfifo "$work/chat-end.in"
  (cd "$long_runs" && HOME=$user_home XDG_RUNTIME_DIR=$user_home/run \
    PATH=$(dirname "$daemon"):$PATH exec "$launcher" chat --max-coins 50) \
    <"$work/chat-end.in" >"$work/chat-end.txt" 2>&1 &
  chat=$!
  exec {feed}>"$work/chat-end.in"
  printf '%s\n' "/allow bash sh slow.sh" 'run `sh slow.sh`' >&"$feed"
  for _ in $(seq 1200); do
    [[ -e $long_runs/slow.started ]] && break
    sleep 0.1
  done
  [[ -e $long_runs/slow.started ]] || {
    cat "$work/chat-end.txt"
    fail "the agent's long command never started"
  }
  kill -TERM "$chat"
  wait "$chat" || true
  exec {feed}>&-
  cat "$work/chat-end.txt"
  grep -q "Session settled" "$work/chat-end.txt" || fail "the chat ended without settling its session"
  long_run_ended "the agent's command ran on after its chat ended"
  echo "  yes: the command, and the sleep it started, ended with the chat"
}

donor_daemon_pid() {
  local pid
  for pid in $(processes_of "$donor_home"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--mode donor" && echo "$pid"
  done
  return 0
}
donor_connections() { cat "$donor_home"/.zembric/*.log | grep -cF "donor daemon connected to relay"; }
donor_stopped() { [[ -z "$(donor_daemon_pid)" ]]; }
donor_connected_again() { (($(donor_connections) > donor_connections_before)); }

command_ends_when_the_donor_stops_waiting() {
  step "Donor: started again, waiting 8 s for a command's answer (the tests' shortened wait)"
  local pid
  donor_connections_before=$(donor_connections)
  for pid in $(donor_daemon_pid); do kill -TERM "$pid"; done
  wait_for "the donor daemon to stop" donor_stopped
  ZEMBRIC_TEST_COMMAND_WAIT_MS=8000 as_donor "$daemon" --background --log info --mode donor \
    </dev/null >>"$work/donor.out" 2>&1 &
  pids+=($!)
  wait_for "the donor's relay connection" donor_connected_again

  long_run_folder
  step "User: a chat grants 'sh slow.sh' and 'sh quick.sh' and asks the agent to run each; the donor stops waiting for the slow one"
  printf '%s\n' "/allow bash sh slow.sh" "/allow bash sh quick.sh" 'run `sh slow.sh`' \
    'run `sh quick.sh`' "/allow remove sh slow.sh" "/allow remove sh quick.sh" /exit |
    client_in "$long_runs" chat --max-coins 50 | tee "$work/donor-stops.txt"
  local line
  for line in "running: sh slow.sh (" '`sh slow.sh` failed:' "command ended after" \
    "because the donor stopped waiting for its answer" "warming up" '`sh quick.sh` printed:' \
    "quick done"; do
    grep -qF -- "$line" "$work/donor-stops.txt" || fail "the chat lacks \"$line\""
  done
  long_run_ended "the agent's command ran on after the donor stopped waiting for it"
  echo "  yes: the chat showed the command running; it ended when the donor stopped waiting, the agent read what it printed, and the next command ran at once"
}
