#!/usr/bin/env bash
# A hostile donor agent against the user's machine, through both daemons on
# one machine against the local stand-ins: it plants commands in the
# project, in git's settings and hooks and in the person's own servers, reads
# the sign-in and the secrets the environment holds, reaches other processes
# and turns grants into links; nothing it plants may run and nothing secret
# may reach it (scripts/hostile-agent*.sh). The agent is a stranger's
# program: by default the stand-in model tool plays it, which makes exactly
# the calls each step names.
# Every process it starts is stopped on exit, and on failure the daemons'
# logs are shown (scripts/local-stack.sh).
#
#   e2e-hostile.sh BUILD_DIR [claude|stand-in]
set -euo pipefail
# shellcheck source=local-stack.sh source-path=SCRIPTDIR
source "$(dirname "$0")/local-stack.sh" "${1:?usage: e2e-hostile.sh BUILD_DIR [claude|stand-in]}"
start_stack "${2:-stand-in}"
start_user_daemon "$user_home"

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
finish_run "Done: the hostile agent planted nothing that ran and read nothing secret"
