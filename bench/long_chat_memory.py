#!/usr/bin/env python3
"""The measuring side of bench/long_chat_memory (which starts everything).

  long_chat_memory.py agent STAND_IN PID_FILE OUT ARGS...
      the donor's model tool: the stand-in claude STAND_IN, except for a
      prompt whose last "MEMORY-CALLS N TURN" asks for a batch
  long_chat_memory.py sample PID WHEN OUT
      appends one sample of PID, labelled WHEN, to OUT
  long_chat_memory.py report OUT LOAD
      the user daemon's memory over the chat, from the samples in OUT

A batch is N relayed `bash true` through one relayed server, as a model tool
keeps one for its whole run (bench/relayed_command_cost.py's session), with
a sample of the user daemon's memory (bench/process_memory.py) before the
first call and after every STEP calls. Each sample is one JSON line of OUT.
"""
import json
import os
import re
import statistics
import sys

# The bench folder is left as it is: no compiled copy of the modules below.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relayed_command_cost  # noqa: E402  (its session with the bridge, its model tool)
from bench_stack import print_load, print_table, read_batches, run_command  # noqa: E402
from process_memory import mib, sample  # noqa: E402

BATCH = re.compile(r"MEMORY-CALLS (\d+) (\S+)")
STEP = 100
# What the report counts as warm-up: the calls before this one.
WARM_UP = 1000
# The level is read over the last calls of the chat.
LEVEL_OVER = 2000


def record(pid, when, calls, out):
    s = sample(pid)
    line = {"when": when, "calls": calls, "private": s["private"], "anonymous": s["anonymous"],
            "rss": s["rss"], "heap": s["parts"].get("heap", 0),
            "arenas": s["parts"].get("arenas", 0), "threads": s["threads"], "fds": s["fds"]}
    with open(out, "a") as file:
        file.write(json.dumps(line) + "\n")


def batch(stand_in, pid, calls, turn, out):
    try:
        with relayed_command_cost.relayed_calls(stand_in) as call:
            record(pid, f"turn {turn}", 0, out)
            for made in range(1, calls + 1):
                call("bash", {"command": "true"})
                if made % STEP == 0 or made == calls:
                    record(pid, f"turn {turn}", made, out)
    except (OSError, RuntimeError, KeyError, ValueError) as error:
        with open(out, "a") as file:
            file.write(json.dumps({"when": f"turn {turn}", "failed": str(error)}) + "\n")


def agent(stand_in_path, pid_file, out, arguments):
    return relayed_command_cost.agent(stand_in_path, pid_file, out, arguments,
                                      asked_for=BATCH, make_batch=batch)


def report(out, load):
    samples, failed = read_batches(out, "when")
    # Numbered through the chat: each turn's calls follow the last turn's.
    made, last_turn, chat = 0, None, []
    for s in samples:
        if "failed" in s or not s["when"].startswith("turn "):
            continue
        if s["when"] != last_turn:
            last_turn, base = s["when"], made
        made = base + s["calls"]
        chat.append(dict(s, made=made))
    outside = {s["when"]: s for s in samples if not s["when"].startswith("turn ")}
    if failed or not chat or made <= WARM_UP + LEVEL_OVER:
        print("the chat made too few calls: no figures")
        return 1

    print_load(load)
    print(f"The user daemon's memory over one chat of {made} relayed `bash true` "
          "(MiB; private: its own pages, heap: the main malloc arena, arenas: the other "
          "threads' malloc arenas)\n")
    header = ("after", "private", "anonymous", "heap", "arenas", "RSS", "threads", "fds")

    def row(label, s):
        return (label, *(f"{mib(s[key]):.2f}" for key in ("private", "anonymous", "heap",
                                                             "arenas", "rss")),
                str(s["threads"]), str(s["fds"]))

    rows = [row(when, s) for when, s in outside.items() if when == "connected"]
    shown = {0, 1 * STEP, WARM_UP} | set(range(2000, made + 1, 2000)) | {made}
    rows += [row(f"{s['made']} calls", s) for s in chat if s["made"] in shown
             and s["calls"] != 0]
    rows += [row(when, s) for when, s in outside.items() if when != "connected"]
    print_table(header, rows)

    warm = next(s for s in chat if s["made"] >= WARM_UP)
    end = chat[-1]
    last = [s for s in chat if s["made"] > made - LEVEL_OVER]
    for key, what in (("anonymous", "Anonymous memory (the daemon's own allocations)"),
                      ("private", "Private memory (with the program's pages no other process "
                                  "maps at the time)")):
        grown = (end[key] - warm[key]) * 1024 / (end["made"] - warm["made"])
        level = [s[key] for s in last]
        print(f"\n{what}: after the warm-up ({warm['made']} calls) {mib(warm[key]):.2f} MiB, "
              f"at the end {mib(end[key]):.2f} MiB ({grown:+.1f} bytes a call); over the last "
              f"{LEVEL_OVER} calls {mib(min(level)):.2f}-{mib(max(level)):.2f} MiB")
    # Within a turn against between turns, after the warm-up: a record kept
    # per call grows within each turn, one kept per turn between them.
    turns = {}
    for s in chat:
        if s["made"] - s["calls"] >= WARM_UP:
            turns.setdefault(s["when"], []).append(s)
    within = sum(t[-1]["anonymous"] - t[0]["anonymous"] for t in turns.values())
    within_calls = sum(t[-1]["calls"] - t[0]["calls"] for t in turns.values())
    ordered = list(turns.values())
    between = [b[0]["anonymous"] - a[-1]["anonymous"] for a, b in zip(ordered, ordered[1:])]
    if within_calls and between:
        print(f"Anonymous memory after the warm-up, within the turns: "
              f"{within * 1024 / within_calls:+.1f} bytes a call ({within} KiB over "
              f"{within_calls} calls); from one turn's end to the next one's first call: "
              f"{statistics.median(between):+.0f} KiB (the median of {len(between)})")
    return 0


if __name__ == "__main__":
    run_command({"agent": lambda args: agent(*args[:3], args[3:]),
                 "sample": lambda args: record(int(args[0]), args[1], 0, args[2]),
                 "report": lambda args: report(*args[:2])})
