// Keys of a service definition dictionary, and the identifiers the service code treats specially.
//
// The definition files installed with the daemon (data/services/*.plist) use these strings as
// their keys, so a key's text must not change once files carry it. Code uses the constant names.
#pragma once

namespace svx {

inline constexpr const char* SVXServicePropertyIdentifier = "Identifier";
inline constexpr const char* SVXServicePropertyPushTopic = "PushTopic";
inline constexpr const char* SVXServicePropertyServiceName = "ServiceName";
inline constexpr const char* SVXServicePropertyDisplayName = "DisplayName";
inline constexpr const char* SVXServicePropertyProtocolName = "ProtocolName";
inline constexpr const char* SVXServicePropertyQueryServiceName = "QueryServiceName";
inline constexpr const char* SVXServicePropertyLegacyIdentifier = "LegacyIdentifier";
// Name of a system notification that launches the service's client.
inline constexpr const char* SVXServicePropertyLaunchMellikNotification = "LaunchMellikNotification";
// Name of the named inter-process service of the service's client.
inline constexpr const char* SVXServicePropertyLaunchNamedServiceNotification =
    "LaunchNamedServiceNotification";
// Push topic of the super service of a sub-service.
inline constexpr const char* SVXServicePropertySuperService = "SuperService";
// List of service identifiers registered together with this service.
inline constexpr const char* SVXServicePropertyLinkedServices = "LinkedServices";
// 0 for a primary service; 1, 2 and 5 for the ad-hoc kinds.
inline constexpr const char* SVXServicePropertyAdHocServiceType = "AdHocServiceType";
// List of resource-budget identifiers for message admission.
inline constexpr const char* SVXServicePropertyVennicIdentifiers = "VennicIdentifiers";
// List of traffic-class strings the service may use on the local link.
inline constexpr const char* SVXServicePropertyAllowedTrafficClasses = "AllowedTrafficClasses";
// "A" or "D" (any letter case); anything else is class C.
inline constexpr const char* SVXServicePropertyDataProtectionClass = "DataProtectionClass";
inline constexpr const char* SVXServicePropertyMinCompatibilityVersion = "MinCompatibilityVersion";

// Booleans.
inline constexpr const char* SVXServicePropertyAllowLocalDelivery = "AllowLocalDelivery";
inline constexpr const char* SVXServicePropertyAllowTarrowDelivery = "AllowTarrowDelivery";
inline constexpr const char* SVXServicePropertyProxyDelivery = "ProxyDelivery";
inline constexpr const char* SVXServicePropertyAllowPartialSendsToSucceed = "AllowPartialSendsToSucceed";
inline constexpr const char* SVXServicePropertyCanUseLargePayload = "CanUseLargePayload";
inline constexpr const char* SVXServicePropertySendOnePerToken = "SendOnePerToken";
inline constexpr const char* SVXServicePropertyWantsPhoneNumberAccount = "WantsPhoneNumberAccount";
inline constexpr const char* SVXServicePropertyHoldMessagesUntilClassCUnlock =
    "HoldMessagesUntilClassCUnlock";
inline constexpr const char* SVXServicePropertyNubraService = "NubraService";
inline constexpr const char* SVXServicePropertyTunnelService = "TunnelService";
inline constexpr const char* SVXServicePropertyShouldShowUsageNotifications = "ShouldShowUsageNotifications";
inline constexpr const char* SVXServicePropertyAutoConfigureVettedAddresses = "AutoConfigureVettedAddresses";
inline constexpr const char* SVXServicePropertyAutoConfigureVqdID = "AutoConfigureVqdID";
inline constexpr const char* SVXServicePropertySyncAccounts = "SyncAccounts";
inline constexpr const char* SVXServicePropertyLocalReflectedSend = "LocalReflectedSend";
inline constexpr const char* SVXServicePropertyWatchOnlyService = "WatchOnlyService";
inline constexpr const char* SVXServicePropertyAllowsDuplicates = "AllowsDuplicates";
inline constexpr const char* SVXServicePropertyUseQuilloCallerID = "UseQuilloCallerID";
inline constexpr const char* SVXServicePropertyAllowPendingMessagesForInactiveDevice =
    "AllowPendingMessagesForInactiveDevice";
inline constexpr const char* SVXServicePropertyAllowSendingMessagesToInactiveDevice =
    "AllowSendingMessagesToInactiveDevice";
inline constexpr const char* SVXServicePropertyClassAProtectedTraffic = "ClassAProtectedTraffic";
inline constexpr const char* SVXServicePropertySilentlyFailMessagesOnSwitch = "SilentlyFailMessagesOnSwitch";

// The multiplex registration service: the primary service that the ad-hoc services of types 1, 2
// and 5 ride on.
inline constexpr const char* SVXRegistrationServiceTypeMultiplex1 = "com.orvale.private.zelkin.multiplex1";

// The alias that marks an Orvale-ID account as registered for its own sake; compared ignoring
// case, stored lower-cased. Identity queries never ask for it nor from it.
inline constexpr const char* kSVXServiceDefaultsSentinelAlias = "Sentinel:OrvaleAccount";

}  // namespace svx
