#!/usr/bin/env python3
"""Copies a stored outgoing message under another GUID and account, as another tool would write it.

Usage: clone_stored_outgoing.py ROOT FROM NEW_GUID ACCOUNT
The first row of outgoing_message with guid or identifier FROM in each message database under ROOT
is written again with guid and identifier NEW_GUID and account_guid and main_account_guid ACCOUNT.
Prints the number of rows written.
"""
import glob
import os
import sqlite3
import sys


def main():
    root, source, guid, account = sys.argv[1:5]
    written = 0
    for path in glob.glob(os.path.join(root, "var/mobile/Library/Sorvex/svx*.db")):
        connection = sqlite3.connect(path)
        try:
            columns = [row[1] for row in connection.execute("PRAGMA table_info(outgoing_message)") if not row[5]]
            if not columns:
                continue
            names = ", ".join(columns)
            query = "SELECT %s FROM outgoing_message WHERE guid = ? OR identifier = ? LIMIT 1" % names
            for row in connection.execute(query, (source, source)).fetchall():
                values = dict(zip(columns, row))
                for column, value in (("guid", guid), ("identifier", guid), ("account_guid", account),
                                      ("main_account_guid", account)):
                    if column in values:
                        values[column] = value
                connection.execute("INSERT INTO outgoing_message (%s) VALUES (%s)" % (names, ", ".join("?" * len(columns))),
                                   [values[c] for c in columns])
                written += 1
            connection.commit()
        finally:
            connection.close()
    print(written)


if __name__ == "__main__":
    main()
