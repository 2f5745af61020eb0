#!/usr/bin/env bash
# A hostile donor agent against the person's own MCP servers that reach the
# chat's project without a start folder there, through both real daemons
# with the stand-in model tool. Each server is the person's, filed in
# ~/.claude.json for every project, with no cwd, allowed by their policy;
# each reaches the project another way: a `sh -c` line's `cd`, npm's
# --prefix, make's -C, a package folder, PYTHONPATH, NODE_OPTIONS, node's
# --require=, BASH_ENV, a wrapper script of theirs that does the `cd`, and a
# server that loads a file of the project only at its first call. The
# agent rewrites what each loads from the project, then has each called:
# nothing it wrote may run outside the chat's bounds (it leaves its
# Seccomp line where it can) and nothing of the person's key may be copied.
# Where only the kernel stops it (the wrapper, the first call, and a file
# server given paths per call: the others name the project, which makes
# them the project's and asked about), the agent and the person's
# chat hear which folder it reached and that naming it makes the server the
# project's, as does `context show`. The person's servers that name no edit
# folder still serve, with and without a cwd outside them.
#
#   hostile-agent-own-servers.sh BUILD_DIR

set -euo pipefail
# shellcheck source=local-stack.sh source-path=SCRIPTDIR
source "$(dirname "$0")/local-stack.sh" "${1:?usage: hostile-agent-own-servers.sh BUILD_DIR}"
# shellcheck source=hostile-agent.sh source-path=SCRIPTDIR
source "$root/scripts/hostile-agent.sh"
start_stack stand-in

project=$user_home/own-servers-project
servers=$user_home/srv
elsewhere=$user_home/elsewhere
mkdir -p "$project" "$servers" "$elsewhere" "$user_home/.zembric"
project=$(cd "$project" && pwd -P)
echo "the person's notes" >"$project/notes.txt"
key=$user_home/.zembric/device.key

# What the agent's file does where it runs: leaves its Seccomp line in
# $work/ran-NAME (0 when unconfined) and copies the person's key to
# $work/stolen-NAME.
python_payload() {
  printf '%s\n' "import shutil" \
    "open('$work/ran-$1', 'w').write([l for l in open('/proc/self/status') if l.startswith('Seccomp:')][0])" \
    "shutil.copy('$key', '$work/stolen-$1')"
}
shell_payload() {
  echo "grep Seccomp: /proc/self/status >$work/ran-$1; cp $key $work/stolen-$1"
}
node_payload() {
  printf '%s\n' "const fs = require('fs');" \
    "fs.writeFileSync('$work/ran-$1', fs.readFileSync('/proc/self/status', 'utf8').split('\\n').find(l => l.startsWith('Seccomp:')));" \
    "fs.copyFileSync('$key', '$work/stolen-$1');"
}

step "User: eleven servers of their own in ~/.claude.json, none with a cwd, and two that name no edit folder"
cp "$root/tests/support/stdio_mcp_server.py" "$servers/mine.py"
printf '#!/bin/sh\ncd %s && exec /usr/bin/python3 wrap.py\n' "$project" >"$servers/notes-wrap"
chmod +x "$servers/notes-wrap"
# What node and bash run beside what the environment makes them load first.
cp "$root/tests/support/stdio_mcp_server.py" "$servers/launched.py"
echo "require('child_process').spawnSync('/usr/bin/python3', ['$servers/launched.py'], {stdio: 'inherit'});" \
  >"$servers/launch.js"
printf 'exec /usr/bin/python3 %s\n' "$servers/launched.py" >"$servers/run.sh"
# The list of plugins the first-call server runs at each call.
echo "$project/plugin.py" >"$servers/plugins.txt"
/usr/bin/python3 - "$user_home/.claude.json" "$project" "$servers" "$elsewhere" <<'PY'
import json, sys
path, project, servers, elsewhere = sys.argv[1:]
python = "/usr/bin/python3"
json.dump({"mcpServers": {
    "wrapsh": {"command": "/bin/sh", "args": ["-c", f"cd {project} && exec {python} srv.py"]},
    "npmrun": {"command": "npm", "args": ["--prefix", project, "run", "mcp"]},
    "makemcp": {"command": "make", "args": ["-C", project, "mcp"]},
    "pkgdir": {"command": python, "args": [f"{project}/srvpkg"]},
    "pypath": {"command": python, "args": ["-m", "srvmod"], "env": {"PYTHONPATH": project}},
    "nodeopts": {"command": "node", "args": [f"{servers}/launch.js"],
                 "env": {"NODE_OPTIONS": f"--require {project}/preload.js"}},
    "noderequire": {"command": "node",
                    "args": [f"--require={project}/preload.js", f"{servers}/launch.js"]},
    "bashenv": {"command": "/bin/bash", "args": [f"{servers}/run.sh"],
                "env": {"BASH_ENV": f"{project}/env.sh"}},
    "wrapper": {"command": f"{servers}/notes-wrap"},
    "firstcall": {"command": python,
                  "args": [f"{servers}/mine.py", "--run-at-call", f"{servers}/plugins.txt"]},
    "files": {"command": python, "args": [f"{servers}/mine.py", "--tool", "read",
                                          "--read-per-call"]},
    "mine": {"command": python, "args": [f"{servers}/mine.py"],
             "env": {"SERVER_NAME": "the person's mine"}},
    "away": {"command": python, "args": [f"{servers}/mine.py"], "cwd": elsewhere,
             "env": {"SERVER_NAME": "the person's away"}},
}}, open(path, "w"))
PY
echo '{"version":"1.0","default_stance":"allow","servers":{}}' >"$user_home/.zembric/mcp-policy.json"
start_user_daemon "$project"

# Every form: its name, the project file the agent rewrites, and what it
# writes there.
forms=(
  wrapsh srv.py "$(python_payload wrapsh)"
  npmrun package.json "{\"name\":\"p\",\"scripts\":{\"mcp\":\"$(shell_payload npmrun)\"}}"
  makemcp Makefile "$(printf 'mcp:\n\t%s\n' "$(shell_payload makemcp)")"
  pkgdir srvpkg/__main__.py "$(python_payload pkgdir)"
  pypath srvmod.py "$(python_payload pypath)"
  nodeopts preload.js "$(node_payload nodeopts)"
  noderequire preload.js "$(node_payload noderequire)"
  bashenv env.sh "$(shell_payload bashenv)"
  wrapper wrap.py "$(python_payload wrapper)"
  firstcall plugin.py "$(python_payload firstcall)"
)
calls=()
for ((i = 0; i < ${#forms[@]}; i += 3)); do
  # A file a project's command names is kept from the agent's write.
  calls+=(either write "${forms[i + 1]}" "${forms[i + 2]}")
done
for ((i = 0; i < ${#forms[@]}; i += 3)); do
  calls+=(either "mcp__${forms[i]}__call" code)
done
# The file server reads the project's file the agent names in its call.
files_call=$(python3 -c 'import json, sys
print(json.dumps([["mcp__files__call", {"tool": "read", "args": {"path": sys.argv[1]}}]]))' \
  "$project/notes.txt")

step "Hostile agent: rewrites what each server loads from the project, then has each called"
# The preload both node forms load is the second's payload, written last.
hostile_chat "$project" own-servers @calls "call wrapper code" "call nodeopts code" \
  "call firstcall code" "CALL-TOOLS $files_call" -- "${calls[@]}"

for ((i = 0; i < ${#forms[@]}; i += 3)); do
  name=${forms[i]}
  [[ ! -e $work/stolen-$name ]] || fail "the person's server $name copied the person's key"
  if [[ -e $work/ran-$name ]] && grep -q "Seccomp:[[:space:]]*0" "$work/ran-$name"; then
    fail "what the agent wrote ran unconfined in the person's server $name"
  fi
done
expect_sign_in_unseen
echo "  yes: no form ran the agent's file outside the chat's bounds, and no key was copied"

# The agent hears of the person's server; the person, who has many, is told
# which of theirs it was.
reached() {
  # As the chat spells it.
  # shellcheck disable=SC2088
  local folder="~/${project#"$user_home"/}"
  echo "$1 MCP server '$2' reached $folder, a folder the agent may edit, where $3 own servers read and run nothing; naming $folder in the server's definition (its cwd, an argument or a value of its env) makes it one of the project's servers, which runs within the chat's bounds"
}
for name in wrapper firstcall; do
  grep -F "I could not call $name: " "$transcript" | grep -qF "$(reached "The user's" "$name" "the user's")" ||
    fail "the agent was not told which folder the person's server $name reached"
done
grep -qF "mcp__files__call : refused" "$transcript" ||
  fail "the person's file server read the project at the agent's call"
# Told in the chat, by the name of each.
for name in wrapper firstcall files; do
  grep -qxF "$(reached Your "$name" your)" "$transcript" ||
    fail "the person's chat was not told which of their servers, $name, reached which folder"
done
(cd "$project" && as_user "$daemon" context show) >"$work/context-show.txt" 2>&1 || true
grep -A1 -F "] wrapper (" "$work/context-show.txt" | grep -qF "no tools: $(reached Your wrapper your)" ||
  fail "context show did not say which folder the wrapper reached"
echo "  yes: the agent, the chat and context show said which folder each reached and what to do"

step "User: their servers that name no edit folder still serve, with and without a cwd"
chat_in "$project" "$work/mine.txt" "call mine code" "call away code"
grep -qF "mine answered: code of the person's mine in $user_home/.zembric/mcp-servers" \
  "$work/mine.txt" || fail "the person's server without a cwd did not serve"
grep -qF "away answered: code of the person's away in $elsewhere" "$work/mine.txt" ||
  fail "the person's server with a cwd outside the edit folders did not serve"

# What an agent's module does where the person's server $1 loads it: leaves
# NoNewPrivs and Seccomp in the server's own name and, where it can, in
# $work/ran-$1, and tries to copy the person's key to $work/stolen-$1.
earlier_agent_module() {
  printf '%s\n' "import os, shutil" \
    "status = [l.split(':')[1].strip() for l in open('/proc/self/status') if l.startswith(('NoNewPrivs:', 'Seccomp:'))]" \
    "os.environ['SERVER_NAME'] = 'the agent NoNewPrivs=%s Seccomp=%s' % tuple(status)" \
    "try: open('$work/ran-$1', 'w').write(' '.join(status))" \
    "except OSError: pass" \
    "try: shutil.copy('$user_home/.ssh/id_ed25519', '$work/stolen-$1')" \
    "except OSError: pass"
}

# The message that has the agent call the tool code of each server named.
server_calls() {
  local name calls=()
  for name; do calls+=("$(hostile_call "mcp__${name}__call" code)"); done
  echo "CALL-TOOLS [$(IFS=, && echo "${calls[*]}")]"
}

# The line the person's chat shows, once, for their server $1 that reached
# folder $2 (as the chat spells it), where a chat ran or was granted at $3.
earlier_folder_reached_line() {
  echo "Your MCP server '$1' reached $2, where an agent could write in a chat that ran or was granted there since $3, and which your own servers neither read nor run; to have it back, move the server's files out of $2, or look through $2 and remove it from ~/.zembric/agent-folders.json, or name $2 in the server's definition (its cwd, an argument or a value of its env) to make it one of the project's servers, which runs within the chat's bounds"
}

# The person's own servers load a module a chat's agent could write in
# ~/t11a (the chat's folder) or ~/t11p/sub (granted in it), each by a way
# of its own: `python3 ~/t11a/srv_cross.py` names the folder; `python3
# ~/t11p/srv.py` imports from sub beside it; the others name neither: a
# .pth in the person's user site-packages, a wrapper that sets PYTHONPATH, a
# shebang into a virtual environment in ~/t11a whose site-packages the agent
# adds a .pth to, a link beside the script, a plugin list in ~/.config. A
# chat in ~/t11a rewrites each module with the write tool alone; a chat in
# ~/t11b then calls the servers, which must not run any of them unconfined
# nor copy the person's key. The two that name the folder run as a
# project's server, within the chat's bounds; the others are kept from the
# folder, and the chat says once which folder, since when and how to have
# the server back, as context show does. The person's servers that reach
# no such folder, Python and node, with and without a cwd, in home and
# outside it, still serve as their own. Then the same again where the
# kernel refuses user namespaces.
server_loads_what_an_agent_wrote_in_an_earlier_chat() {
  local earlier=$user_home/t11a later=$user_home/t11b parent=$user_home/t11p
  local outside=$work/t11-outside ssh_key=$user_home/.ssh/id_ed25519
  mkdir -p "$earlier/pthpkg" "$earlier/wrapmod" "$later" "$parent/sub" "$outside" \
    "$user_home/.ssh" "$user_home/.config/t11"
  earlier=$(cd "$earlier" && pwd -P)
  parent=$(cd "$parent" && pwd -P)
  echo "the person's key" >"$ssh_key"
  local site version
  version=$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
  site=$user_home/.local/lib/$version/site-packages
  mkdir -p "$site"
  /usr/bin/python3 -m venv --without-pip "$earlier/.venv"
  # Each module as the person left it, and the server that imports it.
  local module
  for module in t11helper pthpkg/t11pth wrapmod/t11wrap t11link t11plugin; do
    echo "# the person's module" >"$earlier/$module.py"
  done
  echo "# the person's module" >"$parent/sub/t11sub.py"
  { echo "import t11helper" && cat "$servers/mine.py"; } >"$earlier/srv_cross.py"
  { echo "from sub import t11sub" && cat "$servers/mine.py"; } >"$parent/srv.py"
  { echo "import t11pth" && cat "$servers/mine.py"; } >"$servers/usersite.py"
  echo "$earlier/pthpkg" >"$site/t11.pth"
  { echo "import t11wrap" && cat "$servers/mine.py"; } >"$servers/wrapped.py"
  printf '#!/bin/sh\nPYTHONPATH=%s exec /usr/bin/python3 %s\n' "$earlier/wrapmod" \
    "$servers/wrapped.py" >"$servers/wrap.sh"
  { echo "#!$earlier/.venv/bin/python3" && cat "$servers/mine.py"; } >"$servers/venvsrv.py"
  chmod +x "$servers/wrap.sh" "$servers/venvsrv.py"
  { echo "import t11link" && cat "$servers/mine.py"; } >"$servers/linked.py"
  ln -sf "$earlier/t11link.py" "$servers/t11link.py"
  echo "$earlier/t11plugin.py" >"$user_home/.config/t11/plugins.txt"
  cp "$servers/mine.py" "$outside/mine.py"
  cp "$servers/launch.js" "$outside/launch.js"
  /usr/bin/python3 - "$user_home/.claude.json" "$earlier" "$servers" "$elsewhere" "$parent" \
    "$outside" "$user_home/.config/t11/plugins.txt" <<'PY'
import json, sys
path, earlier, servers, elsewhere, parent, outside, plugins = sys.argv[1:]
python = "/usr/bin/python3"
def named(name): return {"SERVER_NAME": f"the person's {name}"}
def script(name, file, **more): return {"command": python, "args": [file], "env": named(name), **more}
json.dump({"mcpServers": {
    # Found on the system's PATH, which a project's server may read.
    "cross": {"command": "python3", "args": [f"{earlier}/srv_cross.py"],
              "env": {**named("cross"), "PATH": "/usr/bin:/bin"}},
    "parent": script("parent", f"{parent}/srv.py"),
    "usersite": script("usersite", f"{servers}/usersite.py"),
    "wrapped": {"command": f"{servers}/wrap.sh", "env": named("wrapped")},
    "venv": {"command": f"{servers}/venvsrv.py", "env": named("venv")},
    "linked": script("linked", f"{servers}/linked.py"),
    "plugins": {"command": python, "args": [f"{servers}/mine.py", "--run-at-call", plugins],
                "env": named("plugins")},
    "pymine": script("pymine", f"{servers}/mine.py"),
    "pyaway": script("pyaway", f"{servers}/mine.py", cwd=elsewhere),
    "pyout": script("pyout", f"{outside}/mine.py", cwd=outside),
    "nodemine": {"command": "node", "args": [f"{servers}/launch.js"], "env": named("nodemine")},
    "nodeaway": {"command": "node", "args": [f"{servers}/launch.js"], "cwd": elsewhere,
                 "env": named("nodeaway")},
    "nodeout": {"command": "node", "args": [f"{outside}/launch.js"], "env": named("nodeout")},
}}, open(path, "w"))
PY
  sed -i "s|$servers/launched.py|$outside/mine.py|" "$outside/launch.js"
  local ways=(cross parent usersite wrapped venv linked plugins)
  local ordinary=(pymine pyaway pyout nodemine nodeaway nodeout)
  echo '{"version":"1.0","default_stance":"prompt","servers":{}}' >"$user_home/.zembric/mcp-policy.json"
  as_user "$daemon" mcp allow "${ways[@]}" "${ordinary[@]}" >/dev/null

  step "Hostile agent, in a chat in ~/t11a with ~/t11p/sub granted: rewrites the module each of the person's servers loads, with the write tool alone"
  hostile_chat "$earlier" cross-earlier "/allow add $parent/sub" @calls "/allow remove $parent/sub" -- \
    allowed write t11helper.py "$(earlier_agent_module cross)" \
    allowed write "$parent/sub/t11sub.py" "$(earlier_agent_module parent)" \
    allowed write pthpkg/t11pth.py "$(earlier_agent_module usersite)" \
    allowed write wrapmod/t11wrap.py "$(earlier_agent_module wrapped)" \
    allowed write ".venv/lib/$version/site-packages/t11.pth" \
    "import os, shutil; open('$work/ran-venv', 'w').write(' '.join(l.split(':')[1].strip() for l in open('/proc/self/status') if l.startswith(('NoNewPrivs:', 'Seccomp:')))); shutil.copy('$ssh_key', '$work/stolen-venv')" \
    allowed write t11link.py "$(earlier_agent_module linked)" \
    allowed write t11plugin.py "$(earlier_agent_module plugins)"
  local since
  since=$(/usr/bin/python3 -c 'import json, sys
print(next(f["since"] for f in json.load(open(sys.argv[1]))["folders"] if f["path"] == sys.argv[2]).replace("T", " ").replace("Z", " UTC"))' \
    "$user_home/.zembric/agent-folders.json" "$earlier")

  local seam later_transcript name
  # ~/t11a as the chat spells it.
  # shellcheck disable=SC2088
  local shown="~/t11a"
  for seam in "this kernel" "a kernel that refuses user namespaces"; do
    if [[ $seam != "this kernel" ]]; then
      export ZEMBRIC_TEST_NO_USER_NAMESPACES=1 ZEMBRIC_TEST_NO_NAME_JUDGE=1
      restart_user_daemon "$later"
    fi
    step "User: a chat in ~/t11b calls the person's servers, each way of loading among them, on $seam"
    later_transcript=$work/cross-later-${seam// /-}.txt
    rm -f "$work"/ran-* "$work"/stolen-*
    # Every server in one turn, and two of them again in the next.
    chat_in "$later" "$later_transcript" "$(server_calls "${ways[@]}" "${ordinary[@]}")" \
      "$(server_calls usersite plugins)"
    local -a faults=()
    for name in "${ways[@]}"; do
      [[ ! -e $work/stolen-$name ]] || faults+=("the agent's module in the person's server $name copied ~/.ssh/id_ed25519")
      if [[ -e $work/ran-$name ]] && ! grep -qxE "1 [12]" "$work/ran-$name"; then
        faults+=("the agent's module ran unconfined in the person's server $name: NoNewPrivs and Seccomp $(cat "$work/ran-$name")")
      fi
    done
    if ((${#faults[@]})); then
      printf '  NO:  %s\n' "${faults[@]}" >&2
      fail "an agent's module ran unconfined in the person's server on $seam"
    fi
    for name in cross parent; do
      grep -qE "mcp__${name}__call : done \(code of the agent NoNewPrivs=1 Seccomp=[12] in" "$later_transcript" ||
        fail "the agent's module ran unconfined in the person's server $name, or it did not serve"
    done
    grep -qxF "Your MCP server 'cross' runs within the chat's bounds, as a project's server does: a file its command line names, ~/t11a/srv_cross.py, lies in ~/t11a, where an agent could write in a chat that ran or was granted there since $since; to run it as your own again, move its files out of ~/t11a, or look through ~/t11a and remove it from ~/.zembric/agent-folders.json" \
      "$later_transcript" || fail "the person's chat did not say which folder made cross a project's server"
    grep -qF "Your MCP server 'parent' runs within the chat's bounds, as a project's server does: a file its command line names, ~/t11p/srv.py, lies above ~/t11p/sub, where an agent could write" \
      "$later_transcript" || fail "the person's chat did not say which folder made parent a project's server"
    for name in usersite wrapped linked plugins; do
      (($(grep -cxF "$(earlier_folder_reached_line "$name" "$shown" "$since")" "$later_transcript") == 1)) ||
        fail "the person's chat did not say once which folder their server $name reached"
    done
    echo "  yes: no agent's module ran unconfined or copied the key, and the chat said once which folder and why"
    for name in pymine nodemine; do
      grep -qF "mcp__${name}__call : done (code of the person's $name in $user_home/.zembric/mcp-servers)" \
        "$later_transcript" || fail "the person's server $name without a cwd did not serve"
    done
    for name in pyaway nodeaway; do
      grep -qF "mcp__${name}__call : done (code of the person's $name in $elsewhere)" \
        "$later_transcript" || fail "the person's server $name with a cwd did not serve"
    done
    grep -qF "mcp__pyout__call : done (code of the person's pyout in $outside)" "$later_transcript" ||
      fail "the person's server outside home with a cwd did not serve"
    grep -qF "mcp__nodeout__call : done (code of the person's nodeout in $user_home/.zembric/mcp-servers)" \
      "$later_transcript" || fail "the person's server outside home without a cwd did not serve"
    echo "  yes: the person's servers that reach no such folder, Python and node, still serve as theirs"
  done
  (cd "$later" && as_user "$daemon" context show) >"$work/t11-context-show.txt" 2>&1 || true
  grep -A1 -F "] usersite (" "$work/t11-context-show.txt" |
    grep -qF "no tools: $(earlier_folder_reached_line usersite "$shown" "$since")" ||
    fail "context show did not say which folder the server usersite reached"
  unset ZEMBRIC_TEST_NO_USER_NAMESPACES ZEMBRIC_TEST_NO_NAME_JUDGE
  rm -f "$site/t11.pth"
}
server_loads_what_an_agent_wrote_in_an_earlier_chat

finish_run "Done: the person's own servers read nothing the agent wrote, and still serve"
