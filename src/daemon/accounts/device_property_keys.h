// Keys of a device entry (one of an account's other devices, as the identity servers list it and as
// the daemon merges it with what the pairing manager knows), the device-state bits of the paired
// devices, and the string forms that name a device in a sender ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/daemon_housekeeping.h"
#include "platform/peer_uri.h"
#include "platform/value.h"

namespace svx {

// Keys of a device entry. SVXDevicePropertyDefaultPairedDevice and SVXDevicePropertyLinkUUID (the
// Bluetooth UUID) are the socket options' keys (daemon_housekeeping.h).
inline constexpr const char* SVXDevicePropertyService = "service";
inline constexpr const char* SVXDevicePropertyPushToken = "push-token";
inline constexpr const char* SVXDevicePropertyIdentities = "identities";
inline constexpr const char* SVXDevicePropertyIdentitiesURI = "uri";
inline constexpr const char* SVXDevicePropertySubServices = "sub-services";
inline constexpr const char* SVXDevicePropertyName = "device-name";
inline constexpr const char* SVXDevicePropertyHardwareVersion = "hardware-version";
inline constexpr const char* SVXDevicePropertyLinkedUserURIs = "linked-user-uris";
inline constexpr const char* SVXDevicePropertyClientData = "client-data";
inline constexpr const char* SVXDevicePropertyIsQhvTrustedDevice = "is-qhv-trusted-device";
// Inside the client data: the device's personal public key (a byte buffer).
inline constexpr const char* SVXIdentityClientInfoPublicKey = "public-message-identity-key";
inline constexpr const char* SVXDevicePropertyPrivateDeviceData = "private-device-data";
inline constexpr const char* SVXDevicePropertyIdentifierOverride = "SVXDevicePropertyIdentifierOverride";
inline constexpr const char* SVXDevicePropertyIsActivePairedDevice = "SVXDevicePropertyIsActivePairedDevice";
inline constexpr const char* SVXDevicePropertyLocallyPresent = "SVXDevicePropertyLocallyPresent";
inline constexpr const char* SVXDevicePropertyDefaultLocalDevice = "SVXDevicePropertyDefaultLocalDevice";
inline constexpr const char* SVXDevicePropertyPairingProtocolVersion =
    "SVXDevicePropertyPairingProtocolVersion";
inline constexpr const char* SVXDevicePropertyMinCompatibilityVersion =
    "SVXDevicePropertyMinCompatibilityVersion";
inline constexpr const char* SVXDevicePropertyMaxCompatibilityVersion =
    "SVXDevicePropertyMaxCompatibilityVersion";

// Keys inside the private device data.
inline constexpr const char* SVXPrivateDeviceDataUniqueID = "u";
inline constexpr const char* SVXPrivateDeviceDataRegistrationDate = "d";

// The device ID that stands for the default paired device (letter case ignored).
inline constexpr const char* SVXDeviceDefaultPairedDeviceUniqueID = kSVXDefaultPairedDeviceID;

// Device-state bits the device-state notifier publishes per paired device.
inline constexpr std::uint64_t kSVXDeviceStatePropertiesIsConnected = 1ULL << 0;
inline constexpr std::uint64_t kSVXDeviceStatePropertiesIsNearby = 1ULL << 1;

// A sender ID that names a device: "device:" and its unique ID.
inline constexpr const char* kSVXDeviceIDPrefix = "device:";
// A sender ID that names a push token: "token:", the token in hexadecimal, "/" and a URI
// (platform/peer_uri.h).
using platform::kSVXTokenURIPrefix;
using platform::SVXStripPotentialTokenURI;
using platform::SVXTokenURIForToken;

// The sender ID of a device unique ID.
std::string SVXCopyIDForDeviceUniqueID(std::string_view deviceUniqueID);
// The device unique ID of a "device:" sender ID (letter case of the prefix ignored); the ID as
// given otherwise.
std::string SVXStripJqzIDPrefix(std::string_view senderID);
// The URI without its "tel:" or "mailto:" prefix (letter case of the prefix ignored).
std::string SVXStripURIPrefix(std::string_view uri);
// The likeliest URI of a login: "mailto:" for an e-mail address, "tel:" for a phone number, the
// login as given when it already has one of those prefixes or looks like neither.
std::string SVXBestGuessURI(std::string_view login);

}  // namespace svx
