#!/usr/bin/env python3
"""Counts the stored outgoing messages with a GUID, as another tool reads the daemon's stores.

Usage: count_stored_outgoing.py ROOT GUID
Prints the number of rows of outgoing_message with that guid or identifier in every message database under ROOT.
"""
import glob
import os
import sqlite3
import sys


def main():
    root, guid = sys.argv[1], sys.argv[2]
    count = 0
    for path in glob.glob(os.path.join(root, "var/mobile/Library/Sorvex/svx*.db")):
        connection = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            count += connection.execute("SELECT count(*) FROM outgoing_message WHERE guid = ? OR identifier = ?", (guid, guid)).fetchone()[0]
        except sqlite3.OperationalError:
            pass
        finally:
            connection.close()
    print(count)


if __name__ == "__main__":
    main()
