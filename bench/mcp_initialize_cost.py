#!/usr/bin/env python3
"""Process start to the `initialize` answer, N rounds, as median milliseconds
and ratios (the goal is at least 30x faster in both pairs). Each round starts
every server once, so a change of load on a shared machine falls on all of
them alike:
`zembric-daemon mcp-serve` beside the MCP SDK's own minimal Node server, and
`zembric-daemon mcp-bridge` (no donor daemon running, so only its built-in
tools) beside the reference server-everything.

Usage: bench/mcp_initialize_cost.py [path/to/zembric-daemon] [runs]
"""
import json
import os
import statistics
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


def median_ms(argvs, env):
    """Median time to answer of each argv, over RUNS interleaved rounds."""
    for argv in argvs:
        time_to_answer(argv, env)  # warm the page cache
    samples = [[] for _ in argvs]
    for _ in range(RUNS):
        for argv, times in zip(argvs, samples):
            times.append(time_to_answer(argv, env))
    return [statistics.median(times) for times in samples]


with tempfile.TemporaryDirectory() as home:
    env = dict(os.environ, HOME=home, ZEMBRIC_TEST_IPC_SOCKET=os.path.join(home, "no-donor.sock"))
    env.pop("ZEMBRIC_LOG_FILTER", None)
    serve, node, bridge, everything = median_ms([
        [DAEMON, "mcp-serve"],
        ["node", os.path.join(ROOT, "bench/sdk_minimal_server.mjs"), PEERS],
        [DAEMON, "mcp-bridge", "--delegation-id", "6f1c2a3e-4b5d-4e6f-8a9b-0c1d2e3f4a5b"],
        [os.path.join(PEERS, "node_modules/.bin/mcp-server-everything")],
    ], env)

print(f"zembric-daemon mcp-serve:   {serve:8.2f} ms")
print(f"SDK minimal Node server:    {node:8.2f} ms")
print(f"ratio (Node / ours):        {node / serve:8.1f}x")
print(f"zembric-daemon mcp-bridge:  {bridge:8.2f} ms")
print(f"server-everything:          {everything:8.2f} ms")
print(f"ratio (everything / ours):  {everything / bridge:8.1f}x")
