"""PyNaCl as the other side of the daemon's cryptography, for interop tests.

One operation per run: `nacl_peer.py OP ARG...`. Binary arguments and
results are hex; results go to standard output, one per line. A failure
prints the reason on standard error and exits with status 1.
"""

import base64
import hashlib
import hmac
import json
import sys

import nacl.bindings
import nacl.exceptions
import nacl.public
import nacl.pwhash
import nacl.secret
import nacl.signing
import nacl.utils

SESSION_SALT = b"qtunnel-kdf-s0x9"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf_sha256(ikm, salt, info, length):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def keypair():
    key = nacl.public.PrivateKey.generate()
    return [bytes(key).hex(), bytes(key.public_key).hex()]


def secretbox_seal(key, plaintext):
    return [bytes(nacl.secret.SecretBox(key).encrypt(plaintext)).hex()]


def secretbox_open(key, envelope):
    return [nacl.secret.SecretBox(key).decrypt(envelope).hex()]


def session_key(own_secret, peer_public, delegation_id, user_public, donor_public):
    shared = nacl.public.Box(nacl.public.PrivateKey(own_secret),
                             nacl.public.PublicKey(peer_public)).shared_key()
    info = delegation_id + user_public + donor_public
    return [hkdf_sha256(shared, SESSION_SALT, info, 32).hex()]


def sign(seed, message):
    key = nacl.signing.SigningKey(seed)
    return [bytes(key.verify_key).hex(), key.sign(message).signature.hex()]


def verify(public_key, message, signature):
    nacl.signing.VerifyKey(public_key).verify(message, signature)
    return ["ok"]


def seal_box(public_key, data):
    return [nacl.public.SealedBox(nacl.public.PublicKey(public_key)).encrypt(data).hex()]


def open_box(secret_key, sealed):
    return [nacl.public.SealedBox(nacl.public.PrivateKey(secret_key)).decrypt(sealed).hex()]


def vault_key(passphrase, salt, ops, mem):
    return nacl.pwhash.argon2id.kdf(32, passphrase, salt, opslimit=ops, memlimit=mem)


def vault_open(vault_json, passphrase):
    vault = json.loads(vault_json)
    key = vault_key(passphrase, unb64url(vault["kdf_salt"]), vault["kdf_ops"], vault["kdf_mem"])
    secret = nacl.secret.SecretBox(key).decrypt(unb64url(vault["sealed_secret"]),
                                                unb64url(vault["nonce"]))
    return [secret.hex(), unb64url(vault["public_key"]).hex()]


def vault_create(passphrase, ops, mem):
    pair = nacl.public.PrivateKey.generate()
    salt = nacl.utils.random(16)
    nonce = nacl.utils.random(24)
    key = vault_key(passphrase, salt, int(ops), int(mem))
    sealed = nacl.secret.SecretBox(key).encrypt(bytes(pair), nonce).ciphertext
    vault = {"version": 1, "public_key": b64url(bytes(pair.public_key)),
             "kdf_salt": b64url(salt), "kdf_ops": int(ops), "kdf_mem": int(mem),
             "nonce": b64url(nonce), "sealed_secret": b64url(sealed)}
    return [json.dumps(vault).encode().hex(), bytes(pair).hex()]


def file_key(key_material, label):
    return hkdf_sha256(key_material, b"", label, 32)


def file_open(key_material, label, path):
    with open(path, "rb") as f:
        content = f.read()
    plaintext = nacl.bindings.crypto_aead_chacha20poly1305_ietf_decrypt(
        content[12:], None, content[:12], file_key(key_material, label))
    return [plaintext.hex()]


def file_seal(key_material, label, plaintext, path):
    nonce = nacl.utils.random(12)
    sealed = nacl.bindings.crypto_aead_chacha20poly1305_ietf_encrypt(
        plaintext, None, nonce, file_key(key_material, label))
    with open(path, "wb") as f:
        f.write(nonce + sealed)
    return ["ok"]


OPERATIONS = {
    "keypair": (keypair, ""),
    "secretbox_seal": (secretbox_seal, "hh"),
    "secretbox_open": (secretbox_open, "hh"),
    "session_key": (session_key, "hhhhh"),
    "sign": (sign, "hh"),
    "verify": (verify, "hhh"),
    "seal_box": (seal_box, "hh"),
    "open_box": (open_box, "hh"),
    "vault_open": (vault_open, "hh"),
    "vault_create": (vault_create, "htt"),
    "file_open": (file_open, "hht"),
    "file_seal": (file_seal, "hhht"),
}


def main(argv):
    function, kinds = OPERATIONS[argv[1]]
    args = [bytes.fromhex(a) if kind == "h" else a for kind, a in zip(kinds, argv[2:])]
    try:
        for line in function(*args):
            print(line)
    except (nacl.exceptions.CryptoError, ValueError) as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
