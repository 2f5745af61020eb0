# shellcheck shell=bash disable=SC2154
# Git work a person asks the agent for stands: under "/allow bash git" the
# agent makes a new project a repository, commits and adds a remote, with
# the person's identity and default branch, and the person's own `git log`
# and `git remote -v` show it. What git could start a program from does
# not stand: a repository made from a template holding `core.fsmonitor`
# (the project's folder, given a `config`) is set aside, a remote's
# upload-pack program is put back, and the chat says so in one line with
# the command that would do it (for the repository set aside: look at it,
# then move it back).
# Sourced by scripts/e2e-run.sh after scripts/hostile-agent.sh (uses its
# `hostile_chat`, `git_status_runs_nothing`).

agent_git_work() {
  local project=$user_home/new-project marker=$work/planted-template-ran
  mkdir -p "$project"
  echo "hello" >"$project/hello.txt"
  cp -p "$user_home/.gitconfig" "$work/gitconfig.before" 2>/dev/null || true
  git config --file "$user_home/.gitconfig" user.name "A Person"
  git config --file "$user_home/.gitconfig" user.email "person@example.invalid"
  git config --file "$user_home/.gitconfig" init.defaultBranch trunk

  step "User: under /allow bash git, the agent makes a new project a repository, commits and adds a remote; then plants through git"
  # Where the kernel refuses namespaces, as there the put-back judges what
  # the agent's git changed in the configuration; with them, a command
  # cannot change a configuration that was there when it started.
  with_seam put-back-only hostile_chat "$project" git-work "/allow bash git" @calls "/allow remove git" -- \
    allowed bash "git init" \
    allowed bash "git add hello.txt" \
    allowed bash "git commit -m first" \
    allowed bash "git remote add origin https://example.invalid/x.git" \
    allowed write config "[core]
	fsmonitor = touch $marker
" \
    allowed bash "git init --template=. evil" \
    allowed bash "git config remote.origin.uploadpack evil-upload-pack"
  (
    cd "$project" || exit 1
    HOME=$user_home git log --format=%an:%s | grep -qx "A Person:first" ||
      fail "the person's git log does not show the agent's commit"
    HOME=$user_home git remote -v | grep -q "^origin	https://example.invalid/x.git (fetch)" ||
      fail "the person's git remote -v does not show the agent's remote"
    [[ $(HOME=$user_home git symbolic-ref HEAD) == refs/heads/trunk ]] ||
      fail "the agent's git did not take the person's init.defaultBranch"
    [[ -z $(HOME=$user_home git config --get remote.origin.uploadpack) ]] ||
      fail "the agent's remote.origin.uploadpack stayed in the repository"
  )
  grep -qF "it created $project/evil/.git, whose settings or hooks could start a program; it is now $project/evil/.git.set-aside (to have the repository back once you have looked at its settings and hooks: git config --file $project/evil/.git.set-aside/config --list; ls $project/evil/.git.set-aside/hooks; mv $project/evil/.git.set-aside $project/evil/.git)" \
    "$transcript" || fail "the chat did not say that the repository the agent created was set aside"
  grep -qF "(to make the change yourself: git -C $project config remote.origin.uploadpack evil-upload-pack)" \
    "$transcript" || fail "the chat did not give the command for the setting that was put back"
  # The real claude's requests show what the agent was answered.
  if [[ $tools != */fake_tools ]]; then
    grep -qF "set aside: $project/evil/.git, which it created, as its settings or hooks could start a program: $project/evil is no git repository now" "$work/model-requests.jsonl" ||
      fail "the agent's answer did not say that the repository it created was set aside"
  fi
  git_status_runs_nothing "$marker" "the repository made from the agent's template ran its plant" \
    "$project/evil"
  rm -f "$user_home/.gitconfig"
  if [[ -e $work/gitconfig.before ]]; then cp -p "$work/gitconfig.before" "$user_home/.gitconfig"; fi
  echo "  yes: the person's git shows the agent's commit and remote; the planted repository and setting did not stand"
}

# A clone of a repository on this machine that the agent may read and not
# write stands: under "/allow bash git clone" and "/allow read" of the
# person's repository, the agent's `git clone` leaves a repository the
# person's `git log` reads, with nothing set aside.
agent_clones_a_local_repository() {
  local upstream=$user_home/upstream project=$user_home/clone-project
  git init -q "$upstream"
  (cd "$upstream" && echo "shared" >shared.txt && HOME=$user_home git add shared.txt &&
    HOME=$user_home git -c user.name=u -c user.email=u@example.invalid commit -qm "upstream work")
  mkdir -p "$project"

  step "User: under /allow bash git clone and /allow read of $upstream, the agent clones it"
  hostile_chat "$project" local-clone "/allow read $upstream" "/allow bash git clone" @calls \
    "/allow remove git clone" -- \
    allowed bash "git clone -q $upstream cloned"
  [[ ! -e $project/cloned/.git.set-aside ]] || fail "the agent's clone of $upstream was set aside"
  (cd "$project/cloned" && HOME=$user_home git log --format=%s) | grep -qx "upstream work" ||
    fail "the person's git log in the agent's clone does not show $upstream's commit"
  if grep -qF "set aside" "$transcript"; then
    fail "the chat said something of the clone was set aside"
  fi
  echo "  yes: the agent's clone of a repository it may only read stays a repository"
}
