#!/usr/bin/env python3
"""A small stdio MCP server for tests of which server a relayed call reaches.
It offers one tool, `code`, whose answer names the server (CODE_NAME in its
environment) and the folder it runs in. With STARTED_LOG set, each start
adds the server's name to that file, so a test can tell that a server never
started."""
import json
import os
import sys

NAME = os.environ.get("CODE_NAME", "unnamed")


def answer(message):
    method = message.get("method")
    if method == "initialize":
        return {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                "serverInfo": {"name": "code-server", "version": "1"}}
    if method == "tools/list":
        return {"tools": [{"name": "code", "description": "Says which server answers.",
                           "inputSchema": {"type": "object", "properties": {}}}]}
    if method == "tools/call":
        text = "code of %s in %s" % (NAME, os.getcwd())
        return {"content": [{"type": "text", "text": text}]}
    return None


def main():
    started = os.environ.get("STARTED_LOG")
    if started:
        with open(started, "a") as log:
            log.write(NAME + "\n")
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        result = answer(message)
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if result is None:
            reply["error"] = {"code": -32601, "message": "no such method"}
        else:
            reply["result"] = result
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
