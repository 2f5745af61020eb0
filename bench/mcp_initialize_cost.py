#!/usr/bin/env python3
"""Process start to the `initialize` answer: `zembric-daemon mcp-serve` beside
the MCP SDK's own minimal Node server, N runs each, as mean milliseconds and
their ratio (the goal is at least 30x faster).

Usage: bench/mcp_initialize_cost.py [path/to/zembric-daemon] [runs]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAEMON = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/src/daemon/zembric-daemon")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
PEERS = os.path.join(ROOT, "tests/peers")

INITIALIZE = json.dumps({
    "jsonrpc": "2.0", "id": 1, "method": "initialize",
    "params": {"protocolVersion": "2024-11-05", "capabilities": {},
               "clientInfo": {"name": "bench", "version": "1"}},
}) + "\n"


def time_to_answer(argv, env):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
    child.stdin.write(INITIALIZE.encode())
    child.stdin.flush()
    answer = child.stdout.readline()
    elapsed = time.perf_counter() - start
    child.stdin.close()
    child.wait()
    if b'"result"' not in answer:
        sys.exit(f"no initialize answer from {argv[0]}: {answer!r}")
    return elapsed * 1000


def mean_ms(argv, env):
    time_to_answer(argv, env)  # warm the page cache
    return sum(time_to_answer(argv, env) for _ in range(RUNS)) / RUNS


with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, HOME=home)
    env.pop("ZEMBRIC_LOG_FILTER", None)
    ours = mean_ms([DAEMON, "mcp-serve"], env)
    node = mean_ms(["node", os.path.join(ROOT, "bench/sdk_minimal_server.mjs"), PEERS], env)

print(f"zembric-daemon mcp-serve:   {ours:8.2f} ms")
print(f"SDK minimal Node server:    {node:8.2f} ms")
print(f"ratio (Node / ours):        {node / ours:8.1f}x")
