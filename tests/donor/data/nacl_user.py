#!/usr/bin/python3
"""The user's side of a donor handshake, played with PyNaCl (libsodium's own
Python binding): ephemeral keys, the check of the donor's signature, the
session key (precomputed box key, HKDF-SHA256) and secret-box envelopes.

  keys                                   -> "<public b64url> <secret hex>"
  derive SECRET DONOR_PUB SIG DEVICE_PUB DELEGATION_UUID -> key hex (exit 3: bad signature)
  seal KEY  (plaintext on stdin)         -> envelope b64url
  open KEY ENVELOPE                      -> plaintext
"""
import base64
import hashlib
import hmac
import os
import sys
import uuid

import nacl.bindings
import nacl.exceptions
import nacl.public
import nacl.signing

SALT = b"qtunnel-kdf-s0x9"


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main(argv):
    if argv[0] == "keys":
        key = nacl.public.PrivateKey.generate()
        print(b64e(bytes(key.public_key)), bytes(key).hex())
    elif argv[0] == "derive":
        secret = bytes.fromhex(argv[1])
        donor_pub, signature, device_pub = b64d(argv[2]), b64d(argv[3]), b64d(argv[4])
        delegation = uuid.UUID(argv[5]).bytes
        user_pub = nacl.bindings.crypto_scalarmult_base(secret)
        try:
            nacl.signing.VerifyKey(device_pub).verify(delegation + donor_pub + user_pub, signature)
        except nacl.exceptions.BadSignatureError:
            return 3
        shared = nacl.bindings.crypto_box_beforenm(donor_pub, secret)
        prk = hmac.new(SALT, shared, hashlib.sha256).digest()
        info = delegation + user_pub + donor_pub
        print(hmac.new(prk, info + b"\x01", hashlib.sha256).digest().hex())
    elif argv[0] == "seal":
        key = bytes.fromhex(argv[1])
        nonce = os.urandom(24)
        print(b64e(nonce + nacl.bindings.crypto_secretbox(sys.stdin.buffer.read(), nonce, key)))
    elif argv[0] == "open":
        key = bytes.fromhex(argv[1])
        data = b64d(argv[2])
        sys.stdout.buffer.write(nacl.bindings.crypto_secretbox_open(data[24:], data[:24], key))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
