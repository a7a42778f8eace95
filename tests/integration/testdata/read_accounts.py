#!/usr/bin/env python3
"""Reads back the account domains under ROOT the way another tool would.

Usage: read_accounts.py ROOT
Prints one line per stored account, "account DOMAIN UNIQUE-ID", and one per alias entry,
"alias DOMAIN UNIQUE-ID ALIAS". A file that does not parse prints "unreadable DOMAIN".
"""
import os
import plistlib
import sys


def main():
    folder = os.path.join(sys.argv[1], "var/mobile/Library/Preferences")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".plist"):
            continue
        domain = name[: -len(".plist")]
        try:
            with open(os.path.join(folder, name), "rb") as f:
                values = plistlib.load(f)
        except Exception:
            print("unreadable", domain)
            continue
        accounts = values.get("Accounts") if isinstance(values, dict) else None
        if not isinstance(accounts, dict):
            continue
        for unique_id, record in accounts.items():
            print("account", domain, unique_id)
            for entry in (record.get("Aliases") or []) if isinstance(record, dict) else []:
                if isinstance(entry, dict) and isinstance(entry.get("Alias"), str):
                    print("alias", domain, unique_id, entry["Alias"])


if __name__ == "__main__":
    main()
