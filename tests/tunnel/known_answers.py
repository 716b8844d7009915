#!/usr/bin/env python3
"""Computes the tunnel's known-answer messages from fixed inputs, independently of the
product's code (Python's cryptography package for Blowfish, AES and SHA-1; the RSA wrap
by hand), and writes them as hex into known_answers.h beside this script:

  python3 tests/tunnel/known_answers.py

Inputs: a handshake key, the IV's two words, the tag, a data key, the gateway, the session
byte, the nonces, the session key, the token's time and random bytes, the AES key and
counter block of the hello blob and the random bytes of the key's PKCS #1 v1.5 padding.
The blob's key is wrapped for the simulated phone's public key (profiles/)."""
import hashlib
import os
import struct

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import load_der_public_key

try:  # newer releases keep Blowfish apart
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    Blowfish = algorithms.Blowfish

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))

HANDSHAKE_KEY = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")
IV_LOW = 0x01234567   # the right half
IV_HIGH = 0x89ABCDEF  # the left half
TAG = 0x5EED7A9E
DATA_KEY = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
GATEWAY = bytes([10, 0, 0, 1])
SESSION_BYTE = 0x5A
CONTROL_NONCE = 12345
DATA_NONCE = 6699
DATA_COUNT = 0
SESSION_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
TOKEN_TIME_MS = 1765843200123
TOKEN_RANDOM = bytes.fromhex("c0ffee00deadbeef")
AES_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
COUNTER_BLOCK = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
PADDING_SEED = b"known-answer padding"
REPLY_FILLER = bytes(range(0x40, 0x40 + 48))  # the bytes the PC ignores


def iv_bytes():
    return struct.pack(">II", IV_HIGH, IV_LOW)


def blowfish_cfb64(key, data):
    c = Cipher(Blowfish(key), modes.CFB(iv_bytes()), backend=default_backend()).encryptor()
    return c.update(data) + c.finalize()


def seal(key, message, n, t):
    m = bytearray(message)
    m[t:t + 4] = struct.pack(">I", TAG)
    return blowfish_cfb64(key, bytes(m[:n])) + bytes(m[n:])


def profile_public_key_der():
    lines = open(os.path.join(TOP, "profiles", "simulated-phone.txt")).read().splitlines()
    digits, taking = "", False
    for line in lines:
        if line.startswith("phone_public_key"):
            digits, taking = line.split("=", 1)[1].strip(), True
        elif taking and line[:1] in (" ", "\t"):
            digits += line.strip()
        else:
            taking = taking and False
    return bytes.fromhex(digits)


def pkcs1_v15_wrap(key, plaintext):
    numbers = key.public_numbers()
    k = (numbers.n.bit_length() + 7) // 8
    length = k - 3 - len(plaintext)
    padding, counter = b"", 0
    while len(padding) < length:  # non-zero padding bytes from a fixed seed
        block = hashlib.sha256(PADDING_SEED + bytes([counter])).digest()
        padding += bytes(b for b in block if b != 0)
        counter += 1
    block = b"\x00\x02" + padding[:length] + b"\x00" + plaintext
    return pow(int.from_bytes(block, "big"), numbers.e, numbers.n).to_bytes(k, "big")


def hello_blob():
    token = bytes([8]) + struct.pack("<Q", TOKEN_TIME_MS) + bytes([8]) + TOKEN_RANDOM
    ctr = Cipher(algorithms.AES(AES_KEY), modes.CTR(COUNTER_BLOCK),
                 backend=default_backend()).encryptor()
    sealed_token = ctr.update(token) + ctr.finalize()
    key = load_der_public_key(profile_public_key_der(), backend=default_backend())
    wrapped = pkcs1_v15_wrap(key, AES_KEY)
    blob = (struct.pack("<H", len(wrapped)) + wrapped + bytes([16]) + COUNTER_BLOCK +
            struct.pack("<I", len(token)) + sealed_token)
    return token, blob


def control_hello(blob):
    m = bytearray(356)
    m[0:4] = struct.pack("<I", CONTROL_NONCE)
    m[4:8] = struct.pack(">I", len(blob))
    m[12:14] = struct.pack(">H", 1)
    m[14] = 0
    m[16:36] = hashlib.sha1(SESSION_KEY).digest()
    m[56:56 + len(blob)] = blob
    return seal(HANDSHAKE_KEY, bytes(m), 15, 8)


def data_hello():
    m = bytearray(356)
    m[0:4] = struct.pack("<I", DATA_NONCE)
    m[4:8] = struct.pack(">I", DATA_COUNT)
    m[14] = 6
    m[15] = SESSION_BYTE
    return seal(DATA_KEY, bytes(m), 15, 8)


def control_reply():
    m = bytearray(REPLY_FILLER)
    m[0:16] = DATA_KEY
    m[28:32] = GATEWAY
    m[47] = SESSION_BYTE
    return seal(HANDSHAKE_KEY, bytes(m), 47, 40)


def data_reply(status):
    m = bytearray(REPLY_FILLER[:12])
    m[0] = status
    return seal(DATA_KEY, bytes(m), 12, 8)


def c_array(decl, data):
    items = ["0x%02x" % b for b in data]
    rows = [", ".join(items[i:i + 8]) for i in range(0, len(items), 8)]
    return "%s = {\n    %s};" % (decl, ",\n    ".join(rows))


def c_bytes(name, data):
    out = ["const char %s[] =" % name]
    hexed = data.hex()
    for i in range(0, len(hexed), 64):
        out.append('    "%s"' % hexed[i:i + 64])
    out[-1] += ";"
    return "\n".join(out)


def main():
    token, blob = hello_blob()
    parts = [
        "// Known-answer messages of the tunnel, computed from fixed inputs by",
        "// tests/tunnel/known_answers.py, independently of the product's code. Generated; do",
        "// not edit by hand.",
        "#pragma once",
        "",
        "#include <vector>",
        "",
        "#include \"support/basic_types.h\"",
        "",
        "// The bytes of one of the hex texts below.",
        "inline std::vector<u8> KatBytes(const char* hex) {",
        "  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };",
        "  std::vector<u8> out;",
        "  for (const char* p = hex; p[0] != '\\0' && p[1] != '\\0'; p += 2) {",
        "    out.push_back(static_cast<u8>(digit(p[0]) << 4 | digit(p[1])));",
        "  }",
        "  return out;",
        "}",
        "",
        c_array("const u8 kKatHandshakeKey[16]", HANDSHAKE_KEY),
        "const u32 kKatIvLow = 0x%08x;" % IV_LOW,
        "const u32 kKatIvHigh = 0x%08x;" % IV_HIGH,
        "const u32 kKatTag = 0x%08x;" % TAG,
        c_array("const u8 kKatDataKey[16]", DATA_KEY),
        "const u8 kKatGateway[4] = {%s};" % ", ".join(str(b) for b in GATEWAY),
        "const u8 kKatSessionByte = 0x%02x;" % SESSION_BYTE,
        "const u32 kKatControlNonce = %d;" % CONTROL_NONCE,
        "const u32 kKatDataNonce = %d;" % DATA_NONCE,
        "const u32 kKatDataCount = %d;" % DATA_COUNT,
        c_array("const u8 kKatSessionKey[16]", SESSION_KEY),
        "const u64 kKatTokenTimeMs = %dull;" % TOKEN_TIME_MS,
        "",
        "// The public key the blob's AES key is wrapped for: the simulated phone's.",
        c_bytes("kKatPhonePublicKey", profile_public_key_der()),
        "// The token in the clear and the hello blob that carries it.",
        c_bytes("kKatToken", token),
        c_bytes("kKatHelloBlob", blob),
        "// The four messages as they travel.",
        c_bytes("kKatControlHello", control_hello(blob)),
        c_bytes("kKatControlReply", control_reply()),
        c_bytes("kKatDataHello", data_hello()),
        c_bytes("kKatDataReply", data_reply(0)),
        c_bytes("kKatDataReplyRefused", data_reply(5)),
        "",
    ]
    open(os.path.join(HERE, "known_answers.h"), "w").write("\n".join(parts))


if __name__ == "__main__":
    main()
