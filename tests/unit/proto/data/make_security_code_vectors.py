#!/usr/bin/python3
"""Writes security_code_vectors.json: security codes computed apart from the program, with Debian's
python3-cryptography (X25519, SHA-256, HKDF-SHA256) and python3-argon2 (Argon2id).

    apt-get install -y python3-cryptography python3-argon2
    /usr/bin/python3 tests/unit/proto/data/make_security_code_vectors.py > tests/unit/proto/data/security_code_vectors.json

Each handshake case fixes both private keys and both nonces; the script builds the transcript the key
schedule hashes ("HV1", then host public key, host nonce, viewer public key, viewer nonce, each after
its length as two big-endian bytes) and follows the derivation step by step. The "stretched" cases
check only the last step, the 39 bits read out of S, at the edges of its range.
"""
import hashlib
import json
import struct
import sys

import argon2.low_level as argon2
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

INFO = b"corvane security code v1"


def pub_of(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def transcript(host_pub, host_nonce, viewer_pub, viewer_nonce):
    out = b"HV1"
    for part in (host_pub, host_nonce, viewer_pub, viewer_nonce):
        out += struct.pack(">H", len(part)) + part
    return out


def digits(s):
    v = int.from_bytes(s[:5], "big") >> 1  # the first 39 bits
    ns = [(v >> 26) & 0x1FFF, (v >> 13) & 0x1FFF, v & 0x1FFF]
    return "".join(str(1000 + n) for n in ns)


def handshake_case(name, host_priv, viewer_priv, host_nonce, viewer_nonce):
    host_pub, viewer_pub = pub_of(host_priv), pub_of(viewer_priv)
    hk = X25519PrivateKey.from_private_bytes(host_priv)
    vk = X25519PrivateKey.from_private_bytes(viewer_priv)
    shared = hk.exchange(vk.public_key())
    assert shared == vk.exchange(hk.public_key())
    t = hashlib.sha256(transcript(host_pub, host_nonce, viewer_pub, viewer_nonce)).digest()
    k = HKDF(algorithm=hashes.SHA256(), length=32, salt=t, info=INFO).derive(shared)
    s = argon2.hash_secret_raw(secret=k, salt=t[:16], time_cost=2, memory_cost=131072, parallelism=2,
                               hash_len=32, type=argon2.Type.ID, version=19)
    return {
        "name": name,
        "hostPriv": host_priv.hex(), "viewerPriv": viewer_priv.hex(),
        "hostPub": host_pub.hex(), "viewerPub": viewer_pub.hex(),
        "hostNonce": host_nonce.hex(), "viewerNonce": viewer_nonce.hex(),
        "shared": shared.hex(), "transcriptHash": t.hex(), "key": k.hex(), "stretched": s.hex(),
        "code": digits(s),
    }


def seq(start, n, step=1):
    return bytes((start + i * step) & 0xFF for i in range(n))


def main():
    cases = [
        handshake_case("counting keys", seq(1, 32), seq(101, 32), seq(0x10, 16), seq(0x80, 16)),
        handshake_case("hashed keys", hashlib.sha256(b"host").digest(), hashlib.sha256(b"viewer").digest(),
                       hashlib.sha256(b"host nonce").digest()[:16], hashlib.sha256(b"viewer nonce").digest()[:16]),
        # The same keys with the viewer's nonce one bit apart: a code of its own.
        handshake_case("one nonce bit apart", hashlib.sha256(b"host").digest(), hashlib.sha256(b"viewer").digest(),
                       hashlib.sha256(b"host nonce").digest()[:16],
                       bytes([hashlib.sha256(b"viewer nonce").digest()[0] ^ 1]) +
                       hashlib.sha256(b"viewer nonce").digest()[1:16]),
        # Nonces of other lengths are accepted by the handshake; their real length is in the transcript.
        handshake_case("short and empty nonces", seq(7, 32, 3), seq(9, 32, 5), seq(0xA0, 5), b""),
    ]
    stretched = []
    for name, s in [
        ("all zero", bytes(32)),
        ("all ones", b"\xff" * 32),
        ("only the 39th bit", bytes([0, 0, 0, 0, 0x02]) + bytes(27)),
        ("only the 40th bit, which is not read", bytes([0, 0, 0, 0, 0x01]) + b"\xff" * 27),
        ("first bit", bytes([0x80]) + bytes(31)),
        ("13th and 14th bits", bytes([0, 0x0C]) + bytes(30)),
        ("mixed", bytes.fromhex("5a3c96e1f0") + bytes(27)),
    ]:
        stretched.append({"name": name, "stretched": s.hex(), "code": digits(s)})
    json.dump({"handshakes": cases, "stretched": stretched}, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
