#include "daemon/sessions/invitation_session_helpers.h"

#include <memory>
#include <vector>

#include "daemon/accounts/device_property_keys.h"
#include "daemon/sessions/cancel_message.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session_controller.h"
#include "daemon/sessions/session_payload_values.h"
#include "platform/device_support.h"
#include "platform/invitation_keys.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery.h"
#include "platform/mobile_network_manager.h"
#include "platform/network_support.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr std::size_t kNumberLength = 4;

// The bytes of a client-info value: a buffer as it is, a string as Base64 text.
std::optional<Value::Data> clientInfoBytes(const Value::Dict& clientInfo, std::string_view key) {
    const auto it = clientInfo.find(key);
    if (it == clientInfo.end())
        return std::nullopt;
    if (const Value::Data* data = it->second.asData())
        return *data;
    if (const std::string* text = it->second.asString())
        return platform::VroDataFromBase64String(*text);
    return std::nullopt;
}

std::optional<std::uint32_t> clientInfoNumber(const Value::Dict& clientInfo, std::string_view key) {
    const std::optional<Value::Data> bytes = clientInfoBytes(clientInfo, key);
    if (!bytes)
        return std::nullopt;
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < kNumberLength && i < bytes->size(); ++i)
        number |= static_cast<std::uint32_t>((*bytes)[i]) << (8 * i);
    return number;
}

// Little-endian whatever the host: both ends read the bytes the same way.
Value numberBytes(std::uint32_t number) {
    Value::Data bytes(kNumberLength);
    for (std::size_t i = 0; i < kNumberLength; ++i)
        bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
    return Value(std::move(bytes));
}

using SVXDSessionPayload::entry;
using SVXDSessionPayload::stringEntry;

platform::DeviceSupport& deviceSupportOf(const SVXInvitationDeviceState& device) {
    return device.deviceSupport ? *device.deviceSupport : platform::DeviceSupport::shared();
}

platform::MobileNetworkManager& mobileNetworkOf(const SVXInvitationDeviceState& device) {
    return device.mobileNetworkManager ? *device.mobileNetworkManager
                                       : platform::MobileNetworkManager::shared();
}

}  // namespace

bool SVXInvitationNegateFlag(std::uint32_t flag) {
    return (flag & 1u) == 0;
}

bool SVXInvitationIsAudioTopic(std::string_view topic) {
    return topic == kSVXInvitationAudioTopic;
}

std::string SVXInvitationCallTypeName(SVXInvitationCallType callType) {
    switch (callType) {
        case kSVXInvitationCallTypeVideo:
            return "video";
        case kSVXInvitationCallTypeAudio:
            return "audio";
        case kSVXInvitationCallTypeInvitation:
            return "invitation";
        default:
            return "unknown";
    }
}

std::string SVXInvitationHexStringFromData(const Value::Data& data) {
    return platform::VroHexStringFromData(data);
}

std::optional<Value::Data> SVXInvitationDataFromHexString(std::string_view text) {
    return platform::VroDataFromHexString(text);
}

Value::Dict SVXInvitationPersonDictionary(const std::optional<std::string>& personID) {
    if (!personID)
        return {};
    return {{platform::SVXPersonID, Value(*personID)}};
}

std::optional<std::uint32_t> SVXInvitationSessionIDFromClientInfo(const Value::Dict& clientInfo) {
    return clientInfoNumber(clientInfo, kSVXInvitationClientInfoSessionIDKey);
}

std::optional<std::uint32_t> SVXInvitationAudioOnlyFromClientInfo(const Value::Dict& clientInfo) {
    return clientInfoNumber(clientInfo, kSVXInvitationClientInfoAudioOnlyKey);
}

bool SVXInvitationIsReinitiate(const Value::Dict& clientInfo) {
    return clientInfoNumber(clientInfo, kSVXInvitationClientInfoReinitiateKey).value_or(0) != 0;
}

bool SVXInvitationHasReinitiateCapability(const Value::Dict& clientInfo) {
    return clientInfoNumber(clientInfo, kSVXInvitationClientInfoReinitiateCapabilityKey).value_or(0) != 0;
}

std::optional<Value::Data> SVXInvitationKeyExchangeDataFromClientInfo(const Value::Dict& clientInfo) {
    return clientInfoBytes(clientInfo, kSVXInvitationClientInfoKeyExchangeDataKey);
}

void SVXInvitationSetSessionID(std::optional<std::uint32_t> number, Value::Dict* clientInfo) {
    if (clientInfo)
        (*clientInfo)[kSVXInvitationClientInfoSessionIDKey] = numberBytes(number.value_or(0));
}

void SVXInvitationSetAudioOnly(std::optional<std::uint32_t> number, Value::Dict* clientInfo) {
    if (clientInfo)
        (*clientInfo)[kSVXInvitationClientInfoAudioOnlyKey] = numberBytes(number.value_or(0));
}

void SVXInvitationSetReinitiate(std::optional<std::uint32_t> number, Value::Dict* clientInfo) {
    if (number && clientInfo)
        (*clientInfo)[kSVXInvitationClientInfoReinitiateKey] = numberBytes(*number);
}

void SVXInvitationSetReinitiateCapability(std::optional<std::uint32_t> number, Value::Dict* clientInfo) {
    if (number && clientInfo)
        (*clientInfo)[kSVXInvitationClientInfoReinitiateCapabilityKey] = numberBytes(*number);
}

void SVXInvitationSetKeyExchangeData(const std::optional<Value::Data>& data, Value::Dict* clientInfo) {
    if (!data || !clientInfo)
        return;
    (*clientInfo)[kSVXInvitationClientInfoKeyExchangeDataKey] = Value(*data);
    (*clientInfo)[kSVXInvitationClientInfoKeyExchangeVersionKey] = Value(std::uint64_t{1});
}

Value::Array SVXInvitationPeerList(const std::optional<std::string>& peerID,
                                   const std::optional<Value::Data>& pushToken) {
    Value::Dict peer;
    if (peerID)
        peer[kSVXInvitationPeerIDKey] = Value(*peerID);
    if (pushToken)
        peer[kSVXInvitationPeerPushTokenKey] = Value(*pushToken);
    return {Value(std::move(peer))};
}

bool SVXInvitationSIMCheckNotNeeded(const SVXInvitationDeviceState& device) {
    if (!deviceSupportOf(device).isTelephonyDevice())
        return true;
    auto& network = device.networkSupport ? *device.networkSupport : platform::NetworkSupport::shared();
    if (network.allowAnyNetwork())
        return true;
    return mobileNetworkOf(device).isAirplaneModeEnabled();
}

bool SVXInvitationSIMReadyToAccept(const SVXInvitationDeviceState& device) {
    if (SVXInvitationSIMCheckNotNeeded(device))
        return true;
    auto& mobile = mobileNetworkOf(device);
    return mobile.inValidSIMState() && !mobile.isSIMLocked();
}

bool SVXInvitationSIMReadyToCall(const SVXInvitationDeviceState& device) {
    if (SVXInvitationSIMCheckNotNeeded(device))
        return true;
    auto& mobile = mobileNetworkOf(device);
    if (mobile.isSIMLocked()) {
        mobile.showSIMUnlock();
        return false;
    }
    return mobile.inValidSIMState();
}

bool SVXInvitationProcessPeers(const SVXDInvitationSession& session, const Value::Array& peers,
                               const std::string& conferenceID, const std::optional<std::string>& targetID) {
    if (peers.empty() || conferenceID.empty())
        return false;
    SVXDSessionController& controller = session.sessionController();
    controller.setPeerInfo(session.uniqueID(), peers, conferenceID);
    // The peer infos carry push tokens.
    const Value shownPeers = platform::redactedForLog(Value(peers));
    const std::string shownTarget = targetID.value_or("(null)");
    SVX_LOG_DEFAULT("Invitation", "  Processing peers: %@ for conferenceID: %@ and targetID: %@", shownPeers,
                    conferenceID, shownTarget);
    SVX_LOG_DEFAULT("Peers", "Processing peers: %@", shownPeers);
    bool accepted = false;
    for (const Value& peerValue : peers) {
        const Value::Dict* peer = peerValue.asDict();
        if (!peer)
            continue;
        const Value& status = entry(*peer, kSVXInvitationPeerStatusKey);
        const std::optional<std::string> peerID = stringEntry(*peer, kSVXInvitationPeerIDKey);
        const std::optional<std::string> canonical = stringEntry(*peer, kSVXInvitationPeerCanonicalIDKey);
        const std::string stripped = canonical ? SVXStripURIPrefix(*canonical) : std::string("(null)");
        // A status that is not a number is not 0.
        if (!status.isNull() && status.asIntegral() != 0) {
            SVX_LOG_DEFAULT("Invitation",
                            "  Skipping (non-0 status)   peerID: %@    status code: %@  canonical id: %@",
                            peerID.value_or("(null)"), status, stripped);
            continue;
        }
        controller.setAlternateDisplayID(session.uniqueID(), targetID, peerID, conferenceID);
        SVX_LOG_DEFAULT("Invitation", "     Peer: %@    Canonical: %@   Old: %@   New: %@", stripped,
                        peerID.value_or("(null)"), shownTarget, stripped);
        if (targetID && *targetID == stripped)
            SVX_LOG_DEFAULT("VC", "Peer ID did not change: %@", shownTarget);
        else
            SVX_LOG_DEFAULT("VC", "Peer ID was mapped from: %@ to: %@", shownTarget, stripped);
        accepted = true;
    }
    return accepted;
}

void SVXInvitationFixQueuedCancelPeers(const SVXDInvitationSession& session,
                                       platform::VroMessageDelivery* messageDelivery,
                                       const std::string& conferenceID) {
    if (!messageDelivery)
        return;
    for (const std::shared_ptr<platform::SVXBaseMessage>& message : messageDelivery->queuedMessages()) {
        const std::optional<Value::Dict> userInfo = message->userInfo();
        const std::optional<std::string> messageID =
            userInfo ? stringEntry(*userInfo, "ID") : std::optional<std::string>();
        SVX_LOG_DEFAULT("Invitation", "  Found queued message: %@  with ID: %@", message->description(),
                        messageID.value_or("(null)"));
        auto cancel = std::dynamic_pointer_cast<SVXCancelMessage>(message);
        if (!cancel)
            continue;
        const std::optional<Value::Array> peers = cancel->peers();
        const std::optional<Value::Data> token = cancel->sessionToken();
        if ((peers && !peers->empty()) || !token || SVXInvitationHexStringFromData(*token) != conferenceID)
            continue;
        std::optional<Value::Array> fixed =
            session.sessionController().peerInfoForDisplayID(session.uniqueID(), messageID, conferenceID, {});
        SVX_LOG_DEFAULT("Invitation", "  Fixing peers for ID: %@ => %@", messageID.value_or("(null)"),
                        fixed ? platform::redactedForLog(Value(*fixed)) : Value());
        cancel->setPeers(std::move(fixed));
    }
}

// --- logs of invitation values ---
namespace {

// Key-exchange data and push tokens leave a log line before the redaction helper could show a
// short one.
Value withoutKeyExchangeOrTokens(const Value& value) {
    if (const Value::Array* array = value.asArray()) {
        Value::Array out;
        out.reserve(array->size());
        for (const Value& each : *array)
            out.push_back(withoutKeyExchangeOrTokens(each));
        return Value(std::move(out));
    }
    const Value::Dict* dict = value.asDict();
    if (!dict)
        return value;
    Value::Dict out;
    for (const auto& [key, each] : *dict) {
        // A message body names the sender's token "P" and its addressee's "peer-push-token".
        if (key == kSVXInvitationPeerPushTokenKey || key == "P" ||
            key == kSVXInvitationMessagePeerPushTokenKey) {
            out.emplace(key, Value("present"));
        } else if (key == kSVXInvitationClientInfoKeyExchangeDataKey ||
                   key == platform::SVXVCPropertySKEData) {
            const Value::Data* data = each.asData();
            const std::string* text = each.asString();
            const std::size_t length = data ? data->size() : text ? text->size() : 0;
            out.emplace(key, Value("<" + std::to_string(length) + " bytes>"));
        } else {
            out.emplace(key, withoutKeyExchangeOrTokens(each));
        }
    }
    return Value(std::move(out));
}

}  // namespace

Value SVXInvitationValueForLog(const Value& value) {
    return platform::redactedForLog(withoutKeyExchangeOrTokens(value));
}

Value SVXInvitationValueForLog(const std::optional<Value::Dict>& dict) {
    return dict ? SVXInvitationValueForLog(Value(*dict)) : Value();
}

}  // namespace svx
