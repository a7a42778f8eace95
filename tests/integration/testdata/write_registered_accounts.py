#!/usr/bin/env python3
"""Writes account domains the way another tool would, for the daemon to load.

Usage: write_registered_accounts.py [--as-set-up] ROOT SERVICE=LOGIN...
Writes, under ROOT's preferences folder, one enabled Orvale-ID account per argument in the domain
of SERVICE (a service identifier), with the unique ID "ACCOUNT-<n>" (n from 1, in the order given).
With --as-set-up each record also names its service, its profile ID ("P:" and the login) and the
login as its one validated alias, as the daemon stores an account it set up and registered.
"""
import os
import plistlib
import sys


def main():
    arguments = sys.argv[1:]
    as_set_up = arguments[:1] == ["--as-set-up"]
    if as_set_up:
        arguments = arguments[1:]
    root = arguments[0]
    domains = {}
    for n, argument in enumerate(arguments[1:], start=1):
        service, login = argument.split("=", 1)
        record = {"AccountType": 1, "LoginAs": login}
        if as_set_up:
            record["ServiceName"] = service
            record["AuthorizationID"] = "P:" + login
            record["Aliases"] = [{"Alias": login, "Status": 3}]
        domains.setdefault(service, {})["ACCOUNT-%d" % n] = record
    folder = os.path.join(root, "var/mobile/Library/Preferences")
    os.makedirs(folder, exist_ok=True)
    for service, accounts in domains.items():
        with open(os.path.join(folder, "com.orvale.svx.service." + service + ".plist"), "wb") as f:
            plistlib.dump({"Accounts": accounts, "EnabledAccounts": list(accounts)}, f, fmt=plistlib.FMT_BINARY)


if __name__ == "__main__":
    main()
