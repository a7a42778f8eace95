#!/usr/bin/env python3
"""Writes account domains the way another tool would, for the daemon to load.

Usage: write_registered_accounts.py ROOT SERVICE=LOGIN...
Writes, under ROOT's preferences folder, one enabled Orvale-ID account per argument in the domain
of SERVICE (a service identifier), with the unique ID "ACCOUNT-<n>" (n from 1, in the order given).
"""
import os
import plistlib
import sys


def main():
    root = sys.argv[1]
    domains = {}
    for n, argument in enumerate(sys.argv[2:], start=1):
        service, login = argument.split("=", 1)
        domains.setdefault(service, {})["ACCOUNT-%d" % n] = {"AccountType": 1, "LoginAs": login}
    folder = os.path.join(root, "var/mobile/Library/Preferences")
    os.makedirs(folder, exist_ok=True)
    for service, accounts in domains.items():
        with open(os.path.join(folder, "com.orvale.svx.service." + service + ".plist"), "wb") as f:
            plistlib.dump({"Accounts": accounts, "EnabledAccounts": list(accounts)}, f, fmt=plistlib.FMT_BINARY)


if __name__ == "__main__":
    main()
