// Keys of the session signalling payloads (INVITATION, ACCEPT, DECLINE, …) that two devices'
// daemons exchange in push messages. Both ends must agree on them; the values are our own.
#pragma once

namespace svx::platform {

inline constexpr const char* SVXDSessionMessageSessionID = "sid";
inline constexpr const char* SVXDSessionMessageWifiOnly = "wifi-only";
inline constexpr const char* SVXDSessionMessageBlob = "blob";
inline constexpr const char* SVXDSessionMessageTransportType = "transport";
inline constexpr const char* SVXDSessionMessageVersion = "version";
inline constexpr const char* SVXDSessionMessageKeyMaterial = "key-material";
inline constexpr const char* SVXDSessionMessageSelfSSRC = "ssrc";
inline constexpr const char* SVXDSessionMessageSelfSeqStart = "seq-start";
inline constexpr const char* SVXDSessionMessageUseCloudPairedControlChannel = "cloud-paired-control";
inline constexpr const char* SVXDSessionMessageDeclineOnNetworkError = "decline-on-network-error";
inline constexpr const char* SVXDSessionMessageParticipantID = "participant";
inline constexpr const char* SVXDSessionMessageContext = "context";
inline constexpr const char* SVXDSessionMessageInviteOptions = "invite-options";
inline constexpr const char* SVXDSessionMessageInfo = "info";

}  // namespace svx::platform
