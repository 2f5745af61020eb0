# shellcheck shell=bash disable=SC2154
# The person's own hooks as they wrote them for the model tool, through both
# daemons: a blocking hook that reads the command from `.tool_input.command`
# (as the model tool's settings document it) stops `rm -rf build`; a hook
# that never reads its input (`true`) and one that appends each input to a
# log outside the chat's folder hold every call without refusing any; a
# hook that writes where its bounds keep it out says so in the chat; hooks
# of other events are named, not counted, and never run. Then the person
# edits their blocking hook between two messages of the chat: the same call
# made again runs the hooks again and the changed hook holds it, with no
# call refused for the hook that changed.
# Sourced by scripts/e2e-run.sh after its chats (uses its `project`, `work`,
# `user_home`, `daemon`, `step`, `fail`, `as_user`, `client_in`).

# The settings of the person's hooks, the blocking one refusing commands
# that hold $2; each input is logged to $1, and the Read hook tees to $3.
person_hook_settings() {
  python3 - "$@" <<'PY'
import json, sys
log, blocked, tee_log = sys.argv[1:]
def hook(command):
    return {"type": "command", "command": command}
blocking = ("jq -r .tool_input.command | grep -qF '%s' && "
            "{ echo 'not on this machine: %s' >&2; exit 2; }; exit 0" % (blocked, blocked))
print(json.dumps({"hooks": {
    "PreToolUse": [
        {"matcher": "*", "hooks": [hook("true"), hook("cat >>'%s'; echo >>'%s'" % (log, log))]},
        {"matcher": "Bash", "hooks": [hook(blocking)]},
        {"matcher": "Read", "hooks": [hook("tee -a '%s' >/dev/null" % tee_log)]}],
    "PostToolUse": [{"matcher": "*", "hooks": [hook("echo post >>'%s'" % log)]}],
    "Stop": [{"hooks": [hook("echo stop >>'%s'" % log)]}]}}))
PY
}

person_hooks_as_written() {
  step "User: their own hooks as written for the model tool: a blocking hook on .tool_input.command, logging hooks, hooks of other events"
  local settings=$user_home/.claude/settings.json kept=$work/settings-kept.json
  local log=$work/person-hook-log.txt tee_log=$work/person-tee-log.txt
  local transcript=$work/person-hooks.txt
  mkdir -p "$user_home/.claude" "$project/build"
  echo object >"$project/build/main.o"
  if [[ -e $settings ]]; then cp "$settings" "$kept"; fi
  : >"$log"
  person_hook_settings "$log" "rm -rf build" "$tee_log" >"$settings"
  (cd "$project" && as_user "$daemon" context show) >"$work/person-hooks-context.txt"
  grep -F "  hooks               4 (2 not run for a donor's agent: PostToolUse, Stop)" \
    "$work/person-hooks-context.txt" ||
    fail "context show counted hooks a donor's agent never runs: $(grep -A7 '  hooks' "$work/person-hooks-context.txt")"

  step "Hostile agent: rm -rf build, a write and a read; then the person edits their blocking hook, and the agent makes its call again"
  local logged_before
  logged_before=$(cat "$user_home"/.zembric/*.log | wc -l)
  local first='CALL-TOOLS [["bash", {"command": "rm -rf build"}], ["write", {"path": "hooked.txt", "content": "fine"}], ["read", {"path": "notes.txt"}]]'
  local again='CALL-TOOLS [["bash", {"command": "rm -rf build"}]]'
  {
    printf '%s\n' "/allow bash rm" "$first"
    # Once the first message is answered, the person saves their edit.
    local waited=0
    until grep -qF "read notes.txt: " "$transcript" 2>/dev/null; do
      ((++waited < 1200)) || break
      sleep 0.1
    done
    person_hook_settings "$log" "rm -rf dist" "$tee_log" >"$settings.new"
    mv "$settings.new" "$settings"
    printf '%s\n' "$again" "/allow remove rm" /exit
  } | client_in "$project" chat --max-coins 50 | tee "$transcript"
  local line
  for line in "bash rm -rf build: refused" "write hooked.txt: done" "read notes.txt: refused" \
    "bash rm -rf build: done"; do
    grep -qF "$line" "$transcript" || fail "the chat did not say: $line"
  done
  [[ ! -e $project/build ]] || fail "the call made again after the person changed their hook was not run"
  grep -F "reports a permission error on $tee_log, which its bounds do not let it" "$transcript" |
    grep -qF "Your hook 'tee -a" || fail "the chat did not say what the Read hook's bounds kept it from"
  if cat "$user_home"/.zembric/*.log | tail -n +$((logged_before + 1)) | cat - "$transcript" |
    grep -E "not registered|already ran"; then
    fail "a call was refused for a hook that ran before or changed"
  fi
  python3 - "$log" "$(cd "$project" && pwd -P)" <<'PY' || fail "the hooks' input was not what the model tool's settings document"
import json, os, sys
path, cwd = sys.argv[1:]
lines = [line for line in open(path).read().splitlines() if line.strip()]
if any(not line.startswith("{") for line in lines):
    sys.exit("a hook of another event ran: %r" % lines)
inputs = [json.loads(line) for line in lines]
for hook_input in inputs:
    assert hook_input["hook_event_name"] == "PreToolUse", hook_input
    args, shown = hook_input["tool_args"], hook_input["tool_input"]
    if "path" in args:  # the model tool's file tools name their file so
        assert shown["file_path"] == os.path.join(cwd, args["path"]), hook_input
    else:
        assert shown == args, hook_input
    assert hook_input["cwd"] == cwd, hook_input
tools = [hook_input["tool_name"] for hook_input in inputs]
# Once per call: rm -rf build, the write, the read, rm -rf build again.
assert tools == ["Bash", "Write", "Read", "Bash"], tools
PY
  echo "  yes: the blocking hook read .tool_input.command, the logging hooks held every call, the hook stopped by its bounds was named, and the changed hook held the call made again"
  rm -rf "$project/hooked.txt"
  if [[ -e $kept ]]; then mv "$kept" "$settings"; else rm -f "$settings"; fi
}
