# Prints what a stored paired-device list holds, one line per fact, as this tool reads it.
import plistlib
import sys

with open(sys.argv[1], "rb") as f:
    stored = plistlib.load(f)
print("schema-version", stored.get("schema-version"))
for device in stored.get("paired-devices", []):
    uuid = device.get("linkuuid")
    print("device", uuid, "active" if device.get("SVXDevicePropertyIsActivePairedDevice") else "inactive")
    print("identifier", uuid, device.get("device-identifier"))
    for key in ("EncryptionKey", "EncryptionClassAKey", "EncryptionClassCKey"):
        value = device.get(key)
        print("key", uuid, key, value.hex() if isinstance(value, bytes) else "-")
    print("keys", uuid, ",".join(sorted(device)))
