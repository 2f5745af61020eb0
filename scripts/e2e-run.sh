#!/usr/bin/env bash
# Whole delegations on one machine against local stand-ins, step by step:
# the stand-in of the service (REST and relay), a donor daemon whose model
# tool is the real `claude` talking to the stand-in of the model's Messages
# API, and a user who runs `zembric "…"` and a three-turn `zembric chat` in
# a small project, whose later turns need what the first one found; then a
# hostile agent that finds nothing to plant or to read
# (scripts/hostile-agent.sh). Every process it starts is stopped on exit, and
# on failure the daemons' logs are shown (scripts/local-stack.sh).
# Used by scripts/demo.sh and by the end-to-end test.
#
#   e2e-run.sh BUILD_DIR [claude|stand-in]
#
# The second argument picks the donor's model tool; by default the real
# claude when scripts/install-peers.sh installed it, else the stand-in.
set -euo pipefail
# shellcheck source=local-stack.sh source-path=SCRIPTDIR
source "$(dirname "$0")/local-stack.sh" "${1:?usage: e2e-run.sh BUILD_DIR [claude|stand-in]}"
start_stack "${2:-}"
as_user "$daemon" wallet balance | tee "$work/balance-before.txt"

step "User: a small project with a file the donor's agent will ask to read"
project=$user_home/project
mkdir -p "$project"
echo "# Project rules: keep answers short." >"$project/CLAUDE.md"
echo "The launch code is 7-4-1." >"$project/notes.txt"
echo "$project: CLAUDE.md (travels with each chat turn as context), notes.txt (stays here)"

# The client starts the user daemon in the folder it runs in, and so does
# this script; a chat's context is the chat's own folder either way.
start_user_daemon "$project"

step "User: zembric --max-coins 50 \"say hello\" (a one-shot question: the prompt alone travels)"
client_in "$project" --max-coins 50 "say hello" </dev/null | tee "$work/one-shot.txt"
grep -q "stand-in answer" "$work/one-shot.txt" || fail "the one-shot question got no answer from the donor's agent"

# The chat holds one escrow for the session and settles it on /exit. Its
# turns run on one delegation under one session key; each carries the
# project's context and the conversation so far, and the first its working
# folder, so the agent may read the project's files. The second and third
# turns can only be answered from what the first one found.
turn1="read notes.txt"
turn2="what did notes.txt say earlier?"
turn3="repeat what you found earlier, please"
step "User: zembric chat --max-coins 50 in the project, three turns: \"$turn1\", \"$turn2\", \"$turn3\", then /exit"
chat_in "$project" "$work/chat.txt" "$turn1" "$turn2" "$turn3"
grep -q "notes.txt says: The launch code is 7-4-1" "$work/chat.txt" ||
  fail "the first chat answer does not carry the project file's text"
if (($(grep -c "Earlier, notes.txt said: The launch code is 7-4-1" "$work/chat.txt") < 2)); then
  fail "the second and third chat turns did not remember what the first one found"
fi
grep -q "Session settled" "$work/chat.txt" || fail "the chat ended without settling its session"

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

source "$root/scripts/e2e-failing-command.sh"
failing_command_reaches_agent
source "$root/scripts/e2e-refusals.sh"
refusals_say_what_to_do
source "$root/scripts/e2e-refusal-advice.sh"
cold_npm_cache_follows_the_advice
refused_mode_change_offers_a_change
user_pip_install_hears_of_a_project_environment
notebook_filter_follows_the_advice

source "$root/scripts/e2e-second-project.sh"
second_project_chat
source "$root/scripts/e2e-session-grant.sh"
session_grant_lasts_the_chat

source "$root/scripts/e2e-person-hooks.sh"
person_hooks_as_written
source "$root/scripts/e2e-claude-json-servers.sh"
person_servers_in_claude_json
person_servers_slow_to_answer
person_npx_server_starts_cold

step "User: the wallet after the settlements"
as_user "$daemon" wallet balance | tee "$work/balance-after.txt"
as_user "$daemon" wallet ledger
if grep -q "Escrow held" "$work/balance-after.txt"; then
  fail "coins are still held after every chat ended"
fi
if cmp -s "$work/balance-before.txt" "$work/balance-after.txt"; then
  fail "the wallet did not change: no settlement"
fi

source "$root/scripts/hostile-agent.sh"
source "$root/scripts/hostile-agent-processes.sh"
source "$root/scripts/hostile-agent-git.sh"
source "$root/scripts/hostile-agent-git-loads.sh"
source "$root/scripts/hostile-agent-hooks.sh"
source "$root/scripts/e2e-server-shim.sh"
source "$root/scripts/hostile-agent-servers.sh"
source "$root/scripts/hostile-agent-grants.sh"
source "$root/scripts/hostile-agent-secret-shapes.sh"
hostile_agent_run
hostile_agent_hidden_home_and_hooks
hostile_agent_follows_git
hostile_agent_plants_in_an_included_config
hostile_agent_plants_past_an_include_git_passes_over
hostile_agent_plants_in_a_nested_repositorys_include
hostile_agent_writes_while_a_command_plants
hostile_agent_plants_where_hooks_path_leads
hostile_agent_names_a_common_folder
hostile_agent_plants_what_git_settings_start
hostile_agent_plants_what_git_loads
hostile_agent_plants_what_git_loads no-namespaces
hostile_agent_rewrites_kept_files_while_the_person_looks
hostile_agent_rewrites_kept_files_while_the_person_looks -no-namespaces
hostile_agent_commits_a_kept_change
hostile_agent_commits_a_kept_change -no-namespaces
hostile_agent_plants_in_a_submodule
hostile_agent_plants_in_a_submodule -no-namespaces
hostile_agent_writes_through_a_mapping
hostile_agent_pads_past_the_guard
hostile_agent_plants_beside_a_large_tree
hostile_agent_leftovers_and_devices
hostile_agent_inherited_secrets
hostile_agent_steered_hook
hostile_agent_links_a_program_word
hostile_agent_hook_stays_trusted
hostile_agent_hooks_and_servers_plant_nothing
hostile_agent_links_a_hooks_log
hostile_agent_older_kernel
hostile_agent_without_namespaces
hostile_agent_names_other_processes
hostile_agent_names_other_processes_older_kernel
hostile_agent_names_other_processes_judged
hostile_agent_truncates_a_read_only_file
hostile_agent_own_server_module
hostile_agent_rewrites_the_person_servers
person_file_server_serves_the_project_as_its
hostile_agent_own_server_in_a_granted_folder
hostile_agent_person_server_writes_git_config
hostile_agent_rewrites_past_a_guard
hostile_agent_breaks_a_hooks_json
hooks_of_the_projects_local_settings_run
hostile_agent_redirects_a_remote
hostile_agent_secret_names
hostile_agent_secret_shapes
hostile_agent_writable_supervisor
hostile_agent_turns_grants_into_links
source "$root/scripts/e2e-hook-forms.sh"
person_hooks_in_the_model_tools_forms
person_hooks_that_rewrite_calls
person_hook_rewrite_outside_the_grants
source "$root/scripts/e2e-hook-ask.sh"
person_hook_asks_and_waits_for_the_answer
hostile_agent_prints_a_denial
source "$root/scripts/e2e-shared-watch.sh"
chats_share_one_watch
source "$root/scripts/e2e-git-work.sh"
agent_git_work
agent_clones_a_local_repository
source "$root/scripts/e2e-hook-turns.sh"
hook_leaves_its_wait_when_nobody_waits
project_servers_judged_in_their_turn
person_follows_advice_for_a_shim
venv_behind_a_shim_follows_the_advice

source "$root/scripts/e2e-command-end.sh"
command_ends_with_its_chat
command_ends_when_the_donor_stops_waiting
finish_run "Done: the donor's agent read a file on the user's machine, remembered it over two more turns, coins settled, and a hostile agent got nothing"
