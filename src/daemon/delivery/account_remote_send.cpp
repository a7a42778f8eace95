#include "daemon/delivery/account_remote_send.h"

#include <string>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service.h"
#include "daemon/delivery/delivery_controller.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/server_message.h"
#include "platform/dictionary_encoding.h"
#include "platform/guid.h"
#include "platform/gzip.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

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
                    token ? platform::VroStringFromBaseData(*token) : std::string("(none)"),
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
