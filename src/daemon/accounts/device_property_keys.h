// Keys of a device entry (one of an account's other devices, as the identity servers list it and as
// the daemon merges it with what the pairing manager knows), the device-state bits of the paired
// devices, and the string forms that name a device in a sender ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/daemon_housekeeping.h"
#include "platform/device_properties.h"
#include "platform/peer_uri.h"
#include "platform/value.h"

namespace svx {

// Keys of a device entry, of its private data, the default-device aliases and the device-state
// bits (platform/device_properties.h).
using platform::kSVXDeviceStatePropertiesIsConnected;
using platform::kSVXDeviceStatePropertiesIsNearby;
using platform::SVXDeviceDefaultPairedDeviceUniqueID;
using platform::SVXDevicePropertyClientData;
using platform::SVXDevicePropertyDefaultLocalDevice;
using platform::SVXDevicePropertyHardwareVersion;
using platform::SVXDevicePropertyIdentifierOverride;
using platform::SVXDevicePropertyIdentities;
using platform::SVXDevicePropertyIdentitiesURI;
using platform::SVXDevicePropertyIsActivePairedDevice;
using platform::SVXDevicePropertyIsQhvTrustedDevice;
using platform::SVXDevicePropertyLinkedUserURIs;
using platform::SVXDevicePropertyLocallyPresent;
using platform::SVXDevicePropertyMaxCompatibilityVersion;
using platform::SVXDevicePropertyMinCompatibilityVersion;
using platform::SVXDevicePropertyName;
using platform::SVXDevicePropertyPairingProtocolVersion;
using platform::SVXDevicePropertyPrivateDeviceData;
using platform::SVXDevicePropertyPushToken;
using platform::SVXDevicePropertyService;
using platform::SVXDevicePropertySubServices;
using platform::SVXPrivateDeviceDataRegistrationDate;
using platform::SVXPrivateDeviceDataUniqueID;
// Inside the client data: the device's personal public key (a byte buffer).
inline constexpr const char* SVXIdentityClientInfoPublicKey = "public-message-identity-key";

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
