#!/usr/bin/env python3
"""Independent reader of encrypted log lines (Python standard library and the openssl command).

  log_reader.py decrypt PRIVATE_KEY_HEX < base64-line   prints the line's bytes in hex
  log_reader.py kdf KEY_HEX LABEL LENGTH                 prints the derived bytes in hex

decrypt checks the record's layout, its closing SHA-256 and the HMAC of the ciphertext, and fails
(exit 1, reason on stderr) when any of them does not hold.
"""
import base64
import hashlib
import hmac
import os
import subprocess
import sys
import tempfile

# DER heads of a P-256 SEC1 private key (the scalar follows) and of a P-256 public key (the
# uncompressed point follows).
P256_PRIVATE_HEAD = bytes.fromhex("30310201010420")
P256_PRIVATE_TAIL = bytes.fromhex("a00a06082a8648ce3d030107")
P256_PUBLIC_HEAD = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")


def fail(reason):
    sys.stderr.write(reason + "\n")
    sys.exit(1)


def aes128_cbc_decrypt(key, iv, data):
    out = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", key.hex(), "-iv", iv.hex(), "-nosalt"],
                         input=data, capture_output=True)
    if out.returncode != 0:
        fail("AES-128-CBC decryption failed: " + out.stderr.decode(errors="replace"))
    return out.stdout


def ecdh_secret(private_scalar, peer_point):
    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "key.der")
        peer = os.path.join(folder, "peer.der")
        with open(key, "wb") as f:
            f.write(P256_PRIVATE_HEAD + private_scalar + P256_PRIVATE_TAIL)
        with open(peer, "wb") as f:
            f.write(P256_PUBLIC_HEAD + peer_point)
        out = subprocess.run(["openssl", "pkeyutl", "-derive", "-keyform", "DER", "-inkey", key, "-peerform", "DER",
                              "-peerkey", peer], capture_output=True)
    if out.returncode != 0 or len(out.stdout) != 32:
        fail("ECDH failed: " + out.stderr.decode(errors="replace"))
    return out.stdout


def decrypt(private_hex, text):
    record = base64.b64decode(text.strip(), validate=True)
    at = 0

    def field(expected_length=None):
        nonlocal at
        if at + 4 > len(record):
            fail("record cut short")
        length = int.from_bytes(record[at:at + 4], "big")
        if expected_length is not None and length != expected_length:
            fail("length field %d where %d is expected" % (length, expected_length))
        value = record[at + 4:at + 4 + length]
        if len(value) != length:
            fail("record cut short")
        at += 4 + length
        return value

    if record[:2] != b"\xf0\x01":
        fail("wrong format tag")
    at = 2
    point = field(65)
    wrapped = field(80)
    iv = field(16)
    ciphertext = field()
    mac = field(32)
    digest = record[at:]
    if len(digest) != 32 or hashlib.sha256(record[:at]).digest() != digest:
        fail("closing digest does not match")
    secret = ecdh_secret(bytes.fromhex(private_hex), point)
    keys = aes128_cbc_decrypt(secret[16:32], wrapped[:16], wrapped[16:])
    if len(keys) != 48:
        fail("wrapped keys have %d bytes" % len(keys))
    if not hmac.compare_digest(hmac.new(keys[16:48], ciphertext, hashlib.sha256).digest(), mac):
        fail("HMAC of the ciphertext does not match")
    return aes128_cbc_decrypt(keys[:16], iv, ciphertext)


def kdf(key, label, length):
    out = b""
    i = 1
    while len(out) < length:
        message = i.to_bytes(4, "big") + label + (length * 8).to_bytes(4, "big")
        out += hmac.new(key, message, hashlib.sha256).digest()
        i += 1
    return out[:length]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "decrypt":
        print(decrypt(sys.argv[2], sys.stdin.read()).hex())
    elif len(sys.argv) == 5 and sys.argv[1] == "kdf":
        print(kdf(bytes.fromhex(sys.argv[2]), sys.argv[3].encode("ascii") + b"\0", int(sys.argv[4])).hex())
    else:
        fail(__doc__)


main()
