#!/usr/bin/env python3
"""The measuring side of bench/attribute_command_cost (which starts everything).

  attribute_command_cost.py work FOLDER  the timed work, in FOLDER (made anew
                                         and removed): prints one JSON line
  attribute_command_cost.py agent STAND_IN PID_FILE OUT ARGS...
                                         the donor's model tool: the stand-in
                                         claude STAND_IN, except for a prompt
                                         whose last "ATTRIBUTE-WORK N KERNEL"
                                         asks for round N's work
  attribute_command_cost.py report OUT LOAD
                                         the figures of the rounds in OUT

The work: 5,000 small files in 50 folders are packed into a tar file (not
timed), then each of `tar xpf` of it, `cp -a` of the tree and `chmod -R` of
the tree is timed on its own. A round runs it once as one relayed command
(`python3 <this file> work ...` under "/allow bash python3", inside the
command's bounds) and once bare, beside it, in an order that alternates
from round to round.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

# The bench folder is left as it is: no compiled copy of the modules below.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relayed_command_cost  # noqa: E402

COMMANDS = ("tar xpf", "cp -a", "chmod -R")
FOLDERS, FILES_EACH = 50, 100
GOAL = 2.0
ASKED = re.compile(r"ATTRIBUTE-WORK (\d+) (\S+)")


def work(folder):
    shutil.rmtree(folder, ignore_errors=True)
    tree = os.path.join(folder, "tree")
    for d in range(FOLDERS):
        os.makedirs(os.path.join(tree, f"d{d}"))
        for f in range(FILES_EACH):
            with open(os.path.join(tree, f"d{d}", f"f{f}.txt"), "w") as file:
                file.write("x" * 100)
    packed = os.path.join(folder, "tree.tar")
    subprocess.run(["tar", "cf", packed, "-C", folder, "tree"], check=True)
    timed = {}

    def timing(name, argv):
        start = time.monotonic()
        subprocess.run(argv, check=True)
        timed[name] = (time.monotonic() - start) * 1000

    unpacked = os.path.join(folder, "unpacked")
    os.makedirs(unpacked)
    timing("tar xpf", ["tar", "xpf", packed, "-C", unpacked])
    timing("cp -a", ["cp", "-a", tree, os.path.join(folder, "copy")])
    timing("chmod -R", ["chmod", "-R", "go-w,u+rw", tree])
    shutil.rmtree(folder)
    print(json.dumps(timed))


def last_json_line(text):
    lines = [line for line in text.splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(text)
    return json.loads(lines[-1])


def relayed_work(stand_in, command):
    """One relayed `bash` call: the JSON line of its output (which the tool's
    answer holds as "stdout")."""
    with relayed_command_cost.relayed_calls(stand_in) as call:
        answer = last_json_line(call("bash", {"command": command}))
    return last_json_line(answer["stdout"]) if "stdout" in answer else answer


def make_round(stand_in, _pid, number, kernel, out):
    """Round `number`: the work relayed and bare, the first of the two
    alternating."""
    project = os.environ["ZEMBRIC_BENCH_PROJECT"]
    script = os.path.join(project, "attribute_command_cost.py")
    record = {"round": number, "kernel": kernel}
    try:
        def relayed():
            record["relayed"] = relayed_work(
                stand_in, f"python3 {script} work {os.path.join(project, 'relayed-work')}")

        def bare():
            done = subprocess.run([sys.executable, script, "work",
                                   os.path.join(project, "bare-work")],
                                  capture_output=True, text=True, check=True)
            record["bare"] = last_json_line(done.stdout)

        for step in ((relayed, bare) if number % 2 else (bare, relayed)):
            step()
    except (OSError, RuntimeError, KeyError, ValueError, subprocess.CalledProcessError) as error:
        record["failed"] = str(error)
    with open(out, "a") as file:
        file.write(json.dumps(record) + "\n")


def report(out, load):
    with open(out) as file:
        records = [json.loads(line) for line in file]
    failed = [r for r in records if "failed" in r]
    for r in failed:
        print(f"round {r['round']} ({r['kernel']}) failed: {r['failed']}")
    kernels = sorted({r["kernel"] for r in records}, key=lambda k: k != "namespaces")
    print(f"\nLoad average (1, 5, 15 min): before {load}, after "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}; {os.cpu_count()} cores")
    print(f"{FOLDERS * FILES_EACH} files; medians of the rounds, relayed and bare side by side\n")
    header = ("kernel", "command", "relayed", "bare", "ratio", "goal", "met", "rounds")
    rows = []
    met_all = not failed
    for kernel in kernels:
        done = [r for r in records if r["kernel"] == kernel and "failed" not in r]
        if not done:
            met_all = False
            continue
        for command in COMMANDS:
            relayed = statistics.median(r["relayed"][command] for r in done)
            bare = statistics.median(r["bare"][command] for r in done)
            ratio = relayed / bare if bare else float("inf")
            goal, met = "—", "—"
            if kernel == "namespaces":
                goal, met = f"at most {GOAL}x", "yes" if ratio <= GOAL else "no"
                met_all = met_all and ratio <= GOAL
            rows.append((kernel, command, f"{relayed:.0f} ms", f"{bare:.0f} ms", f"{ratio:.2f}x",
                         goal, met, str(len(done))))
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)))
    return 0 if met_all else 1


# What each command line does with the arguments after its command.
ENTRIES = {
    "work": lambda args: work(args[0]),
    "agent": lambda args: relayed_command_cost.agent(*args[:3], args[3:], asked_for=ASKED,
                                                     make_batch=make_round),
    "report": lambda args: report(*args[:2]),
}


if __name__ == "__main__":
    entry = ENTRIES.get(sys.argv[1])
    sys.exit(entry(sys.argv[2:]) if entry else f"unknown command {sys.argv[1]}")
