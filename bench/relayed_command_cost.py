#!/usr/bin/env python3
"""The measuring side of bench/relayed_command_cost (which starts everything).

  relayed_command_cost.py folders TOP   makes TOP/small, TOP/tree and
                                        TOP/repositories, unless a run did
  relayed_command_cost.py agent STAND_IN PID_FILE OUT ARGS...
                                        the donor's model tool: the stand-in
                                        claude STAND_IN, except for a prompt
                                        whose last "RELAY-TRUE N PLACE" asks
                                        for a batch
  relayed_command_cost.py report OUT LOAD
                                        the figures of the batches in OUT

A batch is one relayed `bash true` made first (what the chat's first command
in a folder learns of it is not counted), then N more through the same
relayed server, as a model tool keeps one for its whole run. Around those N
the user daemon's own CPU time (utime and stime of /proc/PID/stat, every
thread it has or had; not its children's, so not the command itself) is
read, and the difference and the batch's wall-clock time are appended to OUT
as one JSON line.
"""
import contextlib
import dataclasses
import importlib.util
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from importlib.machinery import SourceFileLoader

# The bench folder is left as it is: no compiled copy of the module below.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_stack import print_load, print_table, read_batches, run_command  # noqa: E402

GOALS = {"tree": 1.5, "repositories": 3.0}
BATCH = re.compile(r"RELAY-TRUE (\d+) (\S+)")


def write(path, text):
    with open(path, "w") as file:
        file.write(text)


def small_repository(folder, made):
    """A repository as `git init` makes it, copied from `made` (git is
    started once, not 250 times)."""
    os.makedirs(os.path.join(folder, "src"))
    shutil.copytree(os.path.join(made, ".git"), os.path.join(folder, ".git"))
    write(os.path.join(folder, ".gitignore"), "node_modules/\n")
    write(os.path.join(folder, "package.json"), '{"name":"bench"}\n')
    for i in range(20):
        write(os.path.join(folder, "src", f"{i}.js"), "x\n")


def node_modules_tree(folder):
    """399 packages of 50 folders each, eight files in every folder: 19,950
    folders, with the project's own just within the folders the guard looks
    through."""
    for p in range(399):
        package = os.path.join(folder, "node_modules", f"package-{p}")
        folders = [package]
        for d in range(7):
            middle = os.path.join(package, f"lib{d}")
            folders.append(middle)
            folders.extend(os.path.join(middle, f"part{e}") for e in range(6))
        for made in folders:
            os.makedirs(made)
            for f in range(8):
                write(os.path.join(made, f"file{f}.js"), "x\n")


def age(top):
    """Folders older than the file system's timestamps can blur, as a tree
    installed earlier is; their times of status change cannot be set back,
    so the run waits until those lie behind too."""
    long_ago = time.time() - 600
    for folder, _, _ in os.walk(top):
        os.utime(folder, (long_ago, long_ago), follow_symlinks=False)
    time.sleep(2.1)


def folders(top):
    """The three folders, made once and kept for later runs: removing 180,000
    files can take minutes on a busy disk."""
    complete = os.path.join(top, "complete")
    if os.path.exists(complete):
        return
    shutil.rmtree(top, ignore_errors=True)
    made = os.path.join(top, "made")
    subprocess.run(["git", "init", "-q", made], check=True)
    small_repository(os.path.join(top, "small"), made)
    small_repository(os.path.join(top, "tree"), made)
    node_modules_tree(os.path.join(top, "tree"))
    for r in range(250):
        small_repository(os.path.join(top, "repositories", f"repo-{r}"), made)
    shutil.rmtree(made)
    age(top)
    write(complete, "")


def cpu_seconds(pid):
    """utime + stime of the whole process, in seconds."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """Each live thread's utime + stime in seconds, by its id."""
    by_thread = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        by_thread[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return by_thread


@contextlib.contextmanager
def relayed_calls(stand_in):
    """The stand-in's MCP session with the bridge, as a function that makes
    one relayed call and gives its text, or fails on an error answer."""
    args = stand_in.parse_args()
    server_name = (args.allowedTools or "mcp__zembric").split("__")[1]
    with open(args.mcp_config) as config:
        server = stand_in.McpServer(json.load(config)["mcpServers"][server_name])
    try:
        server.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                      "clientInfo": {"name": "claude", "version": "bench"}})
        server.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

        def call(tool, arguments):
            result = server.request("tools/call", {"name": tool, "arguments": arguments})
            text = "".join(b.get("text", "") for b in result.get("content", []))
            if result.get("isError"):
                raise RuntimeError(text)
            return text

        yield call
    finally:
        server.close()


def timed_batch(stand_in, pid, calls, place, out, make_call):
    """`make_call(call, n)` with n = 0 first, then with n = 1 to `calls`,
    `call` making one relayed call; the user daemon's CPU time read around
    the later ones, by thread, and appended to `out` as one JSON line."""
    record = {"place": place, "calls": calls}
    try:
        with relayed_calls(stand_in) as call:
            make_call(call, 0)
            threads_before, cpu_before = thread_cpu(pid), cpu_seconds(pid)
            wall_before = time.monotonic()
            for n in range(1, calls + 1):
                make_call(call, n)
            wall_after, cpu_after, threads_after = (time.monotonic(), cpu_seconds(pid),
                                                    thread_cpu(pid))
        spent = {tid: seconds - threads_before.get(tid, 0.0)
                 for tid, seconds in threads_after.items()}
        main_thread = spent.pop(str(pid), 0.0)
        record.update(cpu=cpu_after - cpu_before, wall=wall_after - wall_before,
                      main_thread=main_thread, other_threads=sorted(spent.values(), reverse=True))
    except (OSError, RuntimeError, KeyError, ValueError) as error:
        record["failed"] = str(error)
    with open(out, "a") as file:
        file.write(json.dumps(record) + "\n")


def batch(stand_in, pid, calls, place, out):
    """The first call, then `calls` more, each a relayed `bash true`."""
    timed_batch(stand_in, pid, calls, place, out,
                lambda call, _: call("bash", {"command": "true"}))


def load_stand_in(stand_in_path, arguments):
    """The stand-in claude as a module, its arguments those given."""
    # The stand-in's source folder is left as it is: no compiled copy.
    sys.dont_write_bytecode = True
    loader = SourceFileLoader("stand_in_claude", stand_in_path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    stand_in = importlib.util.module_from_spec(spec)
    loader.exec_module(stand_in)
    sys.argv = [stand_in_path, *arguments]
    return stand_in


def agent(stand_in_path, pid_file, out, arguments, asked_for=BATCH, make_batch=batch):
    """The donor's model tool. A batch is made before the stand-in runs, which
    then answers the turn as it answers any other prompt."""
    if "--print" not in arguments and "-p" not in arguments:
        os.execv(stand_in_path, [stand_in_path, *arguments])
    prompt = sys.stdin.read()
    asked = asked_for.findall(prompt)
    if asked:
        stand_in = load_stand_in(stand_in_path, arguments)
        with open(pid_file) as file:
            pid = int(file.read())
        calls, place = asked[-1]
        make_batch(stand_in, pid, int(calls), place, out)
        prompt = "the batch is made"
    answered = subprocess.run([stand_in_path, *arguments], input=prompt, text=True)
    return answered.returncode


@dataclasses.dataclass
class Figures:
    """What a report shows: each place a batch was made in, by its name in
    the report, in order, the first the one the others are set beside; the
    goals of their ratios to it; the relayed call, and what a place is."""
    names: dict
    goals: dict
    call: str
    place: str


FIGURES = Figures(names={"small": "small repository", "tree": "beside 19,950 folders",
                         "repositories": "among 250 repositories"},
                  goals=GOALS, call="`bash true`", place="folder")


def report(out, load, figures=FIGURES):
    records, failed = read_batches(out, "place")
    places = list(figures.names)
    first = places[0]
    done = {place: [r for r in records if r["place"] == place and "failed" not in r]
            for place in places}
    if failed or not all(done.values()):
        print(f"not every {figures.place} has a batch: no figures")
        return 1

    def per_call_ms(r, key):
        return r[key] / r["calls"] * 1000

    cpu = {p: statistics.median(per_call_ms(r, "cpu") for r in done[p]) for p in places}
    wall = {p: statistics.median(per_call_ms(r, "wall") for r in done[p]) for p in places}
    print_load(load)
    print(f"{len(done[first])} batches of {done[first][0]['calls']} relayed {figures.call} in each "
          f"{figures.place}; the median batch's figures per call\n")
    header = (figures.place, "user daemon's CPU", "each batch", "wall-clock", "ratio", "goal",
              "met")
    rows = []
    met_all = True
    for p in places:
        each = " ".join(f"{per_call_ms(r, 'cpu'):.2f}" for r in done[p])
        ratio = cpu[p] / cpu[first] if cpu[first] else float("inf")
        if p in figures.goals:
            met = ratio <= figures.goals[p]
            met_all = met_all and met
            goal, met_text = f"at most {figures.goals[p]}x", "yes" if met else "no"
        else:
            goal, met_text = "—", "—"
        rows.append((figures.names[p], f"{cpu[p]:.2f} ms", each, f"{wall[p]:.2f} ms",
                     f"{ratio:.2f}x", goal, met_text))
    print_table(header, rows)

    print("\nThe median batch's CPU per call by thread (ms): the main thread, the others")
    width = max(len(name) for name in figures.names.values()) + 2
    for p in places:
        middle = sorted(done[p], key=lambda r: r["cpu"])[len(done[p]) // 2]
        others = [seconds / middle["calls"] * 1000 for seconds in middle["other_threads"]]
        print(f"  {figures.names[p]:{width}} {middle['main_thread'] / middle['calls'] * 1000:.2f}, "
              f"{sum(others):.2f} ({' '.join(f'{ms:.2f}' for ms in others if ms)})")
    return 0 if met_all else 1


if __name__ == "__main__":
    run_command({"folders": lambda args: folders(args[0]),
                 "agent": lambda args: agent(*args[:3], args[3:]),
                 "report": lambda args: report(*args[:2])})
