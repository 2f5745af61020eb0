"""A stdio MCP server of one tool, `ping`, which answers with the text given
as the first argument: the tests that call a user's MCP server through the
relay tell by the answer which server it came from."""
import json
import sys

answer = sys.argv[1] if len(sys.argv) > 1 else "pong"


def send(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "answering", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "ping", "description": "Answers with a fixed text.",
                             "inputSchema": {"type": "object", "properties": {}}}]}
    elif method == "tools/call" and message["params"].get("name") == "ping":
        result = {"content": [{"type": "text", "text": answer}]}
    else:
        send({"jsonrpc": "2.0", "id": message["id"],
              "error": {"code": -32601, "message": "no such method"}})
        continue
    send({"jsonrpc": "2.0", "id": message["id"], "result": result})
