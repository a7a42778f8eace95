#include "daemon/delivery/delivery_fan_out.h"

#include <algorithm>
#include <set>
#include <utility>

#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/server/peer_message.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/redaction.h"

namespace svx {

using platform::Error;
using platform::Value;
using Data = Value::Data;

namespace {

constexpr const char* kLogCategory = "Delivery";
constexpr const char* kForceAttachmentKey = "ForceAttachmentMessage";
constexpr const char* kForceAttachmentDomain = "com.orvale.svx";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

std::string uriList(const std::vector<std::string>& uris) {
    std::string out = "(";
    for (const auto& uri : uris) {
        if (out.size() > 1)
            out += ", ";
        out += platform::redactedURIForLog(uri);
    }
    return out + ")";
}

std::string guidList(const std::set<std::string>& guids) {
    return uriList(std::vector<std::string>(guids.begin(), guids.end()));
}

// Peer tokens are secrets of their devices: lines show their size only.
std::string tokenText(const Data& token) {
    return platform::redactedTokenForLog(token);
}

Error sendError(std::int64_t code, Value::Dict info = {}) {
    return Error(SVXSendErrorDomainName, code, std::move(info));
}

const Value::Array* arrayIn(const Value::Dict& dict, const char* key) {
    const auto found = dict.find(key);
    return found == dict.end() ? nullptr : found->second.asArray();
}

}  // namespace

// One send's accounting, shared by the callbacks of its tokens.
struct SVXDeliveryFanOut::SendState {
    SVXDeliveryController::QueueEntry entry;
    std::vector<std::string> uris;
    std::string messageGUID;
    std::int64_t maxPayload = 0;
    bool forceAttachment = false;
    std::optional<Value> command;
    Value::Dict additionalDictionary;
    std::optional<Data> dataToEncrypt;
    bool completeSuccess = true;
    std::optional<Error> completeError;
    bool sendsDone = false;
    bool acksReported = false;
    // Set once an encryption failure reported the send's end: nothing more is reported.
    bool ended = false;
    std::set<std::string> remainingSends;
    std::set<std::string> remainingAcks;

    void allSendsReport(SVXDeliveryController& controller) {
        sendsDone = true;
        SVX_LOG_DEFAULT(kLogCategory,
                        "  All finished message sending message: %@   to: %@ completeSuccess: %@   "
                        "completeError: %@  remainingGUIDForSend: %@  already ACK'd: %@",
                        messageGUID, uriList(uris), yesNo(completeSuccess), completeError,
                        guidList(remainingSends), yesNo(acksReported));
        if (entry.block && !ended)
            entry.block(controller, uris, completeSuccess ? 0 : 2, completeError, true);
        completeError.reset();
    }
    void allAcksReport(SVXDeliveryController& controller) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "  All finished acks for message: %@   to: %@ completeSuccess: %@   completeError: %@  "
            "remainingACKs: %@",
            messageGUID, uriList(uris), yesNo(completeSuccess), completeError, guidList(remainingAcks));
        if (sendsDone || !entry.block || ended)
            return;
        acksReported = true;
        entry.block(controller, uris, completeSuccess ? 0 : 2, completeError, false);
        completeError.reset();
    }
};

SVXDeliveryFanOut::Collaborators SVXDeliveryFanOut::sharedCollaborators() {
    Collaborators c;
    c.encrypt = [](const std::optional<Data>& data, const std::string& myURI,
                   const std::optional<Data>& myIdentity, const std::string& toURI,
                   const std::optional<Data>& toToken, const std::string& service, std::int64_t priority,
                   EncryptionCompletion completion) {
        SVXEncryptionController::sharedInstance().encryptMessageData(
            data, myURI, myIdentity, toURI, toToken, service, priority, std::move(completion));
    };
    // A payload too large for a push message goes through the controller's attachment send.
    c.sendAttachment = [](SVXDeliveryController& controller, AttachmentSend send) {
        controller.sendAttachmentWithGuid(
            send.messageGUID, send.service, send.topic.value_or(std::string()), send.originalCommand,
            send.additionalDictionary, send.encryptedData, send.toToken, send.toID, send.fromID,
            send.fromIdentity, send.canUseLargePayload,
            // The attachment message's acknowledgement stands for the
            // token's; the acknowledged message itself is not handed on.
            [ack = std::move(send.ackBlock)] {
                if (ack)
                    ack(nullptr);
            },
            std::move(send.completionBlock));
    };
    c.forceAttachment = [] {
        static const bool force = platform::Preferences::shared()
                                      .copyValue(kForceAttachmentKey, kForceAttachmentDomain)
                                      .asBool()
                                      .value_or(false);
        return force;
    };
    return c;
}

SVXDeliveryFanOut::SVXDeliveryFanOut(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

SVXDeliveryController::FlushHook SVXDeliveryFanOut::flushHook() {
    return [this](SVXDeliveryController& controller, const std::vector<std::string>& uris,
                  const std::vector<std::string>& originalURIs, const std::string& service) {
        handleMessagesForURIs(controller, uris, originalURIs, service);
    };
}

std::int64_t SVXDeliveryFanOut::effectiveMaxPayloadSize(const platform::VroMessageDelivery& delivery,
                                                        bool canUseLargePayload) {
    const std::int64_t size = std::max<std::int64_t>(canUseLargePayload ? delivery.maxLargeMessageSize() : 0,
                                                     delivery.maxMessageSize());
    const float factor = canUseLargePayload ? 0.9f : 0.6f;
    const auto scaled = static_cast<std::int64_t>(static_cast<float>(size) * factor);
    return std::min(scaled, size - 1000);
}

void SVXDeliveryFanOut::handleMessagesForURIs(SVXDeliveryController& controller,
                                              const std::vector<std::string>& uris,
                                              const std::vector<std::string>& originalURIs,
                                              const std::string& service) {
    if (uris.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Handling message queue for display IDs: %@  (originalURIs: %@)",
                    uriList(uris), uriList(originalURIs));
    SVX_LOG_DEFAULT(kLogCategory, "   Queue: %zu keys", controller.queuedKeyCount());
    auto entries = controller.takeMessagesForURIs(originalURIs.empty() ? uris : originalURIs, service);
    if (!entries.empty())
        SVX_LOG_DEFAULT(kLogCategory, " Flushing message queue");
    for (const auto& entry : entries)
        sendEntry(controller, entry, uris);
    controller.checkFastDormancy();
}

void SVXDeliveryFanOut::sendEntry(SVXDeliveryController& controller,
                                  const SVXDeliveryController::QueueEntry& entry,
                                  const std::vector<std::string>& uris) {
    if (!entry.message)
        return;
    auto state = std::make_shared<SendState>();
    state->entry = entry;
    state->uris = uris;
    if (const auto id = entry.message->messageID()) {
        state->messageGUID = *id;
        SVX_LOG_DEBUG(kLogCategory, "Pulled message guid %@ out of msg", state->messageGUID);
    } else {
        state->messageGUID = platform::UUID::random().string();
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't pull message guid out of %@, using %@",
                        entry.message->className(), state->messageGUID);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Send Vro message action (Peers: %@)", uriList(uris));

    state->maxPayload = effectiveMaxPayloadSize(controller.messageDelivery(), entry.useLargeSize);
    state->forceAttachment = m_collaborators.forceAttachment && m_collaborators.forceAttachment();
    if (state->forceAttachment)
        SVX_LOG_ERROR(kLogCategory, "Forcing attachment message default set");
    state->additionalDictionary = entry.message->additionalDictionary().value_or(Value::Dict{});
    const auto body = entry.message->messageBody().value_or(Value::Dict{});
    if (const auto found = body.find(SVXCommandKey); found != body.end())
        state->command = found->second;
    state->dataToEncrypt = entry.dataToEncrypt;

    if (!state->dataToEncrypt) {
        bool sendAsAttachment = state->forceAttachment;
        SVX_LOG_DEBUG(kLogCategory,
                      "Checking the estimated payload size for message not requesting encryption... %d B",
                      static_cast<int>(body.size()));
        const Data* payload = nullptr;
        if (const auto found = body.find(SVXPayloadKey); found != body.end())
            payload = found->second.asData();
        else if (const auto bulked = body.find(SVXBulkedPayloadKey); bulked != body.end())
            payload = bulked->second.asData();
        if (payload &&
            static_cast<std::uint64_t>(payload->size()) >= static_cast<std::uint64_t>(state->maxPayload))
            sendAsAttachment = true;
        if (state->command && state->command->asInt() == kSVXAttachmentCommand) {
            SVX_LOG_DEFAULT(kLogCategory, "Attachment commands must not be forced to send as attachments");
            sendAsAttachment = false;
        }
        SVX_LOG_DEFAULT(kLogCategory, " sendAsAttachment? %@ The payload is %lu bytes.",
                        yesNo(sendAsAttachment), static_cast<unsigned long>(payload ? payload->size() : 0));
        if (sendAsAttachment) {
            state->additionalDictionary.erase(SVXPayloadKey);
            state->additionalDictionary.erase(SVXBulkedPayloadKey);
            SVX_LOG_DEFAULT(
                kLogCategory,
                " message is bigger than max size, sending as an attachment message with GUID %@. "
                "This will require encryption.",
                state->messageGUID);
            state->dataToEncrypt = payload ? *payload : Data{};
        }
    }

    std::optional<std::vector<std::string>> sentTokenURIs;
    std::optional<std::vector<std::string>> filteredTokenURIs;
    std::optional<SVXRegistrationPropertyMap> propertyMap;
    if (entry.willSendBlock) {
        sentTokenURIs.emplace();
        filteredTokenURIs.emplace();
        if (entry.registrationProperties && entry.registrationProperties->hasAnyProperty())
            propertyMap.emplace();
    }

    const std::string sentinel = platform::UUID::random().string();
    state->remainingSends.insert(sentinel);
    state->remainingAcks.insert(sentinel);

    SVXPeerIDManager& peers = controller.peers();
    const Value::Dict listing =
        peers.sessionTokensForURIs(uris, entry.from, entry.service, entry.fromIdentity, false);
    bool sentAnything = false;
    std::set<Data> tokensSentForSend;
    SVXDeliveryController* controllerPtr = &controller;
    for (const auto& [uri, record] : listing) {
        SVX_LOG_DEFAULT(kLogCategory, "  => URI: %@", platform::redactedURIForLog(uri));
        const Value::Dict* devices = record.asDict();
        if (!devices)
            continue;
        const Value::Array* pushTokens = arrayIn(*devices, kSVXPeerRecordPushTokensKey);
        const Value::Array* sessionTokens = arrayIn(*devices, kSVXPeerRecordSessionTokensKey);
        const Value::Array* datesExpire = arrayIn(*devices, kSVXPeerRecordDatesExpireKey);
        if (!pushTokens)
            continue;
        std::set<Data> tokensSentForURI;
        for (std::size_t index = 0; index < pushTokens->size(); ++index) {
            const Data* token = (*pushTokens)[index].asData();
            if (!token)
                continue;
            std::optional<Data> sessionToken;
            if (sessionTokens && index < sessionTokens->size())
                if (const Data* found = (*sessionTokens)[index].asData())
                    sessionToken = *found;
            std::optional<platform::Date> expiry;
            if (datesExpire && index < datesExpire->size())
                expiry = (*datesExpire)[index].asDate();

            if (tokensSentForURI.count(*token)) {
                SVX_LOG_DEFAULT(kLogCategory, "    ** Already sent to this token, skipping");
                continue;
            }
            if (entry.onePerToken && tokensSentForSend.count(*token))
                continue;
            const std::string tokenURI = SVXDeliveryController::tokenURIForToken(*token, uri);
            if (!SVXRegistrationPropertiesAllowToken(entry.registrationProperties.get(), peers, uri, *token,
                                                     tokenURI, entry.from, entry.service,
                                                     propertyMap ? &*propertyMap : nullptr)) {
                if (filteredTokenURIs)
                    filteredTokenURIs->push_back(tokenURI);
                continue;
            }
            const std::string guid = platform::UUID::random().string();
            state->remainingSends.insert(guid);
            state->remainingAcks.insert(guid);
            if (sentTokenURIs)
                sentTokenURIs->push_back(tokenURI);
            sentAnything = true;

            if (entry.fakeMessage) {
                // A dry run: the caller learns what would be sent; nothing goes out.
                if (entry.block)
                    entry.block(controller, uris, 0, std::nullopt, true);
                break;
            }

            const Data tokenCopy = *token;
            const std::string uriCopy = uri;
            auto ackStep = [state, controllerPtr, guid, tokenCopy,
                            uriCopy](const std::shared_ptr<platform::SVXBaseMessage>& acked) {
                SVX_LOG_DEFAULT(kLogCategory, "  Finished ack'ing message: %@  to peer: %@   token: %@",
                                state->messageGUID, platform::redactedURIForLog(uriCopy),
                                tokenText(tokenCopy));
                if (state->remainingAcks.erase(guid) && state->remainingAcks.empty())
                    state->allAcksReport(*controllerPtr);
                if (const auto own = state->entry.message->deliveryAcknowledgementBlock())
                    own(acked);
            };
            auto sendDone = [state, guid, tokenCopy, uriCopy](
                                SVXDeliveryController& c, const std::optional<std::vector<std::string>>&,
                                std::int64_t result, const std::optional<Error>& error, bool lastCall) {
                // An attachment send also reports its own acknowledgements (last call NO): only
                // its last report is the token's send result.
                if (!lastCall)
                    return;
                SVX_LOG_DEFAULT(kLogCategory, "  Finished sending message: %@  to peer: %@   token: %@",
                                state->messageGUID, platform::redactedURIForLog(uriCopy),
                                tokenText(tokenCopy));
                state->completeSuccess = state->completeSuccess && result == 0;
                if (result != 0 && error && !state->completeError)
                    state->completeError = error;
                // Only a token's first report counts: a second one must not end the send early.
                if (state->remainingSends.erase(guid) && state->remainingSends.empty())
                    state->allSendsReport(c);
            };
            auto perTokenSend = [state, controllerPtr, ackStep, sendDone, tokenCopy, uriCopy, sessionToken,
                                 expiry](const std::optional<Data>& data, std::int64_t encryptionType) {
                auto copy = std::static_pointer_cast<SVXPeerMessage>(state->entry.message->copy());
                copy->setDeliveryAcknowledgementBlock(ackStep);
                if (data) {
                    if (encryptionType != 2)
                        copy->setEncryptionType(
                            std::string(platform::SVXEncryptionTypeStringFromEncryptionType(
                                static_cast<std::int32_t>(encryptionType))));
                    copy->setEncryptedData(*data);
                }
                if (expiry) {
                    const double left =
                        expiry->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate;
                    if (left > 0 && copy->timeout() > left) {
                        SVX_LOG_DEFAULT(
                            kLogCategory,
                            "Message timeout %f is longer than session token timeout %f, capping.",
                            copy->timeout(), left);
                        copy->setTimeout(left);
                    }
                }
                controllerPtr->sendVroMessage(copy, state->entry.service, state->entry.from, uriCopy,
                                              tokenCopy, sessionToken, state->uris, state->entry.fromIdentity,
                                              sendDone);
            };

            if (!state->dataToEncrypt) {
                perTokenSend(std::nullopt, 2);
            } else {
                auto attachment = m_collaborators.sendAttachment;
                auto encryptionStep =
                    [state, controllerPtr, perTokenSend, ackStep, sendDone, tokenCopy, uriCopy, attachment](
                        const std::optional<Data>&, std::int64_t encryptionType, bool success,
                        const std::optional<Data>& result, std::int32_t error) {
                        if (success && error == 0 && result) {
                            SVX_LOG_DEFAULT(kLogCategory,
                                            " message encryption success %@   Size %u  Max size: %d",
                                            state->messageGUID, static_cast<unsigned>(result->size()),
                                            static_cast<int>(state->maxPayload));
                            const bool asAttachment =
                                state->forceAttachment || static_cast<std::uint64_t>(result->size()) >=
                                                              static_cast<std::uint64_t>(state->maxPayload);
                            if (!asAttachment) {
                                perTokenSend(result, encryptionType);
                                return;
                            }
                            SVX_LOG_DEFAULT(
                                kLogCategory,
                                " encrypted message is bigger than max size, sending as an attachment "
                                "message with GUID %@",
                                state->messageGUID);
                            AttachmentSend send;
                            send.messageGUID = state->messageGUID;
                            send.service = state->entry.service;
                            send.topic = state->entry.message->topic();
                            send.originalCommand = state->command;
                            send.additionalDictionary = state->additionalDictionary;
                            send.encryptedData = *result;
                            send.toToken = tokenCopy;
                            send.toID = uriCopy;
                            send.fromID = state->entry.from;
                            send.fromIdentity = state->entry.fromIdentity;
                            send.canUseLargePayload = state->entry.useLargeSize;
                            send.ackBlock = ackStep;
                            send.completionBlock = sendDone;
                            attachment(*controllerPtr, std::move(send));
                            return;
                        }
                        SVX_LOG_ERROR(kLogCategory, " message encryption failure: %@ (Type: %d)",
                                      static_cast<int>(error), static_cast<int>(encryptionType));
                        // The first failure ends the send; the failed token's GUID stays counted, so no
                        // later report follows.
                        if (state->ended)
                            return;
                        state->ended = true;
                        if (state->entry.block)
                            state->entry.block(
                                *controllerPtr, state->uris, 3,
                                sendError(kSVXSendErrorEncryptionFailed,
                                          Value::Dict{{platform::kErrorDescriptionKey,
                                                       Value(platform::format("Failed encrypting message %ld",
                                                                              static_cast<long>(error)))}}),
                                true);
                    };
                m_collaborators.encrypt(state->dataToEncrypt, entry.from, entry.fromIdentity, uri, *token,
                                        entry.service, kSVXFanOutEncryptionPriority,
                                        std::move(encryptionStep));
            }
            tokensSentForURI.insert(*token);
            tokensSentForSend.insert(*token);
        }
    }

    if (entry.willSendBlock)
        entry.willSendBlock(controller, sentTokenURIs.value_or(std::vector<std::string>{}),
                            filteredTokenURIs.value_or(std::vector<std::string>{}),
                            propertyMap.value_or(SVXRegistrationPropertyMap{}));
    state->remainingAcks.erase(sentinel);
    if (sentAnything && state->remainingAcks.empty())
        state->allAcksReport(controller);
    state->remainingSends.erase(sentinel);
    if (sentAnything && state->remainingSends.empty())
        state->allSendsReport(controller);
    SVX_LOG_DEFAULT(kLogCategory, "Sent anything? %@", yesNo(sentAnything));
    if (!sentAnything && entry.block)
        entry.block(controller, uris, 1, sendError(kSVXSendErrorNothingSent), true);
}

}  // namespace svx
