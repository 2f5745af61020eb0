#!/usr/bin/env python3
"""An independent WebSocket relay peer for the relay client's tests, built on
python3-websockets rather than on our own transport.

Usage: ws_peer.py TOKEN [CERT_FILE KEY_FILE]

Listens on 127.0.0.1 (over TLS when given a certificate and key) and prints
its port on the first line. Upgrades on /ws/user and /ws/donor with
"Authorization: Bearer TOKEN" only (404 and 401 otherwise). On each
connection it pings the client and waits for the pong, then sends one frame
as a text message and the same frame as a binary message, and from then on
echoes every message back as it came.
"""

import asyncio
import http
import ssl
import sys

import websockets

FRAME = '{"type":"relay_error","code":"pong_ok","message":"the peer saw its pong"}'


async def main():
    token = sys.argv[1]
    tls = None
    if len(sys.argv) == 4:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])

    async def check(path, headers):
        if path not in ("/ws/user", "/ws/donor"):
            return http.HTTPStatus.NOT_FOUND, [], b"no such tunnel\n"
        if headers.get("Authorization") != "Bearer " + token:
            return http.HTTPStatus.UNAUTHORIZED, [], b"bad token\n"
        return None

    async def serve(websocket, path):
        pong = await websocket.ping(b"peer")
        await asyncio.wait_for(pong, timeout=10)
        await websocket.send(FRAME)
        await websocket.send(FRAME.encode())
        async for message in websocket:
            await websocket.send(message)

    async with websockets.serve(serve, "127.0.0.1", 0, ssl=tls, process_request=check,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


asyncio.run(main())
