#!/usr/bin/env python3
"""Independent computation of the encrypt-then-MAC record of a buffer (Python standard library and
the openssl command).

  white_record.py SALT SEED ROTATIONS_HEX MAC_KEY FILLER AES_HEX INPUT_HEX

prints the record (IV, ciphertext, HMAC) in hex.
"""
import hashlib
import hmac
import subprocess
import sys


def aes(mode, key, data, iv=None, decrypt=False):
    command = ["openssl", "enc", "-d" if decrypt else "-e", "-aes-%d-%s" % (len(key) * 8, mode), "-K", key.hex(),
               "-nosalt"]
    command += ["-iv", iv.hex()] if iv is not None else ["-nopad"]
    out = subprocess.run(command, input=data, capture_output=True)
    if out.returncode != 0:
        sys.exit("openssl enc failed: " + out.stderr.decode(errors="replace"))
    return out.stdout


def sha256(data):
    return hashlib.sha256(data).digest()


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def base_key(seed, rotations, mac_key, filler, aes_material):
    def rotl(value, amount):
        return ((value << amount) | (value >> (8 - amount))) & 0xFF if amount else value

    t = bytes(rotl(seed[i % 6], rotations[i]) for i in range(24))
    key = sha256(t[0:3])[:2]
    # (decrypt, key bytes) for the call indices 0 to 3
    for i, (decrypt, size) in enumerate([(True, 16), (False, 16), (True, 32), (False, 24)]):
        block = t[3 + 3 * i:6 + 3 * i] + bytes([filler]) * 13
        key += aes("ecb", aes_material[:size], block, decrypt=decrypt)[:2]
    key += hmac.new(mac_key + bytes(10), t[15:18], hashlib.sha256).digest()[:2]
    crc = crc32_mpeg2(t[18:21])
    key += bytes([crc >> 24, (crc >> 16) & 0xFF])
    key += sha256(t[21:24])[:2]
    return key


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    salt, seed, rotations, mac_key, filler, aes_material, data = sys.argv[1:]
    b = base_key(seed.encode("ascii"), bytes.fromhex(rotations), mac_key.encode("ascii"), int(filler),
                 bytes.fromhex(aes_material))
    data = bytes.fromhex(data)
    n = len(data)
    h1 = sha256(n.to_bytes(4, "little") + salt.encode("ascii"))
    iv = h1[:15] + bytes([(h1[15] & 0xF0) | (n & 0x0F)])
    k = sha256(iv + bytes(48) + b)
    ciphertext = aes("cbc", k[:16], data, iv=iv)
    print((iv + ciphertext + hmac.new(k, ciphertext, hashlib.sha256).digest()).hex())


main()
