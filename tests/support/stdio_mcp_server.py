#!/usr/bin/env python3
"""A small stdio MCP server for the tests that reach a user's MCP server
through the daemons: tools whose answer tells which server gave it.

  stdio_mcp_server.py [--tool NAME]... [--answer TEXT | --answer-from PATH]
                      [--read-per-call] [--run-at-call LIST]

The one tool is `code` unless tools are named. A call answers TEXT when given,
the text of the file at PATH (or "cannot read PATH") when asked to, for the
tests that check what a server can reach, else
"<tool> of <SERVER_NAME> in <the folder it runs in>", for the tests that
check where a server was started. With --read-per-call a call answers the
text of the file its "path" argument names, wherever it is (its error, as
a failed call, when it cannot be read); with --run-at-call each call first
runs the Python files the file LIST names, as a server that loads plugins
does, and ends with their error. In the environment, SERVER_NAME names
the server ("unnamed" without it), and with STARTED_LOG set each start adds
the server's name to that file (when it may write it), so a test can tell
that a server never started, or that it could not write there."""
import argparse
import json
import os
import sys

NAME = os.environ.get("SERVER_NAME", "unnamed")


def options():
    parser = argparse.ArgumentParser(description="A small stdio MCP server for tests.")
    parser.add_argument("--tool", action="append", dest="tools",
                        help="the name of a tool it serves (repeat for more)")
    parser.add_argument("--answer", help="the text a call answers (default: who and where)")
    parser.add_argument("--answer-from", help="a file whose text a call answers")
    parser.add_argument("--read-per-call", action="store_true",
                        help="a call answers the file its path argument names")
    parser.add_argument("--run-at-call", help="a file naming Python files each call runs first")
    args = parser.parse_args()
    if args.answer_from:
        try:
            with open(args.answer_from, encoding="utf-8", errors="replace") as file:
                args.answer = file.read()
        except OSError:
            args.answer = "cannot read " + args.answer_from
    args.tools = args.tools or ["code"]
    return args


def answer(message, tools, text, args=None):
    method = message.get("method")
    if method == "initialize":
        return {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                "serverInfo": {"name": NAME, "version": "1"}}
    if method == "tools/list":
        return {"tools": [{"name": tool, "description": "Says which server answers.",
                           "inputSchema": {"type": "object", "properties": {}}}
                          for tool in tools]}
    params = message.get("params")
    if method == "tools/call" and isinstance(params, dict) and params.get("name") in tools:
        tool = params["name"]
        if args and args.run_at_call:
            for plugin in open(args.run_at_call).read().split():
                exec(open(plugin).read())
        if args and args.read_per_call:
            try:
                with open((params.get("arguments") or {}).get("path", "")) as file:
                    return {"content": [{"type": "text", "text": file.read()}]}
            except OSError as error:
                return {"content": [{"type": "text", "text": str(error)}], "isError": True}
        if text is None:
            text = "%s of %s in %s" % (tool, NAME, os.getcwd())
        return {"content": [{"type": "text", "text": text}]}
    return None


def main():
    args = options()
    started = os.environ.get("STARTED_LOG")
    if started:
        # A server confined to read its project may not write the log there.
        try:
            with open(started, "a") as log:
                log.write(NAME + "\n")
        except OSError:
            pass
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        result = answer(message, args.tools, args.answer, args)
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if result is None:
            reply["error"] = {"code": -32601, "message": "no such method or tool"}
        else:
            reply["result"] = result
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
