#!/usr/bin/env python3
"""Writes a delta update's manifest for an installed tree, as an update's maker would.

make_manifest.py TREE OUT VERSION SOURCE HASH DEVICES COMMANDS [LEFTOVER]

VERSION is 1 to 3 (HASH and DEVICES are written from 2 and 3 on). COMMANDS is a JSON object of
relative paths and their command ("+", "-", "=" or "^"); they are written in the order the tree is
walked: pre-order, siblings by the bytes of their names, nothing below a "+" or "-" directory.
LEFTOVER, when given, is one more command line put before the end marker.
"""
import json
import os
import sys


def walk(root, relative, commands, out):
    path = os.path.join(root, relative) if relative else root
    for name in sorted(os.listdir(path), key=os.fsencode):
        child = f"{relative}/{name}" if relative else name
        command = commands.get(child)
        if command == "=":
            out.append(f"={child}\t1700000000\n")
        elif command:
            out.append(f"{command}{child}\n")
        full = os.path.join(root, child)
        if os.path.isdir(full) and not os.path.islink(full) and command not in ("+", "-"):
            walk(root, child, commands, out)


def main():
    tree, target, version, source, digest, devices, commands = sys.argv[1:8]
    lines = ["Wemd\n", f"{version}\n", f"{source}\n"]
    if int(version) >= 2:
        lines.append(f"{digest}\n")
    if int(version) >= 3:
        lines.append(f"{devices}\n")
    walk(tree, "", json.loads(commands), lines)
    if len(sys.argv) > 8:
        lines.append(sys.argv[8] + "\n")
    lines.append("xEOF\n")
    with open(target, "w", encoding="utf-8") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
