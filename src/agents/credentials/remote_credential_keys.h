// The credentials agent's messages between the two devices: maps keyed by the
// SVXRemoteCredentialKey constants, with an odd request command and its response one above.
// Both devices run this code, so the values only have to agree with themselves.
#pragma once

#include <cstdint>

#include "agents/credentials/credentials_account_sync_relay.h"

namespace svx {

inline constexpr const char* SVXRemoteCredentialServiceName = "com.orvale.private.zelkin.svxcredentials";

inline constexpr const char* SVXRemoteCredentialKeyRequestID = "svx-remote-credential-request-id";
inline constexpr const char* SVXRemoteCredentialKeyUserName = "svx-remote-credential-username";
inline constexpr const char* SVXRemoteCredentialKeyService = "svx-remote-credential-service";
inline constexpr const char* SVXRemoteCredentialKeyOutServiceID = "svx-remote-credential-out-service-id";
inline constexpr const char* SVXRemoteCredentialKeyOutSelfID = "svx-remote-credential-out-self-id";
inline constexpr const char* SVXRemoteCredentialKeyPasswordOrToken =
    "svx-remote-credential-password-or-token";
inline constexpr const char* SVXRemoteCredentialKeyBadPassword = "svx-remote-credential-bad-password";
inline constexpr const char* SVXRemoteCredentialKeyShowForgotPassword =
    "svx-remote-credential-show-forgot-password";
inline constexpr const char* SVXRemoteCredentialKeyShouldRememberPassword =
    "svx-remote-credential-should-remember-password";
inline constexpr const char* SVXRemoteCredentialKeyWasCancelled = "svx-remote-credential-was-cancelled";
inline constexpr const char* SVXRemoteCredentialKeyWasSavedInVelkor = "svx-remote-credential-was-saved";
inline constexpr const char* SVXRemoteCredentialKeyForgotPasswordClicked =
    "svx-remote-credential-forgot-password-clicked";
inline constexpr const char* SVXRemoteCredentialKeyQuilloAccountInfo =
    "svx-remote-credential-quillo-account-info";
inline constexpr const char* SVXRemoteCredentialKeyIdentifier = "svx-remote-credential-identifier";
inline constexpr const char* SVXRemoteCredentialKeyEncryptionKey = "svx-remote-credential-encryption-key";
inline constexpr const char* SVXRemoteCredentialKeyEncryptionClassAKey =
    "svx-remote-credential-encryption-class-a-key";
inline constexpr const char* SVXRemoteCredentialKeyEncryptionClassCKey =
    "svx-remote-credential-encryption-class-c-key";
inline constexpr const char* SVXRemoteCredentialKeyPrivateDeviceData =
    "svx-remote-credential-private-device-data";
inline constexpr const char* SVXRemoteCredentialKeyDeviceName = "svx-remote-credential-device-name";
inline constexpr const char* SVXRemoteCredentialKeyHardwareVersion = "svx-remote-credential-hardware-version";
inline constexpr const char* SVXRemoteCredentialKeyIDs = "svx-remote-credential-ids";
inline constexpr const char* SVXRemoteCredentialKeyLightQuery = "svx-remote-credential-light-query";
inline constexpr const char* SVXRemoteCredentialKeyAllowQuery = "svx-remote-credential-allow-query";
inline constexpr const char* SVXRemoteCredentialKeyIdStatusUpdates =
    "svx-remote-credential-id-status-updates";
inline constexpr const char* SVXRemoteCredentialKeyFromURI = "svx-remote-credential-from-uri";
inline constexpr const char* SVXRemoteCredentialKeyAccountMap = "svx-remote-credential-account-map";
// The serving side reads the service list under the literal "serviceTypes": the key is that.
inline constexpr const char* SVXRemoteCredentialKeyServiceTypes = "serviceTypes";

// The seconds a message may wait for the paired device.
inline constexpr double SVXMaxMessageTimeout = 3600.0 * 24 * 7;

}  // namespace svx
