// Keys of the message contexts clients receive: with an incoming message, from the servers or the
// paired device, and with an update of their own outgoing message.
#pragma once

namespace svx {

inline constexpr const char* SVXMessageContextOutgoingResponseIdentifierKey =
    "SVXMessageContextOutgoingResponseIdentifier";
inline constexpr const char* SVXMessageContextIncomingResponseIdentifierKey =
    "SVXMessageContextIncomingResponseIdentifier";
inline constexpr const char* SVXMessageContextExpectsPeerResponseKey = "SVXMessageContextExpectsPeerResponse";
inline constexpr const char* SVXMessageContextWantsAppAckKey = "SVXMessageContextWantsAppAck";
inline constexpr const char* SVXMessageContextStorageGuidKey = "SVXMessageContextStorageGuid";
inline constexpr const char* SVXMessageContextOriginalCommandKey = "SVXMessageContextOriginalCommand";
inline constexpr const char* SVXMessageContextToIDKey = "SVXMessageContextToID";
// Only local messages carry these.
inline constexpr const char* SVXMessageContextSequenceNumberKey = "SVXMessageContextSequenceNumber";
inline constexpr const char* SVXMessageContextBroadcastTimeKey = "SVXMessageContextBroadcastTime";
inline constexpr const char* SVXMessageContextPriorityKey = "SVXMessageContextPriority";
inline constexpr const char* SVXMessageContextBroadcastIDKey = "SVXMessageContextBroadcastID";
// Local messages and the feedback on outgoing ones carry these.
inline constexpr const char* SVXMessageContextServiceIdentifierKey = "SVXMessageContextServiceIdentifierKey";
inline constexpr const char* SVXMessageContextOriginalDestinationDeviceKey =
    "SVXMessageContextOriginalDestinationDeviceKey";

}  // namespace svx
