#!/usr/bin/env python3
"""The measuring side of bench/door_cost (which starts everything).

  door_cost.py agent STAND_IN PID_FILE OUT ARGS...
      the donor's model tool: the stand-in claude STAND_IN, except for a
      prompt whose last "DOOR-CALLS N PLACE" asks for batches
  door_cost.py report OUT VERSION LOAD BASELINES...
      the figures beside their baselines: OUT the batches, VERSION the
      lines of bench/startup_cost.py, BASELINES the JSON of
      build/release/bench/door_cost_bench, one per round, each started
      right after that round's batches

Batches, through one relayed server as a model tool keeps one: in the
plain folder a 6-byte `write` and a `bash true`, each made once first (what
a chat's first call learns of its folder is not counted), then N of each;
in the hooked folder, whose project hook on Write is `cat >/dev/null`, a
first `write`, then N. Around each N the user daemon's own CPU time is read
(bench/relayed_command_cost.py's cpu_seconds: every thread, not its
children) and appended to OUT as one JSON line with the wall-clock time.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

# The bench folder is left as it is: no compiled copy of the module below.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relayed_command_cost  # noqa: E402  (its session with the bridge, its model tool)
from bench_stack import print_load, print_table, read_batches, run_command  # noqa: E402

BATCH = re.compile(r"DOOR-CALLS (\d+) (\S+)")
WRITE = ("write", {"path": "relayed.txt", "content": "hello\n"})
TRUE = ("bash", {"command": "true"})


def cpu_seconds(pid):
    """The process's own CPU time (utime + stime, every thread) and that of
    its children it waited for (cutime + cstime: a command's supervisor and
    program, a hook's), in seconds."""
    with open(f"/proc/{pid}/stat") as file:
        fields = [int(f) for f in file.read().rsplit(")", 1)[1].split()[11:15]]
    tick = os.sysconf("SC_CLK_TCK")
    return (fields[0] + fields[1]) / tick, (fields[2] + fields[3]) / tick


def batch(stand_in, pid, calls, place, out):
    kinds = [WRITE, TRUE] if place == "plain" else [WRITE]
    records = []
    try:
        with relayed_command_cost.relayed_calls(stand_in) as call:
            for kind in kinds:
                call(*kind)
            for kind in kinds:
                before, wall_before = cpu_seconds(pid), time.monotonic()
                for _ in range(calls):
                    call(*kind)
                wall_after, after = time.monotonic(), cpu_seconds(pid)
                records.append({"place": place, "tool": kind[0], "calls": calls,
                                "cpu": after[0] - before[0], "children": after[1] - before[1],
                                "wall": wall_after - wall_before})
    except (OSError, RuntimeError, KeyError, ValueError) as error:
        records.append({"place": place, "failed": str(error)})
    with open(out, "a") as file:
        for record in records:
            file.write(json.dumps(record) + "\n")


def agent(stand_in_path, pid_file, out, arguments):
    return relayed_command_cost.agent(stand_in_path, pid_file, out, arguments,
                                      asked_for=BATCH, make_batch=batch)


def version_ratio(lines):
    """(the static main's ms, --version's ms) from startup_cost.py's lines."""
    found = {}
    for line in lines.splitlines():
        match = re.match(r"(static C main|zembric-daemon --version):\s+([\d.]+) ms", line)
        if match:
            found[match.group(1)] = float(match.group(2))
    return found["static C main"], found["zembric-daemon --version"]


def report(out, version_path, load, baselines_paths):
    records, failed = read_batches(out, "place")

    def per_call_ms(place, tool, *keys):
        """Each round's figure, in the order of the rounds."""
        return [sum(r[key] for key in keys) / r["calls"] * 1000 for r in records
                if r.get("place") == place and r.get("tool") == tool]

    rounds = []
    for path in baselines_paths:
        with open(path) as file:
            rounds.append(json.load(file)["benchmarks"][0])
    write = per_call_ms("plain", "write", "cpu")
    write_all = per_call_ms("plain", "write", "cpu", "children")
    hooked_all = per_call_ms("hooked", "write", "cpu", "children")
    command = per_call_ms("plain", "bash", "cpu", "children")
    if failed or not rounds or any(len(each) != len(rounds)
                                   for each in (write, write_all, hooked_all, command)):
        print("not every batch was made: no figures")
        return 1
    with open(version_path) as file:
        static_main, version = version_ratio(file.read())

    def started(name):
        """Each round's CPU per start, this process's and its children's."""
        return [c[f"{name}_own_cpu_ms"] + c[f"{name}_children_cpu_ms"] for c in rounds]

    median = statistics.median
    direct_write = [c["direct_write_own_cpu_ms"] for c in rounds]
    hook = [h - w for h, w in zip(hooked_all, write_all)]
    hook_program = started("confined_hook_program")
    confined_true = started("confined_true")
    supervised_true = started("supervised_true")

    def beyond(figure, baseline):
        return median(f - b for f, b in zip(figure, baseline))

    def ratio(figure, baseline):
        return median(f / b for f, b in zip(figure, baseline))

    rows = [
        ("relayed 6-byte write", write, "the same write, direct", direct_write,
         f"+{beyond(write, direct_write):.2f} ms", "within 1 ms",
         beyond(write, direct_write) <= 1),
        ("a hook (cat) on a call", hook, "its program, confined", hook_program,
         f"+{beyond(hook, hook_program):.2f} ms", "within 1 ms beyond",
         beyond(hook, hook_program) <= 1),
        ("--version", [version], "static C main", [static_main],
         f"{version / static_main:.2f}x", "within 3x", version / static_main <= 3),
        ("relayed bash true", command, "sh -c true, confined", confined_true,
         f"{ratio(command, confined_true):.2f}x", "within 2x",
         ratio(command, confined_true) <= 2),
        ("sh -c true, supervised", supervised_true, "sh -c true, confined", confined_true,
         f"{ratio(supervised_true, confined_true):.2f}x", "—", None),
    ]
    print_load(load)
    print(f"CPU per call, the median of {len(rounds)} rounds (each figure beside its baseline "
          "of the same round). The write: the user daemon's own. The hook and the command: "
          "the daemon's and its children's (supervisor, program); their baselines started "
          "directly under the same kernel confinement, without any supervisor; the "
          "supervised start as the door starts a command, without the door\n")
    print_table(("figure", "CPU", "baseline", "CPU", "beside it", "goal", "met"),
                [(row[0], f"{median(row[1]):.2f} ms", row[2], f"{median(row[3]):.2f} ms",
                  *row[4:6], "—" if row[6] is None else "yes" if row[6] else "no")
                 for row in rows])
    print("\nEach round's ratio to sh -c true confined: relayed bash true "
          f"{' '.join(f'{f / b:.2f}x' for f, b in zip(command, confined_true))}; supervised "
          f"{' '.join(f'{f / b:.2f}x' for f, b in zip(supervised_true, confined_true))}")
    print(f"Relayed through the daemons, wall-clock per call: write "
          f"{median(per_call_ms('plain', 'write', 'wall')):.2f} ms, with the hook "
          f"{median(per_call_ms('hooked', 'write', 'wall')):.2f} ms, bash true "
          f"{median(per_call_ms('plain', 'bash', 'wall')):.2f} ms; the daemon's own CPU for "
          f"bash true {median(per_call_ms('plain', 'bash', 'cpu')):.2f} ms")
    judged = started("judged_true")
    print(f"sh -c true under a supervisor that judges the process calls instead of namespaces "
          f"(as where the kernel refuses them): {median(judged):.2f} ms CPU, "
          f"{ratio(judged, confined_true):.2f}x")

    def in_process(name):
        return [c[f"{name}_own_cpu_ms"] for c in rounds], [c[f"{name}_children_cpu_ms"]
                                                           for c in rounds]

    own, children = in_process("relayed_true")
    print("In one process (door_cost_bench), CPU per call, own + children: write "
          f"{median(in_process('relayed_write')[0]):.2f} + "
          f"{median(in_process('relayed_write')[1]):.2f} ms, bash true {median(own):.2f} + "
          f"{median(children):.2f} ms "
          f"({ratio([o + c for o, c in zip(own, children)], confined_true):.2f}x sh -c true "
          "confined)")
    return 0 if all(row[6] is not False for row in rows) else 1


if __name__ == "__main__":
    run_command({"agent": lambda args: agent(*args[:3], args[3:]),
                 "report": lambda args: report(*args[:3], args[3:])})
