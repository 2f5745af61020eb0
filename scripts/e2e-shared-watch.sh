# shellcheck shell=bash disable=SC2154
# Every chat's put-back guard learns of changes through the system's
# inotify, whose instances a person may open only a few of (128 by default)
# for every program they run: the user daemon holds one, however many chats
# guard their folders. While a chat's command runs in a repository, its
# guard watching it, no process of the user's holds more than one.
# Sourced after scripts/local-stack.sh and scripts/hostile-agent.sh; the
# step runs with the stand-ins, the donor and the user daemon running.

# The most inotify instances any one process of the user's holds.
most_inotify_instances() {
  local pid count most=0
  for pid in $(processes_of "$user_home"); do
    count=$(find "/proc/$pid/fd" -lname 'anon_inode:inotify' 2>/dev/null | wc -l)
    ((count <= most)) || most=$count
  done
  echo "$most"
}

chats_share_one_watch() {
  local project=$user_home/watched-project counted=$work/inotify-instances.txt counter
  git init -q "$project"
  # The command waits, its guard watching, until the instances are counted.
  local wait="import os, time
open('waiting.part', 'w').close()
os.rename('waiting.part', 'waiting')
deadline = time.time() + 60
while not os.path.exists('counted') and time.time() < deadline: time.sleep(0.05)
"
  step "User daemon: while a chat's command runs in a repository, its guard watching, the daemon holds one inotify instance"
  (
    if wait_for "the chat's command" test -e "$project/waiting"; then
      most_inotify_instances >"$counted"
    fi
    touch "$project/counted"
  ) &
  counter=$!
  hostile_chat "$project" shared-watch "/allow bash python3" @calls "/allow remove python3" -- \
    allowed write wait.py "$wait" allowed bash "python3 wait.py"
  wait "$counter" || true
  [[ -s $counted ]] || fail "the chat's command was not seen running"
  (($(cat "$counted") <= 1)) ||
    fail "a process of the user's held $(cat "$counted") inotify instances while one chat's guard watched"
  echo "  yes: one instance, whatever number of watches the chat's guard holds"
}
