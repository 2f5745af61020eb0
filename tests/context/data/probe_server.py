# A stdio MCP server for the probe command's tests; its behaviour is the first
# argument: "good" (noise, then proper answers), "error" (tools/list answered
# with an error), "silent" (reads, never answers), "exit" (ends at once).
import json
import sys

mode = sys.argv[1]
if mode == "exit":
    sys.exit(3)


def send(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    message = json.loads(line)
    if mode == "silent" or "id" not in message:
        continue
    if message["method"] == "initialize":
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        sys.stdout.write("not json\n\n")
        send({"jsonrpc": "2.0", "id": "1", "result": {}})
        send({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05"}})
    elif message["method"] == "tools/list" and mode == "error":
        send({"jsonrpc": "2.0", "id": 2, "error": {"code": -1, "message": "no"}})
    elif message["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": 2, "result": {"tools": [
            {"name": "echo"}, {"name": 5}, "junk", {"name": "add", "inputSchema": {}}]}})
