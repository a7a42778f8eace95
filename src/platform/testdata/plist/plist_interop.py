#!/usr/bin/env python3
"""Checks our property-list codec against Python's plistlib, in both directions.

usage: plist_interop.py DIR

DIR holds files written by our encoder, named ours.<case>.<xml|bin>. Each is loaded with plistlib
and compared (types included) with the case's expected value below. Then plistlib writes every
case it can as theirs.<case>.<xml|bin> into DIR, for the caller to decode and compare. Prints one
line per mismatch and exits non-zero when there is any. The case names and values mirror the
table in plist_test.cpp.
"""

import datetime
import math
import os
import plistlib
import sys

REFERENCE = datetime.datetime(2001, 1, 1)


def date(seconds):
    return REFERENCE + datetime.timedelta(seconds=seconds)


CASES = {
    "integers": {
        "zero": 0, "byte": 255, "short": 65535, "word": 4294967295, "wide": 4294967296,
        "minus one": -1, "min": -(1 << 63), "max": (1 << 63) - 1, "above max": 1 << 63,
        "umax": (1 << 64) - 1,
    },
    "reals": [0.0, -2.5, 0.1, 1e300, -1.25e-300, 5e-324, float("inf"), float("-inf"), float("nan")],
    "booleans": [True, False],
    "strings": [
        "", "plain", "a string longer than fifteen bytes", "caf\u00e9", "\u65e5\u672c\u8a9e",
        "clef \U0001D11E and grin \U0001F600", "mixed \u00e9\u00e8 over fifteen units long \U0001F600",
        "tab\tline\nbreak", "<&>\"' ]]>",
    ],
    "dates": [date(0), date(-978307200), date(-31622400), date(700000000), date(-63113904000)],
    "data": [b"", b"\x00\x01\x02\xff", bytes(range(256)) * 2],
    "containers": {
        "empty array": [], "empty dict": {}, "": "empty key",
        "nested": [[[{"k": [1, {"x": "deep"}]}]]],
        "long array": list(range(20)),
        "wide dict": {"key%02d" % i: i for i in range(20)},
    },
    "many objects": ["s%d" % i for i in range(300)],
    "top level string": "just a string",
    "null in array": [None, 1],
}


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def main():
    directory = sys.argv[1]
    failures = 0
    for name in sorted(os.listdir(directory)):
        if not name.startswith("ours."):
            continue
        case = name[len("ours."):].rsplit(".", 1)[0]
        if case not in CASES:
            print("UNKNOWN CASE %s" % name)
            failures += 1
            continue
        try:
            with open(os.path.join(directory, name), "rb") as f:
                loaded = plistlib.load(f)
        except Exception as e:  # any refusal is a failure of our encoder
            print("PLISTLIB REFUSED %s: %r" % (name, e))
            failures += 1
            continue
        if not same(loaded, CASES[case]):
            print("MISMATCH %s: plistlib read %r, expected %r" % (name, loaded, CASES[case]))
            failures += 1

    for case, value in CASES.items():
        for suffix, fmt in (("xml", plistlib.FMT_XML), ("bin", plistlib.FMT_BINARY)):
            try:
                encoded = plistlib.dumps(value, fmt=fmt)
            except (TypeError, ValueError, OverflowError):
                continue  # None has no XML form
            with open(os.path.join(directory, "theirs.%s.%s" % (case, suffix)), "wb") as f:
                f.write(encoded)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
