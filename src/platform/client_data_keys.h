// Keys of the client data a device registers with the identity servers and that peers read back
// from an identity query: its public message-protection identity and its capability flags.
#pragma once

namespace svx::platform {

inline constexpr const char* SVXIdentityClientInfoName = "public-message-identity-key";
inline constexpr const char* SVXIdentityClientInfoVersion = "public-message-identity-version";
inline constexpr const char* SVXRegistrationPropertyShowPeerErrors = "show-peer-errors";
inline constexpr const char* SVXRegistrationPropertySupportsInlineAttachments = "supports-inline-attachments";
inline constexpr const char* SVXRegistrationPropertySupportsKeepReceipts = "supports-keep-receipts";
inline constexpr const char* SVXRegistrationPropertySupportsLocationSharing = "supports-location-sharing";
inline constexpr const char* SVXRegistrationPropertySupportsMediaV2 = "supports-media-v2";
inline constexpr const char* SVXRegistrationPropertyOptionallyReceiveTypingIndicator =
    "optionally-receive-typing-indicators";

// The client-data key of the public identity.
inline const char* SVXIdentityClientInfoNameString() {
    return SVXIdentityClientInfoName;
}

}  // namespace svx::platform
