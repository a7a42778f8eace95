// What a client may ask of the daemon: the entitlements read from the client's registry entry at
// grant time, the service identifier that stands for every service, and the capability bits and
// push commands a client declares when it sets up what it listens for.
//
// The values are part of the contract with the registry files and the client library, so they
// must never change once shipped; the names are what the code and the log lines use.
#pragma once

#include <array>
#include <cstdint>

namespace svx {

// ----- client entitlements ------------------------------------------------------------------------
// A value in the registry is either a list of service identifiers (the entitlement holds for
// exactly those services) or a boolean (true: for every service). The registration entitlement
// only ever counts as a list.
inline constexpr const char* kSVXRegistrationEntitlement = "com.orvale.private.svx.registration";
inline constexpr const char* kSVXMessagingEntitlement = "com.orvale.private.svx.messaging";
inline constexpr const char* kSVXSessionEntitlement = "com.orvale.private.svx.session";
inline constexpr const char* kSVXRegistrationResetEntitlement = "com.orvale.private.svx.registration-reset";
inline constexpr const char* kSVXNubraSignInHackEntitlement = "com.orvale.private.svx.nubra-sign-in-hack";
inline constexpr const char* kSVXEncryptionKeysEntitlement = "com.orvale.private.svx.encryption-keys";
inline constexpr const char* kSVXHighPriorityMessagingEntitlement =
    "com.orvale.private.svx.high-priority-messaging";
inline constexpr const char* kSVXUrgentPriorityMessagingEntitlement =
    "com.orvale.private.svx.urgent-priority-messaging";
inline constexpr const char* kSVXLurvaneEntitlement = "com.orvale.private.svx.lurvane";
inline constexpr const char* kSVXSelfSessionEntitlement = "com.orvale.private.svx.self-session";
inline constexpr const char* kSVXDeviceUUIDEntitlement = "com.orvale.private.svx.device-uuid";
inline constexpr const char* kSVXSessionPrivateEntitlement = "com.orvale.private.svx.session-private";
inline constexpr const char* kSVXBypassSizeCheckEntitlement = "com.orvale.private.svx.bypass-size-check";
inline constexpr const char* kSVXPreferInfraWiFiEntitlement = "com.orvale.private.svx.prefer-infra-wifi";
inline constexpr const char* kSVXLinkPreferencesEntitlement = "com.orvale.private.svx.link-preferences";
inline constexpr const char* kSVXLocalPairingEntitlement = "com.orvale.private.svx.local-pairing";
inline constexpr const char* kSVXLocalPairingAPIEntitlement = "com.orvale.private.svx.local-pairing-api";
inline constexpr const char* kSVXAccountSyncEntitlement = "com.orvale.private.svx.account-sync";
inline constexpr const char* kSVXAllowedTrafficClasses = "com.orvale.private.svx.allowed-traffic-classes";
inline constexpr const char* kSVXKeyRollingEntitlement = "com.orvale.private.svx.key-rolling";
inline constexpr const char* kSVXReportQuilloSpamEntitlement = "com.orvale.private.svx.report-quillo-spam";
inline constexpr const char* kSVXForceEncryptionOffEntitlement =
    "com.orvale.private.svx.force-encryption-off";
inline constexpr const char* kSVXSubServicesEntitlement = "com.orvale.private.svx.sub-services";
// Lets a client ask for home-automation relay tokens; the daemon signs those requests with the
// device's identity. The grant copies it after the 23 below. Grant it as a list naming the relay's
// service: like any entitlement, a true value would also let the client listen on every service.
inline constexpr const char* kSVXTamselRelayEntitlement = "com.orvale.private.svx.tamsel-relay";
// Lets a client sign the device's cloud account in, change it and sign it out (and run the test
// sign-in and sign-out): each of these changes the device's own account for every client, so only
// the account plug-ins hold it, as a true value in their registry entries. Copied at grant after
// the 23 below, like the relay's.
inline constexpr const char* kSVXNubraAccountEntitlement = "com.orvale.private.svx.nubra-account";

// Every entitlement a client can hold, in the order the grant copies them from the registry.
inline constexpr std::array<const char*, 23> kSVXClientEntitlements = {
    kSVXRegistrationEntitlement,
    kSVXMessagingEntitlement,
    kSVXSessionEntitlement,
    kSVXRegistrationResetEntitlement,
    kSVXNubraSignInHackEntitlement,
    kSVXEncryptionKeysEntitlement,
    kSVXHighPriorityMessagingEntitlement,
    kSVXUrgentPriorityMessagingEntitlement,
    kSVXLurvaneEntitlement,
    kSVXSelfSessionEntitlement,
    kSVXDeviceUUIDEntitlement,
    kSVXSessionPrivateEntitlement,
    kSVXBypassSizeCheckEntitlement,
    kSVXPreferInfraWiFiEntitlement,
    kSVXLinkPreferencesEntitlement,
    kSVXLocalPairingEntitlement,
    kSVXLocalPairingAPIEntitlement,
    kSVXAccountSyncEntitlement,
    kSVXAllowedTrafficClasses,
    kSVXKeyRollingEntitlement,
    kSVXReportQuilloSpamEntitlement,
    kSVXForceEncryptionOffEntitlement,
    kSVXSubServicesEntitlement,
};

// ----- services -----------------------------------------------------------------------------------
// A service identifier a client puts in its service (or notification-service) set to receive the
// callbacks of every service. "*" can never be a real service identifier (those are reverse-DNS
// names), so it cannot shadow one.
inline constexpr const char* SVXWildCardTopic = "*";

// ----- capability bits ----------------------------------------------------------------------------
// Declared by a client with its services. A broadcast whose required bits include any of these
// starts its clients on demand when none is connected.
inline constexpr std::uint32_t kSVXListenerCapConsumesLaunchOnDemandIncomingMessages = 1u << 0;
inline constexpr std::uint32_t kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates = 1u << 1;
inline constexpr std::uint32_t kSVXListenerCapConsumesLaunchOnDemandSessionMessages = 1u << 2;
inline constexpr std::uint32_t kSVXListenerCapConsumesLaunchOnDemandIncomingData = 1u << 3;
inline constexpr std::uint32_t kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf = 1u << 4;
inline constexpr std::uint32_t kSVXListenerCapConsumesLaunchOnDemandIncomingResource = 1u << 5;

inline constexpr std::uint32_t kSVXListenerCapsLaunchOnDemand =
    kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
    kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates |
    kSVXListenerCapConsumesLaunchOnDemandSessionMessages | kSVXListenerCapConsumesLaunchOnDemandIncomingData |
    kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf |
    kSVXListenerCapConsumesLaunchOnDemandIncomingResource;

// ----- push commands ------------------------------------------------------------------------------
// Push commands every client receives, whatever commands it declared.
inline constexpr std::array<std::int64_t, 6> kSVXCommandsAcceptedByEveryListener = {227, 242, 243,
                                                                                    244, 250, 251};

}  // namespace svx
