#!/usr/bin/env python3
"""The measuring side of bench/turn_latency (which starts everything).

  turn_latency.py stamp FILE          copies standard input to standard output
                                      and notes when each piece arrived in FILE
  turn_latency.py wrapper-start RUNS  the timing wrapper's own start (ms)
  turn_latency.py probe CONFIG ROUNDS the slowest of the MCP servers of CONFIG
                                      (an mcp.json) probed at the same time (ms)
  turn_latency.py report WORK CHAT_START WRAPPER_MS PROBE_MS LOAD
                                      the table, from the daemons' JSON logs,
                                      the model tool's start and end times and
                                      the stamped client output

All times are wall-clock (the daemons log UTC with microseconds).
"""
import asyncio
import datetime
import glob
import json
import os
import statistics
import subprocess
import sys
import time

# The bench folder is left as it is: no compiled copy of the module below.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_stack import print_load, print_table, run_command  # noqa: E402

ANSWER = "stand-in answer"
SUBMIT_METHODS = ("delegation.submit", "chat_session.send")
CHAT_TURNS = 3


def stamp(path):
    with open(path, "w") as out:
        while True:
            piece = os.read(0, 65536)
            if not piece:
                return
            now = time.time()
            os.write(1, piece)
            out.write(json.dumps({"t": now, "text": piece.decode("utf-8", "replace")}) + "\n")
            out.flush()


def wrapper_start(runs):
    delays = []
    for _ in range(runs):
        before = time.time()
        printed = subprocess.run(["bash", "-c", 'printf %s "$EPOCHREALTIME"'],
                                 capture_output=True, text=True, check=True).stdout
        delays.append((float(printed) - before) * 1000)
    print(f"{statistics.median(delays):.2f}")


async def probe_one(command, args):
    started = time.monotonic()
    child = await asyncio.create_subprocess_exec(
        command, *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.DEVNULL, limit=16 << 20)

    async def reply_to(wanted):
        while True:
            line = await child.stdout.readline()
            if not line:
                raise RuntimeError(f"{command} closed its output")
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict) and message.get("id") == wanted and "method" not in message:
                return message

    def send(message):
        child.stdin.write((json.dumps(message) + "\n").encode())

    try:
        send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                         "clientInfo": {"name": "turn-latency", "version": "1"}}})
        await reply_to(1)
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        await reply_to(2)
        return (time.monotonic() - started) * 1000
    finally:
        child.kill()
        await child.wait()


def probe(config, rounds):
    with open(config) as file:
        servers = json.load(file)["mcpServers"]

    async def one_round():
        return await asyncio.gather(*(probe_one(s["command"], s.get("args", []))
                                      for s in servers.values()))

    slowest = [max(asyncio.run(one_round())) for _ in range(rounds)]
    print(f"{statistics.median(slowest):.1f}")


def log_events(homes):
    events = []
    for home in homes:
        for path in glob.glob(os.path.join(home, ".zembric", "*.log")):
            who = os.path.basename(home)
            with open(path, errors="replace") as file:
                for line in file:
                    try:
                        value = json.loads(line)
                        fields = value["fields"]
                        when = datetime.datetime.fromisoformat(
                            value["timestamp"].replace("Z", "+00:00")).timestamp()
                    except (ValueError, KeyError, TypeError):
                        continue
                    events.append((when, who, fields.get("message", ""), fields))
    events.sort(key=lambda e: e[0])
    return events


def tool_runs(path):
    runs, start = [], None
    if not os.path.exists(path):
        return runs
    with open(path) as file:
        for line in file:
            kind, _, value = line.strip().partition(" ")
            if kind == "start":
                start = float(value)
            elif kind == "end" and start is not None:
                runs.append((start, float(value)))
                start = None
    return runs


def answer_times(path):
    """When each answer was complete on the client: the answer's text may
    come in pieces while the tool still runs; the client ends its line once
    the turn's result is in."""
    times, text, piece_ends, piece_times = [], "", [], []
    if not os.path.exists(path):
        return times
    with open(path) as file:
        for line in file:
            piece = json.loads(line)
            text += piece["text"]
            piece_ends.append(len(text))
            piece_times.append(piece["t"])
    start = text.find(ANSWER)
    while start >= 0:
        newline = text.find("\n", start)
        if newline < 0:
            break
        times.append(next(t for end, t in zip(piece_ends, piece_times) if end > newline))
        start = text.find(ANSWER, newline)
    return times


def ms(seconds):
    return f"{seconds * 1000:.1f} ms" if seconds is not None else "—"


def report(work, chat_start, wrapper_ms, probe_ms, load):
    chat_start, wrapper_ms, probe_ms = float(chat_start), float(wrapper_ms), float(probe_ms)
    events = log_events([os.path.join(work, "user"), os.path.join(work, "donor")])
    # A prompt reaches the user daemon as one of these requests (logged at
    # debug level); without them, the daemon's later "submitted" event.
    submissions = [e for e in events if e[1] == "user" and e[2] == "ipc request"
                   and e[3].get("method") in SUBMIT_METHODS]
    if not submissions:
        submissions = [e for e in events
                       if e[1] == "user" and e[2] == "delegation submitted via IPC"]
    runs = tool_runs(os.path.join(work, "tool-times"))
    answers = {"one-shot": answer_times(os.path.join(work, "one-shot.stamps")),
               "chat": answer_times(os.path.join(work, "chat.stamps"))}

    rows, steps = [], []
    counters = {"one-shot": 0, "chat": 0}
    for index, (submitted, _, _, fields) in enumerate(submissions):
        kind = "chat" if submitted >= chat_start else "one-shot"
        counters[kind] += 1
        number = counters[kind]
        name = "one-shot" if kind == "one-shot" else f"chat turn {number}"
        until = submissions[index + 1][0] if index + 1 < len(submissions) else float("inf")
        run = next((r for r in runs if submitted <= r[0] < until), None)
        answer = None
        if run:
            answer = next((t for t in answers[kind] if t >= run[1]), None)
        before = run[0] - submitted if run else None
        after = answer - run[1] if run and answer else None
        own = before + after if before is not None and after is not None else None
        if kind == "one-shot":
            goal_s, goal_text = 0.020, "under 20 ms"
        elif number == 1:
            goal_s = (probe_ms + 50) / 1000
            goal_text = f"under {probe_ms:.0f} + 50 ms (slowest probe)"
        else:
            goal_s, goal_text = 0.050, "under 50 ms"
        met = "—" if own is None else ("yes" if own < goal_s else "no")
        rows.append((name, ms(before), ms(after), ms(own),
                     ms(run[1] - run[0]) if run else "did not run", goal_text, met))
        # What the daemons logged on the way, as offsets from the submission.
        window_end = answer or (run[1] if run else until)
        seen = []
        for when, who, message, _ in events:
            if submitted <= when <= min(window_end, until) and (who, message) not in seen:
                seen.append((who, message))
                steps.append((name, (when - submitted) * 1000, who, message))
        if run:
            steps.append((name, (run[0] - submitted) * 1000, "tool", "model tool started"))
            steps.append((name, (run[1] - submitted) * 1000, "tool", "model tool ended"))
        if answer:
            steps.append((name, (answer - submitted) * 1000, "client", "answer shown"))

    for number in range(counters["chat"] + 1, CHAT_TURNS + 1):
        rows.append((f"chat turn {number}", "—", "—", "—", "not submitted",
                     "under 50 ms" if number > 1 else "slowest probe + 50 ms", "—"))
    if not counters["one-shot"]:
        rows.insert(0, ("one-shot", "—", "—", "—", "not submitted", "under 20 ms", "—"))

    print_load(load)
    print(f"Slowest of the three MCP servers probed at the same time, median: {probe_ms:.1f} ms")
    print(f"The timing wrapper's own start (counted as the daemons' time): {wrapper_ms:.2f} ms\n")
    header = ("turn", "submission to tool start", "tool end to answer", "daemons' own",
              "model tool", "goal", "met")
    print_table(header, rows)
    if not rows:
        print("no delegation was submitted")
    print("\nSteps, in milliseconds from the submission (first of each message):")
    for name, offset, who, message in sorted(steps, key=lambda s: (s[0] != "one-shot", s[0], s[1])):
        print(f"  {name:12} {offset:9.1f}  {who:6} {message}")
    return 0 if all(r[6] == "yes" for r in rows) else 1


if __name__ == "__main__":
    run_command({"stamp": lambda args: stamp(args[0]),
                 "wrapper-start": lambda args: wrapper_start(int(args[0])),
                 "probe": lambda args: probe(args[0], int(args[1])),
                 "report": lambda args: report(*args[:5])})
