// Keys of a device entry and of its private device data, the names that stand for the default
// paired device, and the named notifications that publish the paired devices' state: shared by
// the pairing records, the accounts, the registration bodies and the socket requests, each defined
// once here.
#pragma once

#include <cstdint>

namespace svx::platform {

// Keys of a device entry (a paired device's record, or one of an account's other devices).
inline constexpr const char* SVXDevicePropertyService = "service";
inline constexpr const char* SVXDevicePropertyIdentifier = "device-identifier";
inline constexpr const char* SVXDevicePropertyPushToken = "push-token";
inline constexpr const char* SVXDevicePropertyIdentities = "identities";
inline constexpr const char* SVXDevicePropertyIdentitiesURI = "uri";
inline constexpr const char* SVXDevicePropertySubServices = "sub-services";
inline constexpr const char* SVXDevicePropertyName = "device-name";
inline constexpr const char* SVXDevicePropertyHardwareVersion = "hardware-version";
inline constexpr const char* SVXDevicePropertyLinkedUserURIs = "linked-user-uris";
inline constexpr const char* SVXDevicePropertyClientData = "client-data";
inline constexpr const char* SVXDevicePropertyIsQhvTrustedDevice = "is-qhv-trusted-device";
inline constexpr const char* SVXDevicePropertyPrivateDeviceData = "private-device-data";
// The public message-protection keys of a device: class D, A and C.
inline constexpr const char* SVXDevicePropertyEncryptionKey = "EncryptionKey";
inline constexpr const char* SVXDevicePropertyEncryptionClassAKey = "EncryptionClassAKey";
inline constexpr const char* SVXDevicePropertyEncryptionClassCKey = "EncryptionClassCKey";
inline constexpr const char* SVXDevicePropertyIdentifierOverride = "SVXDevicePropertyIdentifierOverride";
inline constexpr const char* SVXDevicePropertyIsActivePairedDevice = "SVXDevicePropertyIsActivePairedDevice";
inline constexpr const char* SVXDevicePropertyLocallyPresent = "SVXDevicePropertyLocallyPresent";
inline constexpr const char* SVXDevicePropertyDefaultLocalDevice = "SVXDevicePropertyDefaultLocalDevice";
// A boolean: the entry (or a socket request) is for the default (active) paired device.
inline constexpr const char* SVXDevicePropertyDefaultPairedDevice = "SVXDevicePropertyDefaultPairedDevice";
// The device's Bluetooth UUID.
inline constexpr const char* SVXDevicePropertyLinkUUID = "linkuuid";
inline constexpr const char* SVXDevicePropertyPairingProtocolVersion =
    "SVXDevicePropertyPairingProtocolVersion";
inline constexpr const char* SVXDevicePropertyMinCompatibilityVersion =
    "SVXDevicePropertyMinCompatibilityVersion";
inline constexpr const char* SVXDevicePropertyMaxCompatibilityVersion =
    "SVXDevicePropertyMaxCompatibilityVersion";

// Keys inside the private device data.
inline constexpr const char* SVXPrivateDeviceDataVersion = "v";
inline constexpr const char* SVXPrivateDeviceDataSupportsWendry = "w";
inline constexpr const char* SVXPrivateDeviceDataSupportsTethering = "t";
inline constexpr const char* SVXPrivateDeviceDataSupportsSMSRelay = "s";
inline constexpr const char* SVXPrivateDeviceDataSupportsMMSRelay = "m";
inline constexpr const char* SVXPrivateDeviceDataSupportsPhoneCalls = "p";
inline constexpr const char* SVXPrivateDeviceDataProductBuildVersion = "pb";
inline constexpr const char* SVXPrivateDeviceDataProductName = "pn";
inline constexpr const char* SVXPrivateDeviceDataProductVersion = "pv";
inline constexpr const char* SVXPrivateDeviceDataUniqueID = "u";
inline constexpr const char* SVXPrivateDeviceDataRegistrationDate = "d";
inline constexpr const char* SVXPrivateDeviceDataColor = "c";
inline constexpr const char* SVXPrivateDeviceDataEnclosureColor = "ec";

// Stands for the default paired device wherever a device identifier or a Bluetooth UUID is
// expected (letter case ignored).
inline constexpr const char* kSVXDefaultPairedDeviceID = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* SVXDeviceDefaultPairedDeviceUniqueID = kSVXDefaultPairedDeviceID;
// A token URI whose URI contains this (letter case ignored) stands for the paired device; a
// paired device's record names it as its one identity.
inline constexpr const char* kSVXLocalURISentinel = "__localURI__";

// Device-state bits published per paired device, on the notification named
// "<SVXDeviceStateTokenPrefix>-<unique ID>".
inline constexpr const char* SVXDeviceStateTokenPrefix = "com.orvale.svx.device-state";
inline constexpr std::uint64_t kSVXDeviceStatePropertiesIsConnected = 1ULL << 0;
inline constexpr std::uint64_t kSVXDeviceStatePropertiesIsNearby = 1ULL << 1;

// Posted system-wide when a device was paired or unpaired; its state is 1 while the active paired
// device is paired, else 0.
inline constexpr const char* SVXPairingStateChangedNotification = "com.orvale.svx.pairing-state-changed";
// The default paired device's last activity, in whole seconds since the reference date, on the
// notification named "<SVXLastActivityTokenPrefix>-<unique ID>" (set, never posted).
inline constexpr const char* SVXLastActivityTokenPrefix = "com.orvale.svx.last-activity";

}  // namespace svx::platform
