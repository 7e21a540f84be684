#!/usr/bin/env python3
"""Makes and checks the MCU firmware images the driver carries.

An image is: one byte n, the n-character name (chip_platform_mode_number, ASCII, no terminator),
the body (the MCU's firmware, opaque to the driver), and the CRC-32 of every byte before it,
stored little-endian. The CRC is the driver's Crc32: polynomial 0x04C11DB7, most significant bit
first, initial value 0xFFFFFFFF, no reflection and no final XOR.

    make_firmware_image.py make --kind realtek-app --name NAME (--body FILE | --placeholder) --out FILE
    make_firmware_image.py check --kind realtek-app FILE

A placeholder body is not firmware: it only lets the driver and the simulated MCU run the update.
Its first 64 bytes hold the name, zero-padded (the simulated MCU reports that text as its version
once it runs the body), and the rest is a fixed pseudo-random stream drawn from the name.
"""
import argparse
import string
import sys

# Body size and the body bytes that must be 0xFF, by kind.
KINDS = {
    # The loader keeps the last 16 bytes of the application area for itself; the driver writes and
    # checks only the first 57,328 bytes.
    "realtek-app": {"size": 0xE000, "erased": range(0xDFF0, 0xE000)},
    # The download writes the tag 55 AA over bytes 4,094 and 4,095 of the first block, which a
    # flash write can only do where the bytes are still erased.
    "realtek-iap": {"size": 0x7000, "erased": range(4094, 4096)},
    # The Hollin loaders, one for an MCU on USB and one for an MCU on SPI.
    "hollin-iap-usb": {"size": 22131, "erased": range(0)},
    "hollin-iap-spi": {"size": 16371, "erased": range(0)},
    # The STM32 application, written whole and checked by the MCU with the body's CRC-32.
    "stm32-app": {"size": 78652, "erased": range(0)},
}
NAME_HEAD = 64


def crc32_mpeg2(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def check_name(name):
    if not 0 < len(name) < 128 or any(c not in string.printable or c.isspace() for c in name):
        return "the name must be 1 to 127 printable ASCII characters without spaces"
    if name.count("_") < 3:
        return "the name must be chip_platform_mode_number"
    return None


def placeholder_body(name, kind):
    size = KINDS[kind]["size"]
    body = bytearray(size)
    head = name.encode("ascii")
    body[: len(head)] = head
    state = crc32_mpeg2(head) or 1
    for i in range(NAME_HEAD, size):
        # xorshift32
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        body[i] = state & 0xFF
    for i in KINDS[kind]["erased"]:
        body[i] = 0xFF
    return bytes(body)


def check_body(body, kind):
    layout = KINDS[kind]
    if len(body) != layout["size"]:
        return "the body has %d bytes, %s needs %d" % (len(body), kind, layout["size"])
    bad = [i for i in layout["erased"] if body[i] != 0xFF]
    if bad:
        return "body bytes %d to %d must be 0xFF (byte %d is 0x%02X)" % (
            layout["erased"][0], layout["erased"][-1], bad[0], body[bad[0]])
    return None


def make_image(name, body):
    head = bytes([len(name)]) + name.encode("ascii") + body
    return head + crc32_mpeg2(head).to_bytes(4, "little")


def check_image(image, kind):
    """The name of a valid image, or raises ValueError saying what is wrong."""
    if len(image) < 6:
        raise ValueError("too short for an image")
    n = image[0]
    if len(image) < 1 + n + 4:
        raise ValueError("shorter than its name")
    if crc32_mpeg2(image[:-4]) != int.from_bytes(image[-4:], "little"):
        raise ValueError("CRC-32 does not match")
    try:
        name = image[1 : 1 + n].decode("ascii")
    except UnicodeDecodeError:
        raise ValueError("the name is not ASCII")
    problem = check_name(name) or check_body(image[1 + n : -4], kind)
    if problem:
        raise ValueError(problem)
    return name


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    make = sub.add_parser("make", help="make an image from a body")
    make.add_argument("--kind", choices=sorted(KINDS), required=True)
    make.add_argument("--name", required=True)
    source = make.add_mutually_exclusive_group(required=True)
    source.add_argument("--body", help="the firmware body, a binary file")
    source.add_argument("--placeholder", action="store_true", help="a placeholder body (not firmware)")
    make.add_argument("--out", required=True)
    check = sub.add_parser("check", help="check an image")
    check.add_argument("--kind", choices=sorted(KINDS), required=True)
    check.add_argument("image")
    args = parser.parse_args(argv)

    if args.command == "check":
        try:
            with open(args.image, "rb") as f:
                name = check_image(f.read(), args.kind)
        except (OSError, ValueError) as e:
            print("%s: %s" % (args.image, e), file=sys.stderr)
            return 1
        print("%s: %s, valid" % (args.image, name))
        return 0

    problem = check_name(args.name)
    if problem:
        print("--name %s: %s" % (args.name, problem), file=sys.stderr)
        return 1
    if args.placeholder:
        body = placeholder_body(args.name, args.kind)
    else:
        try:
            with open(args.body, "rb") as f:
                body = f.read()
        except OSError as e:
            print("--body: %s" % e, file=sys.stderr)
            return 1
    problem = check_body(body, args.kind)
    if problem:
        print("--body %s: %s" % (args.body, problem), file=sys.stderr)
        return 1
    with open(args.out, "wb") as f:
        f.write(make_image(args.name, body))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
