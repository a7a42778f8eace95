#!/usr/bin/env python3
"""Writes account domains the way another tool would, for the daemon to load.

Usage: write_foreign_accounts.py ROOT TOKEN
Writes, under ROOT's preferences folder:
  - an Orvale-ID account on com.orvale.qev whose aliases hold "." and "-", with a stored token;
  - two ad-hoc accounts whose records name each other as their primary;
  - an account only in com.orvale.tesmor's legacy domain;
  - a damaged domain file for com.orvale.private.xqc, which the daemon writes to.
"""
import os
import plistlib
import sys

PREFIX = "com.orvale.svx.service"


def write(root, domain, value):
    folder = os.path.join(root, "var/mobile/Library/Preferences")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, domain + ".plist"), "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_BINARY)


def domain(service_id, accounts):
    return {"Accounts": accounts, "EnabledAccounts": list(accounts)}


def main():
    root, token = sys.argv[1], sys.argv[2]
    write(root, PREFIX + ".com.orvale.qev", domain("com.orvale.qev", {
        "FOREIGN-ORVALE-1": {
            "AccountType": 1,
            "LoginAs": "first.last@example.com",
            "AuthToken": token,
            "Aliases": [
                {"Alias": "first.last@example.com", "Status": 3},
                {"Alias": "mary-jane@example.com", "Status": 3},
            ],
        }}))
    mardune = "com.orvale.private.zelkin.mardune"
    sharing = "com.orvale.private.zelkin.invitation.screensharing"
    write(root, PREFIX + "." + mardune, domain(mardune, {
        "FOREIGN-ADHOC-A": {
            "AccountType": 1,
            "LoginAs": "loop@example.com",
            "PrimaryServiceName": sharing,
            "PrimaryAccount": "FOREIGN-ADHOC-B",
            "RegistrationInfo": {"Status": 1},
        }}))
    write(root, PREFIX + "." + sharing, domain(sharing, {
        "FOREIGN-ADHOC-B": {
            "AccountType": 1,
            "LoginAs": "loop@example.com",
            "PrimaryServiceName": mardune,
            "PrimaryAccount": "FOREIGN-ADHOC-A",
            "RegistrationInfo": {"Status": 1},
        }}))
    write(root, PREFIX + ".Quillo", domain("Quillo", {
        "FOREIGN-LEGACY-1": {
            "AccountType": 1,
            "LoginAs": "legacy@example.com",
        }}))
    write_damaged(root)


DAMAGED = b"bplist00 this file was cut short \x00\x01\x02"


def write_damaged(root):
    folder = os.path.join(root, "var/mobile/Library/Preferences")
    with open(os.path.join(folder, PREFIX + ".com.orvale.private.xqc.plist"), "wb") as f:
        f.write(DAMAGED)


if __name__ == "__main__":
    main()
