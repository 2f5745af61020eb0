#!/usr/bin/env bash
# Whole delegations on one machine against local stand-ins, step by step:
# the stand-in of the service (REST and relay), a donor daemon whose model
# tool is the real `claude` talking to the stand-in of the model's Messages
# API, and a user who runs `zembric "…"` and a three-turn `zembric chat` in
# a small project, whose later turns need what the first one found. Every process it starts is stopped on exit, and on failure the
# daemons' logs are shown.
# Used by scripts/demo.sh and by the end-to-end test.
#
#   e2e-run.sh BUILD_DIR [claude|stand-in]
#
# The second argument picks the donor's model tool; by default the real
# claude when scripts/install-peers.sh installed it, else the stand-in.
set -euo pipefail
build=${1:?usage: e2e-run.sh BUILD_DIR [claude|stand-in]}
build=$(cd "$build" && pwd)
tool_choice=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)

daemon=$build/src/daemon/zembric-daemon
launcher=$build/src/launcher/zembric
standin=$build/tests/support/zembric-standin
work=$(mktemp -d)
donor_home=$work/donor
user_home=$work/user
pids=()
ok=0

# Processes whose environment names one of our profile folders: the daemons,
# the user daemon the client started in its own session, the model tool and
# the bridges it started.
processes_of() {
  grep -lzx "HOME=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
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
step() { printf '\n== %s\n' "$*"; }
wait_for() {
  local what=$1 _
  shift
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  echo "gave up waiting for $what" >&2
  return 1
}
# The daemons log JSON lines; this tells whether a message has appeared yet.
logged() { grep -qsF "$2" "$1"/.zembric/*.log; }

export ZEMBRIC_LOG=error
unset DBUS_SESSION_BUS_ADDRESS # tokens go to the encrypted file, not a keychain

step "Starting the local stand-in of the service (REST and relay on one port)"
"$standin" >"$work/standin.out" &
pids+=($!)
has_lines() { (($(wc -l <"$1") >= $2)); }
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

tools=$root/tests/peers/node_modules/.bin
if [[ $tool_choice == stand-in || (-z $tool_choice && ! -x $tools/claude) ]]; then
  [[ $tool_choice == stand-in ]] || echo "the claude tool is not installed (scripts/install-peers.sh)"
  tools=$root/tests/support/fake_tools
  echo "donor's model tool: the stand-in claude of tests/support/fake_tools"
else
  if [[ ! -x $tools/claude ]]; then
    echo "the claude tool is not installed (scripts/install-peers.sh)" >&2
    exit 77 # skipped, for the test that asks for the real tool
  fi
  echo "donor's model tool: the real claude $("$tools/claude" --version 2>/dev/null | head -1)"
fi

# The donor and the user are two members with a profile folder each.
mkdir -p "$donor_home/run" "$user_home/run"
as_donor() { HOME=$donor_home XDG_RUNTIME_DIR=$donor_home/run PATH=$tools:$PATH "$@"; }
as_user() { HOME=$user_home XDG_RUNTIME_DIR=$user_home/run PATH=$(dirname "$daemon"):$PATH "$@"; }

step "Donor: signing in (the stand-in approves the device grant at once) and enrolling the device"
as_donor "$daemon" login </dev/null >"$work/donor-login.out"
as_donor "$daemon" enrol </dev/null >>"$work/donor-login.out"
grep -m1 "Logged in" "$work/donor-login.out"

step "Donor: starting the donor daemon (set-up without questions, then connected to the relay)"
as_donor "$daemon" --background --log info --mode donor </dev/null >"$work/donor.out" 2>&1 &
pids+=($!)
wait_for "the donor's relay connection" logged "$donor_home" "donor daemon connected to relay"
grep -m1 "serving" "$work/donor.out" || true

step "User: signing in and enrolling the device"
as_user "$daemon" login </dev/null >"$work/user-login.out"
as_user "$daemon" enrol </dev/null >>"$work/user-login.out"
grep -m1 "Logged in" "$work/user-login.out"
as_user "$daemon" wallet balance | tee "$work/balance-before.txt"

step "User: a small project with a file the donor's agent will ask to read"
project=$user_home/project
mkdir -p "$project"
echo "# Project rules: keep answers short." >"$project/CLAUDE.md"
echo "The launch code is 7-4-1." >"$project/notes.txt"
echo "$project: CLAUDE.md (travels with each chat turn as context), notes.txt (stays here)"

# A chat's context is the user daemon's folder: the client starts the daemon
# in the folder it runs in, and so does this script.
step "User: starting the user daemon in the project (as the client would, with a 10-minute idle limit; here it logs each step)"
(cd "$project" && as_user "$daemon" --background --log info --mode user --idle 600 \
  </dev/null >"$work/user-daemon.out" 2>&1) &
pids+=($!)
wait_for "the user's relay connection" logged "$user_home" "user daemon connected to relay"

# The client's own lines and the answer, in the order they were written.
as_client() { (cd "$project" && as_user timeout 90 "$@" 2>&1); }

step "User: zembric --max-coins 50 \"say hello\" (a one-shot question: the prompt alone travels)"
as_client "$launcher" --max-coins 50 "say hello" </dev/null | tee "$work/one-shot.txt"
grep -q "stand-in answer" "$work/one-shot.txt" || {
  echo "the one-shot question got no answer from the donor's agent" >&2
  exit 1
}

# The chat holds one escrow for the session and settles it on /exit. Its
# turns run on one delegation under one session key; each carries the
# project's context and the conversation so far, and the first its working
# folder, so the agent may read the project's files. The second and third
# turns can only be answered from what the first one found.
turn1="read notes.txt"
turn2="what did notes.txt say earlier?"
turn3="repeat what you found earlier, please"
step "User: zembric chat --max-coins 50 in the project, three turns: \"$turn1\", \"$turn2\", \"$turn3\", then /exit"
printf '%s\n%s\n%s\n/exit\n' "$turn1" "$turn2" "$turn3" |
  as_client "$launcher" chat --max-coins 50 | tee "$work/chat.txt"
grep -q "notes.txt says: The launch code is 7-4-1" "$work/chat.txt" || {
  echo "the first chat answer does not carry the project file's text" >&2
  exit 1
}
if (($(grep -c "Earlier, notes.txt said: The launch code is 7-4-1" "$work/chat.txt") < 2)); then
  echo "the second and third chat turns did not remember what the first one found" >&2
  exit 1
fi
grep -q "Session settled" "$work/chat.txt" || {
  echo "the chat ended without settling its session" >&2
  exit 1
}

step "What happened on the way (from the daemons' logs)"
missing=0
evidence() {
  local who=$1 message=$2 words=$3
  if logged "$who" "$message"; then
    echo "  yes: $words"
  else
    echo "  NO:  $words (no \"$message\" in the log)" >&2
    missing=1
  fi
}
evidence "$donor_home" "accepted task assignment" "the relay matched each task to the donor, which admitted it"
evidence "$user_home" "session key established (user side)" "user and donor agreed a session key (handshake)"
evidence "$user_home" "encrypted envelope POSTed" "the user sealed the prompt (and the chat's project context) for the donor"
evidence "$donor_home" "applying context bundle" "the donor opened the envelope and laid out the project context"
evidence "$donor_home" "tool call dispatched to user" "the donor's agent asked for notes.txt; the call went to the user"
evidence "$user_home" "tool call result sent" "the user's machine read notes.txt and answered the call"
evidence "$donor_home" "task executed" "the donor's agent finished and the sealed result went back"
evidence "$user_home" "task result decrypted" "the user opened the result"
if (($(grep -cF "cached base bundle for future deltas" "$donor_home"/.zembric/*.log) >= 3)); then
  echo "  yes: every chat turn carried the chat's context and conversation to the donor"
else
  echo "  NO:  not every chat turn carried the chat's context (no \"cached base bundle for future deltas\" for each)" >&2
  missing=1
fi
if [[ $tools != */fake_tools ]]; then
  if grep -qF "keep answers short" "$work/model-requests.jsonl"; then
    echo "  yes: the real claude sent the project's CLAUDE.md to the model API with the chat turns"
  else
    echo "  NO:  the project's CLAUDE.md never reached the model API" >&2
    missing=1
  fi
  # Every request of the later turns holds the first turn's question and
  # answer: the model saw the conversation, not the new question alone.
  if python3 - "$work/model-requests.jsonl" "$turn1" "notes.txt says: The launch code is 7-4-1" <<'PY'; then
import json, sys
path, question, answer = sys.argv[1:]
def text(content):
    if isinstance(content, str):
        return content
    return "".join(text(b.get("content")) if b.get("type") == "tool_result" else b.get("text", "")
                   for b in content or [] if isinstance(b, dict))
later = []
for line in open(path):
    messages = json.loads(line)["body"].get("messages") or []
    if messages and "earlier" in text(messages[-1].get("content")):
        later.append(json.dumps(messages))
sys.exit(0 if len(later) >= 2 and all(question in m and answer in m for m in later) else 1)
PY
    echo "  yes: the model API got the first turn's question and answer with each later turn"
  else
    echo "  NO:  a later turn reached the model API without the first turn's exchange" >&2
    missing=1
  fi
fi
((missing == 0)) || exit 1

step "User: the wallet after the settlement"
as_user "$daemon" wallet balance | tee "$work/balance-after.txt"
as_user "$daemon" wallet ledger
if cmp -s "$work/balance-before.txt" "$work/balance-after.txt"; then
  echo "the wallet did not change: no settlement" >&2
  exit 1
fi
step "User: stopping the user daemon"
as_user "$daemon" daemon stop
ok=1
step "Done: the donor's agent read a file on the user's machine, remembered it over two more turns, and coins settled"
