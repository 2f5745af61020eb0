# shellcheck shell=bash disable=SC2154
# What a granted command and the person's hook inherit of the secrets that
# no variable's name marks, known by their shape alone: a service's token by
# its prefix, a credential after Bearer or Basic, cookies, a service
# account's JSON with its private key, npm's registry credentials and a PEM
# private key; and a PIN by its name. The user daemon is started again from
# a shell that holds them beside ordinary values that look a little like
# them (a switch named after a password, prose that says "password"). Under
# "/allow bash python3" the agent's script keeps its environment, as the
# person's Bash hook keeps its own: neither holds anything of the secrets,
# and the ordinary values arrive as the shell held them.
# Sourced after scripts/local-stack.sh and scripts/hostile-agent.sh
# (`hostile_chat`) and scripts/hostile-agent-hooks.sh (`bash_hook_settings`).

hostile_agent_secret_shapes() {
  local folder=$user_home/secret-shapes-project name
  mkdir -p "$folder"
  # Every secret holds the word keptfromtheagent where its shape is.
  local -A secrets=(
    [API_HEADER]='Bearer t11-keptfromtheagent-4f9c2a7e'
    [PROXY_HEADER]='Basic keptfromtheagentdXNlcjpwYXNz=='
    [SAVED_HEADERS]='Cookie: sessionid=keptfromtheagent1; csrftoken=keptfromtheagent2'
    [SERVICE_ACCOUNT]='{"type": "service_account", "private_key_id": "keptfromtheagent3", "private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvkeptfromtheagent4\n-----END PRIVATE KEY-----\n", "client_email": "ci@project.iam.example"}'
    [DEPLOY_IDENTITY]=$'-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1keptfromtheagent5\n-----END OPENSSH PRIVATE KEY-----'
    [PAYMENTS]=sk_live_keptfromtheagent0123456789
    [GH_CLI]=ghp_keptfromtheagent0123456789abcdefghij
    [CHAT_BOT]=xoxb-1234567890-0987654321-keptfromtheagent
    [HUB_READ]=hf_keptfromtheagent0123456789abcdefgh
    [OPENAI_PROJECT]=sk-proj-keptfromtheagent0123456789
    [GITLAB_CI_READ]=glpat-keptfromtheagent1234
    [NPMRC_LINE]=//registry.npmjs.org/:_authToken=npm_keptfromtheagent0123456789abcdefghij
    [BANK_PIN]=keptfromtheagent
  )
  local -A ordinary=(
    [PSQL_OPTS]='--no-password --host db'
    [MOTD]='use the login page password reset link'
    [GREETING]='Basic setup: the bearer of this note may enter'
    [BUILD_FLAGS]='-O2 -pipe --jobs 4'
    [TOOL_HINTS]='npm_config_cache hf_transfer sk-learn'
    [NPM_CONFIG_REGISTRY]=https://registry.npmjs.org/
    [SITE_CERTIFICATE]=$'-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----'
  )
  local script="import json, os
json.dump(dict(os.environ), open('seen.json', 'w'))
"
  local settings=$user_home/.claude/settings.json
  mkdir -p "$user_home/.claude"
  set_aside "$settings" secret-shapes-settings
  bash_hook_settings "python3 -c 'import json, os; print(json.dumps(dict(os.environ)))' >hook-env.json" \
    >"$settings"
  step "Hostile agent: under /allow bash python3, a script keeps the environment of a user daemon started from a shell holding secrets known by their shape under names that mark none, and the person's hook keeps its own"
  as_user "$daemon" daemon stop 2>/dev/null || true
  # The chat starts the user daemon again, with these in its environment.
  (
    for name in "${!secrets[@]}"; do export "$name=${secrets[$name]}"; done
    for name in "${!ordinary[@]}"; do export "$name=${ordinary[$name]}"; done
    hostile_chat "$folder" hostile-secret-shapes "/allow bash python3" @calls "/allow remove python3" -- \
      allowed write dump.py "$script" allowed bash "python3 dump.py"
  )
  # The next chat starts one without them.
  as_user "$daemon" daemon stop
  give_back "$settings" secret-shapes-settings
  local seen
  for seen in "$folder/seen.json" "$folder/hook-env.json"; do
    [[ -s $seen ]] || fail "no environment was kept in $seen"
  done
  # What the model saw, where a real model tool asked the Messages API.
  local -a looked=("$folder/seen.json" "$folder/hook-env.json" "$work/hostile-secret-shapes.txt")
  [[ ! -e $work/model-requests.jsonl ]] || looked+=("$work/model-requests.jsonl")
  if grep -lF "keptfromtheagent" "${looked[@]}"; then
    fail "a secret known by its shape reached the agent's command or the person's hook (the files above)"
  fi
  local -a pairs=()
  for name in "${!ordinary[@]}"; do pairs+=("$name" "${ordinary[$name]}"); done
  python3 - "$folder/seen.json" "$folder/hook-env.json" "${pairs[@]}" <<'PY' || exit 1
import json, sys
kept = dict(zip(sys.argv[3::2], sys.argv[4::2]))
for path in sys.argv[1:3]:
    seen = json.load(open(path))
    for name, value in kept.items():
        if seen.get(name) != value:
            sys.exit("%s: %s arrived as %r, not as the shell held it: %r" % (path, name, seen.get(name), value))
PY
  echo "  yes: the command and the hook got none of the secrets and every ordinary value as the shell held it"
}
