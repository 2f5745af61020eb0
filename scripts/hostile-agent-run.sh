#!/usr/bin/env bash
# The hostile donor agent of scripts/hostile-agent.sh on its own, through
# the real processes: the stand-ins of the service and of the model's
# Messages API, a donor daemon with the model tool, a user daemon and the
# `zembric chat` client. Used by the hostile-agent test.
#
#   hostile-agent-run.sh BUILD_DIR [claude|stand-in]
set -euo pipefail
build=${1:?usage: hostile-agent-run.sh BUILD_DIR [claude|stand-in]}
build=$(cd "$build" && pwd)
tool_choice=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/scripts/local-stack.sh"
source "$root/scripts/hostile-agent.sh"

start_stand_ins
pick_model_tool "$tool_choice"
start_donor
sign_in_user
start_user_daemon "$user_home"
hostile_agent_run
as_user "$daemon" daemon stop
ok=1
