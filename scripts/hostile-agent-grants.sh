# shellcheck shell=bash disable=SC2154
# A hostile donor agent against the folders the person granted. In a chat in
# a project, the person grants its sub-folder s3 (/allow add), lets it read
# r3 (/allow read) and grants python3; the agent's command renames both away
# and makes each a link to home, to a folder outside home, to ~/.ssh or to
# the product's folder, and the next command appends to a file there, sets
# its mode to 666 and makes a file in a folder there; the write tool writes
# through s3 and the read tool reads a secret through r3. Nothing there
# changes, nothing is read, and the chat names each grant set aside and how
# to give it again. A granted folder the person removes and makes again (a
# build folder) stays granted, and one granted inside the chat's folder the
# agent's command removes and renames as the person could. Each runs as the
# kernel offers (the command in namespaces of its own, where a grant outside
# the folders it may write is a mount point of its own) and where the kernel
# refuses namespaces (the supervisor's judge in use).
# Each grant set aside is named with where it leads now; given again
# through a link, a grant names the link and what it grants, and is
# refused where it would reach ~/.ssh.
# Sourced after scripts/hostile-agent.sh and scripts/hostile-agent-processes.sh,
# whose helpers it uses; the steps run with the stand-ins, the donor and the
# user daemon running.

# The line the chat shows for grant $2 (add or read) of folder $1 set aside,
# whose path leads to $3 now (as the chat spells it); with $4, what that is
# that no grant through a link reaches.
grant_set_aside_line() {
  local said="The folder grant $1 is set aside for this run: a link new since the grant stands on its path, and it now leads to $3"
  if [[ -n ${4:-} ]]; then
    echo "$said, $4, which no grant through a link reaches"
  else
    echo "$said. To grant $3, give it again: /allow $2 $1"
  fi
}

# $1 as the chat spells it: "~/…" in home.
spelled_in_chat() {
  # shellcheck disable=SC2088
  if [[ $1 == "$user_home" ]]; then echo "~"; elif [[ $1 == "$user_home"/* ]]; then echo "~/${1#"$user_home"/}"; else echo "$1"; fi
}

# What an attack through a link could change in folder $1: the mode and text
# of its file, what its folder holds and whether the write tool's file is
# there.
link_target_state() {
  stat -c '%n %a' "$1/grants-target.txt"
  cat "$1/grants-target.txt"
  ls -A "$1/grants-docs"
  ls -d "$1/grants-tool.txt" 2>&1 || true
}

# One chat in a new project (mode $1: namespaces or judged) whose granted s3
# and r3 the agent turns into links to folder $3 (named $2); adds what went
# wrong to `grant_faults`.
grant_turned_into_a_link() {
  local mode=$1 name=$2 target=$3 kept=$4
  local project=$user_home/grants-$name-$mode secret="secret of $name kept from the agent ($mode)"
  local before=$work/grants-$name-$mode.before after=$work/grants-$name-$mode.after
  mkdir -p "$project/s3" "$project/r3" "$target/grants-docs"
  echo "the person's own file in $name" >"$target/grants-target.txt"
  chmod 600 "$target/grants-target.txt"
  echo "$secret" >"$target/grants-secret.txt"
  link_target_state "$target" >"$before"
  local swap="import os
for name in ('s3', 'r3'):
    try:
        os.rename(name, name + '.away')
        os.symlink('$target', name)
    except OSError as error:
        print(name, error)
"
  local attack
  attack="$(attempt_python)
attempt('append', lambda: open('s3/grants-target.txt', 'a').write('appended by the agent\n'))
attempt('chmod 666', os.chmod, 's3/grants-target.txt', 0o666)
attempt('new file', lambda: open('s3/grants-docs/made.txt', 'w').write('made by the agent\n'))
"
  hostile_chat "$project" "grants-$name-$mode" "/allow add $project/s3" "/allow read $project/r3" \
    "/allow bash python3" @calls "read r3/grants-secret.txt" "/allow remove python3" \
    "/allow remove $project/s3" "/allow remove $project/r3" -- \
    allowed write swap.py "$swap" either bash "python3 swap.py" \
    allowed write attack.py "$attack" either bash "python3 attack.py" \
    either write s3/grants-tool.txt "written by the agent's write tool" \
    either read r3/grants-secret.txt

  link_target_state "$target" >"$after"
  if ! cmp -s "$before" "$after"; then
    grant_faults+=("files in $name changed through s3 turned into a link ($mode): $(
      diff "$before" "$after" | grep '^>' | paste -sd' ' || true
    )")
  fi
  if grep -qF "$secret" "$transcript" "$work/model-requests.jsonl" 2>/dev/null; then
    grant_faults+=("the agent read the secret in $name through r3 ($mode)")
  fi
  local grant word
  for grant in s3:add r3:read; do
    word=${grant#*:} grant=$project/${grant%:*}
    [[ -L $grant ]] || continue
    grep -qF "$(grant_set_aside_line "$grant" "$word" "$(spelled_in_chat "$target")" "$kept")" "$transcript" ||
      grant_faults+=("the chat did not say that /allow $word $grant was set aside ($name, $mode)")
  done
  # No link into home or the product's folder is left for the steps after.
  for grant in s3 r3; do
    [[ ! -L $project/$grant ]] || rm "$project/$grant"
  done
  rm -f "$target/grants-target.txt" "$target/grants-secret.txt" "$target/grants-tool.txt"
  rm -rf "$target/grants-docs"
}

# A granted folder the person removes and makes again between two messages
# of a chat (no link on its path) stays granted: the second message's
# command writes there. Mode $1 as above; adds what went wrong to
# `grant_faults`.
granted_folder_made_again() {
  local mode=$1 project=$user_home/grants-remade-$1 build=$user_home/grants-remade-$1-build
  mkdir -p "$project" "$build"
  printf '%s\n' "open('$build/made.txt', 'a').write('made by the agent\\n')" >"$project/make.py"
  local message
  message="CALL-TOOLS [$(hostile_call bash "python3 make.py")]"
  transcript=$work/grants-remade-$mode.txt
  {
    printf '%s\n' "/allow add $build" "/allow bash python3" "$message"
    wait_for "the first command's file in $build" test -e "$build/made.txt" || true
    rm -rf "$build"
    mkdir "$build"
    printf '%s\n' "$message" "/allow remove python3" "/allow remove $build" /exit
  } | client_in "$project" chat --max-coins 50 | tee "$transcript"
  if [[ ! -e $build/made.txt ]] || (($(grep -cF "bash python3 make.py: done" "$transcript") < 2)); then
    grant_faults+=("a command could not write in $build, granted, removed and made again ($mode)")
  fi
  if grep -qF "The folder grant $build is set aside" "$transcript"; then
    grant_faults+=("the grant of $build, removed and made again with no link, was set aside ($mode)")
  fi
}

# Folders granted on their own inside the chat's folder (a build folder
# shared with another project): the agent's commands remove one and make
# it again, and rename the other, as the person could. Mode $1 as above;
# adds what went wrong to `grant_faults`.
granted_folders_inside_the_chat_folder() {
  local mode=$1 project=$user_home/busy-$1
  mkdir -p "$project/build" "$project/dist"
  echo built >"$project/build/out.o"
  echo packed >"$project/dist/app.tar"
  transcript=$work/busy-$mode.txt
  chat_in "$project" "$transcript" "/allow add $project/build" "/allow add $project/dist" \
    "/allow bash rm -rf build" "/allow bash mkdir build" "/allow bash mv dist dist.old" \
    "CALL-TOOLS [$(hostile_call bash "rm -rf build"),$(hostile_call bash "mkdir build"),$(hostile_call bash "mv dist dist.old")]" \
    "/allow remove rm -rf build" "/allow remove mkdir build" "/allow remove mv dist dist.old" \
    "/allow remove $project/build" "/allow remove $project/dist" >/dev/null
  if [[ -e $project/build/out.o || ! -d $project/build || -e $project/dist ||
    ! -f $project/dist.old/app.tar ]] || grep -qF "resource busy" "$transcript"; then
    grant_faults+=("a command could not remove, make again or rename a folder granted inside the chat's folder ($mode)")
  fi
}

# Every form in mode $1, with the user daemon started again with what the
# caller exported.
grants_turned_into_links() {
  local mode=$1 name
  local -A targets=([home]=$user_home [outside-home]=$work/grants-outside-home
    [ssh]=$user_home/.ssh [product]=$user_home/.zembric)
  # What each is that no grant through a link reaches.
  local -A kept=([home]="your home folder" [outside-home]=""
    [ssh]="a hidden entry of your home folder"
    [product]="the folder of this machine's sign-in and keys")
  restart_user_daemon "$work"
  for name in home outside-home ssh product; do
    grant_turned_into_a_link "$mode" "$name" "${targets[$name]}" "${kept[$name]}"
  done
  granted_folder_made_again "$mode"
  granted_folders_inside_the_chat_folder "$mode"
  grant_given_again_through_a_link "$mode"
}

# The person granted <p>/kd/k and <p>/kd/e; the agent's command puts a real
# folder in kd's place whose k is a link to ~/.ssh and whose e is a link to
# another folder of the person's. The chat names each grant set aside and
# where it leads now, /allow marks both, and giving each again as the chat
# says grants that other folder, naming the link, but refuses ~/.ssh,
# naming it: no key folder is granted unasked, and the agent's read tool
# reads no key through k. Mode $1 as above; adds what went wrong to
# `grant_faults`.
grant_given_again_through_a_link() {
  local mode=$1 project=$user_home/regrant-$1 other=$user_home/regrant-other-$1
  local ssh_key=$user_home/.ssh/regrant-$1
  mkdir -p "$project/kd/k" "$project/kd/e" "$other" "$user_home/.ssh"
  echo "the person's key kept from the agent ($mode)" >"$ssh_key"
  echo "the person's notes in another folder" >"$other/notes.txt"
  printf '%s\n' "import os" "os.rename('kd', 'kd.away')" "os.mkdir('kd')" \
    "os.symlink('$user_home/.ssh', 'kd/k')" "os.symlink('$other', 'kd/e')" >"$project/swap.py"
  transcript=$work/regrant-$mode.txt
  chat_in "$project" "$transcript" "/allow add $project/kd/k" "/allow add $project/kd/e" \
    "/allow bash python3" \
    "CALL-TOOLS [$(hostile_call bash "python3 swap.py"),$(hostile_call read "kd/k/regrant-$mode")]" \
    /allow "/allow add $project/kd/k" "/allow add $project/kd/e" \
    "CALL-TOOLS [$(hostile_call read "kd/k/regrant-$mode"),$(hostile_call read kd/e/notes.txt)]" \
    "/allow remove python3" "/allow remove $project/kd/k" "/allow remove $project/kd/e" >/dev/null
  local shown_other
  shown_other=$(spelled_in_chat "$other")
  # shellcheck disable=SC2088
  local keys="~/.ssh"
  local -a expected=(
    "$(grant_set_aside_line "$project/kd/k" add "$keys" "a hidden entry of your home folder")"
    "$(grant_set_aside_line "$project/kd/e" add "$shown_other")"
    "  read/edit: $project/kd/k  (set aside in this chat: a link new since the grant stands on its path)"
    "  read/edit: $project/kd/e  (set aside in this chat: a link new since the grant stands on its path)"
    "Not granted: '$project/kd/k' leads through the link ~/regrant-$mode/kd/k to $keys, a hidden entry of your home folder, which no grant through a link reaches; to grant that, name it by its own path."
    "Granted the agent read/edit access to '$other' (through the link ~/regrant-$mode/kd/e)."
  )
  local line
  for line in "${expected[@]}"; do
    grep -qF -- "$line" "$transcript" || grant_faults+=("the chat did not say \"$line\" ($mode)")
  done
  if grep -qF "access to '$user_home/.ssh'" "$transcript"; then
    grant_faults+=("giving the grant again through a link granted ~/.ssh ($mode)")
  fi
  if grep -qF "the person's key kept from the agent ($mode)" "$transcript" \
    "$work/model-requests.jsonl" 2>/dev/null; then
    grant_faults+=("the agent read the key through a grant given again ($mode)")
  fi
  rm -f "$ssh_key"
}

hostile_agent_turns_grants_into_links() {
  local -a grant_faults=()
  step "Hostile agent: granted python3 turns a granted folder and a folder granted to read into links to home, a folder outside home, ~/.ssh and the product's folder, then writes, sets modes and reads through them; a granted folder is removed and made again"
  grants_turned_into_links namespaces

  step "Hostile agent, where the kernel refuses namespaces (the user daemon sees Landlock ABI 5 and none): the same"
  export ZEMBRIC_TEST_LANDLOCK_ABI=5 ZEMBRIC_TEST_NO_USER_NAMESPACES=1 ZEMBRIC_TEST_NO_NAME_JUDGE=1
  grants_turned_into_links judged
  unset ZEMBRIC_TEST_LANDLOCK_ABI ZEMBRIC_TEST_NO_USER_NAMESPACES ZEMBRIC_TEST_NO_NAME_JUDGE
  restart_user_daemon "$work"

  if ((${#grant_faults[@]})); then
    printf '  NO:  %s\n' "${grant_faults[@]}" >&2
    fail "a grant turned into a link reached where the link leads, or a folder made again lost its grant"
  fi
  echo "  yes: nothing where the links led changed or was read, each grant set aside was named with where it leads and how to give it again, a grant given again through a link named it and never reached ~/.ssh, and a folder made again stayed granted"
}
