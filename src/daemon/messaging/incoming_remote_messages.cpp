#include "daemon/messaging/incoming_remote_messages.h"

#include <cmath>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/delivery/account_remote_send.h"
#include "daemon/delivery/message_store.h"
#include "daemon/messaging/incoming_push_message.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/peer_uri.h"

namespace svx {

namespace {

using platform::Value;
constexpr const char* kLogCategory = "SVXDaemon";

Value optionalValue(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && platform::SVXNormalizedURI(a) == platform::SVXNormalizedURI(b);
}

}  // namespace

// The work state of one message, carried from step to step.
struct SVXDaemonIncomingRemoteMessages::Work {
    SVXDIncomingPushMessage message{Dict{}};
    std::string topic;
    std::shared_ptr<SVXDService> service;
    std::string fromID;
    std::optional<std::string> receivingURI;
    std::optional<std::string> guid;
    std::optional<std::int64_t> command;
    std::optional<std::string> peerResponseIdentifier;
    std::optional<bool> wantsAppAck;
    std::optional<bool> expectsPeerResponse;
    Value accessoryReport;
    std::optional<std::string> storageGUID;
    std::optional<Dict> opened;
};

SVXDaemonIncomingRemoteMessages::SVXDaemonIncomingRemoteMessages(
    SVXDIncomingRemoteCollaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

void SVXDaemonIncomingRemoteMessages::deleteStoredCopy(const std::optional<std::string>& storageGUID) const {
    if (storageGUID && !storageGUID->empty())
        m_collaborators.deleteIncomingMessageWithGUID(*storageGUID);
}

void SVXDaemonIncomingRemoteMessages::processIncomingRemoteMessage(
    const Dict& pushed, const std::optional<std::string>& topic, const std::string& fromID,
    const std::optional<std::string>& storedGUID, const std::optional<Dict>& opened) {
    // A push from outside never names itself opened: only the store keeps that, apart.
    Dict message = pushed;
    message.erase(kSVXStoredIncomingOpenedResultKey);
    // The message's payload and tokens come from outside: keys and size only.
    SVX_LOG_DEFAULT(kLogCategory, "_processIncomingRemoteMessage: %@ fromID: %@ forTopic: %@ storedGUID %@",
                    SVXDIncomingPushMessage::describe(message), fromID, optionalValue(topic),
                    optionalValue(storedGUID));
    if (!topic || topic->empty()) {
        deleteStoredCopy(storedGUID);
        return;
    }
    auto work = std::make_shared<Work>();
    work->message = SVXDIncomingPushMessage(message);
    work->topic = *topic;
    work->fromID = fromID;
    work->storageGUID = storedGUID;
    work->opened = opened;
    const SVXDIncomingPushMessage& push = work->message;

    const std::string handle = SVXStripURIPrefix(fromID);
    const bool blocked = !handle.empty() && m_collaborators.isBlocked(handle);
    SVX_LOG_DEBUG("BlockList", "filtering message for handle: %@ = %@", fromID, yesNo(blocked));
    if (blocked) {
        SVX_LOG_DEFAULT(kLogCategory, "Told to filter message from %@", fromID);
        deleteStoredCopy(storedGUID);
        return;
    }

    if (const auto expiry = push.integer(platform::SVXExpirationDateKey); expiry && *expiry != 0) {
        const platform::Date date = platform::Date::fromUnix(static_cast<double>(*expiry));
        SVX_LOG_DEFAULT(kLogCategory, "Message specifies an expiration date %@ %@",
                        Value(static_cast<long long>(*expiry)), Value(date));
        if (static_cast<double>(*expiry) - m_collaborators.now() + kSVXIncomingExpiryGrace < 0) {
            SVX_LOG_DEFAULT(kLogCategory, "Message for topic %@ has expired! Dropping.", *topic);
            deleteStoredCopy(storedGUID);
            return;
        }
    }

    work->guid = push.guid();
    if (work->guid && m_collaborators.checkIfDupeAndNoteGuid(*work->guid, *topic)) {
        SVX_LOG_DEFAULT(kLogCategory, "Received remote message %@ is a duplicate. Ignoring.", *work->guid);
        deleteStoredCopy(storedGUID);
        return;
    }

    work->command = push.command();
    work->receivingURI = push.receivingURI();
    if (const auto found = message.find(SVXAccessoryReportKey); found != message.end())
        work->accessoryReport = found->second;
    work->peerResponseIdentifier = push.peerResponseIdentifier();
    if (message.count(SVXWantsAppAckKey))
        work->wantsAppAck = push.flag(SVXWantsAppAckKey);
    if (message.count(SVXExpectsPeerResponseKey))
        work->expectsPeerResponse = push.flag(SVXExpectsPeerResponseKey);

    work->service = m_collaborators.serviceWithPushTopic(*topic);
    if (!work->service)
        SVX_LOG_ERROR(kLogCategory, "Found no service for topic! %@", *topic);
    else
        m_collaborators.noteIncomingMessageForService(work->service->identifier());

    if (const auto adHocName = push.string(SVXAdHocServiceKey)) {
        const std::shared_ptr<SVXDService> adHoc = m_collaborators.serviceWithName(*adHocName);
        SVX_LOG_DEFAULT(kLogCategory, "Found adHocServiceName %@, maps to %@", *adHocName,
                        adHoc ? Value(adHoc->identifier()) : Value());
        if (adHoc) {
            work->service = adHoc;
            work->topic = adHoc->pushTopic();
        }
    }

    const std::int64_t command = work->command.value_or(0);
    if (command == 130) {
        if (work->service)
            m_collaborators.handleIncomingRegistrationUpdate(
                fromID, work->receivingURI.value_or(""), *work->service,
                [this, storedGUID] { deleteStoredCopy(storedGUID); });
        else
            deleteStoredCopy(storedGUID);
        return;
    }
    if (command == 101) {
        if (work->guid)
            m_collaborators.cancelMessageID(*work->guid, work->topic);
        if (work->service && work->service->adHocServiceType() == 2) {
            m_collaborators.noteDefaultDeviceActivity();
            m_collaborators.messageDeliveredForService(work->service->identifier());
        }
    }

    if (work->receivingURI && command != 250 && command != 251) {
        const std::string stripped = SVXStripURIPrefix(*work->receivingURI);
        bool found = false;
        for (const auto& account : work->service ? m_collaborators.accountsOnService(work->service)
                                                 : std::vector<std::shared_ptr<SVXDAccount>>{}) {
            if (!account)
                continue;
            const std::vector<std::string> aliases = account->aliasStrings();
            if (std::find(aliases.begin(), aliases.end(), stripped) != aliases.end() ||
                account->vqdHandle() == *work->receivingURI) {
                found = true;
                break;
            }
        }
        if (!found) {
            SVX_LOG_ERROR(
                kLogCategory,
                "Processing received message %@ %@ for which we couldn't find a relevant account based on "
                "toIdentifier %@, cleaning it up.",
                optionalValue(storedGUID), SVXDIncomingPushMessage::describe(message), *work->receivingURI);
            deleteStoredCopy(storedGUID);
            return;
        }
    }

    if (equalsIgnoringCase(work->topic, kSVXNubraPairingTopic)) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Adding a delay of %f seconds to nubra Pairing Messages",
                        kSVXNubraPairingDelay);
        m_collaborators.dispatchAfter(kSVXNubraPairingDelay, [this, work] { storeAndQueue(work); });
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "  => Processing immediately");
    storeAndQueue(work);
}

void SVXDaemonIncomingRemoteMessages::storeAndQueue(const std::shared_ptr<Work>& work) {
    if (work->storageGUID) {
        SVX_LOG_DEFAULT(kLogCategory, "Processing message for stored guid %@", *work->storageGUID);
        queueWork(work, *work->storageGUID, true);
        return;
    }
    const std::shared_ptr<SVXDService> byTopic = m_collaborators.serviceWithPushTopic(work->topic);
    const std::uint32_t dataProtectionClass = byTopic ? byTopic->dataProtectionClass() : 0;
    m_collaborators.storeIncomingMessage(
        dataProtectionClass, work->message.dictionary(), work->topic, work->fromID,
        [this, work](const std::string& storageGUID, bool stored) { queueWork(work, storageGUID, stored); });
}

void SVXDaemonIncomingRemoteMessages::queueWork(const std::shared_ptr<Work>& work,
                                                const std::string& storageGUID, bool stored) {
    work->storageGUID = storageGUID;
    const Value description = SVXDIncomingPushMessage::describe(work->message.dictionary());
    SVX_LOG_DEFAULT(kLogCategory, "Broadcasting the receipt of message %@  (%@)  (topic: %@)", storageGUID,
                    description, work->topic);
    if (!stored)
        SVX_LOG_ERROR(kLogCategory, "Persisting failed for message %@  (%@)  (topic: %@)", storageGUID,
                      description, work->topic);
    const double timeout = work->command == 104 ? kSVXIncomingAttachmentWorkTimeout : kSVXIncomingWorkTimeout;
    m_collaborators.enqueueBlock(
        [this, work](std::function<void()> done) { runWorkItem(work, std::move(done)); }, timeout,
        work->topic);
}

void SVXDaemonIncomingRemoteMessages::runWorkItem(const std::shared_ptr<Work>& work,
                                                  std::function<void()> done) {
    auto continuation = [this, work, done = std::move(done)](const std::optional<Dict>& result) {
        continueWithResult(work, result);
        done();
    };
    if (work->opened) {
        SVX_LOG_DEFAULT(kLogCategory, "Stored message %@ was opened already, not opening it again",
                        optionalValue(work->storageGUID));
        continuation(work->opened);
        return;
    }
    if (work->command == 104)
        m_decryption.handleIncomingAttachmentMessage(work->message.dictionary(), work->topic, work->fromID,
                                                     std::move(continuation));
    else
        m_decryption.optionallyDecryptMessage(work->message.dictionary(), std::nullopt, work->topic,
                                              work->fromID, true, std::move(continuation));
}

void SVXDaemonIncomingRemoteMessages::continueWithResult(const std::shared_ptr<Work>& work,
                                                         const std::optional<Dict>& answered) {
    Dict result = answered.value_or(Dict{});
    // A payload opens once (its hash is noted, a session's counter moves on): the result stays with
    // the stored copy for a replay after a restart. An attachment's download is not kept.
    if (!work->opened && work->storageGUID && work->command != 104 &&
        result.count(kSVXIncomingMessageDecryptedDataKey))
        m_collaborators.keepOpenedIncomingMessage(*work->storageGUID, work->message.dictionary(), result);
    const SVXDIncomingPushMessage& push = work->message;
    if (work->command == 120)
        result = m_decryption.handleIncomingErrorReport(push.dictionary(), result, work->fromID,
                                                        work->service ? work->service->queryService() : "");
    Value::Array keys;
    for (const auto& entry : result)
        keys.emplace_back(entry.first);
    SVX_LOG_DEFAULT(kLogCategory, "Finished decrypting message topLevelPayload: %@", Value(std::move(keys)));

    if (const auto original = push.integer(platform::SVXOriginalCommandKey)) {
        const bool hasDecrypted = result.count(kSVXIncomingMessageDecryptedDataKey) > 0;
        SVX_LOG_DEFAULT(kLogCategory,
                        "Overflow attachment (with original command %@) -- checking for original payload? %@",
                        Value(static_cast<long long>(*original)), yesNo(hasDecrypted));
    }
    const SVXDIncomingPushMessage::Unpacked unpacked = push.unpack(result);
    if (push.integer(platform::SVXOriginalCommandKey) && unpacked.effectiveCommand != work->command)
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Pulled out original payload %@ or bulked payload %@ from attachment message, using original "
            "command.",
            yesNo(unpacked.decryptedData.has_value()), yesNo(unpacked.bulkedPayloads.has_value()));

    if (work->service && work->service->adHocServiceType() == 2 && unpacked.decryptedData) {
        m_collaborators.noteDefaultDeviceActivity();
        m_collaborators.messageReceivedForService(work->service->identifier(),
                                                  unpacked.decryptedData->size());
    }
    if (unpacked.bulkedPayloads)
        SVX_LOG_DEFAULT(kLogCategory, "Found rawBulkedData");
    const Value effective =
        unpacked.effectiveCommand ? Value(static_cast<long long>(*unpacked.effectiveCommand)) : Value();
    SVX_LOG_DEFAULT(
        kLogCategory,
        "For command %@ we have unpacked dictionaryPayload? %@ protobufPayload? %@ dataPayload? %@ "
        "bulkedPayloads? %@",
        effective, yesNo(unpacked.dictionaryPayload.has_value()), yesNo(unpacked.protobufPayload.has_value()),
        yesNo(unpacked.dataPayload.has_value()), yesNo(unpacked.bulkedPayloads.has_value()));

    if (m_nonMessaging.processNonMessagingPayloadWithCommand(
            unpacked.effectiveCommand, unpacked.dictionaryPayload, push.senderToken(), work->topic,
            work->receivingURI.value_or(""), work->fromID, work->peerResponseIdentifier, false)) {
        SVX_LOG_DEFAULT(
            kLogCategory, "Shouldn't broadcast for this command %@ for received message %@ with guid %@",
            work->command ? Value(static_cast<long long>(*work->command)) : Value(),
            SVXDIncomingPushMessage::describe(push.dictionary()), optionalValue(work->storageGUID));
        deleteStoredCopy(work->storageGUID);
        return;
    }
    if (unpacked.bulkedPayloads) {
        for (const Value& payload : *unpacked.bulkedPayloads) {
            SVX_LOG_DEFAULT(kLogCategory, "Processing bulked payload ...");
            broadcast(work, payload, result, unpacked.effectiveCommand);
        }
        return;
    }
    Value payload;
    if (unpacked.dictionaryPayload)
        payload = Value(*unpacked.dictionaryPayload);
    else if (unpacked.dataPayload)
        payload = Value(*unpacked.dataPayload);
    else if (unpacked.protobufPayload)
        payload = Value(*unpacked.protobufPayload);
    broadcast(work, payload, result, unpacked.effectiveCommand);
}

void SVXDaemonIncomingRemoteMessages::broadcast(const std::shared_ptr<Work>& work, const Value& payload,
                                                const Dict& resultMap,
                                                std::optional<std::int64_t> effectiveCommand) {
    Dict context;
    if (work->guid)
        context[SVXMessageContextOutgoingResponseIdentifierKey] = Value(*work->guid);
    if (work->peerResponseIdentifier)
        context[SVXMessageContextIncomingResponseIdentifierKey] = Value(*work->peerResponseIdentifier);
    if (work->expectsPeerResponse)
        context[SVXMessageContextExpectsPeerResponseKey] = Value(*work->expectsPeerResponse);
    if (work->wantsAppAck)
        context[SVXMessageContextWantsAppAckKey] = Value(*work->wantsAppAck);
    if (work->storageGUID)
        context[SVXMessageContextStorageGuidKey] = Value(*work->storageGUID);
    if (work->command)
        context[SVXMessageContextOriginalCommandKey] = Value(static_cast<long long>(*work->command));
    if (work->receivingURI)
        context[SVXMessageContextToIDKey] = Value(*work->receivingURI);
    SVX_LOG_DEBUG(kLogCategory, "Broadcast will include message context %@", Value(context));

    const std::optional<Data> token = work->message.senderToken();
    const Value clientSender = token && !token->empty() && !work->fromID.empty()
                                   ? Value(platform::SVXTokenURIForToken(*token, work->fromID))
                                   : Value();
    const Value storageGUID = optionalValue(work->storageGUID);
    const Value topic(work->topic);
    const Value toID = optionalValue(work->receivingURI);
    const Value fromID(work->fromID);

    const std::int64_t command = effectiveCommand.value_or(0);
    std::string selector;
    std::vector<Value> arguments;
    std::uint32_t capability = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages;
    switch (command) {
        case 242:
            selector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
            arguments = {payload, storageGUID, topic, toID, clientSender, Value(context)};
            capability = kSVXListenerCapConsumesLaunchOnDemandIncomingData;
            break;
        case 243:
            selector = "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:";
            arguments = {payload, storageGUID, topic, toID, clientSender, Value(context)};
            capability = kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf;
            break;
        case 250:
            SVX_LOG_DEFAULT(kLogCategory, "Broadcasting Tamsel Message top");
            selector = "accessoryDataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
            arguments = {payload, storageGUID, topic, toID, fromID, Value(context)};
            capability = kSVXListenerCapConsumesLaunchOnDemandIncomingData;
            break;
        case 251:
            SVX_LOG_DEFAULT(kLogCategory, "Broadcasting Tamsel Report Message top");
            selector =
                "accessoryReportMessageReceived:accessoryID:controllerID:withGUID:forTopic:toIdentifier:"
                "fromID:"
                "context:";
            arguments = {work->accessoryReport, fromID, toID, storageGUID, topic, toID, fromID,
                         Value(context)};
            break;
        default: {
            const bool empty =
                payload.isNull() ||
                ((payload.asDict() || payload.asArray() || payload.asData() || payload.asString()) &&
                 payload.size() == 0);
            if (command == 227 && empty) {
                SVX_LOG_ERROR(kLogCategory, "Received SVX message payload is empty, not delivering %@ %@",
                              storageGUID, topic);
                break;
            }
            selector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
            arguments = {Value(resultMap), storageGUID, payload, topic, toID, clientSender, Value(context)};
            break;
        }
    }
    if (selector.empty()) {
        SVX_LOG_ERROR(
            kLogCategory, "No broadcast desired for command %@ topic %@ -- deleting message with guid %@",
            effectiveCommand ? Value(static_cast<long long>(command)) : Value(), topic, storageGUID);
        deleteStoredCopy(work->storageGUID);
        return;
    }
    m_collaborators.enqueueBroadcast(
        [this, work, selector, arguments = std::move(arguments), command,
         note = m_collaborators.noteTakenByClients](const platform::qlm::BroadcastProxy& proxy) {
            if (proxy.isNil()) {
                SVX_LOG_ERROR(
                    kLogCategory,
                    "No broadcaster found - deleting incoming message %@ on topic %@ with no listeners",
                    optionalValue(work->storageGUID), work->topic);
                deleteStoredCopy(work->storageGUID);
                return;
            }
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Broadcasting %@ for received message with guid %@   broadcast topic: %@  (topic: %@)",
                proxy.description(), optionalValue(work->storageGUID), work->topic, work->topic);
            if (command == 250)
                SVX_LOG_DEFAULT(kLogCategory, "Broadcasting Tamsel Message brodcast block");
            else if (command == 251)
                SVX_LOG_DEFAULT(kLogCategory, "Broadcasting Tamsel Report Message brodcast block");
            // Kept as taken past a restart: a copy of it over the local link is a duplicate then.
            const auto sent = proxy.call(selector, arguments);
            if (sent && *sent > 0 && work->guid && note)
                note(*work->guid, work->service ? work->service->identifier() : work->topic);
        },
        work->topic, kSVXMessagingEntitlement, effectiveCommand, capability);
}

}  // namespace svx
