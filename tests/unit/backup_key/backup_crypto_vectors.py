#!/usr/bin/env python3
"""Prints the known-answer vectors of backup_crypto_test.cpp.

Made with independent implementations (Debian's python3-cryptography for
AES-256-GCM, python3-argon2 for Argon2id); the output is pasted into the
test, so neither package is needed to build or run the tests.
"""
import base64
import json

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def hexs(b):
    return b.hex()


def gcm_cases():
    cases = [
        (bytes(range(32)), bytes(range(12)), b""),
        (bytes(range(32)), bytes(range(100, 112)), b"a"),
        (bytes([0xFF] * 32), bytes([0] * 12), bytes(range(16))),
        (bytes(range(200, 232)), bytes(range(40, 52)), bytes((i * 7) & 0xFF for i in range(100))),
    ]
    for key, nonce, plaintext in cases:
        sealed = nonce + AESGCM(key).encrypt(nonce, plaintext, None)
        print(f'{{"{hexs(key)}", "{hexs(plaintext)}", "{hexs(sealed)}"}},')


def argon2_cases():
    cases = [
        (b"correct horse battery staple", bytes(range(16)), 19456, 2, 1),
        ("パスフレーズ".encode(), bytes([0xA5] * 16), 8192, 1, 1),
        (b" x ", bytes(range(16, 32)), 8192, 3, 4),
    ]
    for password, salt, m, t, p in cases:
        out = hash_secret_raw(password, salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=32,
                              type=Type.ID, version=19)
        print(f'{{"{hexs(password)}", "{hexs(salt)}", {m}, {t}, {p}, "{hexs(out)}"}},')


def key_file_case():
    passphrase = "Tr0ub4dor&3 über"
    key = bytes((i * 11 + 3) & 0xFF for i in range(32))
    salt = bytes((i * 5 + 1) & 0xFF for i in range(16))
    nonce = bytes((i * 3 + 7) & 0xFF for i in range(12))
    kek = hash_secret_raw(passphrase.encode(), salt, time_cost=2, memory_cost=19456, parallelism=1, hash_len=32,
                          type=Type.ID, version=19)
    sealed = AESGCM(kek).encrypt(nonce, key, None)
    record = {
        "version": 1,
        "backup_id": "0123456789ABCDEF0123456789abcdef",
        "kdf": "argon2id",
        "memory_kib": 19456,
        "iterations": 2,
        "parallelism": 1,
        "salt": base64.b64encode(salt).decode(),
        "nonce": base64.b64encode(nonce).decode(),
        "encrypted_key": base64.b64encode(sealed).decode(),
        "hints": {},
    }
    print(json.dumps(record))
    print(hexs(key))


gcm_cases()
argon2_cases()
key_file_case()
