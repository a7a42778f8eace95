#include "daemon/delivery/outgoing_message.h"

#include <cmath>
#include <limits>
#include <utility>

#include "daemon/delivery/stored_message_columns.h"
#include "platform/clock.h"

namespace svx {

using platform::Value;
using namespace stored_message_columns;

SVXDOutgoingMessage::SVXDOutgoingMessage(Properties properties) : m_properties(std::move(properties)) {}

std::shared_ptr<SVXDOutgoingMessage> SVXDOutgoingMessage::messageWithColumnValues(
    const Value::Dict& columns) {
    Properties p;
    p.message = readEncodedDictionary(columns, "message_data");
    p.data = readBlob(columns, "data");
    p.protobuf = readEncodedDictionary(columns, "protobuf_data");
    p.fromID = readText(columns, "from_identifier");
    p.destinations = readEncodedStrings(columns, "destinations");
    p.accountGUID = readText(columns, "account_guid");
    p.useDictAsTopLevel = readFlag(columns, "use_top_level_dict");
    p.dataToEncrypt = readBlob(columns, "data_to_encrypt");
    p.encryptPayload = readFlag(columns, "encrypt_payload");
    p.compressPayload = readFlag(columns, "compress_payload");
    p.wantsResponse = readFlag(columns, "wants_response");
    p.expirationDate = readDate(columns, "expiration_date");
    p.enforceRemoteTimeouts = readFlag(columns, "enforce_remote_timeout");
    p.command = readInteger(columns, "command");
    p.wantsDeliveryStatus = readFlag(columns, "wants_delivery_status");
    p.deliveryStatusContext = readEncodedDictionary(columns, "delivery_status_context");
    p.messageUUID = readBlob(columns, "message_uuid");
    // A priority that does not fit its type was not written by us: taken as none (0).
    const std::optional<std::int64_t> priority = readInteger(columns, "priority");
    if (priority && *priority >= std::numeric_limits<std::int32_t>::min() &&
        *priority <= std::numeric_limits<std::int32_t>::max())
        p.priority = static_cast<std::int32_t>(*priority);
    p.guid = readText(columns, "guid");
    p.alternateGUID = readText(columns, "alternate_guid");
    p.identifier = readText(columns, "identifier");
    p.forcedLocal = readFlag(columns, "forced_local");
    p.peerResponseIdentifier = readText(columns, "peer_response_identifier");
    p.expectsPeerResponse = readFlag(columns, "expects_peer_response");
    p.wantsAppAck = readFlag(columns, "wants_app_ack");
    p.fireAndForget = readFlag(columns, "fire_and_forget");
    p.nonWaking = readFlag(columns, "non_waking");
    p.storedSize = readInteger(columns, "stored_size");
    p.vennicIdentifiersOverride = readEncodedStrings(columns, "vennic_identifiers");
    p.bypassVennic = readFlag(columns, "bypass_vennic");
    p.mainAccountGuid = readText(columns, "main_account_guid");
    p.localDestinationDeviceUUID = readText(columns, "local_destination_device_uuid");
    p.enqueuedDate = readDate(columns, "enqueued_date");
    p.queueOneIdentifier = readText(columns, "queue_one_identifier");
    return std::make_shared<SVXDOutgoingMessage>(std::move(p));
}

Value::Dict SVXDOutgoingMessage::columnValues() const {
    const Properties p = properties();
    return Value::Dict{
        {"guid", textValue(p.guid)},
        {"alternate_guid", textValue(p.alternateGUID)},
        {"account_guid", textValue(p.accountGUID)},
        {"from_identifier", textValue(p.fromID)},
        {"message_data", encodedDictionaryValue(p.message)},
        {"data", blobValue(p.data)},
        {"protobuf_data", encodedDictionaryValue(p.protobuf)},
        {"destinations", encodedStringsValue(p.destinations)},
        {"data_to_encrypt", blobValue(p.dataToEncrypt)},
        {"encrypt_payload", flagValue(p.encryptPayload)},
        {"compress_payload", flagValue(p.compressPayload)},
        {"use_top_level_dict", flagValue(p.useDictAsTopLevel)},
        {"wants_response", flagValue(p.wantsResponse)},
        {"expiration_date", dateValue(p.expirationDate)},
        {"command", integerValue(p.command)},
        {"wants_delivery_status", flagValue(p.wantsDeliveryStatus)},
        {"delivery_status_context", encodedDictionaryValue(p.deliveryStatusContext)},
        {"message_uuid", blobValue(p.messageUUID)},
        {"priority", Value(static_cast<std::int64_t>(p.priority))},
        {"identifier", textValue(p.identifier)},
        {"forced_local", flagValue(p.forcedLocal)},
        {"peer_response_identifier", textValue(p.peerResponseIdentifier)},
        {"expects_peer_response", flagValue(p.expectsPeerResponse)},
        {"wants_app_ack", flagValue(p.wantsAppAck)},
        {"non_waking", flagValue(p.nonWaking)},
        {"fire_and_forget", flagValue(p.fireAndForget)},
        {"stored_size", integerValue(p.storedSize)},
        {"vennic_identifiers", encodedStringsValue(p.vennicIdentifiersOverride)},
        {"bypass_vennic", flagValue(p.bypassVennic)},
        {"queue_one_identifier", textValue(p.queueOneIdentifier)},
        {"enforce_remote_timeout", flagValue(p.enforceRemoteTimeouts)},
        {"main_account_guid", textValue(p.mainAccountGuid)},
        {"local_destination_device_uuid", textValue(p.localDestinationDeviceUUID)},
        {"enqueued_date", dateValue(p.enqueuedDate)},
    };
}

SVXDOutgoingMessage::Properties SVXDOutgoingMessage::properties() const {
    std::lock_guard lock(m_lock);
    return m_properties;
}

std::optional<std::vector<std::shared_ptr<SVXDOutgoingMessage>>> SVXDOutgoingMessage::combinedMessages()
    const {
    std::lock_guard lock(m_lock);
    return m_combinedMessages;
}

bool SVXDOutgoingMessage::canCombineWithMessage(const std::shared_ptr<SVXDOutgoingMessage>& message) const {
    if (!message)
        return false;
    // Each side is read whole under its own lock, never both locks at once.
    const Properties other = message->properties();
    if (other.dataToEncrypt || other.encryptPayload || other.useDictAsTopLevel || other.deliveryStatusContext)
        return false;
    const Properties self = properties();
    if (self.dataToEncrypt || self.encryptPayload || self.useDictAsTopLevel || self.deliveryStatusContext ||
        self.expectsPeerResponse || self.peerResponseIdentifier || self.protobuf || self.data ||
        self.queueOneIdentifier)
        return false;
    if (!self.fromID || self.fromID != other.fromID || !self.destinations ||
        self.destinations != other.destinations || !self.accountGUID || self.accountGUID != other.accountGUID)
        return false;
    if (self.wantsResponse != other.wantsResponse)
        return false;
    if (!self.command || self.command != other.command || *self.command != kSVXCombinableMessageCommand)
        return false;
    if (self.wantsDeliveryStatus != other.wantsDeliveryStatus || self.wantsAppAck != other.wantsAppAck ||
        self.fireAndForget != other.fireAndForget || self.nonWaking != other.nonWaking)
        return false;
    return self.priority == other.priority && self.priority != 300;
}

void SVXDOutgoingMessage::combineWithMessage(std::shared_ptr<SVXDOutgoingMessage> message) {
    std::lock_guard lock(m_lock);
    if (!message || message.get() == this)
        return;
    if (!m_combinedMessages)
        m_combinedMessages.emplace();
    m_combinedMessages->push_back(std::move(message));
}

SVXSendParameters SVXDOutgoingMessage::copySendParameters() const {
    std::lock_guard lock(m_lock);
    const Properties& p = m_properties;
    SVXSendParameters parameters;
    parameters.message = p.message;
    parameters.data = p.data;
    parameters.protobuf = p.protobuf;
    parameters.accountUniqueID = p.accountGUID.value_or("");
    parameters.destinations = p.destinations.value_or(Strings{});
    if (p.expirationDate) {
        // Negative once the expiry has passed.
        parameters.timeout =
            p.expirationDate->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate;
        // The send path reads the expiry from here; without it a resent message would never expire.
        parameters.expirationDate = p.expirationDate;
    }
    parameters.enforceRemoteTimeouts = p.enforceRemoteTimeouts;
    parameters.encryptPayload = p.encryptPayload;
    parameters.compressPayload = p.compressPayload;
    parameters.priority = p.priority;
    parameters.localDelivery = p.forcedLocal;
    parameters.identifier = p.identifier;
    parameters.alternateCallbackID = p.alternateGUID;
    parameters.expectsPeerResponse = p.expectsPeerResponse;
    parameters.peerResponseIdentifier = p.peerResponseIdentifier;
    parameters.fromID = p.fromID.value_or("");
    parameters.useDictAsTopLevel = p.useDictAsTopLevel;
    parameters.wantsResponse = p.wantsResponse;
    parameters.dataToEncrypt = p.dataToEncrypt;
    parameters.messageUUID = p.messageUUID;
    parameters.command = p.command;
    parameters.wantsDeliveryStatus = p.wantsDeliveryStatus;
    if (p.deliveryStatusContext)
        parameters.deliveryStatusContext = Value(*p.deliveryStatusContext);
    parameters.wantsAppAck = p.wantsAppAck;
    parameters.nonWaking = p.nonWaking;
    parameters.fireAndForget = p.fireAndForget;
    parameters.vennicIdentifiersOverride = p.vennicIdentifiersOverride;
    parameters.bypassVennic = p.bypassVennic;
    parameters.queueOneIdentifier = p.queueOneIdentifier;
    parameters.mainAccountUUID = p.mainAccountGuid;
    parameters.localDestinationDeviceUUID = p.localDestinationDeviceUUID;
    return parameters;
}

}  // namespace svx
