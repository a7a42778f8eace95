#include "daemon/delivery/account_remote_send.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/delivery/registration_properties.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/server_message.h"
#include "platform/clock.h"
#include "platform/dictionary_encoding.h"
#include "platform/guid.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/redaction.h"

namespace svx::SVXDAccountSend {

namespace {
constexpr const char* kLogCategory = "Delivery";
using platform::Value;

// The gzip of `encoded` when compression is asked and it is strictly shorter; else `encoded`.
// `bulk` picks the log line: the bulked payload's or the protobuf's.
Value::Data gzipWhenShorter(Value::Data encoded, bool compress, bool bulk) {
    if (!compress)
        return encoded;
    auto gzipped = platform::VroCopyGzippedData(encoded);
    if (!gzipped || gzipped->size() >= encoded.size())
        return encoded;
    const auto from = std::to_string(encoded.size());
    const auto to = std::to_string(gzipped->size());
    if (bulk)
        SVX_LOG_DEFAULT(kLogCategory, "Compressed SVX bulked payload data from:%@  to:%@", from, to);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Compressed protobuf serialized data from: %@  to: %@", from, to);
    return std::move(*gzipped);
}

// Destinations and IDs as the log shows them: the URIs (a token URI with its token's size only),
// never what is sent to them.
std::string listForLog(const std::vector<std::string>& items) {
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + platform::redactedURIForLog(items[i]);
    return out + ")";
}

std::string yesNo(bool value) {
    return value ? "YES" : "NO";
}

// The lists as shared name lists; none for an empty list, which filters nothing.
SVXRegistrationProperties::NameList nameList(const std::vector<std::string>& names) {
    if (names.empty())
        return nullptr;
    return std::make_shared<const std::vector<std::string>>(names);
}
}  // namespace

bool isServiceDisabledByBag(const platform::ServerBag* bag, std::string_view serviceIdentifier) {
    if (!bag)
        return false;
    const Value value = bag->objectForKey("service-disable-" + std::string(serviceIdentifier));
    // A hostile or malformed value (text, a fraction) never switches a service off by accident.
    const auto level = value.asInt();
    if (!level || *level <= 0)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Server has disabled service: %@, dropping this on the floor",
                    std::string(serviceIdentifier));
    return true;
}

bool commandHasReliabilityRules(const std::optional<std::int64_t>& command) {
    if (!command)
        return false;
    switch (*command) {
        case 227:
        case 242:
        case 243:
        case 250:
            return true;
        default:
            return false;
    }
}

bool applyReliabilityRules(SVXSendParameters& p, platform::Date now) {
    if (!commandHasReliabilityRules(p.command))
        return false;
    if (p.priority == 300 && !p.wantsResponse && !p.fireAndForget) {
        SVX_LOG_DEFAULT(kLogCategory, "Urgent priority messages should require a response for reliability");
        p.wantsResponse = true;
    }
    if (p.expirationDate && p.expirationDate->secondsSinceReferenceDate - now.secondsSinceReferenceDate <
                                kSVXFireAndForgetExpirationThreshold)
        p.fireAndForget = true;
    if (p.wantsResponse && p.fireAndForget) {
        SVX_LOG_DEFAULT(kLogCategory, "Messages that want a response should not be fireAndForget");
        p.fireAndForget = false;
    }
    if (p.wantsResponse)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "Disabling SVX-level ack for this message");
    return true;
}

Value::Dict remoteMessageDictionary(SVXSendParameters& p, const std::optional<Value::Data>& data,
                                    const std::optional<SVXProtobuf>& protobuf,
                                    const std::optional<std::string>& adHocServiceName, platform::Date now) {
    Value::Dict dictionary;
    if (p.command)
        dictionary[SVXCommandKey] = Value(static_cast<long long>(*p.command));
    else
        SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", "command", "send parameters");

    if (applyReliabilityRules(p, now))
        dictionary[kSVXAckKey] = Value(0);

    if (!p.messageUUID)
        p.messageUUID = platform::VroUUIDDataFromString(platform::stringGUID());

    if (p.wantsDeliveryStatus) {
        dictionary[SVXWantsDeliveryStatusKey] = Value(true);
        if (p.deliveryStatusContext)
            dictionary[SVXDeliveryStatusContextKey] = *p.deliveryStatusContext;
    }
    if (p.expectsPeerResponse)
        dictionary[SVXExpectsPeerResponseKey] = Value(true);
    if (p.peerResponseIdentifier)
        if (auto bytes = platform::VroUUIDDataFromString(*p.peerResponseIdentifier))
            dictionary[SVXPeerResponseIdentifierKey] = Value(std::move(*bytes));
    if (p.wantsAppAck)
        dictionary[SVXWantsAppAckKey] = Value(true);

    if (p.useDictAsTopLevel) {
        // The message map's entries win over the keys set so far.
        if (p.message)
            for (const auto& [key, value] : *p.message)
                dictionary[key] = value;
    } else if (p.bulkedPayload) {
        Value::Array bulk = *p.bulkedPayload;
        if (p.message && !p.message->empty())
            bulk.emplace_back(*p.message);
        Value::Data encoded = platform::ZqwEncodeArray(bulk).value_or(Value::Data{});
        encoded = gzipWhenShorter(std::move(encoded), p.compressPayload, true);
        if (p.encryptPayload || p.dataToEncrypt)
            SVX_LOG_ERROR(kLogCategory, "Cannot use encryption with bulked payloads!");
        dictionary[SVXBulkedPayloadKey] = Value(std::move(encoded));
        dictionary[SVXIsBulkedPayloadKey] = Value(true);
    } else {
        std::optional<Value::Data> payload = data;
        if (protobuf) {
            Value::Dict map;
            if (p.compressed) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Local protobuf data is compresed, use uncompressed protobuf data for remote delivery");
                map = protobuf->dictionaryRepresentationWithUncompressedData();
            } else {
                map = protobuf->dictionaryRepresentation();
            }
            payload = gzipWhenShorter(platform::ZqwEncodeDictionary(map).value_or(Value::Data{}),
                                      p.compressPayload, false);
        }
        if (p.encryptPayload) {
            if (p.dataToEncrypt)
                SVX_LOG_ERROR(kLogCategory,
                              "Using incompatible combination of wantsEncryptedPayload and dataToEncrypt!");
            SVX_LOG_DEFAULT(kLogCategory, "Setting SVX payload to be encrypted.");
            // Without a payload of its own the send keeps the payload to encrypt it was given.
            if (payload)
                p.dataToEncrypt = std::move(payload);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Setting SVX payload with size: %@",
                            std::to_string(payload ? payload->size() : 0));
            if (payload)
                dictionary[SVXPayloadKey] = Value(std::move(*payload));
        }
    }

    if (adHocServiceName)
        dictionary[SVXAdHocServiceKey] = Value(*adHocServiceName);
    return dictionary;
}

void sendRemotelyWithSendParameters(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters p,
                                    const std::optional<Value::Data>& data,
                                    const std::optional<SVXProtobuf>& protobuf,
                                    SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                                    const SendCollaborators& collaborators) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    if (!account || !collaborators.deliveryController) {
        // Nothing could carry the send: say so instead of dropping it silently.
        SVX_LOG_ERROR(kLogCategory, "No account or delivery controller for the remote send of %@",
                      p.fromID.empty() ? std::string("(none)") : p.fromID);
        if (completionBlock)
            completionBlock(kSVXSendErrorNoAccount,
                            platform::Error(SVXSendErrorDomain, kSVXSendErrorNoAccount), true);
        return;
    }
    const std::shared_ptr<SVXDService>& service = account->service();
    const std::string serviceIdentifier = service ? service->identifier() : std::string();
    if (isServiceDisabledByBag(collaborators.messagingBag.get(), serviceIdentifier)) {
        platform::Log::backtrace(kLogCategory);
        return;
    }
    if (p.fromID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Failing message to: %@   from: %@    invalid caller ID",
                      listForLog(p.destinations), p.fromID);
        if (completionBlock)
            completionBlock(kSVXSendErrorInvalidCallerID,
                            platform::Error(SVXSendErrorDomain, kSVXSendErrorInvalidCallerID), true);
        return;
    }

    // Topic and service name: an ad-hoc type 5 account goes on its primary account's topic.
    std::string topic = service ? service->pushTopic() : std::string();
    std::string serviceName = serviceIdentifier;
    std::optional<std::string> adHocServiceName;
    if (service && service->adHocServiceType() == 5) {
        const auto primary = collaborators.primaryAccountForAdHocAccount
                                 ? collaborators.primaryAccountForAdHocAccount(account)
                                 : nullptr;
        topic = primary && primary->service() ? primary->service()->pushTopic() : std::string();
        serviceName = account->primaryServiceName().value_or(std::string());
        adHocServiceName = service->serviceName();
        if (!adHocServiceName)
            SVX_LOG_ERROR(kLogCategory, "Warning, missing %@ in %@", "serviceName", serviceIdentifier);
    }

    Value::Dict dictionary =
        remoteMessageDictionary(p, data, protobuf, adHocServiceName, platform::Clock::now());

    const std::string fromURI = p.tamselPayload ? p.fromID : SVXBestGuessURI(p.fromID);
    const Value::Data fromIdentity = account->certForFromURI(fromURI);
    // The certificate shows by its size.
    SVX_LOG_DEFAULT(kLogCategory, "Registration %@   URIs %@  callerCert %@", account->uniqueID(), fromURI,
                    std::to_string(fromIdentity.size()) + " bytes");

    std::optional<std::string> messageID;
    if (p.messageUUID && p.messageUUID->size() == 16) {
        platform::UUID::Bytes bytes{};
        std::copy(p.messageUUID->begin(), p.messageUUID->end(), bytes.begin());
        messageID = platform::UUID(bytes).string();
    }
    const std::string command = p.command ? std::to_string(*p.command) : std::string("(none)");
    SVX_LOG_DEFAULT(
        kLogCategory, "Sending message (c = %@) %@ to filteredDestinations %@ (originally %@) for topic %@",
        command, messageID.value_or("(none)"), listForLog(p.destinations), listForLog(p.destinations), topic);
    SVX_LOG_WITH(platform::Log::subsystem(), "Transport", platform::LogLevel::Default,
                 "Sending message ID (%@) using push to %@ for topic %@", messageID.value_or("(none)"),
                 listForLog(p.destinations), topic);

    SVXDeliveryController::DictionarySend send;
    if (willSendBlock)
        send.willSendBlock = [willSendBlock](SVXDeliveryController&, const std::vector<std::string>& sent,
                                             const std::vector<std::string>& filtered,
                                             const SVXRegistrationPropertyMap& properties) {
            willSendBlock(sent, filtered, properties);
        };
    if (!p.interestingRegistrationProperties.empty() || !p.requireAllRegistrationProperties.empty() ||
        !p.requireLackOfRegistrationProperties.empty()) {
        auto filters = std::make_shared<SVXRegistrationProperties>();
        filters->setRequireAll(nameList(p.requireAllRegistrationProperties));
        filters->setLackAll(nameList(p.requireLackOfRegistrationProperties));
        // What the devices have is only worth collecting for a caller who is told.
        if (willSendBlock)
            filters->setInteresting(nameList(p.interestingRegistrationProperties));
        SVX_LOG_DEFAULT(
            kLogCategory,
            "This send requires %@, a lack of %@, and is interested in %@ registration properties",
            listForLog(p.requireAllRegistrationProperties), listForLog(p.requireLackOfRegistrationProperties),
            listForLog(willSendBlock ? p.interestingRegistrationProperties : std::vector<std::string>{}));
        send.registrationProperties = std::move(filters);
    }
    // The fan-out calls the message's acknowledgement once per token and reports all acknowledgements
    // itself too: the completion hears "acknowledged" (0, none, NO) once, and nothing after its last call.
    struct Reported {
        bool acknowledged = false;
        bool finished = false;
    };
    const auto reported = std::make_shared<Reported>();
    const auto reportAcknowledged = [completionBlock, reported] {
        if (!completionBlock || reported->acknowledged || reported->finished)
            return;
        reported->acknowledged = true;
        SVX_LOG_DEFAULT(kLogCategory,
                        "All courier acks have completed, informing the next layer that the "
                        "message has been sent sucessfully");
        completionBlock(0, std::nullopt, false);
    };
    if (completionBlock)
        send.ackBlock = reportAcknowledged;
    send.sendCompletionBlock = [completionBlock, messageID, reported, reportAcknowledged](
                                   SVXDeliveryController&,
                                   const std::optional<std::vector<std::string>>& uris, std::int64_t result,
                                   const std::optional<platform::Error>& error, bool lastCall) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            " => Send completed with resultCode %@, send error %@, lastCall %@ for displayIDs %@  "
            "messageUUID %@",
            std::to_string(result), error, yesNo(lastCall), uris ? listForLog(*uris) : std::string("(none)"),
            messageID.value_or("(none)"));
        if (!completionBlock || reported->finished)
            return;
        if (!lastCall && result == 0 && !error) {
            reportAcknowledged();
            return;
        }
        reported->finished = lastCall;
        completionBlock(result, error, lastCall);
    };

    send.messageDictionary = std::move(dictionary);
    send.messageID = messageID;
    send.dataToEncrypt = p.dataToEncrypt;
    send.service = serviceName;
    send.wantsResponse = p.wantsResponse;
    send.expirationDate = p.expirationDate;
    send.enforceRemoteTimeouts = p.enforceRemoteTimeouts;
    send.canUseLargePayload = service && service->canUseLargePayload();
    send.sendOnePerToken = service && service->sendOnePerToken();
    send.allowPartialSendsToSucceed = service && service->allowPartialSendsToSucceed();
    send.priority = p.priority;
    send.fireAndForget = p.fireAndForget;
    send.fromID = fromURI;
    send.fromIdentity = fromIdentity;
    send.toPeople = p.destinations;
    if (p.accessToken)
        if (const auto token = p.accessToken->asData())
            send.accessToken = *token;
    send.topic = topic;
    send.fakeMessage = p.fakeMessage;
    collaborators.deliveryController->sendMessageDictionary(std::move(send));
}

void sendServerMessage(SVXDeliveryController& controller, const std::string& topic,
                       const Value::Dict& payload, std::int64_t command, ServerMessageCompletion completion) {
    auto message = std::make_shared<SVXServerMessage>(payload, command);
    // The payload is shown by its keys only: what it carries is the caller's.
    SVX_LOG_DEFAULT(kLogCategory, "Sending server message: %@   command: %@   account: %@",
                    message->description(), std::to_string(command), topic);
    controller.sendSVXMessage(
        message, std::nullopt, topic,
        [topic, completion = std::move(completion)](
            SVXDeliveryController&, const std::optional<std::vector<std::string>>&, std::int64_t result,
            const std::optional<platform::Error>& error, bool lastCall) {
            if (result != 0)
                SVX_LOG_ERROR(
                    kLogCategory,
                    "Failed sending server message request response for topic %@. Result code %@. Error %@.",
                    topic, std::to_string(result), error);
            else
                SVX_LOG_DEFAULT(kLogCategory,
                                "Finished sending server message request response for topic %@  [%@]", topic,
                                error);
            if (completion)
                completion(result, error, lastCall);
        });
}

void sendServerMessage(const SVXDAccount& account, const Value::Dict& payload, std::int64_t command,
                       ServerMessageCompletion completion) {
    const std::string topic = account.service() ? account.service()->pushTopic() : std::string();
    sendServerMessage(SVXDeliveryController::sharedInstance(), topic, payload, command,
                      std::move(completion));
}

void decryptMessageData(const SVXDAccount& account, SVXEncryptionController& encryption,
                        const std::optional<Value::Data>& data, const std::optional<std::string>& myURI,
                        const std::string& fromURI, const std::optional<Value::Data>& token,
                        std::int64_t encryptionType, SVXEncryptionCompletion completion) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "decryptMessageData length: %@   myURI %@   fromURI %@   token %@   encryptionType %@   "
                    "completionBlock %@",
                    std::to_string(data ? data->size() : 0), myURI.value_or("(none)"), fromURI,
                    token ? platform::redactedTokenForLog(token) : std::string("(none)"),
                    std::to_string(encryptionType), completion ? "YES" : "NO");
    if (!account.isRegistrationActive()) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...",
                      account.uniqueID());
        return;
    }
    const std::string localURI = myURI ? *myURI : SVXBestGuessURI(account.loginID().value_or(""));
    std::optional<Value::Data> localIdentity;
    if (const auto registration = account.primaryRegistration())
        localIdentity = registration->registrationCert();
    const std::string service = account.service() ? account.service()->identifier() : std::string();
    encryption.decryptMessageData(data, localURI, localIdentity, fromURI, token, service, encryptionType, 200,
                                  std::move(completion));
}

}  // namespace svx::SVXDAccountSend
