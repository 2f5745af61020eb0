#!/usr/bin/python3
"""Writes secure_frames.json: agent-mode secure frames built with PyNaCl, the
way an agent-mode plug-in builds them, under a fixed key and fixed nonces so
the output is reproducible.

    /usr/bin/python3 make_secure_frames.py > secure_frames.json  (Debian python3-nacl)
"""
import base64
import json
import struct

import nacl.secret

KEY = bytes(range(32))
SESSION = "5d1e8c9a-2b3f-4a6d-9e7c-1f2a3b4c5d6e"
TOOL_CALL = "a7b8c9d0-e1f2-4a3b-8c4d-5e6f7a8b9c0d"
APPROVAL = "0f1e2d3c-4b5a-4968-8777-666555444333"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def frame(type_byte, plaintext, nonce_fill):
    nonce = bytes([nonce_fill]) * nacl.secret.SecretBox.NONCE_SIZE
    sealed = nacl.secret.SecretBox(KEY).encrypt(plaintext, nonce)
    boxed = sealed.ciphertext  # tag, then encrypted payload
    return bytes([type_byte]) + struct.pack(">I", len(boxed)) + nonce + boxed


def payload(value):
    return json.dumps(value, separators=(",", ":")).encode()


CASES = [
    ("mcp_response", 3, payload({"sessionId": SESSION, "toolCallId": TOOL_CALL,
                                 "isError": False,
                                 "result": {"content": [{"type": "text", "text": "ok"}]}})),
    ("stream_chunk", 4, payload({"sessionId": SESSION, "toolCallId": TOOL_CALL,
                                 "streamingSeq": 0, "source": "stderr",
                                 "dataB64": base64.b64encode(b"warn\n").decode(),
                                 "final": True})),
    ("approval_response", 6, payload({"approvalId": APPROVAL, "decision": "deny_forever",
                                      "reason": "not on this repo"})),
    ("empty_payload", 3, b""),
    ("type_five", 5, b"{}"),
    ("type_ff", 0xFF, b"{}"),
]

print(json.dumps({
    "key_hex": KEY.hex(),
    "session_id": SESSION,
    "tool_call_id": TOOL_CALL,
    "approval_id": APPROVAL,
    "frames": [
        {"name": name, "type": type_byte, "plaintext": plaintext.decode(),
         "frame": b64url(frame(type_byte, plaintext, index + 1))}
        for index, (name, type_byte, plaintext) in enumerate(CASES)
    ],
}, indent=2))
