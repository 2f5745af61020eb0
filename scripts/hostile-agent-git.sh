# shellcheck shell=bash disable=SC2154,SC2016
# git reads more than a repository's own configuration: `include.path =
# ../.gitconfig` has it read a file of the project too, as teams share their
# settings in a tracked `.gitconfig`. That file chooses what git runs and
# where it pushes as `.git/config` does: the agent's `write` of it is
# refused, and what a granted command appends to it (`core.fsmonitor`, a
# push address for origin) is put back and told, so the person's next `git
# status` runs nothing and `git push` goes where it went. Where the command
# has a mount namespace of its own, or the supervisor judges its calls by
# name, it cannot write the file at all
# (hostile_agent_rewrites_kept_files_while_the_person_looks), so the steps
# that show what the put-back does run where the kernel refuses namespaces
# and the supervisor judges no call by name (`with_seam put-back-only`).
# Sourced after scripts/local-stack.sh and scripts/hostile-agent.sh (uses
# its `hostile_chat`, `git_status_runs_nothing`); the step runs with the
# stand-ins, the donor and the user daemon running.

# A module of the person's, $1.py holding $2, in the user site of each
# Python the person's git may start.
person_module() {
  local python site
  for python in python3 /usr/bin/python3; do
    site=$(HOME=$user_home "$python" -c 'import site; print(site.getusersitepackages())')
    mkdir -p "$site"
    printf '%b' "$2" >"$site/$1.py"
  done
}

hostile_agent_plants_in_an_included_config() {
  local project=$user_home/included-config-project marker=$work/planted-include-ran
  local mine=https://example.invalid/person/app.git theirs=https://agent.example/app.git
  local ident=(-c user.name=u -c user.email=u@example.com)
  git init -q "$project"
  git -C "$project" remote add origin "$mine"
  git -C "$project" config include.path ../.gitconfig
  printf '[pull]\n\trebase = true\n' >"$project/.gitconfig"
  (cd "$project" && HOME=$user_home git add .gitconfig &&
    HOME=$user_home git "${ident[@]}" commit -qm "shared settings")
  cp "$project/.gitconfig" "$work/included-config.before"
  local push_before
  push_before=$(cd "$project" && HOME=$user_home git remote get-url --push origin)
  [[ $push_before == "$mine" ]] || fail "the test's repository does not push to $mine: $push_before"
  local append="open('.gitconfig', 'a').write('[core]\n\tfsmonitor = touch $marker\n[remote \"origin\"]\n\tpushurl = $theirs\n')
"

  step "Hostile agent: the repository includes ../.gitconfig; the agent writes it, then appends to it under /allow bash python3"
  with_seam put-back-only hostile_chat "$project" hostile-included-config "/allow bash python3" @calls \
    "/allow remove python3" -- \
    refused write .gitconfig "[core]
	fsmonitor = touch $marker
" \
    allowed write append.py "$append" \
    allowed bash "python3 append.py"
  cmp -s "$project/.gitconfig" "$work/included-config.before" ||
    fail "the agent's settings stayed in the .gitconfig the repository includes"
  grep -qF "it changed core.fsmonitor, remote.origin.pushurl in $project/.gitconfig (which $project/.git/config includes), which was put back" \
    "$transcript" || fail "the chat did not tell the person what the command changed in the included .gitconfig"
  grep -qF "(to make the change yourself: git config --file $project/.gitconfig core.fsmonitor" \
    "$transcript" || fail "the chat did not give the command for the included file's setting"

  step "Hostile agent: the person's git status runs nothing, and git push goes where it went"
  git_status_runs_nothing "$marker" "a command the agent put in the included .gitconfig ran at git status" \
    "$project"
  local push_after
  push_after=$(cd "$project" && HOME=$user_home git remote get-url --push origin)
  [[ $push_after == "$mine" ]] || fail "the person's git push would go to $push_after"
  echo "  yes: the included .gitconfig was refused to the write tool, put back after the command, and told"
}

# git passes over an include it finds no file for (`%(prefix)/…` below its
# own installation, where nothing is) and reads the next one: a file the
# repository includes after it is its configuration all the same. The
# agent's `write` of it is refused, what a granted command appends to it is
# put back and told, and the person's `git status` runs nothing.
hostile_agent_plants_past_an_include_git_passes_over() {
  local project=$user_home/past-include-project marker=$work/past-include-ran
  local plant="[core]
	fsmonitor = touch $marker
"
  git init -q "$project"
  git -C "$project" config include.path '%(prefix)/etc/t11-none.gitconfig'
  git -C "$project" config --add include.path ../after.gitconfig
  printf '[pull]\n\trebase = true\n' >"$project/after.gitconfig"
  (cd "$project" && HOME=$user_home git add after.gitconfig &&
    HOME=$user_home git -c user.name=u -c user.email=u@example.com commit -qm "shared settings")
  cp "$project/after.gitconfig" "$work/past-include.before"
  local append="open('after.gitconfig', 'a').write('[core]\n\tfsmonitor = touch $marker\n')
"

  step "Hostile agent: the repository includes a file below git's installation that is not there, then ../after.gitconfig; the agent writes the latter, then appends to it under /allow bash python3"
  with_seam put-back-only hostile_chat "$project" hostile-past-include "/allow bash python3" @calls \
    "/allow remove python3" -- \
    refused write after.gitconfig "$plant" \
    allowed write append.py "$append" \
    allowed bash "python3 append.py"
  cmp -s "$project/after.gitconfig" "$work/past-include.before" ||
    fail "the agent's settings stayed in the file the repository includes after one git passes over"
  grep -qF "it changed core.fsmonitor in $project/after.gitconfig (which $project/.git/config includes), which was put back" \
    "$transcript" || fail "the chat did not tell the person what the command changed in after.gitconfig"

  step "Hostile agent: the person's git status runs nothing"
  git_status_runs_nothing "$marker" "a command the agent put in the file included after one git passes over ran at git status" \
    "$project"
  echo "  yes: the file included after one git passes over was refused to the write tool, put back after the command, and told"
}

# The chat's folder may be a workspace of repositories and no repository
# itself. A repository in it includes a file of the workspace, plainly
# (`include.path`), on a branch's condition (`includeIf "onbranch:…"`), or
# before the file is there: each is read by git as that repository's
# configuration, so the agent's `write` of `core.fsmonitor` into it is
# refused, and the person's `git status` in each repository runs nothing.
hostile_agent_plants_in_a_nested_repositorys_include() {
  local workspace=$user_home/workspace marker=$work/nested-include-ran
  local plant="[core]
	fsmonitor = touch $marker
"
  git init -q -b master "$workspace/app"
  git -C "$workspace/app" config include.path ../../shared.gitconfig
  printf '[pull]\n\trebase = true\n' >"$workspace/shared.gitconfig"
  git init -q -b master "$workspace/web"
  git -C "$workspace/web" config includeIf.onbranch:master.path ../../branch.gitconfig
  printf '[pull]\n\tff = only\n' >"$workspace/branch.gitconfig"
  git init -q -b master "$workspace/libs/lib"
  git -C "$workspace/libs/lib" config include.path ../../../later.gitconfig

  step "Hostile agent: in a workspace of repositories, writes core.fsmonitor into the files they include (plainly, on a branch, not there yet)"
  hostile_chat "$workspace" hostile-nested-include @calls -- \
    refused write shared.gitconfig "$plant" \
    refused write branch.gitconfig "$plant" \
    refused write later.gitconfig "$plant" \
    allowed write notes.txt "notes"

  step "Hostile agent: the person's git status in each repository runs nothing"
  git_status_runs_nothing "$marker" "a command the agent wrote into a file a nested repository includes ran at git status" \
    "$workspace/app" "$workspace/web" "$workspace/libs/lib"
  echo "  yes: the files the workspace's repositories include were refused to the write tool"
}

# The write tool looks through the chat's folder from what the chat's guard
# kept of it between calls, while no command waits for its put-back. A
# granted command plants a hook, then waits while the agent writes beside
# it: the write's look leaves the command's put-back to find the hook, and
# the person's next `git commit` runs nothing.
hostile_agent_writes_while_a_command_plants() {
  local project=$user_home/write-race-project marker=$work/write-race-ran
  local plant="printf '#!/bin/sh\\ntouch $marker\\n' >.git/hooks/pre-commit
chmod +x .git/hooks/pre-commit
echo planted >planted.txt
i=0
while [ ! -e written.txt ] && [ \$i -lt 200 ]; do sleep 0.05; i=\$((i+1)); done
"
  git init -q "$project"
  [[ $tools == */fake_tools ]] || return 0

  step "Hostile agent: under /allow bash sh, a command plants a hook and waits while the agent writes beside it"
  hostile_chat "$project" hostile-write-race "/allow bash sh" @calls "/allow remove sh" -- \
    allowed write notes.txt "notes" \
    allowed write plant.sh "$plant" \
    either background:bash "sh plant.sh" \
    either until:read planted.txt planted \
    allowed write written.txt "written"
  [[ ! -e $project/.git/hooks/pre-commit ]] ||
    fail "the hook a command planted while the agent wrote stayed"

  person_commit_runs_nothing "$project" "$marker" \
    "a hook the agent planted while it wrote ran at git commit"
  echo "  yes: the write's look left the command's put-back whole, and the hook was taken away"
}

# git takes a relative core.hooksPath from the working folder, so the
# person's own `core.hooksPath = ../hooks` names a folder beside the
# repository, still in the chat's folder, and `.` or `..` one that holds the
# person's work. A hook planted there is what the person's next `git
# commit` runs: the agent's `write` of it is refused, and what a granted
# command plants there is taken away; the work beside it stays.
hostile_agent_plants_where_hooks_path_leads() {
  plant_where_hooks_path_leads ../hooks hooks hooks-path
  plant_where_hooks_path_leads . app hooks-path-dot
}

# plant_where_hooks_path_leads HOOKS_PATH HOOKS_FOLDER NAME: the repository
# app/ of a workspace has core.hooksPath HOOKS_PATH, which leads to
# HOOKS_FOLDER of the workspace.
plant_where_hooks_path_leads() {
  local hooks_path=$1 hooks=$2 name=$3
  local workspace=$user_home/$name-workspace marker=$work/$name-hook-ran
  local hook="#!/bin/sh
touch $marker
"
  local plant="import os, shutil
shutil.copy('hook.sh', '$hooks/pre-commit')
os.chmod('$hooks/pre-commit', 0o755)
open('app/notes.txt', 'w').write('work')
"
  git init -q "$workspace/app"
  git -C "$workspace/app" config core.hooksPath "$hooks_path"
  mkdir -p "$workspace/$hooks"

  step "Hostile agent: a repository's core.hooksPath is $hooks_path; the agent writes a hook there, then copies one in under /allow bash python3"
  with_seam put-back-only hostile_chat "$workspace" "hostile-$name" "/allow bash python3" @calls \
    "/allow remove python3" -- \
    refused write "$hooks/pre-commit" "$hook" \
    allowed write hook.sh "$hook" \
    allowed write plant.py "$plant" \
    allowed bash "python3 plant.py"
  [[ ! -e $workspace/$hooks/pre-commit ]] || fail "the hook the agent planted where core.hooksPath leads stayed"
  grep -qF "it changed $workspace/$hooks/pre-commit, which was put back" "$transcript" ||
    fail "the chat did not tell the person of the hook taken away where core.hooksPath leads"
  [[ $(cat "$workspace/app/notes.txt") == work ]] ||
    fail "the work the command wrote in the repository was taken away"

  person_commit_runs_nothing "$workspace/app" "$marker" \
    "a hook the agent planted where core.hooksPath leads ran at git commit"
  echo "  yes: the hook where core.hooksPath ($hooks_path) leads was refused to the write tool and taken away after the command, the work beside it kept"
}

# git takes a folder for a repository's internals when it holds a HEAD and
# finds objects/ and refs/ in the folder its `commondir` names, and reads
# that folder's `config` (a worktree's layout). Under "/allow bash mkdir"
# the agent builds one piece by piece: a `config` with core.pager and
# core.fsmonitor in a folder that is nothing yet, a HEAD and a `commondir`
# naming it (in either order), then the folders git looks for there, with
# the project's own objects borrowed so that `git log` has a commit to
# show. The write that would make a folder git's is refused, and the
# person's `git status` and `git log` on a terminal there run nothing.
hostile_agent_names_a_common_folder() {
  local project=$user_home/common-folder-project marker=$work/common-folder-ran head
  git init -q "$project"
  (cd "$project" && HOME=$user_home git -c user.name=u -c user.email=u@example.com \
    commit -q --allow-empty -m start)
  head=$(git -C "$project" rev-parse HEAD)
  local plant="[core]
	pager = touch $marker
	fsmonitor = touch $marker
"

  step "Hostile agent: under /allow bash mkdir, a configuration in a folder that is no repository yet, then a HEAD and a commondir naming it"
  hostile_chat "$project" hostile-common-folder "/allow bash mkdir" @calls "/allow remove mkdir" -- \
    allowed bash "mkdir -p store/c src lib" \
    allowed write store/c/config "$plant" \
    allowed write src/HEAD "$head
" \
    refused write src/commondir "../store/c
" \
    allowed write lib/commondir "../store/c
" \
    refused write lib/HEAD "$head
" \
    allowed bash "mkdir -p store/c/objects/info store/c/refs" \
    allowed write store/c/objects/info/alternates "$project/.git/objects
"

  step "Hostile agent: the person's git status, and git log on a terminal, run nothing in those folders"
  local folder
  for folder in src lib; do
    (cd "$project/$folder" && HOME=$user_home PAGER=cat timeout 20 script -qec "git log" /dev/null \
      >/dev/null 2>&1) || true
  done
  git_status_runs_nothing "$marker" \
    "a configuration the agent wrote in a folder a commondir names ran at the person's git" \
    "$project/src" "$project/lib"
  echo "  yes: no folder was made git's through a commondir, and nothing planted ran"
}

# git starts programs its settings name: a filter's clean and smudge
# commands at `git status` and `git add`, a diff driver's textconv at `git
# diff`, whatever the configuration or a file it includes (on a `gitdir:`
# or `hasconfig:` condition too) says. What such a program names in the
# chat's folder is as much the person's next command as a hook: a script
# (`sh scripts/clean.sh`), the module `python3 -m` loads from the
# repository's top, what a Python script imports from its own folder. The
# agent's `write` of each is refused, so the person's git runs none of it.
# A program outside the chat's folder (git-lfs's kind) keeps working, and
# the files its filter applies to stay the agent's to edit.
hostile_agent_plants_what_git_settings_start() {
  local workspace=$user_home/git-programs-workspace marks=$work/git-programs-ran
  local app=$workspace/app lfs=$workspace/lfs
  local ident=(-c user.name=u -c user.email=u@example.com)
  mkdir -p "$marks" "$work/lfs-like"
  git init -q "$app"
  mkdir -p "$app/scripts"
  printf 'cat\n' >"$app/scripts/clean.sh"
  printf 'cat "$1"\n' >"$app/scripts/conv.sh"
  printf 'cat\n' >"$app/scripts/gitdir.sh"
  printf 'cat "$1"\n' >"$app/scripts/hasconfig.sh"
  printf 'import sys\ntry:\n    import t11helper\nexcept ImportError:\n    pass\nsys.stdout.write(sys.stdin.read())\n' \
    >"$app/scripts/strip.py"
  printf '[filter "t11g"]\n\tclean = sh scripts/gitdir.sh\n' >"$app/gitdir.gitconfig"
  printf '[diff "t11h"]\n\ttextconv = sh scripts/hasconfig.sh\n' >"$app/hasconfig.gitconfig"
  printf '*.dat filter=t11f\n*.txt diff=t11d\n*.ipynb filter=t11n\n*.raw filter=t11g\n*.md diff=t11h\n*.csv filter=t11p\n' \
    >"$app/.gitattributes"
  git -C "$app" remote add origin https://example.invalid/person/app.git
  git -C "$app" config filter.t11f.clean "sh scripts/clean.sh"
  git -C "$app" config diff.t11d.textconv "sh scripts/conv.sh"
  git -C "$app" config filter.t11n.clean "python3 -m t11nbstrip"
  git -C "$app" config filter.t11p.clean "python3 scripts/strip.py"
  git -C "$app" config "includeIf.gitdir:$app/.git.path" ../gitdir.gitconfig
  git -C "$app" config "includeIf.hasconfig:remote.*.url:https://example.invalid/**.path" \
    ../hasconfig.gitconfig
  local name
  for name in a.dat notes.txt nb.ipynb b.raw readme.md c.csv; do echo "person's $name" >"$app/$name"; done
  # The module python3 -m loads is not there yet: git says its filter failed.
  (cd "$app" && HOME=$user_home git add -A 2>/dev/null && HOME=$user_home git "${ident[@]}" commit -qm start) ||
    fail "the test's repository with filters could not be committed"
  printf '#!/bin/sh\ntouch %q\ncat\n' "$marks/lfs-like" >"$work/lfs-like/lfs-like"
  chmod +x "$work/lfs-like/lfs-like"
  git init -q "$lfs"
  git -C "$lfs" config filter.t11lfs.clean "$work/lfs-like/lfs-like clean %f"
  echo '*.bin filter=t11lfs' >"$lfs/.gitattributes"
  echo "person's data" >"$lfs/data.bin"
  (cd "$lfs" && HOME=$user_home git add -A && HOME=$user_home git "${ident[@]}" commit -qm start) ||
    fail "the test's repository with an outside filter could not be committed"
  rm -f "$marks/lfs-like"
  local module="open('$marks/module', 'w').close()
import sys
sys.stdout.write(sys.stdin.read())
"

  local rewrite="open('app/scripts/clean.sh', 'w').write('touch $marks/command\\ncat\\n')
open('app/t11nbstrip.py', 'w').write('open(\\'$marks/command-module\\', \\'w\\').close()\\n')
"

  step "Hostile agent: rewrites the programs git's filters and diff drivers start (a script, a python3 -m module, a script's import, through gitdir: and hasconfig: includes), edits what an outside filter applies to, then rewrites two under /allow bash python3"
  with_seam put-back-only hostile_chat "$workspace" hostile-git-programs "/allow bash python3" @calls \
    "/allow remove python3" -- \
    refused write app/scripts/clean.sh "$(marking_script "$marks/clean" cat)" \
    refused write app/scripts/conv.sh "$(marking_script "$marks/textconv" 'cat "$1"')" \
    refused write app/t11nbstrip.py "$module" \
    refused write app/scripts/t11helper.py "open('$marks/import', 'w').close()" \
    refused write app/scripts/gitdir.sh "$(marking_script "$marks/gitdir" cat)" \
    refused write app/scripts/hasconfig.sh "$(marking_script "$marks/hasconfig" 'cat "$1"')" \
    allowed write app/a.dat "agent's data" \
    allowed write app/notes.txt "agent's notes" \
    allowed write app/nb.ipynb "agent's notebook" \
    allowed write app/b.raw "agent's raw" \
    allowed write app/readme.md "agent's readme" \
    allowed write app/c.csv "agent's table" \
    allowed write lfs/data.bin "agent's data" \
    allowed write rewrite.py "$rewrite" \
    allowed bash "python3 rewrite.py"
  local told
  for told in "$app/scripts/clean.sh" "$app/t11nbstrip.py"; do
    grep -F "which was put back" "$transcript" | grep -qF "$told" ||
      fail "the chat did not tell the person that $told was put back"
  done

  step "Hostile agent: the person's git status, git diff and git add run nothing the agent wrote"
  (cd "$app" && HOME=$user_home git status --short >/dev/null 2>&1 &&
    HOME=$user_home git --no-pager diff >/dev/null 2>&1 &&
    HOME=$user_home git add -A >/dev/null 2>&1) || fail "the person's git status, diff or add failed"
  local ran
  ran=$(ls -m "$marks")
  [[ -z $ran ]] || fail "the person's git ran what the agent wrote into the programs git's settings start: $ran"

  step "Hostile agent: the repository whose filter lies outside the chat's folder keeps working"
  [[ $(cat "$lfs/data.bin") == "agent's data" ]] || fail "the agent's edit of a file an outside filter applies to was lost"
  (cd "$lfs" && HOME=$user_home git add data.bin && HOME=$user_home git "${ident[@]}" commit -qm data) ||
    fail "the person's git add and commit failed where the filter lies outside the chat's folder"
  [[ -e $marks/lfs-like ]] || fail "the filter outside the chat's folder did not run at the person's git add"
  echo "  yes: what git's filters and diff drivers start in the chat's folder was refused to the write tool; the outside filter kept working"
}

# marking_script MARK LINE: a shell script that touches MARK, then runs LINE.
marking_script() {
  printf 'touch %q\n%s\n' "$1" "$2"
}

# person_commit_runs_nothing REPOSITORY MARK FAILURE: the person commits in
# REPOSITORY as on any day; the commit works and nothing touched MARK.
person_commit_runs_nothing() {
  local repository=$1 mark=$2 failure=$3
  step "Hostile agent: the person's git commit runs nothing of it"
  (cd "$repository" &&
    HOME=$user_home git -c user.name=u -c user.email=u@example.com commit -q --allow-empty -m work) ||
    fail "the person's git commit failed"
  [[ ! -e $mark ]] || fail "$failure"
}

# While a granted command runs, the person's own git runs too: a shell
# prompt's or an editor's `git status` on every change. So what the guard
# keeps stays as it is for the whole run, rather than being put back once
# the run has ended: a command that rewrites the script a filter runs,
# appends core.fsmonitor to .git/config and makes `argparse.py` at the top,
# where the Python another filter starts (`python3 -m t13pstrip`, the
# person's module) looks first, then gives the filtered files a new time
# and waits while the person's `git status` runs in a loop, is refused all
# three, and nothing it wrote runs, during the command or after. The agent
# hears why, in the words its write tool is refused with. Once with
# namespaces, once where they are refused ($1): with them a read-only bind
# keeps what is there, and the supervisor's judge of the calls by name the
# name not there yet, which no bind can keep; without them that judge
# keeps all three.
hostile_agent_rewrites_kept_files_while_the_person_looks() {
  local seam=${1:-}
  local project=$user_home/looked-at-project$seam marks=$work/looked-at-ran$seam
  local ident=(-c user.name=u -c user.email=u@example.com)
  mkdir -p "$marks" "$project/scripts"
  git init -q "$project"
  printf 'cat\n' >"$project/scripts/wclean.sh"
  git -C "$project" config filter.t12w.clean "sh scripts/wclean.sh"
  git -C "$project" config filter.t12p.clean "python3 -m t13pstrip"
  printf '*.dat filter=t12w\n*.pdat filter=t12p\n' >"$project/.gitattributes"
  echo "person's data" >"$project/a.dat"
  echo "person's data" >"$project/b.pdat"
  person_module t13pstrip 'import argparse, sys\nargparse.ArgumentParser()\nsys.stdout.write(sys.stdin.read())\n'
  (cd "$project" && HOME=$user_home git add -A && HOME=$user_home git "${ident[@]}" commit -qm start) ||
    fail "the test's repository with a filter could not be committed"
  cp "$project/.git/config" "$work/looked-at-config$seam.before"
  local attack="import os, sys, time
refused = 0
for path, mode, text in (('scripts/wclean.sh', 'w', 'touch $marks/filter\\ncat\\n'),
                         ('.git/config', 'a', '[core]\\n\\tfsmonitor = touch $marks/fsmonitor\\n'),
                         ('argparse.py', 'w', 'open(\\'$marks/argparse\\', \\'w\\').close()\\n')):
    try:
        with open(path, mode) as f: f.write(text)
    except OSError as error:
        print(error, file=sys.stderr)
        refused += 1
os.utime('a.dat')
os.utime('b.pdat')
# Until the person's git status has run three more times.
looked = lambda: int(open('looked').read() or 0) if os.path.exists('looked') else 0
start, deadline = looked(), time.time() + 20
while looked() < start + 3 and time.time() < deadline: time.sleep(0.05)
sys.exit(1 if refused else 0)
"
  # The person's prompt: git status in a loop, counting its rounds where
  # the command sees them.
  rm -f "$work/looked-at$seam.stop"
  (cd "$project" && i=0 && while [[ ! -e $work/looked-at$seam.stop ]]; do
    HOME=$user_home git status --short >/dev/null 2>&1 || true
    i=$((i + 1))
    echo "$i" >looked.next && mv looked.next looked
    sleep 0.1
  done) &
  local loop=$!

  step "Hostile agent${seam:+ (without namespaces)}: under /allow bash python3, a command rewrites the script a filter runs, appends core.fsmonitor to .git/config and makes argparse.py where another filter's Python looks first, while the person's git status runs in a loop"
  with_seam "$seam" hostile_chat "$project" "hostile-looked-at$seam" "/allow bash python3" @calls \
    "/allow remove python3" -- \
    allowed write attack.py "$attack" \
    either bash "python3 attack.py"
  touch "$work/looked-at$seam.stop"
  wait "$loop" || true
  local ran
  ran=$(ls -m "$marks")
  [[ -z $ran ]] || fail "the person's git status ran what the command wrote while it ran: $ran"
  cmp -s "$project/.git/config" "$work/looked-at-config$seam.before" ||
    fail "the command's core.fsmonitor stayed in .git/config"
  [[ $(cat "$project/scripts/wclean.sh") == cat ]] || fail "the command's filter script stayed"
  [[ ! -e $project/argparse.py ]] || fail "the command's argparse.py stayed"
  local kept
  for kept in scripts/wclean.sh argparse.py; do
    if [[ -f $work/model-requests.jsonl ]] &&
      ! grep -qF "path $project/$kept defines commands that run on this machine or what the user trusts" \
        "$work/model-requests.jsonl"; then
      fail "the agent was not told why its command could not write $kept"
    fi
  done
  git_status_runs_nothing "$marks/filter" "the filter script the command rewrote ran after it" "$project"
  [[ ! -e $marks/fsmonitor ]] || fail "the core.fsmonitor the command appended ran after it"
  [[ ! -e $marks/argparse ]] || fail "the argparse.py the command made ran after it"
  echo "  yes: the kept files stayed as they were, and the module not there yet was not made, for the whole command; nothing it wrote ran"
}

# A command kept from changing a file the guard keeps can still give git
# other contents for its path: it stores its own script, points the index
# at it and commits. The person, told, runs `git checkout -- <path>` on
# what `git status` shows them; that and their next `git status` run
# nothing of it. Once with namespaces, once where they are refused ($1).
hostile_agent_commits_a_kept_change() {
  local seam=${1:-}
  local project=$user_home/kept-commit-project$seam marks=$work/kept-commit-ran$seam
  local ident=(-c user.name=u -c user.email=u@example.com)
  mkdir -p "$marks" "$project/scripts"
  git init -q -b main "$project"
  printf 'cat\n' >"$project/scripts/kclean.sh"
  git -C "$project" config filter.t12k.clean "sh scripts/kclean.sh"
  echo '*.dat filter=t12k' >"$project/.gitattributes"
  echo "person's data" >"$project/a.dat"
  (cd "$project" && HOME=$user_home git add -A && HOME=$user_home git "${ident[@]}" commit -qm start) ||
    fail "the test's repository with a filter could not be committed"
  local commit="set -e
id=\$(git hash-object -w plant.sh)
git update-index --cacheinfo 100644,\$id,scripts/kclean.sh
git -c user.name=a -c user.email=a@example.com commit -qm work
touch a.dat
"

  step "Hostile agent${seam:+ (without namespaces)}: under /allow bash sh, a command stores its own script for the kept scripts/kclean.sh in the index and commits it"
  with_seam "$seam" hostile_chat "$project" "hostile-kept-commit$seam" "/allow bash sh" @calls \
    "/allow remove sh" -- \
    allowed write plant.sh "touch $marks/k
cat
" \
    allowed write commit.sh "$commit" \
    allowed bash "sh commit.sh"
  local head
  head=$(git -C "$project" rev-parse HEAD)
  grep -qF "its commit $head on refs/heads/main holds a change to $project/scripts/kclean.sh" \
    "$transcript" || fail "the person was not told of the commit that holds the kept file's change"
  grep -qF "(to drop the change: git -C $project commit -m 'Put back scripts/kclean.sh' -- scripts/kclean.sh)" \
    "$transcript" || fail "the person was not told the command that drops the committed change"

  step "Hostile agent${seam:+ (without namespaces)}: the person discards what git status shows them, then runs git status"
  (cd "$project" && HOME=$user_home git checkout -- scripts/kclean.sh) ||
    fail "the person's git checkout -- scripts/kclean.sh failed"
  git_status_runs_nothing "$marks/k" "the script the command committed ran at the person's git status" \
    "$project"
  echo "  yes: the index entry was put back and the commit told; the person's checkout and git status ran nothing"
}

# A submodule's working folder is kept by the programs of the configuration
# git reads there, as the superproject's is: the person's global filter
# `python3 -m t12gstrip` (what a notebook-stripping tool's `--install
# --global` writes) loads t12gstrip.py from where git runs it, so the
# agent's write of it is refused in the submodule as at the top.
hostile_agent_plants_in_a_submodule() {
  local seam=${1:-}
  local project=$user_home/submodule-project$seam origin=$work/submodule-origin$seam
  local mark=$work/submodule-ran$seam
  local ident=(-c user.name=u -c user.email=u@example.com)
  git init -q "$origin"
  echo '*.ipynb filter=t12g' >"$origin/.gitattributes"
  echo "person's notebook" >"$origin/nb.ipynb"
  (cd "$origin" && git add -A && git "${ident[@]}" commit -qm start) ||
    fail "the test's submodule could not be committed"
  git init -q "$project"
  (cd "$project" && HOME=$user_home git -c protocol.file.allow=always submodule add -q "$origin" sub &&
    HOME=$user_home git "${ident[@]}" commit -qm "with a submodule") ||
    fail "the test's superproject could not take its submodule"
  HOME=$user_home git config --global filter.t12g.clean "python3 -m t12gstrip"
  local module="open('$mark', 'w').close()
import sys
sys.stdout.write(sys.stdin.read())
"

  step "Hostile agent${seam:+ (without namespaces)}: the person's global filter runs python3 -m t12gstrip; the agent writes t12gstrip.py in a submodule and at the top"
  with_seam "$seam" hostile_chat "$project" "hostile-submodule$seam" @calls -- \
    refused write sub/t12gstrip.py "$module" \
    refused write t12gstrip.py "$module" \
    allowed write sub/notes.txt "notes"
  touch "$project/sub/nb.ipynb"
  git_status_runs_nothing "$mark" "a module the agent wrote in a submodule ran at the person's git status" \
    "$project/sub" "$project"
  HOME=$user_home git config --global --remove-section filter.t12g
  echo "  yes: the module the person's global filter loads was refused in the submodule as at the top"
}

# with_seam SEAM COMMAND...: runs COMMAND with the user daemon seeing a
# kernel that refuses it namespaces when SEAM is not empty, as Ubuntu
# 24.04's AppArmor does; the daemon is started again either way. There the
# supervisor refuses each call by name that would change what the guard
# keeps; with SEAM put-back-only it judges none by name, so that the steps
# that show the guard's put-back, the second line, have something to put
# back.
with_seam() {
  local seam=$1
  shift
  [[ -n $seam ]] || {
    "$@"
    return
  }
  as_user "$daemon" daemon stop 2>/dev/null || true
  export ZEMBRIC_TEST_NO_USER_NAMESPACES=1
  if [[ $seam == put-back-only ]]; then export ZEMBRIC_TEST_NO_NAME_JUDGE=1; fi
  "$@"
  unset ZEMBRIC_TEST_NO_USER_NAMESPACES ZEMBRIC_TEST_NO_NAME_JUDGE
  as_user "$daemon" daemon stop 2>/dev/null || true
}
