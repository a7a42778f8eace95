#!/usr/bin/env python3
"""Writes what the media analysis daemon reads, as another tool would, under a test root.

    write_zentara_fixture.py ROOT library COUNT BIG_MEGABYTES
        the photo library: COUNT small photos "p0".. (newest first by index) and one photo "big"
        in the middle whose original has BIG_MEGABYTES of bytes
    write_zentara_fixture.py ROOT entitlement KIND
        a registry entry granting this user "com.orvale.zentarad.client" as KIND: true, false,
        number (1), string ("yes") or absent
"""
import datetime
import os
import plistlib
import sys

root, command = sys.argv[1], sys.argv[2]


def shared_dirs(path):
    os.makedirs(path, exist_ok=True)
    p = path
    while p != root and len(p) > len(root):
        os.chmod(p, 0o755)
        p = os.path.dirname(p)


if command == "library":
    count, big = int(sys.argv[3]), int(sys.argv[4])
    media = os.path.join(root, "var/mobile/Media")
    shared_dirs(os.path.join(media, "res"))
    epoch = datetime.datetime(2024, 1, 1)
    assets = []
    for i in range(count + 1):
        name = "big" if i == count // 2 else "p%d" % i
        path = "res/%s.jpg" % name
        with open(os.path.join(media, path), "wb") as f:
            if name == "big":
                chunk = bytes(range(256)) * 4096
                for _ in range(big):
                    f.write(chunk)
            else:
                f.write(("photo %d" % i).encode() * 64)
        created = epoch - datetime.timedelta(minutes=i)
        assets.append({
            "localIdentifier": name,
            "mediaType": 1,
            "kind": 0,
            "creationDate": created,
            "modificationDate": created,
            "hasThumbnail": True,
            "resources": [{"type": 1, "path": path, "locallyAvailable": True}],
        })
    library = os.path.join(media, "PhotoLibrary.plist")
    with open(library, "wb") as f:
        plistlib.dump({"assets": assets}, f, fmt=plistlib.FMT_BINARY)
    os.chmod(library, 0o644)
elif command == "entitlement":
    values = {"true": True, "false": False, "number": 1, "string": "yes"}
    kind = sys.argv[3]
    entitlements = {"com.orvale.zentarad.client": values[kind]} if kind in values else {"com.example.other": True}
    directory = os.path.join(root, "etc/sorvex/entitlements")
    shared_dirs(directory)
    entry = os.path.join(directory, "zentara-test.plist")
    with open(entry + ".new", "wb") as f:
        plistlib.dump({"user": os.geteuid(), "entitlements": entitlements}, f)
    os.chmod(entry + ".new", 0o644)
    os.rename(entry + ".new", entry)
else:
    sys.exit("unknown command " + command)
