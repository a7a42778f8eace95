// Keys of the options map that every client socket request of the local-link controller takes.
#pragma once

#include "daemon/core/daemon_housekeeping.h"
#include "platform/device_properties.h"

namespace svx {

// The connection ID's three parts (strings; a missing part stays empty).
inline constexpr const char* SVXOpenSocketOptionAccountKey = "account";
inline constexpr const char* SVXOpenSocketOptionServiceKey = "service";
inline constexpr const char* SVXOpenSocketOptionStreamNameKey = "SVXOpenSocketOptionStreamNameKey";
// Exactly "udp" selects UDP; anything else, or nothing, TCP.
inline constexpr const char* SVXOpenSocketOptionProtocolKey = "protocol";
inline constexpr const char* SVXOpenSocketOptionProtocolUDP = "udp";
// `SVXOpenSocketOptionClientIDKey`, the client that owns the socket and the key of its clean-up,
// is set by the daemon.
// An integer priority level; 200 when absent.
inline constexpr const char* SVXOpenSocketOptionPriorityKey = "SVXOpenSocketOptionPriorityKey";
// An integer: 0 (or absent) lets the controller protect the data channel itself.
inline constexpr const char* SVXOpenSocketOptionEncryptionMethodKey =
    "SVXOpenSocketOptionEncryptionMethodKey";
// The device record's key (`SVXOpenSocketOptionHzqUUIDKey`, set by the daemon) and the device's
// unique ID (`SVXOpenSocketOptionDeviceUniqueIDKey`, defined with it);
// `SVXDevicePropertyDefaultPairedDevice` true makes the unique ID the default paired device's on an
// open.
// Present with any value: the socket belongs to a phone call.
inline constexpr const char* SVXOpenSocketOptionPhoneCallKey = "SVXOpenSocketOptionPhoneCallKey";
// A boolean of a suspend: check the device's traffic after 10 s instead of at once.
inline constexpr const char* SVXOpenSocketOptionSuspendWaitKey = "suspendWait";
// Defined with the others; the controller does not read them.
inline constexpr const char* SVXOpenSocketOptionDomainKey = "domain";
inline constexpr const char* SVXOpenSocketOptionSRTPProtocolVersionKey =
    "SVXOpenSocketOptionSRTPProtocolVersionKey";
// What session callers put under the account key.
inline constexpr const char* SVXOpenSocketOptionAccountDefault = "SVXOpenSocketOptionAccountDefault";

// The two entries of the default paired device's options.
inline constexpr const char* SVXUTunControlChannelLocalIdentityKey = "localIdentity";
inline constexpr const char* SVXUTunControlChannelRemoteIdentityKey = "remoteIdentity";

}  // namespace svx
