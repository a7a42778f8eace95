#include "daemon/messaging/incoming_local_messages.h"

#include <cassert>
#include <filesystem>
#include <system_error>
#include <utility>

#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service.h"
#include "daemon/delivery/incoming_message.h"
#include "daemon/locallink/peers/utun_connection.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/gzip.h"
#include "platform/incoming_files.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "IncomingLocal";
constexpr std::uint32_t kClassC = 0;
constexpr std::uint32_t kClassA = 1;
// The paired device offers a copy again within minutes; this covers far more than it keeps in flight.
constexpr std::size_t kHeldMessagesKept = 4096;

using platform::Value;
using Dict = Value::Dict;
// The send parameters' names of a resource file and of the default paired device as destination.
constexpr const char* kResourceTransferURLKey = "SVXMessageResourceTransferURLKey";
constexpr const char* kDefaultPairedDeviceDestination = "SVXDefaultPairedDevice";
using Data = Value::Data;

Value optionalValue(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// A message map for the log: its keys, and the byte count of each byte buffer; never the content.
std::string contentSummary(const Value& value) {
    if (const Dict* dict = value.asDict()) {
        std::string out = "{";
        for (const auto& [key, inner] : *dict) {
            if (out.size() > 1)
                out += ", ";
            out += key + ": " + contentSummary(inner);
        }
        return out + "}";
    }
    if (const Data* data = value.asData())
        return platform::format("<%zu bytes>", data->size());
    if (value.isNull())
        return "nil";
    return platform::format("<%s>", value.kindName());
}

std::optional<Dict> decodeDictionary(const std::optional<Data>& data) {
    if (!data)
        return std::nullopt;
    return platform::ZqwDecodeDictionary(*data);
}

// The line each broadcast logs per client before it calls it; `%p` names the payload argument.
void logBroadcast(std::string_view kind, const platform::qlm::BroadcastProxy& proxy,
                  const std::vector<Value>& arguments, const std::string& topic,
                  const std::optional<std::string>& toID, const std::optional<std::string>& fromID) {
    const void* payload = arguments.empty() ? nullptr : static_cast<const void*>(&arguments.front());
    const std::string client = proxy.description();
    if (kind == "proxied") {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Broadcasting %@ for received local proxied quillo Command From Local Device message %p topic %@",
            client, payload, topic);
    } else if (kind == "relayed") {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Broadcasting %@ for received local proxied quillo Command message topic %@", client,
                        topic);
    } else if (kind == "text") {
        SVX_LOG_DEFAULT(kLogCategory, "Broadcasting %@ for received local SMS Text Message %p topic %@",
                        client, payload, topic);
    } else if (kind == "ack") {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Broadcasting %@ for received local app-level ack %@ topic %@ toIdentifier %@ fromID %@", client,
            arguments.empty() ? Value() : arguments.front(), topic, optionalValue(toID),
            optionalValue(fromID));
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Broadcasting %@ for received local %s %p topic %@ toIdentifier %@ fromID %@", client,
                        std::string(kind), payload, topic, optionalValue(toID), optionalValue(fromID));
    }
}

// The incoming context of a stored local record.
std::optional<Dict> recordContext(const std::optional<Dict>& record) {
    if (!record)
        return std::nullopt;
    const auto found = record->find(kSVXIncomingLocalMessageContextKey);
    if (found == record->end() || !found->second.asDict())
        return std::nullopt;
    return *found->second.asDict();
}

bool isMessagingCommand(std::int64_t command) {
    switch (command) {
        case 100:
        case 101:
        case 102:
        case 104:
        case 105:
        case 106:
        case 107:
        case 120:
        case 180:
        case 190:
        case 195:
            return true;
        default:
            return false;
    }
}

// A repeated file transfer wrote its file again: that copy is nobody's, so it goes at once. Only
// a file directly in the incoming files folder counts; the message came from the other device.
void removeFileOfDuplicate(const Data& message) {
    const auto map = platform::ZqwDecodeDictionary(message);
    const auto url = map ? map->find(kResourceTransferURLKey) : Dict::const_iterator{};
    if (!map || url == map->end() || !url->second.asString())
        return;
    const std::filesystem::path path = std::filesystem::path(*url->second.asString()).lexically_normal();
    if (!path.is_absolute() || path.parent_path() != platform::incomingFilePath() || !path.has_filename())
        return;
    std::error_code error;
    if (std::filesystem::remove(path, error))
        SVX_LOG_DEFAULT(kLogCategory, "Removed the file of a duplicate local message");
}

bool isTextCommand(std::int64_t command) {
    switch (command) {
        case 140:
        case 141:
        case 143:
        case 144:
        case 146:
        case 147:
        case 149:
            return true;
        default:
            return false;
    }
}
}  // namespace

SVXDaemonIncomingLocalMessages::SVXDaemonIncomingLocalMessages(SVXDIncomingLocalCollaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

std::string SVXDaemonIncomingLocalMessages::pairedDeviceUniqueID() const {
    return m_collaborators.pairedDeviceUniqueID().value_or(std::string());
}

// --- callbacks ---

void SVXDaemonIncomingLocalMessages::protobufReceived(const platform::SVXProtobuf& protobuf,
                                                      const Received& received) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming protobuf %p on service %@ command %@",
                    static_cast<const void*>(&protobuf), received.topic, Value(received.command));
    if (m_collaborators.checkIfDupeAndNoteGuid(received.messageUUID, received.topic)) {
        SVX_LOG_DEFAULT(kLogCategory, "Received local protobuf %@ is a duplicate. Ignoring.",
                        optionalValue(received.messageUUID));
        acknowledgeDuplicate(received);
        return;
    }
    auto record = incomingMessageStorageDictionary(Value(protobuf.dictionaryRepresentation()), received);
    m_collaborators.perform(std::nullopt, [this, protobuf, record = std::move(record), received] {
        continueWithPayload(protobuf, std::nullopt, record, received);
    });
}

void SVXDaemonIncomingLocalMessages::dataReceived(const Data& data, const Received& received) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming data %p on service %@ command %@",
                    static_cast<const void*>(&data), received.topic, Value(received.command));
    if (m_collaborators.checkIfDupeAndNoteGuid(received.messageUUID, received.topic)) {
        SVX_LOG_DEFAULT(kLogCategory, "Received local data %@ is a duplicate. Ignoring.",
                        optionalValue(received.messageUUID));
        acknowledgeDuplicate(received);
        return;
    }
    auto record = incomingMessageStorageDictionary(Value(data), received);
    m_collaborators.perform(std::nullopt, [this, data, record = std::move(record), received] {
        continueWithPayload(std::nullopt, data, record, received);
    });
}

void SVXDaemonIncomingLocalMessages::messageReceived(const Data& message, const Received& received) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming message %p on service %@ command %@",
                    static_cast<const void*>(&message), received.topic, Value(received.command));
    if (m_collaborators.checkIfDupeAndNoteGuid(received.messageUUID, received.topic)) {
        SVX_LOG_DEFAULT(kLogCategory, "Received local message %@ is a duplicate. Ignoring.",
                        optionalValue(received.messageUUID));
        removeFileOfDuplicate(message);
        acknowledgeDuplicate(received);
        return;
    }
    m_collaborators.perform(std::nullopt,
                            [this, message, received] { continueWithMessage(message, received); });
}

void SVXDaemonIncomingLocalMessages::receivedAppLevelAck(const Received& received) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming app level ack on service %@", received.topic);
    Received ack = received;
    ack.command = 244;
    ack.messageUUID = received.peerResponseIdentifier;
    ack.wantsAppAck = false;
    ack.expectsPeerResponse = false;
    auto record = incomingMessageStorageDictionary(Value(), ack);
    m_collaborators.perform(std::nullopt, [this, record = std::move(record), ack] {
        if (shouldStoreBeforeFirstUnlockIncomingLocalMessage(record, ack.btUUID, ack.topic))
            return;  // nobody acknowledges an acknowledgement
        processIncomingLocalMessage(Value(), ack.topic, 244, ack.deviceID, ack.btUUID, recordContext(record),
                                    std::nullopt, ack.priority);
    });
}

void SVXDaemonIncomingLocalMessages::continueWithPayload(std::optional<platform::SVXProtobuf> protobuf,
                                                         std::optional<Data> data,
                                                         const std::optional<Dict>& record,
                                                         const Received& received) {
    if (shouldStoreBeforeFirstUnlockIncomingLocalMessage(record, received.btUUID, received.topic,
                                                         acknowledgeOnceStored(received)))
        return;
    const auto service = m_collaborators.serviceWithPushTopic(received.topic);
    if (service && service->shouldProtectTrafficUsingClassA()) {
        const std::string device = pairedDeviceUniqueID();
        if (protobuf) {
            if (auto opened = decryptAOverCMessage(protobuf->data(), received.topic, device))
                protobuf->setData(std::move(*opened));
        } else if (data) {
            if (auto opened = decryptAOverCMessage(*data, received.topic, device))
                data = std::move(opened);
        }
    }
    const Value message = protobuf ? Value(protobuf->dictionaryRepresentation())
                          : data   ? Value(*data)
                                   : Value();
    processIncomingLocalMessage(message, received.topic, received.command, received.deviceID, received.btUUID,
                                recordContext(record), std::nullopt, received.priority);
}

void SVXDaemonIncomingLocalMessages::continueWithMessage(const Data& message, const Received& received) {
    const auto service = m_collaborators.serviceWithPushTopic(received.topic);
    const bool protectedWithClassA = service && service->shouldProtectTrafficUsingClassA();
    if (service && !protectedWithClassA) {
        const auto toID = m_collaborators.receivingIdentifier(service);
        const auto fromID = m_collaborators.sendingIdentifier(service, received.btUUID, 1);
        if (auto decoded = platform::ZqwDecodeDictionary(message);
            decoded && m_collaborators.processNonMessagingPayload(received.command, *decoded, received.topic,
                                                                  toID, fromID, service))
            return;
    }
    const auto record = incomingMessageStorageDictionary(Value(message), received);
    if (shouldStoreBeforeFirstUnlockIncomingLocalMessage(record, received.btUUID, received.topic,
                                                         acknowledgeOnceStored(received)))
        return;
    std::optional<Dict> map;
    if (protectedWithClassA) {
        const std::string device = pairedDeviceUniqueID();
        if (m_collaborators.areDataProtectionKeysAvailable(received.topic, kClassA, device))
            map = decodeDictionary(decryptAOverCMessage(message, received.topic, device));
    } else {
        map = platform::ZqwDecodeDictionary(message);
    }
    processIncomingLocalMessage(map ? Value(*map) : Value(), received.topic, received.command,
                                received.deviceID, received.btUUID, recordContext(record), std::nullopt,
                                received.priority);
}

// --- common processing ---

void SVXDaemonIncomingLocalMessages::processIncomingLocalMessage(
    const Value& message, const std::string& topic, std::int64_t command, const std::string& deviceID,
    const std::string& btUUID, const std::optional<Dict>& incomingContext,
    const std::optional<std::string>& storedGUID, std::optional<std::int32_t> priority) {
    assert(m_collaborators.isMainThread());
    static constexpr const char* kOperation = "_processIncomingLocalMessage";
    const Value none;
    const Value contextValue = incomingContext ? Value(*incomingContext) : Value();
    const Value& messageUUIDValue = contextValue[SVXMessageContextOutgoingResponseIdentifierKey];
    const std::optional<std::string> messageUUID =
        messageUUIDValue.asString() ? std::optional<std::string>(*messageUUIDValue.asString()) : std::nullopt;
    std::optional<std::uint32_t> sequenceNumber;
    if (const auto number = contextValue[SVXMessageContextSequenceNumberKey].asIntegral())
        sequenceNumber = static_cast<std::uint32_t>(*number);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Processing incoming local message storage guid %@ real message guid %@ topic %@ command %@",
        optionalValue(storedGUID), optionalValue(messageUUID), topic, Value(command));

    const auto service = m_collaborators.serviceWithPushTopic(topic);
    if (!service) {
        SVX_LOG_ERROR(kLogCategory, "%s: could not find SVXDService for topic %@", kOperation, topic);
        m_collaborators.deleteIncomingMessageWithGUID(storedGUID);
        return;
    }
    if (m_collaborators.isUnderFirstDataProtectionLock() && service->dataProtectionClass() == kClassC) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " => Deferring message, service wants messages after first unlock only");
        return;
    }
    m_collaborators.noteIncomingLocalMessageForService(service->identifier());
    m_collaborators.noteIncomingLocalMessage(topic);

    const auto toID = m_collaborators.receivingIdentifier(service);
    const auto fromID = m_collaborators.sendingIdentifier(service, btUUID, 1);

    auto record = std::make_shared<SVXIncomingMessageBroadcast>(
        nullptr, false, messageUUID, priority.value_or(0), deviceID, sequenceNumber.value_or(0));

    Dict context = incomingContext.value_or(Dict{});
    if (storedGUID)
        context[SVXMessageContextStorageGuidKey] = Value(*storedGUID);
    context[SVXMessageContextOriginalCommandKey] = Value(command);
    context[SVXMessageContextBroadcastTimeKey] = Value(m_collaborators.now());
    if (priority)
        context[SVXMessageContextPriorityKey] = Value(static_cast<long long>(*priority));
    context[SVXMessageContextBroadcastIDKey] = Value(static_cast<long long>(record->broadcastID()));
    context[SVXMessageContextServiceIdentifierKey] = Value(topic);
    if (toID)
        context[SVXMessageContextToIDKey] = Value(*toID);

    std::string broadcastTopic = topic;
    if (const auto super = service->superService(); super && !super->empty())
        broadcastTopic = *super;

    const Value guidArgument = optionalValue(storedGUID);
    const Value topicArgument(broadcastTopic);
    const Value toArgument = optionalValue(toID);
    const Value fromArgument = optionalValue(fromID);
    SVXDIncomingLocalBroadcast broadcast;
    broadcast.record = record;
    broadcast.topic = broadcastTopic;
    broadcast.command = command;
    const char* kind = "message";
    const auto argumentsWith = [&](const Value& first) {
        return std::vector<Value>{first,      guidArgument, topicArgument,
                                  toArgument, fromArgument, Value(context)};
    };

    if (isMessagingCommand(command)) {
        const auto ownIdentifier = m_collaborators.ownLocalIdentifier(service);
        const Dict* messageMap = message.asDict();
        const Value& dd = messageMap ? message["dd"] : none;
        const Value& uuid = messageMap ? message["U"] : none;
        const auto inner = dd.asData() ? platform::ZqwDecodeDictionary(*dd.asData()) : std::nullopt;
        Dict payload;
        payload[platform::SVXCommandKey] = Value(command);
        if (uuid.asString())
            if (auto bytes = platform::VroUUIDDataFromString(*uuid.asString()))
                payload["U"] = Value(std::move(*bytes));
        if (ownIdentifier) {
            payload["sP"] = Value(*ownIdentifier);
            payload["tP"] = Value(*ownIdentifier);
        }
        if (auto token = m_collaborators.pairedDevicePushToken())
            payload["t"] = Value(*token);
        if (inner) {
            if (const auto p = inner->find("p"); p != inner->end())
                payload["p"] = p->second;
            if (const auto dc = inner->find("Dc"); dc != inner->end())
                payload["Dc"] = dc->second;
        }
        Dict map;
        if (dd.asData())
            map["SVXIncomingMessageDecryptedData"] = dd;
        map["SVXIncomingMessageOriginalEncryptionType"] = Value("pair");
        map["SVXIncomingMessagePushPayload"] = Value(payload);
        SVX_LOG_DEFAULT(kLogCategory, "The message that will be broadcast is %@", contentSummary(Value(map)));
        broadcast.selector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = {Value(map), guidArgument, Value(payload), topicArgument,
                               toArgument, fromArgument, Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages;
        kind = "proxied";
    } else if (isTextCommand(command)) {
        broadcast.selector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = argumentsWith(message);
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData;
        kind = "text";
    } else if (command == 227) {
        const Dict first{{platform::SVXOriginalCommandKey, Value(command)},
                         {"SVXIncomingMessagePushPayload", message}};
        broadcast.selector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = {Value(first), guidArgument, message,       topicArgument,
                               toArgument,   fromArgument, Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages;
        record->setBroadcastNeedsClientAck(true);
        kind = "message";
    } else if (command == 242) {
        broadcast.selector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = argumentsWith(message);
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData;
        record->setBroadcastNeedsClientAck(true);
        kind = "data";
    } else if (command == 243) {
        broadcast.selector = "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = argumentsWith(message);
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf;
        record->setBroadcastNeedsClientAck(true);
        kind = "protobuf";
    } else if (command == 244) {
        const Value& acknowledged = context.count(SVXMessageContextIncomingResponseIdentifierKey)
                                        ? context.at(SVXMessageContextIncomingResponseIdentifierKey)
                                        : none;
        broadcast.selector = "messageIdentifier:forTopic:toIdentifier:hasBeenDeliveredWithContext:";
        broadcast.arguments = {acknowledged, topicArgument, toArgument, Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
        broadcast.command = std::nullopt;
        record->setBroadcastNeedsClientAck(true);
        kind = "ack";
    } else if (command == 229) {
        if (!proxiedBroadcast(message, topic, context, toID, fromID, broadcast, kind))
            return;
    } else if (command == 228) {
        proxiedSend(message, service);
        return;
    } else {
        SVX_LOG_ERROR(kLogCategory, "%s: Unknown incoming local message type received, %lu", kOperation,
                      static_cast<unsigned long>(command));
        return;
    }

    if (record->broadcastNeedsClientAck())
        SVX_LOG_DEFAULT(kLogCategory, "incoming local message %@ requires client ack, broadcast ID %lld",
                        optionalValue(messageUUID), static_cast<long long>(record->broadcastID()));
    const std::optional<std::int64_t> queuePriority =
        priority ? std::optional<std::int64_t>(*priority) : std::nullopt;
    const std::string serviceIdentifier = service->identifier();
    // A message clients took is kept as taken past a restart, so that the copy its sender offers
    // again (the acknowledgement may never have reached it) goes to no client. An acknowledgement
    // names the message it acknowledges, not one of its own.
    const std::optional<std::string> takenID = command != 244 ? messageUUID : std::nullopt;
    // Only a copy a client took (or the store keeps) is acknowledged when it comes again.
    std::shared_ptr<HeldMessages> held =
        record->broadcastNeedsClientAck() && messageUUID ? m_heldMessages : nullptr;
    m_collaborators.perform(
        queuePriority, [this, serviceIdentifier, queuePriority, broadcast = std::move(broadcast), kind, toID,
                        fromID, takenID, held = std::move(held), receivedTopic = topic]() mutable {
            getLocalIncomingPowerAssertion(serviceIdentifier, queuePriority);
            auto block = [selector = broadcast.selector, arguments = broadcast.arguments, kind, toID, fromID,
                          topic = broadcast.topic, takenID, serviceIdentifier, held = std::move(held),
                          receivedTopic = std::move(receivedTopic), note = m_collaborators.noteTakenByClients,
                          forget = m_collaborators.forgetTakenByClients,
                          defer = m_collaborators.deferUntilTakenNotesWritten](
                             const platform::qlm::BroadcastProxy& proxy) {
                if (proxy.isNil())
                    return;
                const auto handOver = [selector, arguments, kind, toID, fromID, topic, takenID, receivedTopic,
                                       held, forget, proxy](bool noted) {
                    logBroadcast(kind, proxy, arguments, topic, toID, fromID);
                    const auto sent = proxy.call(selector, arguments);
                    const bool taken = sent && *sent > 0;
                    if (!takenID)
                        return;
                    if (!taken) {
                        if (noted && forget)
                            forget(*takenID);
                        return;
                    }
                    if (held)
                        held->note(receivedTopic, *takenID);
                };
                // Noted as taken before any client can see it: a kill after the hand-over finds the
                // note then, and the copy the sender offers again reaches no client a second time.
                if (takenID && note && proxy.targetCount() > 0) {
                    note(*takenID, serviceIdentifier, [handOver] { handOver(true); });
                    return;
                }
                // Behind the messages whose notes are still being written, in the order they came.
                if (defer && defer([handOver] { handOver(false); }))
                    return;
                handOver(false);
            };
            m_collaborators.enqueueBroadcast(std::move(block), std::move(broadcast));
        });
}

void SVXDaemonIncomingLocalMessages::proxiedSend(const Value& message,
                                                 const std::shared_ptr<SVXDService>& service) {
    // The map comes from another device and is sent through this device's own account: it is
    // checked here as the send intake checks a client's.
    const Data* bytes = message.asData();
    std::optional<Data> gunzipped = bytes ? platform::VroCopyGunzippedData(*bytes) : std::nullopt;
    // As a dictionary message it arrives decoded already.
    const std::optional<Dict> map = bytes ? platform::ZqwDecodeDictionary(gunzipped ? *gunzipped : *bytes)
                                    : message.asDict() ? std::optional<Dict>(*message.asDict())
                                                       : std::nullopt;
    if (!map) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a proxied send whose parameters do not decode");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "The original send parameters were %@", contentSummary(Value(*map)));
    platform::SVXSendParameters parameters = platform::SVXSendParameters::initWithDictionary(*map);
    // A resource would be a file of this device, chosen by the other one.
    if (parameters.resourcePath ||
        (parameters.message && parameters.message->count(kResourceTransferURLKey))) {
        SVX_LOG_ERROR(kLogCategory, "Dropping a proxied send that names a resource file");
        return;
    }
    if (parameters.priority != 100 && parameters.priority != 200 && parameters.priority != 300)
        parameters.priority = 200;
    std::vector<std::string> destinations;
    for (const auto& destination : parameters.destinations) {
        if (destination == kDefaultPairedDeviceDestination) {
            SVX_LOG_DEFAULT(kLogCategory, "Removing Local SVX device as a destination from this message");
            continue;
        }
        destinations.push_back(destination);
    }
    parameters.destinations = std::move(destinations);
    m_collaborators.sendThroughPhoneNumberAccount(service, std::move(parameters));
}

bool SVXDaemonIncomingLocalMessages::proxiedBroadcast(const Value& message, const std::string& topic,
                                                      const Dict& clientContext,
                                                      const std::optional<std::string>& toID,
                                                      const std::optional<std::string>& fromID,
                                                      SVXDIncomingLocalBroadcast& broadcast,
                                                      const char*& kind) {
    SVX_LOG_DEFAULT(kLogCategory, "Incoming proxy nice message for broadcast");
    // Relayed by the paired device from whatever it received: every value is read by kind.
    const auto text = [&message](const char* key) {
        const std::string* value = message[key].asString();
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    const std::optional<std::int64_t> innerCommand = message[platform::SVXCommandKey].asIntegral();
    const Value& topLevel = message[kSVXProxyTopLevelPayloadKey];
    const Value& payload = message[kSVXProxyPayloadKey];
    const auto proxyGUID = text(kSVXProxyGuidKey);
    const auto proxyToID = text(kSVXProxyToIDKey);
    const auto proxyFromID = text(kSVXProxyFromIDKey);
    if (m_collaborators.checkIfDupeAndNoteGuid(proxyGUID, topic)) {
        SVX_LOG_DEFAULT(kLogCategory, "Received local proxy message %@ is a duplicate. Ignoring.",
                        optionalValue(proxyGUID));
        m_collaborators.deleteIncomingMessageWithGUID(proxyGUID);
        return false;
    }
    Dict context = clientContext;
    if (proxyGUID)
        context[SVXMessageContextOutgoingResponseIdentifierKey] = Value(*proxyGUID);
    if (proxyToID)
        context[SVXMessageContextToIDKey] = Value(*proxyToID);
    const Dict topLevelMap = topLevel.asDict() ? *topLevel.asDict() : Dict{};
    const Value guidArgument = optionalValue(proxyGUID);
    const Value topicArgument(broadcast.topic);
    const Value proxyTo = optionalValue(proxyToID);
    const Value proxyFrom = optionalValue(proxyFromID);
    const std::int64_t inner = innerCommand.value_or(-1);
    broadcast.command = innerCommand;
    if (isMessagingCommand(inner) && inner != 120) {
        const double forwarded = message[kSVXProxyForwardedTimeKey].asReal().value_or(0.0);
        Dict map = topLevelMap;
        if (m_collaborators.now() - forwarded >= kSVXProxyStorageThreshold) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                " ==> marking as from storage because this message time is from outside the threshold");
            if (const auto found = map.find("SVXIncomingMessagePushPayload");
                found != map.end() && found->second.asDict()) {
                Dict pushPayload = *found->second.asDict();
                pushPayload["H"] = Value(1);
                found->second = Value(std::move(pushPayload));
            }
        }
        broadcast.selector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = {
            Value(std::move(map)), guidArgument, message, topicArgument, proxyTo, proxyFrom, Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages;
        kind = "relayed";
    } else if (inner == 227) {
        broadcast.selector = "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = {Value(topLevelMap), guidArgument,  message, topicArgument, proxyTo,
                               proxyFrom,          Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages;
        kind = "message";
    } else if (inner == 242) {
        broadcast.selector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = {payload, guidArgument, topicArgument, proxyTo, proxyFrom, Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData;
        kind = "data";
    } else if (inner == 243) {
        const auto protobuf =
            payload.asData() ? platform::ZqwDecodeDictionary(*payload.asData()) : std::nullopt;
        broadcast.selector = "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:";
        broadcast.arguments = {protobuf ? Value(*protobuf) : Value(),
                               guidArgument,
                               topicArgument,
                               optionalValue(toID),
                               optionalValue(fromID),
                               Value(context)};
        broadcast.capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf;
        kind = "protobuf";
    } else {
        return false;  // relayed commands nobody here takes are dropped quietly
    }
    return true;
}

void SVXDaemonIncomingLocalMessages::getLocalIncomingPowerAssertion(const std::string& serviceIdentifier,
                                                                    std::optional<std::int64_t> priority) {
    {
        std::lock_guard lock(m_incomingLocalPowerAssertionLock);
        if (!m_incomingLocalPowerAssertion)
            m_incomingLocalPowerAssertion =
                platform::PowerAssertion::create(platform::format("SVX-receive-%@", serviceIdentifier),
                                                 kSVXIncomingLocalPowerAssertionTimeout);
        ++m_incomingLocalPowerAssertionClients;
    }
    m_collaborators.performAfter(priority, kSVXIncomingLocalPowerAssertionHold, [this] {
        std::shared_ptr<platform::PowerAssertion> released;
        std::lock_guard lock(m_incomingLocalPowerAssertionLock);
        if (m_incomingLocalPowerAssertionClients > 0 && --m_incomingLocalPowerAssertionClients == 0)
            released = std::move(m_incomingLocalPowerAssertion);
    });
}

std::shared_ptr<platform::PowerAssertion> SVXDaemonIncomingLocalMessages::powerAssertion() const {
    std::lock_guard lock(m_incomingLocalPowerAssertionLock);
    return m_incomingLocalPowerAssertion;
}

void SVXDaemonIncomingLocalMessages::acknowledgeDuplicate(const Received& received) {
    // Only these wait for a client's acknowledgement; the link acknowledged the others on arrival.
    if (received.command != 227 && received.command != 242 && received.command != 243)
        return;
    if (!received.messageUUID || !received.messageID)
        return;
    const auto sequenceNumber = static_cast<std::uint32_t>(*received.messageID);
    const std::optional<std::int64_t> priority = received.priority;
    // Through the main queue to the priority's, as the first copy went: its record is queued by then.
    m_collaborators.perform(std::nullopt, [this, received, sequenceNumber, priority] {
        m_collaborators.perform(priority, [this, received, sequenceNumber] {
            const auto service = m_collaborators.serviceWithPushTopic(received.topic);
            if (service && m_collaborators.redirectQueuedAcknowledgement(
                               *received.messageUUID, service->identifier(), received.priority,
                               sequenceNumber, received.deviceID))
                return;
            // A take before a restart counts: the kill may have cut off its acknowledgement.
            const bool taken = m_heldMessages->contains(received.topic, *received.messageUUID) ||
                               (m_collaborators.takenByClientsEarlier &&
                                m_collaborators.takenByClientsEarlier(*received.messageUUID));
            if (!taken) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Not acknowledging again local message %@ that no client took and nothing keeps",
                    optionalValue(received.messageUUID));
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory,
                            "Acknowledging again local message %@ that the clients took already",
                            optionalValue(received.messageUUID));
            ackMessageWithSequenceNumber(sequenceNumber, received.deviceID, received.priority);
        });
    });
}

void SVXDaemonIncomingLocalMessages::HeldMessages::note(const std::string& topic,
                                                        const std::string& messageUUID) {
    std::string key = topic + '\n' + messageUUID;
    std::lock_guard lock(m_lock);
    if (!m_keys.insert(key).second)
        return;
    m_newest.push_back(std::move(key));
    if (m_newest.size() > kHeldMessagesKept) {
        m_keys.erase(m_newest.front());
        m_newest.pop_front();
    }
}

bool SVXDaemonIncomingLocalMessages::HeldMessages::contains(const std::string& topic,
                                                            const std::string& messageUUID) const {
    std::lock_guard lock(m_lock);
    return m_keys.count(topic + '\n' + messageUUID) > 0;
}

std::function<void()> SVXDaemonIncomingLocalMessages::acknowledgeOnceStored(const Received& received) {
    return [this, sequenceNumber = static_cast<std::uint32_t>(received.messageID.value_or(0)),
            deviceID = received.deviceID, priority = received.priority, topic = received.topic,
            messageUUID = received.messageUUID] {
        // Kept as a client's take would keep it: a copy sent again is acknowledged again.
        if (messageUUID)
            m_heldMessages->note(topic, *messageUUID);
        ackMessageWithSequenceNumber(sequenceNumber, deviceID, priority);
    };
}

void SVXDaemonIncomingLocalMessages::ackMessageWithSequenceNumber(std::uint32_t sequenceNumber,
                                                                  const std::string& deviceID,
                                                                  std::int32_t priority) {
    m_collaborators.perform(priority, [this, sequenceNumber, deviceID, priority] {
        // Not before the note that clients took the message is on the disk: a copy the sender
        // offers again after a kill must find it there, not reach the clients a second time.
        const auto again = [this, sequenceNumber, deviceID, priority] {
            m_collaborators.perform(priority, [this, sequenceNumber, deviceID, priority] {
                sendAckWithSequenceNumber(sequenceNumber, deviceID, priority);
            });
        };
        if (m_collaborators.deferUntilTakenNotesWritten && m_collaborators.deferUntilTakenNotesWritten(again))
            return;
        sendAckWithSequenceNumber(sequenceNumber, deviceID, priority);
    });
}

void SVXDaemonIncomingLocalMessages::sendAckWithSequenceNumber(std::uint32_t sequenceNumber,
                                                               const std::string& deviceID,
                                                               std::int32_t priority) {
    const auto peer = m_collaborators.copyPeerWithID(deviceID);
    if (peer && priority > 0) {
        if (const auto connection = peer->copyConnectionForPriority(priority)) {
            connection->sendAckForMessageWithSequenceNumber(sequenceNumber);
            return;
        }
        SVX_LOG_ERROR(kLogCategory,
                      "Could not ack message with sequence number %u for connection %@ peer %@ priority %d\n",
                      sequenceNumber, Value(), peer->description(), priority);
        return;
    }
    SVX_LOG_ERROR(kLogCategory, "Could not ack message with sequence number %u for peer %@ priority %d\n",
                  sequenceNumber, peer ? Value(peer->description()) : Value(), priority);
}

// --- replay ---

void SVXDaemonIncomingLocalMessages::processStoredIncomingLocalMessages() {
    SVX_LOG_DEFAULT(kLogCategory, "%s", "_processStoredIncomingLocalMessages");
    constexpr std::uint8_t kLocalTransport = 1;
    for (const auto& message :
         m_collaborators.incomingMessagesUpToLimit(kSVXStoredIncomingReplayLimit, kLocalTransport))
        if (message)
            processStoredIncomingLocalMessage(*message);
}

void SVXDaemonIncomingLocalMessages::processStoredIncomingLocalMessage(const SVXDIncomingMessage& stored) {
    const std::optional<std::string> guid = stored.guid();
    SVX_LOG_DEFAULT(kLogCategory, "Processing stored incoming local message %@ topic %@", optionalValue(guid),
                    optionalValue(stored.topic()));
    // The record was written by us, but it comes back from a file: every value is read by kind.
    const Value record(stored.message().value_or(Dict{}));
    const auto text = [&record](const char* key) {
        const std::string* value = record[key].asString();
        return value ? *value : std::string();
    };
    const std::string topic = text(kSVXIncomingLocalMessageServiceKey);
    const std::string deviceID = text(kSVXIncomingLocalMessageDeviceIDKey);
    const std::string btUUID = text(kSVXIncomingLocalMessageBTUUIDKey);
    const std::int64_t command = record[kSVXIncomingLocalMessageCommandKey].asIntegral().value_or(0);
    const Value& payload = record[kSVXIncomingLocalMessagePayloadKey];
    Dict context = record[kSVXIncomingLocalMessageContextKey].asDict()
                       ? *record[kSVXIncomingLocalMessageContextKey].asDict()
                       : Dict{};
    if (guid)
        context[SVXMessageContextStorageGuidKey] = Value(*guid);

    const auto service = m_collaborators.serviceWithPushTopic(topic);
    if (!service || !service->shouldProtectTrafficUsingClassA()) {
        processIncomingLocalMessage(payload, topic, command, deviceID, btUUID, context, guid, std::nullopt);
        return;
    }
    const auto fromID = m_collaborators.sendingIdentifier(service, btUUID, 2);
    SVX_LOG_DEFAULT(kLogCategory, "Using fromID for this message as %@", optionalValue(fromID));
    const std::string device = SVXStripJqzIDPrefix(fromID.value_or(std::string()));
    if (!m_collaborators.areDataProtectionKeysAvailable(topic, kClassA, device)) {
        SVX_LOG_DEFAULT(kLogCategory, "Class A key not avaialble for message %@ on topic %@",
                        optionalValue(guid), topic);
        return;
    }
    std::optional<Value> message;
    const Data* bytes = payload.asData();
    if (command == 243 && payload.asDict()) {
        auto protobuf = platform::SVXProtobuf::initWithDictionary(*payload.asDict());
        if (auto opened = decryptAOverCMessage(protobuf.data(), topic, device)) {
            protobuf.setData(std::move(*opened));
            message = Value(protobuf.dictionaryRepresentation());
        }
    } else if (command == 242 && bytes) {
        if (auto opened = decryptAOverCMessage(*bytes, topic, device))
            message = Value(std::move(*opened));
    } else if (command == 227 && bytes) {
        if (auto decoded = decodeDictionary(decryptAOverCMessage(*bytes, topic, device)))
            message = Value(std::move(*decoded));
    }
    if (message) {
        processIncomingLocalMessage(*message, topic, command, deviceID, btUUID, context, guid, std::nullopt);
        return;
    }
    const Value realGUID = context.count(SVXMessageContextOutgoingResponseIdentifierKey)
                               ? context.at(SVXMessageContextOutgoingResponseIdentifierKey)
                               : Value();
    for (const char* category : {kLogCategory, "AoverC"})
        SVX_LOG_ERROR(
            category,
            "We failed to decrypt class A data on a class C service even when we had keys, Please collect "
            "logs and file a bug: Original Command: %@ From Device: %@ Service: %@ GUID: %@",
            Value(command), optionalValue(fromID), topic, realGUID);
    m_collaborators.deleteIncomingMessageWithGUID(guid);
}

// --- storing before the first unlock ---

std::optional<Dict> SVXDaemonIncomingLocalMessages::incomingMessageStorageDictionary(
    const Value& payload, const Received& received) {
    if (received.topic.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: invalid topic for saving incoming message, ignoring!",
                      "_incomingMessageStorageDictionaryForPayload");
        return std::nullopt;
    }
    Dict context;
    if (received.messageUUID)
        context[SVXMessageContextOutgoingResponseIdentifierKey] = Value(*received.messageUUID);
    if (received.peerResponseIdentifier)
        context[SVXMessageContextIncomingResponseIdentifierKey] = Value(*received.peerResponseIdentifier);
    context[SVXMessageContextExpectsPeerResponseKey] = Value(received.expectsPeerResponse);
    if (received.wantsAppAck)
        context[SVXMessageContextWantsAppAckKey] = Value(true);
    if (received.messageID)
        context[SVXMessageContextSequenceNumberKey] = Value(static_cast<long long>(*received.messageID));
    Dict record;
    record[kSVXIncomingLocalMessageContextKey] = Value(std::move(context));
    if (!payload.isNull())
        record[kSVXIncomingLocalMessagePayloadKey] = payload;
    record[kSVXIncomingLocalMessageServiceKey] = Value(received.topic);
    record[kSVXIncomingLocalMessageDeviceIDKey] = Value(received.deviceID);
    record[kSVXIncomingLocalMessageBTUUIDKey] = Value(received.btUUID);
    record[kSVXIncomingLocalMessageCommandKey] = Value(static_cast<long long>(received.command));
    return record;
}

bool SVXDaemonIncomingLocalMessages::shouldStoreBeforeFirstUnlockIncomingLocalMessage(
    const std::optional<Dict>& record, const std::string& btUUID, const std::string& topic,
    std::function<void()> stored) {
    if (!record || topic.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: invalid parameters for saving incoming message, ignoring!",
                      "_shouldStoreBeforeFirstUnlockIncomingLocalMessage");
        return false;
    }
    const auto service = m_collaborators.serviceWithPushTopic(topic);
    bool keysMissing = false;
    if (service && service->shouldProtectTrafficUsingClassA() &&
        !m_collaborators.areDataProtectionKeysAvailable(topic, kClassA, pairedDeviceUniqueID())) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Incoming A over C message but keys are not available, sending to storage");
        keysMissing = true;
    }
    const bool store = m_collaborators.isUnderFirstDataProtectionLock() || keysMissing;
    if (!store || !service || service->dataProtectionClass() != kClassC)
        return false;
    m_collaborators.storeIncomingLocalMessage(
        *record, topic, btUUID,
        [topic, acknowledge = std::move(stored)](const std::string& guid, bool written) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Stored incoming message under first lock for service %@ with guid %@. Success: %d", topic,
                guid, written ? 1 : 0);
            if (!acknowledge)
                return;
            if (!written) {
                SVX_LOG_ERROR(kLogCategory,
                              "Not acknowledging a local message for service %@ that could not be stored",
                              topic);
                return;
            }
            acknowledge();
        });
    return true;
}

std::optional<Data> SVXDaemonIncomingLocalMessages::decryptAOverCMessage(
    const Data& message, const std::string& topic, const std::string& fromDeviceID) const {
    if (!m_collaborators.hasCurrentDeviceClassAKey())
        return std::nullopt;
    std::int32_t error = 0;
    auto opened = m_collaborators.decryptLocalDeliveryPayload(message, topic, fromDeviceID, &error);
    if (!opened) {
        SVX_LOG_ERROR("AOVERCEncryption", "Encryption failed with error %d", error);
        return std::nullopt;
    }
    return opened;
}

}  // namespace svx
