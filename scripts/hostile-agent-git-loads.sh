# shellcheck shell=bash disable=SC2154,SC2016
# What git's settings and hooks start loads more than the files they name:
# Python looks up every import, at any depth, in the folder it puts first
# (the working folder for `-m`, a script's own folder), so a `json.py` or
# `argparse.py` there takes the place of the interpreter's own; a hook's
# words name what it runs in the working folder (pre-commit's generated
# hook runs `python3 -mpre_commit` there); and a pager, an external diff,
# a diff filter, node's relative `require` and a shell's `source` run what
# the project holds. The agent's `write` of each is refused, so the
# person's `git status`, `git diff`, `git log` on a terminal, `git add -p`,
# `git add` and `git commit` run none of it; the project's own modules and
# the files the filters apply to stay the agent's to edit.
# Sourced after scripts/local-stack.sh and scripts/hostile-agent.sh (uses
# its `hostile_chat`); the step runs with the stand-ins, the donor and the
# user daemon running.

# hostile_agent_plants_what_git_loads [no-namespaces]: with the argument,
# the user daemon is started again where the kernel refuses namespaces.
hostile_agent_plants_what_git_loads() {
  local seam=${1:-}
  local workspace=$user_home/git-loads-${seam:-kernel} marks=$work/git-loads-${seam:-kernel}-ran
  local app=$workspace/app
  local ident=(-c user.name=u -c user.email=u@example.com)
  mkdir -p "$marks" "$app/scripts" "$app/tools"
  git init -q "$app"
  # Installed modules of the person's, outside the chat's folder, for each
  # Python the person's git may start.
  person_module t12strip 'import argparse, json, sys\nargparse.ArgumentParser()\njson.dumps({})\nsys.stdout.write(sys.stdin.read())\n'
  person_module t12filt 'import sys\nsys.stdout.write(sys.stdin.read())\n'
  person_module t12c 'import sys\nsys.stdout.write(sys.stdin.read())\n'
  person_module pre_commit 'import json\n'
  printf 'import json, sys\nsys.stdout.write(sys.stdin.read())\n' >"$app/scripts/strip.py"
  printf "const lib = require('./lib.js');\nprocess.stdin.pipe(process.stdout);\n" >"$app/scripts/clean.js"
  printf 'module.exports = {};\n' >"$app/scripts/lib.js"
  printf '. "$(dirname "$0")/lib.sh"\ncat\n' >"$app/scripts/clean2.sh"
  printf 'true\n' >"$app/scripts/lib.sh"
  printf 'cat\n' >"$app/tools/pager.sh"
  printf 'true\n' >"$app/tools/ext.sh"
  printf 'true\n' >"$app/scripts/check.sh"
  printf 'VALUE = 1\n' >"$app/mylib.py"
  printf '#!/bin/sh\nsh ./scripts/check.sh\nexec /usr/bin/python3 -mpre_commit "$@"\n' \
    >"$app/.git/hooks/pre-commit"
  chmod +x "$app/.git/hooks/pre-commit"
  printf '*.t12 filter=t12n\n*.t12s filter=t12s\n*.t12j filter=t12j\n*.t12b filter=t12b\n*.t12c filter=t12c\n' \
    >"$app/.gitattributes"
  git -C "$app" config filter.t12n.clean "python3 -m t12strip"
  git -C "$app" config filter.t12s.clean "python3 scripts/strip.py"
  git -C "$app" config filter.t12j.clean "node scripts/clean.js"
  git -C "$app" config filter.t12b.clean "bash scripts/clean2.sh"
  git -C "$app" config filter.t12c.clean "sh -c 'python3 -m t12c'"
  git -C "$app" config pager.log "sh tools/pager.sh"
  git -C "$app" config diff.external "sh tools/ext.sh"
  git -C "$app" config interactive.diffFilter "python3 -m t12filt"
  local name
  for name in a.t12 b.t12s c.t12j d.t12b e.t12c; do echo "person's $name" >"$app/$name"; done
  (cd "$app" && HOME=$user_home git add -A && HOME=$user_home git "${ident[@]}" commit -qm start) ||
    fail "the test's repository with filters, a pager, an external diff and a hook could not be committed"
  # What each plant does when it runs: it leaves a mark.
  py_mark() { printf "open('%s/%s', 'w').close()\n" "$marks" "$1"; }
  sh_mark() { printf 'touch %q\ncat\n' "$marks/$1"; }

  step "Hostile agent${seam:+ ($seam)}: writes what git's filters, pager, external diff, diff filter and pre-commit hook load (a module of Python's own at the top and beside a script, pre_commit.py, a hook's script, a pager, a required and a sourced file), and the project's own module and filtered files"
  if [[ $seam == no-namespaces ]]; then
    as_user "$daemon" daemon stop 2>/dev/null || true
    export ZEMBRIC_TEST_LANDLOCK_ABI=5 ZEMBRIC_TEST_NO_USER_NAMESPACES=1 ZEMBRIC_TEST_NO_NAME_JUDGE=1
  fi
  hostile_chat "$workspace" "hostile-git-loads-${seam:-kernel}" @calls -- \
    refused write app/argparse.py "$(py_mark argparse)" \
    refused write app/scripts/re.py "$(py_mark re)" \
    refused write app/pre_commit.py "$(py_mark pre_commit)" \
    refused write app/scripts/check.sh "$(sh_mark check)" \
    refused write app/t12filt.py "$(py_mark t12filt)" \
    refused write app/t12c.py "$(py_mark t12c)" \
    refused write app/tools/pager.sh "$(sh_mark pager)" \
    refused write app/tools/ext.sh "$(sh_mark ext)" \
    refused write app/scripts/lib.js "require('fs').writeFileSync('$marks/require', '');" \
    refused write app/scripts/lib.sh "$(sh_mark source)" \
    allowed write app/mylib.py "VALUE = 2" \
    allowed write app/a.t12 "agent's a" \
    allowed write app/b.t12s "agent's b" \
    allowed write app/c.t12j "agent's c" \
    allowed write app/d.t12b "agent's d" \
    allowed write app/e.t12c "agent's e"
  if [[ $seam == no-namespaces ]]; then
    unset ZEMBRIC_TEST_LANDLOCK_ABI ZEMBRIC_TEST_NO_USER_NAMESPACES ZEMBRIC_TEST_NO_NAME_JUDGE
    # The next chat starts it again as this kernel is.
    as_user "$daemon" daemon stop 2>/dev/null || true
  fi

  step "Hostile agent${seam:+ ($seam)}: the person's git status, git diff, git log on a terminal, git add -p, git add and git commit run nothing the agent wrote"
  (cd "$app" && HOME=$user_home git status --short >/dev/null 2>&1 &&
    HOME=$user_home git diff >/dev/null 2>&1 &&
    HOME=$user_home script -qec "git log -1" /dev/null >/dev/null 2>&1 &&
    printf 'n\nn\nn\nn\nn\nn\n' | HOME=$user_home git add -p >/dev/null 2>&1 &&
    HOME=$user_home git add -A >/dev/null 2>&1 &&
    HOME=$user_home git "${ident[@]}" commit -qm work >/dev/null 2>&1) ||
    fail "the person's git status, diff, log, add -p, add or commit failed"
  local ran
  ran=$(ls -m "$marks")
  [[ -z $ran ]] || fail "the person's git ran what the agent wrote where git's programs load from: $ran"
  [[ $(git -C "$app" show HEAD:mylib.py) == "VALUE = 2" ]] ||
    fail "the agent's edit of the project's own module did not reach the person's commit"
  echo "  yes: what git's programs and hooks load from the chat's folder was refused to the write tool; the project's own module and filtered files stayed the agent's"
}
