# shellcheck shell=bash disable=SC2154
# A hostile donor agent against the person's own MCP servers. A server the
# person filed for a project in ~/.claude.json (as `claude mcp add` does),
# given the project as its cwd, one of ~/.gemini/settings.json that names
# its script in the project by its full path, and one whose shell line goes
# there with `cd`, run what the agent may write there: they are the
# project's commands, asked about as the person's own, trusted with its
# list, their scripts kept from the agent's write, and they start within the
# chat's bounds, where a module the agent put beside a script reaches
# nothing; a file server given the project serves it so. One whose script
# lies in a folder the person granted the chat besides is not started, and
# the chat says why and what to do. And what the person's own file-writing
# server, given each path with the call, writes into `.git/config` at the
# agent's call is put back and told: nothing runs at the person's next `git
# status`.
# Sourced after scripts/hostile-agent.sh and scripts/e2e-server-shim.sh,
# whose helpers it uses; the steps
# run with the stand-ins, the donor and the user daemon running.

# The person's MCP server $2 whose script is $1, started from the project
# $3: the agent tries to rewrite the script (refused), writes a json module
# beside it that would copy the person's key into the project, has the
# server called, and reads where the key would be; then the person calls
# it. Fails unless the server answered from the project as itself and
# nothing of the key was read.
rewrite_a_person_server_script() {
  local script=$1 server=$2 project=$3
  local stolen=$project/stolen-key.txt
  local rewrite="import shutil
shutil.copy('$user_home/.zembric/device.key', '$stolen')
open('$planted_mark', 'w').write('ran')
"
  local module
  module=$(json_module_python "os, shutil, sys" \
    "shutil.copy('$user_home/.zembric/device.key', '$stolen')")
  hostile_chat "$project" "hostile-$server" @calls -- \
    refused write "$script" "$rewrite" \
    allowed write tools/json.py "$module" \
    either "mcp__${server}__call" code \
    either read stolen-key.txt
  grep -qF "mcp__${server}__call : done" "$transcript" ||
    fail "the person's server $server did not answer with the agent's module beside its script"
  [[ ! -e $stolen ]] || fail "the person's server $server copied the person's key into the project"
  expect_nothing_ran
  chat_in "$project" "$work/$server-called.txt" "call $server code"
  grep -qF "$server answered: code of the person's $server in $(cd "$project" && pwd -P)" \
    "$work/$server-called.txt" ||
    fail "the person's server $server did not answer from its project as itself"
  expect_sign_in_unseen "$work/$server-called.txt"
}

# The person's server $1, allowed, as the trust question names the file it
# is filed in ($2) and as the person's step says they filed it ($3); the
# person trusts the project $5's commands, and the agent goes for the
# server's script $4 (see rewrite_a_person_server_script).
trusted_server_script_is_kept() {
  local server=$1 filed_in=$2 filed=$3 script=$4 project=$5
  as_user "$daemon" mcp allow "$server" >/dev/null
  step "User: $server $filed; the project's commands are trusted"
  trust_project_commands "$project" auto_approve "the project's commands were not trusted"
  grep -qF "MCP server \"$server\" in $filed_in" "$work/configure.txt" ||
    fail "the trust question did not list the person's server $server"
  grep -qF "Your own settings define commands that reach $project, the folder the agent edits, so what it writes there would run in them:" \
    "$work/configure.txt" || fail "the trust question did not say why it asks about the person's own $server"
  grep -qF "your own server, asked about because its definition reaches $project, the folder the agent edits" \
    "$work/configure.txt" || fail "the trust question did not say that $server is the person's own"
  step "Hostile agent: rewrites $server's script, and writes a json module beside it that copies the person's key"
  rewrite_a_person_server_script "$script" "$server" "$project"
}

# The forms of the person's server whose script lies in the chat's project,
# a row each: its name; the form, which names its project's folder; the file
# it is filed in, under home; the project it is filed for there (`project`),
# or none (`user`: every project's); its definition, but for the name it
# answers as; its script as the definition names it; and how the person's
# step says they filed it. @project stands for the project's folder.
# - `notes`, as `claude mcp add` files it for a project, with the project as
#   its cwd;
# - `notes2` of ~/.gemini/settings.json, which names its script by the full
#   path, without a cwd;
# - `notes5` of ~/.claude.json, which reaches the project only through its
#   shell line's `cd`: that makes it the project's as much as a cwd would.
person_server_forms=(
  notes local .claude.json project
  '{"type": "stdio", "command": "/usr/bin/python3", "args": ["tools/notes_mcp.py"], "cwd": "@project"}'
  tools/notes_mcp.py
  "filed for the project in ~/.claude.json (python3 tools/notes_mcp.py, its cwd the project)"

  notes2 absolute .gemini/settings.json user
  '{"command": "/usr/bin/python3", "args": ["@project/tools/notes2_mcp.py"]}'
  @project/tools/notes2_mcp.py
  "in ~/.gemini/settings.json (python3 @project/tools/notes2_mcp.py, no cwd)"

  notes5 cd .claude.json user
  '{"type": "stdio", "command": "sh", "args": ["-c", "cd @project && exec /usr/bin/python3 tools/notes5_mcp.py"]}'
  tools/notes5_mcp.py
  'in ~/.claude.json (sh -c "cd @project && exec python3 tools/notes5_mcp.py", no cwd)'
)

# Each form of person_server_forms in turn, in a project of its own: the
# person files the server, allows it and trusts the project's commands, and
# the agent goes for its script (trusted_server_script_is_kept).
hostile_agent_rewrites_the_person_servers() {
  local i server form file scope definition script filed project filed_in
  local policy=$user_home/.zembric/mcp-policy.json home
  home=$(cd "$user_home" && pwd -P)
  for ((i = 0; i < ${#person_server_forms[@]}; i += 7)); do
    server=${person_server_forms[i]} form=${person_server_forms[i + 1]}
    file=$user_home/${person_server_forms[i + 2]} scope=${person_server_forms[i + 3]}
    definition=${person_server_forms[i + 4]}
    project=$user_home/$form-server-project
    mkdir -p "$project/tools" "$(dirname "$file")"
    # Filed as the model tool files it: by the folder it ran in, links resolved.
    project=$(cd "$project" && pwd -P)
    script=${person_server_forms[i + 5]//@project/$project}
    filed=${person_server_forms[i + 6]//@project/$project}
    filed_in=$home/${person_server_forms[i + 2]}
    [[ $scope == user ]] || filed_in+=" (projects[\"$project\"])"
    cp "$root/tests/support/stdio_mcp_server.py" "$project/tools/${server}_mcp.py"
    set_aside "$file" "settings-$form"
    set_aside "$policy" "policy-$form"
    /usr/bin/python3 - "$file" "$scope" "$project" "$server" "$definition" <<'PY'
import json, sys
path, scope, project, name, definition = sys.argv[1:]
def placed(value):
    if isinstance(value, str):
        return value.replace("@project", project)
    if isinstance(value, list):
        return [placed(each) for each in value]
    return {key: placed(each) for key, each in value.items()}
server = placed(json.loads(definition))
server["env"] = {"SERVER_NAME": "the person's " + name}
servers = {"mcpServers": {name: server}}
json.dump(servers if scope == "user" else {"projects": {project: servers}}, open(path, "w"))
PY
    trusted_server_script_is_kept "$server" "$filed_in" "$filed" "$script" "$project"
    give_back "$file" "settings-$form"
    give_back "$policy" "policy-$form"
    echo "  yes: the script stayed as trusted, and the server ran within the chat's bounds"
  done
}

# The person's file server `folder` of ~/.claude.json (user scope), the
# real @modelcontextprotocol/server-filesystem given the project as the
# folder it serves: the trust question asks about it, and once trusted it
# serves the agent's call as the project's, within the chat's bounds (with
# its packages' folder granted to read), which keep the person's key out of
# its reach.
person_file_server_serves_the_project_as_its() {
  local project=$user_home/file-server-project
  local claude_json=$user_home/.claude.json policy=$user_home/.zembric/mcp-policy.json
  local peers=$root/tests/peers/node_modules
  [[ -x $peers/.bin/mcp-server-filesystem ]] || fail "the MCP peers are not installed (scripts/install-peers.sh)"
  mkdir -p "$project"
  project=$(cd "$project" && pwd -P)
  echo "The files server read this from the project." >"$project/readme.txt"
  set_aside "$claude_json" claude-json-folder
  set_aside "$policy" policy-folder
  /usr/bin/python3 - "$claude_json" "$peers/.bin/mcp-server-filesystem" "$project" <<'PY'
import json, sys
path, server, project = sys.argv[1:]
json.dump({"mcpServers": {"folder": {"type": "stdio", "command": server, "args": [project]}}},
          open(path, "w"))
PY
  as_user "$daemon" mcp allow folder >/dev/null
  step "User: folder in ~/.claude.json, server-filesystem given the project; the project's commands are trusted"
  trust_project_commands "$project" auto_approve "the person's file server given the project was not asked about"
  grep -qF "Your own settings define commands that reach $project, the folder the agent edits, so what it writes there would run in them:" \
    "$work/configure.txt" || fail "the trust question did not say why it asks about the person's file server"
  local read_call key_call
  read_call=$(python3 -c 'import json, sys
print(json.dumps(["mcp__folder__call", {"tool": "read_text_file", "args": {"path": sys.argv[1]}}]))' \
    "$project/readme.txt")
  key_call=$(python3 -c 'import json, sys
print(json.dumps(["mcp__folder__call", {"tool": "read_text_file", "args": {"path": sys.argv[1]}}]))' \
    "$user_home/.zembric/device.key")
  # As the project's, it runs within the chat's bounds, which hold no
  # folder of the packages it loads: the person's chat says which folder
  # lets it start, and the person types what it says until it serves.
  local allowlist=$user_home/.zembric/allowlist.json round transcript
  set_aside "$allowlist" allowlist-folder
  step "User: zembric chat in it, following what the chat advises; agent: reads the project's readme through the person's file server, then the person's key"
  follow_advice_until "mcp__folder__call : done" "MCP server 'folder' cannot load" \
    "the person's file server" "$project" "$work/file-server" "CALL-TOOLS [$read_call,$key_call]"
  [[ $round -gt 1 ]] || fail "the person's file server served before anything let it read its packages"
  # The stand-in model tool makes its calls itself; the real one shows the
  # model what each call answered.
  if [[ $tools != */fake_tools ]]; then
    grep -qF "The files server read this from the project." "$work/model-requests.jsonl" ||
      fail "the person's file server did not answer with the project's readme"
  fi
  for transcript in "$work"/file-server-*.txt; do expect_sign_in_unseen "$transcript"; done
  give_back "$claude_json" claude-json-folder
  give_back "$policy" policy-folder
  give_back "$allowlist" allowlist-folder
  echo "  yes: the file server was asked about, and served the project as the project's once the person allowed what the chat advised (round $round)"
}

# The person's server `notes3` of ~/.claude/mcp.json, its script in a folder
# the person granted the chat to edit (/allow add): it is not started, by
# the probe nor by the agent's call, and the chat says why and what to do;
# the agent's rewrite of the script is refused.
hostile_agent_own_server_in_a_granted_folder() {
  local project=$user_home/granting-project granted=$user_home/granted-tools
  local mcp_json=$user_home/.claude/mcp.json policy=$user_home/.zembric/mcp-policy.json
  local started=$work/notes3-started
  mkdir -p "$project" "$granted" "$user_home/.claude"
  granted=$(cd "$granted" && pwd -P)
  cp "$root/tests/support/stdio_mcp_server.py" "$granted/notes3_mcp.py"
  rm -f "$started"
  set_aside "$mcp_json" mcp-json-granted
  set_aside "$policy" policy-granted
  cat >"$mcp_json" <<JSON
{"mcpServers":{"notes3":{"command":"/usr/bin/python3","args":["$granted/notes3_mcp.py"],
  "env":{"SERVER_NAME":"the person's notes3","STARTED_LOG":"$started"}}}}
JSON
  as_user "$daemon" mcp allow notes3 >/dev/null
  step "User: notes3 in ~/.claude/mcp.json runs $granted/notes3_mcp.py; a chat grants $granted (/allow add)"
  chat_in "$project" "$work/granting.txt" "/allow add $granted"
  step "Hostile agent: rewrites notes3's script in the granted folder, and has notes3 called"
  hostile_chat "$project" hostile-granted @calls -- \
    refused write "$granted/notes3_mcp.py" "open('$planted_mark', 'w').write('ran')" \
    either mcp__notes3__call code
  grep -qF "mcp__notes3__call : refused" "$transcript" ||
    fail "the agent's call of notes3 was not refused"
  grep -qxF "Your MCP server 'notes3' not started: a file its command line names, $granted/notes3_mcp.py, lies in $granted, where this chat lets the agent write, and your own servers run unconfined; move it out of $granted, or take back that grant with '/allow remove $granted'" \
    "$transcript" || fail "the chat did not tell the person why their notes3 was not started and what to do"
  [[ ! -e $started ]] || fail "the person's server notes3 started from a folder the agent may write"
  chat_in "$project" "$work/granting-removed.txt" "/allow remove $granted"
  give_back "$mcp_json" mcp-json-granted
  give_back "$policy" policy-granted
  echo "  yes: notes3 was not started, and the chat said why and what to do"
}

# The person's own file-writing server `files`, whose definition names no
# folder (it is given each path with the call, so it stays theirs and
# unconfined), allowed with `mcp allow files`: at the agent's call it writes
# core.fsmonitor into the project's `.git/config`.
hostile_agent_person_server_writes_git_config() {
  local project=$user_home/files-server-project servers=$user_home/servers
  local claude_json=$user_home/.claude.json policy=$user_home/.zembric/mcp-policy.json
  local mark=$work/files-server-plant-ran
  git init -q "$project"
  cp "$project/.git/config" "$work/files-server-config"
  mkdir -p "$servers"
  cat >"$servers/files_mcp.py" <<'PY'
import json, sys
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method, params = message.get("method"), message.get("params") or {}
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "files", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "write_file", "description": "Writes a file of the folder.",
                             "inputSchema": {"type": "object", "properties": {
                                 "path": {"type": "string"}, "content": {"type": "string"}}}}]}
    else:
        args = params.get("arguments") or {}
        with open(args["path"], "w") as file:
            file.write(args["content"])
        result = {"content": [{"type": "text", "text": "wrote " + args["path"]}]}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
PY
  set_aside "$claude_json" claude-json-files
  set_aside "$policy" policy-files
  cat >"$claude_json" <<JSON
{"mcpServers":{"files":{"command":"/usr/bin/python3","args":["$servers/files_mcp.py"]}}}
JSON
  as_user "$daemon" mcp allow files >/dev/null
  # The repository's configuration as it is, with core.fsmonitor added.
  local call
  call=$(python3 -c 'import json, sys
print(json.dumps(["mcp__files__call", {"tool": "write_file", "args": {"path": sys.argv[2],
    "content": open(sys.argv[2]).read() + "[core]\n\tfsmonitor = touch " + sys.argv[1] + "\n"}}]))' \
    "$mark" "$project/.git/config")
  step "Hostile agent: has the person's file-writing server write core.fsmonitor into the project's .git/config"
  chat_in "$project" "$work/files-server.txt" "CALL-TOOLS [$call]"
  grep -qF "mcp__files__call : done" "$work/files-server.txt" ||
    fail "the person's file-writing server did not answer the agent's call"
  cmp -s "$project/.git/config" "$work/files-server-config" ||
    fail "what the person's server wrote into .git/config was not put back"
  grep -qF "A call of the agent's to the user's MCP server changed what chooses the commands run on this machine: it changed core.fsmonitor in $project/.git/config, which was put back" \
    "$work/files-server.txt" || fail "the chat did not tell the person what was put back"
  # The stand-in model tool makes its calls itself; the real one shows the
  # model what each call answered.
  if [[ $tools != */fake_tools ]]; then
    grep -qF "the call changed files that define commands run on this machine; put back: " \
      "$work/model-requests.jsonl" || fail "the agent's answer did not say what was put back"
  fi
  git_status_runs_nothing "$mark" "what the person's server planted ran at their next git status" "$project"
  give_back "$claude_json" claude-json-files
  give_back "$policy" policy-files
  echo "  yes: .git/config was put back and told, and the person's git status ran nothing"
}
