# Writes the paired-device list in its stored form (schema version 9200, one active pairing
# device without keys) as a binary property list, for a test to put into the credential store.
import plistlib
import sys

path, hzquuid = sys.argv[1], sys.argv[2]
# An optional third argument is the device's unique ID (its info has reached the daemon before).
identifier = sys.argv[3] if len(sys.argv) > 3 else None
device = {
    "linkuuid": hzquuid,
    "SVXDevicePropertyDefaultPairedDevice": True,
    "SVXDevicePropertyDefaultLocalDevice": True,
    "SVXDevicePropertyIsActivePairedDevice": True,
    "identities": [{"uri": "__localURI__"}],
    "private-device-data": {"u": "00000000-0000-0000-0000-000000000000"},
    "push-token": bytes(80),
}
if identifier:
    device["device-identifier"] = identifier
with open(path, "wb") as out:
    plistlib.dump({"schema-version": 9200, "paired-devices": [device]}, out, fmt=plistlib.FMT_BINARY)
