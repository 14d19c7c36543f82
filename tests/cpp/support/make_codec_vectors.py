"""Writes conversion cases with the results that Python's own codecs give.

Each line: kind, input as hex, expected output as hex ("-" for empty, "ERR"
for the range error). Kinds: "u8" UTF-8 bytes to UTF-16 units (malformed
input, a sequence cut short by the end included, is ERR), "u16" UTF-16 units
to UTF-8 bytes, "u16t" the same followed by trimming trailing blanks.
"""

import random
import struct
import sys

BLANKS = b" \t\r\n"


def hexs(data):
    return data.hex() if data else "-"


def units_hex(units):
    return "".join("%04x" % u for u in units) if units else "-"


def expect_utf16(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    raw = text.encode("utf-16-le")
    return list(struct.unpack("<%dH" % (len(raw) // 2), raw))


def expect_utf8(units):
    if 0 in units:
        units = units[: units.index(0)]
    # A high surrogate in the last place is half of a pair that a fixed-length
    # field cut; it is dropped. Other unpaired surrogates come out as \uXXXX.
    if units and 0xD800 <= units[-1] <= 0xDBFF:
        units = units[:-1]
    raw = struct.pack("<%dH" % len(units), *units)
    return raw.decode("utf-16-le", "surrogatepass").encode("utf-8", "backslashreplace")


def random_code_point(rng):
    ranges = [(0x20, 0x7E), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
    low, high = rng.choice(ranges)
    return chr(rng.randint(low, high))


def utf8_cases(rng):
    bad = [
        b"\xc0\x80",
        b"\xc1\xbf",
        b"\xe0\x80\x80",
        b"\xe0\x9f\xbf",
        b"\xed\xa0\x80",
        b"\xed\xbf\xbf",
        b"\xf0\x80\x80\x80",
        b"\xf4\x90\x80\x80",
        b"\xf5\x80\x80\x80",
        b"\xff",
        b"\xfe",
        b"\x80",
        b"\xbf",
        b"\xc2",
        b"\xe2\x82",
        b"\xf0\x9f\x98",
    ]
    for _ in range(4000):
        text = "".join(random_code_point(rng) for _ in range(rng.randint(0, 12)))
        data = bytearray(text.encode("utf-8"))
        mutation = rng.random()
        if mutation < 0.25 and data:
            del data[rng.randrange(len(data)) :]
        elif mutation < 0.45:
            at = rng.randint(0, len(data))
            data[at:at] = rng.choice(bad)
        elif mutation < 0.55 and data:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif mutation < 0.6:
            data = bytearray(rng.randrange(256) for _ in range(rng.randint(1, 6)))
        yield bytes(data)


def utf16_cases(rng):
    for _ in range(4000):
        units = []
        for _ in range(rng.randint(0, 10)):
            pick = rng.random()
            if pick < 0.4:
                units.append(rng.randint(0x20, 0x7E))
            elif pick < 0.55:
                units.append(rng.choice([0x20, 0x09, 0x0D, 0x0A, 0x0C, 0x0B, 0xA0, 0x3000]))
            elif pick < 0.7:
                units.append(rng.randint(0x80, 0xFFFF))
            elif pick < 0.85:
                units.extend([rng.randint(0xD800, 0xDBFF), rng.randint(0xDC00, 0xDFFF)])
            elif pick < 0.95:
                units.append(rng.randint(0xD800, 0xDFFF))
            else:
                units.append(0)
        yield units


def main(path):
    rng = random.Random(20261216)
    with open(path, "w") as out:
        for data in utf8_cases(rng):
            expected = expect_utf16(data)
            out.write("u8 %s %s\n" % (hexs(data), "ERR" if expected is None else units_hex(expected)))
        for units in utf16_cases(rng):
            expected = expect_utf8(units)
            out.write("u16 %s %s\n" % (units_hex(units), hexs(expected)))
            trimmed = expected.rstrip(BLANKS)
            out.write("u16t %s %s\n" % (units_hex(units), hexs(trimmed)))


if __name__ == "__main__":
    main(sys.argv[1])
