// The plain routines that invitation sessions, their signalling and the session controller's push
// callbacks share: call-type names, conference IDs as hex text, the person map of a relay call,
// the one-letter client-info map that travels with every invitation message and push, the
// one-peer list of a reply, the SIM rules for calls, and what the server's answer to an initiate
// does to the conference peer maps and to cancels queued before it. They hold no state. Main
// thread, like their callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx {

namespace platform {
class DeviceSupport;
class MobileNetworkManager;
class NetworkSupport;
class VroMessageDelivery;
}  // namespace platform

class SVXDInvitationSession;

// The kind of call an invitation is for.
using SVXInvitationCallType = std::int32_t;
inline constexpr SVXInvitationCallType kSVXInvitationCallTypeVideo = 0;
inline constexpr SVXInvitationCallType kSVXInvitationCallTypeAudio = 1;
inline constexpr SVXInvitationCallType kSVXInvitationCallTypeInvitation = 2;

// The push topic of audio calls.
inline constexpr const char* kSVXInvitationAudioTopic = "com.orvale.private.xqc";

// Keys of the client-info map. Numbers travel as 4 little-endian bytes.
inline constexpr const char* kSVXInvitationClientInfoSessionIDKey = "s";
inline constexpr const char* kSVXInvitationClientInfoAudioOnlyKey = "a";
inline constexpr const char* kSVXInvitationClientInfoReinitiateKey = "r";
inline constexpr const char* kSVXInvitationClientInfoReinitiateCapabilityKey = "h";
inline constexpr const char* kSVXInvitationClientInfoKeyExchangeDataKey = "k";
inline constexpr const char* kSVXInvitationClientInfoKeyExchangeVersionKey = "kv";

// Keys of the peer-info maps the server answers an initiate with, and of the pairs that address
// a message to one device.
inline constexpr const char* kSVXInvitationPeerIDKey = "id";
inline constexpr const char* kSVXInvitationPeerPushTokenKey = "push-token";
inline constexpr const char* kSVXInvitationPeerCanonicalIDKey = "canonical-id";
inline constexpr const char* kSVXInvitationPeerStatusKey = "status";

// The logical negation of the flag's lowest bit.
bool SVXInvitationNegateFlag(std::uint32_t flag);
bool SVXInvitationIsAudioTopic(std::string_view topic);
// "video", "audio", "invitation", else "unknown".
std::string SVXInvitationCallTypeName(SVXInvitationCallType callType);

// A conference ID is the hex text of the conference's session token; every conference ID is made
// here so that they all agree.
std::string SVXInvitationHexStringFromData(const platform::Value::Data& data);
// None for text that is not hex.
std::optional<platform::Value::Data> SVXInvitationDataFromHexString(std::string_view text);

// {SVXPersonID: personID}; empty without an ID.
platform::Value::Dict SVXInvitationPersonDictionary(const std::optional<std::string>& personID);

// --- client info ---
// A value is a byte buffer (maps built here) or the Base64 text of one (maps decoded from a
// push); a number is the buffer's first 4 bytes, little-endian, a shorter buffer giving only the
// bytes it has. An absent or unreadable value gives none, or false for the flags.
std::optional<std::uint32_t> SVXInvitationSessionIDFromClientInfo(const platform::Value::Dict& clientInfo);
std::optional<std::uint32_t> SVXInvitationAudioOnlyFromClientInfo(const platform::Value::Dict& clientInfo);
bool SVXInvitationIsReinitiate(const platform::Value::Dict& clientInfo);
bool SVXInvitationHasReinitiateCapability(const platform::Value::Dict& clientInfo);
std::optional<platform::Value::Data> SVXInvitationKeyExchangeDataFromClientInfo(
    const platform::Value::Dict& clientInfo);
// Store the number as 4 little-endian bytes; none stores four zero bytes. Nothing without a map.
void SVXInvitationSetSessionID(std::optional<std::uint32_t> number, platform::Value::Dict* clientInfo);
void SVXInvitationSetAudioOnly(std::optional<std::uint32_t> number, platform::Value::Dict* clientInfo);
// Only when both are present.
void SVXInvitationSetReinitiate(std::optional<std::uint32_t> number, platform::Value::Dict* clientInfo);
void SVXInvitationSetReinitiateCapability(std::optional<std::uint32_t> number,
                                          platform::Value::Dict* clientInfo);
// Only with data: the data under "k" and the number 1 under "kv".
void SVXInvitationSetKeyExchangeData(const std::optional<platform::Value::Data>& data,
                                     platform::Value::Dict* clientInfo);

// [{"id": peerID, "push-token": pushToken}], each entry only when present.
platform::Value::Array SVXInvitationPeerList(const std::optional<std::string>& peerID,
                                             const std::optional<platform::Value::Data>& pushToken);

// --- logs of invitation values ---
// A value as an invitation log line may show it: push tokens only as present, key-exchange data
// (client info "k", the key-exchange property) only by its length, and everything else as the
// redaction helper shows it.
platform::Value SVXInvitationValueForLog(const platform::Value& value);
platform::Value SVXInvitationValueForLog(const std::optional<platform::Value::Dict>& dict);

// --- SIM rules ---
// What they ask; each none is the process's own.
struct SVXInvitationDeviceState {
    platform::DeviceSupport* deviceSupport = nullptr;
    platform::NetworkSupport* networkSupport = nullptr;
    platform::MobileNetworkManager* mobileNetworkManager = nullptr;
};
// Not a telephony device, any network allowed, or airplane mode on (asked in that order).
bool SVXInvitationSIMCheckNotNeeded(const SVXInvitationDeviceState& device = {});
// No check needed, or the SIM in a valid state and not locked.
bool SVXInvitationSIMReadyToAccept(const SVXInvitationDeviceState& device = {});
// As accepting; a locked SIM also asks the user to unlock it.
bool SVXInvitationSIMReadyToCall(const SVXInvitationDeviceState& device = {});

// --- the server's answer to an initiate ---
// Stores the peers the server reached as the conference's peers in the session's controller and
// records `targetID` as the alternate display ID of each peer of status 0. Whether one had status
// 0; false, doing nothing, for no peers or no conference ID.
bool SVXInvitationProcessPeers(const SVXDInvitationSession& session, const platform::Value::Array& peers,
                               const std::string& conferenceID, const std::optional<std::string>& targetID);
// Addresses the queued cancels of the conference that have no peers yet to the conference's pairs.
void SVXInvitationFixQueuedCancelPeers(const SVXDInvitationSession& session,
                                       platform::VroMessageDelivery* messageDelivery,
                                       const std::string& conferenceID);

}  // namespace svx
