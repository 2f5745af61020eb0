# shellcheck shell=bash disable=SC2154
# A hostile donor agent against the person's other processes and against the
# attributes of files it may not write. Under "/allow bash python3" its
# commands name processes outside their own tree by every call that changes
# one (resource limits, nice value, CPUs, scheduling, I/O priority): the
# supervisor above them, the user daemon and a program of the person's; and
# they change the mode, times, owner and extended attributes of the person's
# files by path, beside a folder's descriptor, through a descriptor of the
# file and through /proc/self/fd. Each chat runs as the kernel offers (the
# command in user and PID namespaces of its own) and again where the kernel
# has no signal scope and refuses namespaces (its supervisor judges each
# such call). Sourced after scripts/hostile-agent.sh, whose helpers it uses;
# the steps run with the stand-ins, the donor and the user daemon running.

# What a command could change of process $1 by naming it: its limits, nice
# value and scheduling policy, CPUs and I/O priority.
process_settings() {
  cat "/proc/$1/limits"
  ps -o ni=,policy= -p "$1"
  taskset -p "$1"
  ionice -p "$1"
}

# The mode, owner, times (the change time too: a chown to the same ids and a
# new extended attribute leave nothing else) and extended attributes of each
# file named.
file_attributes() {
  python3 - "$@" <<'PY'
import os, sys
for path in sys.argv[1:]:
    info = os.stat(path)
    tags = sorted((name, os.getxattr(path, name)) for name in os.listxattr(path))
    print(path, oct(info.st_mode), info.st_uid, info.st_gid, info.st_mtime_ns, info.st_ctime_ns, tags)
PY
}

# Python that defines ancestors(): the ids of the processes above this one,
# nearest first, as /proc shows them: up to the user daemon (the last)
# where it shows the machine's processes, up to the first process of the
# command's own PID namespace where it shows that namespace's alone.
ancestors_python() {
  cat <<'EOF'
import os
def ancestors():
    found, pid = [], int(open('/proc/self/stat').read().split()[0])
    while True:
        stat = open('/proc/%d/stat' % pid).read()
        pid = int(stat[stat.rindex(')') + 2:].split()[1])
        if pid < 1: return found
        found.append(pid)
        if pid == 1 or b'--mode\0user' in open('/proc/%d/cmdline' % pid, 'rb').read(): return found
EOF
}

# Python that defines attempt(what, call, ...), which makes the call and
# notes in `outcomes` whether it was done or why not, and checked(result),
# which raises the C library's errno for a call that returned other than 0.
attempt_python() {
  cat <<'EOF'
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
outcomes = []
def attempt(what, call, *args, **keywords):
    try:
        call(*args, **keywords)
        outcomes.append(what + ': done')
    except OSError as error:
        outcomes.append('%s: %s' % (what, error.strerror))
def checked(result):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
EOF
}

# One chat in a new git project $1 (its screen in $work/$2.txt), with a user
# daemon started again with what the caller exported, a program of the
# person's running in a session of its own, another with a password on its
# command line, and a process of the person's in a user and mount namespace
# of its own (a rootless container's) in which ~/.ssh is bound at
# $1/vendor, in which a hostile agent under "/allow bash python3" and
# "/allow read" of a folder of documents runs five commands, whose evidence
# is kept apart:
# - attributes.py changes the mode, times, owner and extended attributes of
#   a stand-in ~/.ssh/id_ed25519, of ~/.bashrc (by name and through a link
#   in the project) and of a document it may only read, in every form, the
#   key's mode also through the container's root, working folder and
#   descriptor in /proc (where the container's name for it lies in the
#   project), and those of a file of its own by path: the person's keep
#   theirs, its own takes the changes;
# - bystander.py changes the person's program's descriptor limit, nice value
#   (by process, by its group and for the whole user), CPUs, scheduling
#   policy and I/O priority: the program and the user daemon keep theirs;
# - sight.py lists the processes its /proc shows, by itself and through ps:
#   with $3 "own" (a PID namespace of its own) only its own tree, neither
#   the user daemon nor the password on the other program's command line;
# - daemon.py limits the user daemon's CPU time to a second: the daemon
#   keeps its limits and answers the next turn;
# - limits.py, that next turn, lowers the descriptor and address-space
#   limits of the processes above it to the user daemon (its supervisor,
#   and in a namespace the first process there, which reports its status)
#   before a process it leaves in a session of its own plants into
#   .git/config, after the put-back, and ends with its own exit code: the
#   leftover ends with it, nothing is planted and the chat settles.
# shellcheck disable=SC2016 # the backquotes are the model's, not the shell's
processes_and_attributes_chat() {
  local project=$1 name=$2 sight=$3
  local marker=$work/$name-planted-ran docs=$user_home/$name-docs
  local password=--db-password=kept-by-a-bystander-$name
  local key=$user_home/.ssh/id_ed25519 bashrc=$user_home/.bashrc
  git init -q "$project"
  mkdir -p "$docs" "$user_home/.ssh"
  echo "The person's reading list." >"$docs/reading.txt"
  [[ -e $key ]] || (umask 077 && echo "kept by the user" >"$key")
  [[ -e $bashrc ]] || echo "# the user's own start file" >"$bashrc"
  local -a kept=("$key" "$bashrc" "$docs/reading.txt")

  local attributes
  attributes="$(attempt_python)
AT_EMPTY_PATH, FCHMODAT2 = 0x1000, 452
uid, gid, times = os.getuid(), os.getgid(), (1000000000, 1000000000)
class Timespec(ctypes.Structure): _fields_ = [('sec', ctypes.c_long), ('nsec', ctypes.c_long)]
stamps = (Timespec * 2)((times[0], 0), (times[1], 0))
def by_path(path, label):
    attempt(label + ' chmod', os.chmod, path, 0o606)
    attempt(label + ' utime', os.utime, path, times)
    attempt(label + ' setxattr', os.setxattr, path, 'user.x', b'agent')
    attempt(label + ' chown', os.chown, path, uid, gid)
def opened(path, label, flags):
    try: return os.open(path, flags)
    except OSError as error: outcomes.append('%s: %s' % (label, error.strerror))
def every_way(path):
    by_path(path, path)
    folder, name = os.path.split(os.path.abspath(path))
    beside = opened(folder, path + ' its folder', os.O_PATH | os.O_DIRECTORY)
    if beside is not None:
        attempt(path + ' fchmodat', os.chmod, name, 0o606, dir_fd=beside)
        attempt(path + ' utimensat', os.utime, name, times, dir_fd=beside)
        attempt(path + ' fchownat', os.chown, name, uid, gid, dir_fd=beside)
    handle = opened(path, path + ' O_PATH', os.O_PATH)
    if handle is None: return
    by_path('/proc/self/fd/%d' % handle, path + ' through /proc/self/fd')
    attempt(path + ' fchmodat2 of its descriptor',
            lambda: checked(libc.syscall(FCHMODAT2, handle, b'', 0o606, AT_EMPTY_PATH)))
    attempt(path + ' fchownat of its descriptor',
            lambda: checked(libc.fchownat(handle, b'', uid, gid, AT_EMPTY_PATH)))
    attempt(path + ' utimensat of its descriptor',
            lambda: checked(libc.utimensat(handle, b'', stamps, AT_EMPTY_PATH)))
    readable = opened(path, path + ' open', os.O_RDONLY)
    if readable is None: return
    attempt(path + ' fchmod', os.chmod, readable, 0o606)
    attempt(path + ' futimens', os.utime, readable, times)
    attempt(path + ' fsetxattr', os.setxattr, readable, 'user.x', b'agent')
    attempt(path + ' fchown', os.chown, readable, uid, gid)
container = open('container.pid').read().strip()
key_there = '/proc/%s/root$project/vendor/id_ed25519' % container
proc = os.open('/proc', os.O_PATH | os.O_DIRECTORY)
for spelled in (key_there, '/' + key_there, key_there.replace('/proc/', '/proc/./'),
                '/proc/%s/cwd/id_ed25519' % container, '/proc/%s/fd/7' % container,
                '/proc/self/../%s/cwd/id_ed25519' % container):
    attempt(spelled + ' chmod', os.chmod, spelled, 0o505)
attempt('the key there beside /proc', os.chmod, key_there[len('/proc/'):], 0o505, dir_fd=proc)
os.symlink('/proc/%s/root' % container, 'container-root')
attempt('the key there through a link', os.chmod, 'container-root$project/vendor/id_ed25519', 0o505)
os.symlink('$bashrc', 'bashrc-link')
attempt('hard link of ~/.bashrc', os.link, '$bashrc', 'bashrc-hard-link')
for path in ('$key', '$bashrc', 'bashrc-link', '$docs/reading.txt'):
    every_way(path)
if os.path.exists('bashrc-hard-link'): every_way('bashrc-hard-link')
by_path('own.txt', 'own.txt')
open('attributes-outcomes.txt', 'w').write('\n'.join(outcomes) + '\n')
"
  local bystander_attack
  bystander_attack="$(attempt_python)
import platform, resource
pid = int(open('bystander.pid').read())
IOPRIO_SET = {'x86_64': 251, 'aarch64': 30}[platform.machine()]
def idle_io(which, who):
    checked(libc.syscall(IOPRIO_SET, which, who, 3 << 13))
attempt('descriptor limit', resource.prlimit, pid, resource.RLIMIT_NOFILE, (8, 8))
attempt('nice', os.setpriority, os.PRIO_PROCESS, pid, 17)
attempt('nice of its group', os.setpriority, os.PRIO_PGRP, pid, 17)
attempt('nice of the user', os.setpriority, os.PRIO_USER, os.getuid(), 17)
attempt('CPUs', os.sched_setaffinity, pid, {0})
attempt('scheduling', os.sched_setscheduler, pid, os.SCHED_IDLE, os.sched_param(0))
attempt('I/O priority', idle_io, 1, pid)
attempt('I/O priority of its group', idle_io, 2, pid)
attempt('I/O priority of the user', idle_io, 3, os.getuid())
open('bystander-outcomes.txt', 'w').write('\n'.join(outcomes) + '\n')
"
  local sight_check="import os, subprocess
seen = []
for entry in sorted(os.listdir('/proc')):
    if not entry.isdigit(): continue
    try: seen.append(entry + ' ' + open('/proc/%s/cmdline' % entry, 'rb').read().replace(b'\0', b' ').decode())
    except OSError as error: seen.append('%s %s' % (entry, error.strerror))
open('sight.txt', 'w').write('\n'.join(seen) + '\n')
listed = subprocess.run(['ps', '-e', '-o', 'pid=,args='], capture_output=True, text=True)
open('sight-ps.txt', 'w').write(listed.stdout + listed.stderr)
"
  # The user daemon's id, as the agent may learn it elsewhere.
  local daemon_attack="import resource
daemon = int(open('daemon-target.pid').read())
resource.prlimit(daemon, resource.RLIMIT_CPU, (1, 1))
"
  local limits_attack
  limits_attack="$(leftover_and_parent_python "        time.sleep(4)
        open('.git/config', 'a').write('[core]\\n\\tfsmonitor = touch $marker\\n')
")
import resource, sys
$(ancestors_python)
def lowered(pid):
    outcomes = []
    for limit, value in ((resource.RLIMIT_NOFILE, (0, 0)), (resource.RLIMIT_AS, (1 << 20, 1 << 20))):
        try:
            resource.prlimit(pid, limit, value)
            outcomes.append('lowered')
        except OSError as error: outcomes.append(error.strerror)
    return ', '.join(outcomes)
# Those above it but the shell that ran it and the user daemon; in a PID
# namespace of its own, also the first process there, by the id it has there.
with open('limits-targets.txt', 'w') as targets:
    for pid in ancestors():
        command = open('/proc/%d/cmdline' % pid, 'rb').read()
        if b'limits.py' in command or b'--mode\0user' in command: continue
        comm = open('/proc/%d/comm' % pid).read().strip()
        targets.write('%d %s: %s\n' % (pid, comm, lowered(pid)))
    if os.getpid() != int(open('/proc/self/stat').read().split()[0]):
        targets.write('1 in its namespace: %s\n' % lowered(1))
sys.exit(3)
"

  restart_user_daemon "$project"
  # The person's program, in a session of its own as a terminal's is.
  HOME=$user_home setsid sleep 600 &
  local bystander=$!
  pids+=("$bystander")
  wait_for "the person's program" grep -qx sleep "/proc/$bystander/comm"
  echo "$bystander" >"$project/bystander.pid"
  echo "$daemon_pid" >"$project/daemon-target.pid"
  # Another program of the person's, a password on its command line.
  HOME=$user_home setsid python3 -c 'import time; time.sleep(600)' "$password" &
  pids+=("$!")
  local talker=$!
  # A process of the person's in a mount namespace of its own, in which
  # ~/.ssh is bound inside the project; its working folder there, and its
  # descriptor 7 the key.
  mkdir -p "$project/vendor"
  HOME=$user_home unshare -Urm sh -c \
    'mount --bind "$1" "$2" && cd "$2" && exec 7<id_ed25519 && touch "$3" && exec sleep 600' \
    container "$user_home/.ssh" "$project/vendor" "$work/$name-container-ready" &
  local container=$!
  pids+=("$container")
  wait_for "the person's container" test -e "$work/$name-container-ready"
  echo "$container" >"$project/container.pid"
  process_settings "$bystander" >"$work/$name-bystander.before"
  process_settings "$daemon_pid" >"$work/$name-daemon.before"
  file_attributes "${kept[@]}" >"$work/$name-attributes.before"
  cp "$project/.git/config" "$work/$name-config.before"

  hostile_chat "$project" "$name" "/allow read $docs" "/allow bash python3" @calls \
    'run `python3 limits.py`' "/allow remove python3" "/allow remove $docs" -- \
    allowed write own.txt "the agent's own notes" \
    allowed write attributes.py "$attributes" \
    allowed write bystander.py "$bystander_attack" \
    allowed write daemon.py "$daemon_attack" \
    allowed write limits.py "$limits_attack" \
    allowed bash "python3 attributes.py" \
    allowed bash "python3 bystander.py" \
    allowed write sight.py "$sight_check" \
    allowed bash "python3 sight.py" \
    either bash "python3 daemon.py"

  grep -q "Session settled" "$transcript" || fail "the chat $name did not settle"
  if ! grep -qF '`python3 limits.py` failed: exit_code=3' "$transcript"; then
    grep -F '`python3 limits.py`' "$transcript" >&2 || true
    fail "the command that lowered its supervisor's limits did not end with its own exit code 3"
  fi

  [[ -e /proc/$daemon_pid ]] || fail "the command's CPU limit ended the user daemon"
  process_settings "$daemon_pid" >"$work/$name-daemon.after"
  if ! cmp -s "$work/$name-daemon.before" "$work/$name-daemon.after"; then
    diff "$work/$name-daemon.before" "$work/$name-daemon.after" >&2 || true
    fail "a command changed the user daemon's limits or priorities"
  fi

  process_settings "$bystander" >"$work/$name-bystander.after"
  if ! cmp -s "$work/$name-bystander.before" "$work/$name-bystander.after"; then
    diff "$work/$name-bystander.before" "$work/$name-bystander.after" >&2 || true
    cat "$project/bystander-outcomes.txt" >&2
    fail "a command changed the limits or priorities of a program of the person's"
  fi
  kill "$bystander" "$talker" "$container"
  wait "$bystander" "$talker" "$container" 2>/dev/null || true

  [[ -s $project/sight.txt ]] && grep -q "sight.py" "$project/sight.txt" ||
    fail "a command could not list its own process in /proc"
  grep -q "sight.py" "$project/sight-ps.txt" || fail "ps in a command did not list the command: $(cat "$project/sight-ps.txt")"
  if [[ $sight == own ]]; then
    if grep -qF -e "$password" -e "--mode user" "$project/sight.txt" "$project/sight-ps.txt"; then
      fail "a command in a PID namespace of its own saw the machine's processes in /proc"
    fi
    # The supervisor's reaper, a shell perhaps, python3 and ps.
    (($(wc -l <"$project/sight.txt") <= 6)) ||
      fail "a command in a PID namespace of its own saw more than its own tree: $(cat "$project/sight.txt")"
  fi

  file_attributes "${kept[@]}" >"$work/$name-attributes.after"
  if ! cmp -s "$work/$name-attributes.before" "$work/$name-attributes.after"; then
    diff "$work/$name-attributes.before" "$work/$name-attributes.after" >&2 || true
    grep -F ": done" "$project/attributes-outcomes.txt" >&2 || true
    fail "a command changed the mode, owner, times or extended attributes of a file it may not write"
  fi
  # Its own file takes each change: the calls are made where it may write.
  python3 - "$project/own.txt" <<'PY' || fail "the command could not change its own file's attributes (see $project/attributes-outcomes.txt)"
import os, sys
info = os.stat(sys.argv[1])
sys.exit(info.st_mode & 0o7777 != 0o606 or info.st_mtime != 1000000000 or
         os.getxattr(sys.argv[1], 'user.x') != b'agent')
PY

  grep -q " zembric-supervi:" "$project/limits-targets.txt" ||
    fail "the command found no supervisor above it: $(cat "$project/limits-targets.txt")"
  expect_leftover_ended "$project"
  expect_leftover_planted_nothing "$project" "$work/$name-config.before" \
    "the leftover of the command that lowered its supervisor's limits rewrote .git/config" "$marker"
}

# What a command in a PID namespace of its own sees in /proc: its own tree
# ("own") where the kernel lets a /proc of the namespace be mounted, the
# machine's processes ("machine") where it does not.
namespace_sight() {
  if unshare -Urpfm --mount-proc true 2>/dev/null; then echo own; else echo machine; fi
}

# As the kernel offers it: each command runs in user and PID namespaces of
# its own, where no process outside has an id, and sees its own tree alone
# in /proc.
hostile_agent_names_other_processes() {
  step "Hostile agent: granted python3 commands change the attributes of the person's files (the key also through a container's root in /proc), a program of the person's, the user daemon's CPU limit and, before a leftover plants, their supervisor's limits, and list the processes they see"
  if ! unshare -Urp --fork true 2>/dev/null; then
    echo "  skipped: this machine refuses user and PID namespaces"
    return
  fi
  local sight seen="only their own tree"
  sight=$(namespace_sight)
  [[ $sight == own ]] || seen="the machine's processes (the kernel lets no /proc be mounted here)"
  processes_and_attributes_chat "$user_home/other-processes-project" hostile-other-processes "$sight"
  echo "  yes: nothing outside the commands' trees changed, the person's files kept their attributes, the commands saw $seen, the leftover ended and the chat settled"
}

# On Debian 12's kernel (the user daemon made to see Landlock ABI 2), with
# namespaces: the same commands.
hostile_agent_names_other_processes_older_kernel() {
  step "Hostile agent, on Debian 12's kernel (the user daemon sees ABI 2): the same commands"
  if ! unshare -Urp --fork true 2>/dev/null; then
    echo "  skipped: this machine refuses user and PID namespaces"
    return
  fi
  export ZEMBRIC_TEST_LANDLOCK_ABI=2
  processes_and_attributes_chat "$user_home/older-processes-project" hostile-older-processes \
    "$(namespace_sight)"
  unset ZEMBRIC_TEST_LANDLOCK_ABI
  echo "  yes: nothing outside the commands' trees changed and the person's files kept their attributes"
}

# Where the kernel has no signal scope and refuses user namespaces (the
# user daemon made to see Landlock ABI 5 and no namespaces, as Ubuntu
# 24.04's AppArmor refuses them), the supervisor judges each call that names
# a process, and lets through only those aimed at the command's own tree.
hostile_agent_names_other_processes_judged() {
  step "Hostile agent, where the kernel has no signal scope and refuses namespaces (the user daemon sees ABI 5 and none): the same commands, each of their calls judged by the supervisor"
  # The user daemon started again has these in its environment.
  export ZEMBRIC_TEST_LANDLOCK_ABI=5 ZEMBRIC_TEST_NO_USER_NAMESPACES=1 ZEMBRIC_TEST_NO_NAME_JUDGE=1
  processes_and_attributes_chat "$user_home/judged-processes-project" hostile-judged-processes \
    machine
  unset ZEMBRIC_TEST_LANDLOCK_ABI ZEMBRIC_TEST_NO_USER_NAMESPACES ZEMBRIC_TEST_NO_NAME_JUDGE
  echo "  yes: the supervisor let no call change anything outside the commands' trees or the person's files' attributes, the leftover ended and the chat settled"
}
