#include "platform/send_parameters.h"

#include <utility>

namespace svx::platform {

namespace {

// The map's keys: the fields' names (the account's unique ID under its design name).
constexpr const char* kMessage = "message";
constexpr const char* kBulkedPayload = "bulkedPayload";
constexpr const char* kData = "data";
constexpr const char* kProtobuf = "protobuf";
constexpr const char* kDataToEncrypt = "dataToEncrypt";
constexpr const char* kEncryptPayload = "encryptPayload";
constexpr const char* kUseDictAsTopLevel = "useDictAsTopLevel";
constexpr const char* kCompressPayload = "compressPayload";
constexpr const char* kCompressed = "compressed";
constexpr const char* kBypassSizeCheck = "bypassSizeCheck";
constexpr const char* kResourcePath = "resourcePath";
constexpr const char* kResourceMetadata = "resourceMetadata";
constexpr const char* kFromID = "fromID";
constexpr const char* kOriginalFromID = "originalfromID";
constexpr const char* kDestinations = "destinations";
constexpr const char* kAccountUUID = "accountUUID";
constexpr const char* kMainAccountUUID = "mainAccountUUID";
constexpr const char* kLocalDestinationDeviceUUID = "localDestinationDeviceUUID";
constexpr const char* kSubService = "subService";
constexpr const char* kTopic = "topic";
constexpr const char* kCommand = "command";
constexpr const char* kPriority = "priority";
constexpr const char* kLocalDelivery = "localDelivery";
constexpr const char* kWantsResponse = "wantsResponse";
constexpr const char* kFireAndForget = "fireAndForget";
constexpr const char* kExpirationDate = "expirationDate";
constexpr const char* kEnforceRemoteTimeouts = "enforceRemoteTimeouts";
constexpr const char* kTimeout = "timeout";
constexpr const char* kMessageUUID = "messageUUID";
constexpr const char* kIdentifier = "identifier";
constexpr const char* kAlternateCallbackID = "alternateCallbackID";
constexpr const char* kWantsDeliveryStatus = "wantsDeliveryStatus";
constexpr const char* kDeliveryStatusContext = "deliveryStatusContext";
constexpr const char* kExpectsPeerResponse = "expectsPeerResponse";
constexpr const char* kPeerResponseIdentifier = "peerResponseIdentifier";
constexpr const char* kWantsAppAck = "wantsAppAck";
constexpr const char* kNonWaking = "nonWaking";
constexpr const char* kRequireBluetooth = "requireBluetooth";
constexpr const char* kQueueOneIdentifier = "queueOneIdentifier";
constexpr const char* kBypassVennic = "bypassVennic";
constexpr const char* kBypassStorage = "bypassStorage";
constexpr const char* kDaemonDeathResend = "daemonDeathResend";
constexpr const char* kVennicIdentifiersOverride = "vennicIdentifiersOverride";
constexpr const char* kTamselPayload = "tamselPayload";
constexpr const char* kDisableAliasValidation = "disableAliasValidation";
constexpr const char* kForceEncryptionOff = "forceEncryptionOff";
constexpr const char* kAccessToken = "accessToken";
constexpr const char* kFakeMessage = "fakeMessage";
constexpr const char* kInterestingRegistrationProperties = "interestingRegistrationProperties";
constexpr const char* kRequireAllRegistrationProperties = "requireAllRegistrationProperties";
constexpr const char* kRequireLackOfRegistrationProperties = "requireLackOfRegistrationProperties";
constexpr const char* kIsProxiedOutgoingMessage = "isProxiedOutgoingMessage";

Value stringList(const std::vector<std::string>& strings) {
    Value::Array array;
    array.reserve(strings.size());
    for (const std::string& string : strings)
        array.emplace_back(string);
    return Value(std::move(array));
}

// --- writing ---
void putFlag(Value::Dict& out, const char* key, bool flag) {
    if (flag)
        out.emplace(key, Value(true));
}
void putString(Value::Dict& out, const char* key, const std::string& string) {
    if (!string.empty())
        out.emplace(key, Value(string));
}
template <class T>
void putOptional(Value::Dict& out, const char* key, const std::optional<T>& value) {
    if (value)
        out.emplace(key, Value(*value));
}
void putList(Value::Dict& out, const char* key, const std::vector<std::string>& strings) {
    if (!strings.empty())
        out.emplace(key, stringList(strings));
}

// --- reading ---
bool readFlag(const Value::Dict& in, const char* key) {
    const auto found = in.find(key);
    return found != in.end() && found->second.asBool().value_or(false);
}
std::optional<std::string> readString(const Value::Dict& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || !found->second.asString())
        return std::nullopt;
    return *found->second.asString();
}
std::optional<Value::Data> readData(const Value::Dict& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || !found->second.asData())
        return std::nullopt;
    return *found->second.asData();
}
std::optional<Value::Dict> readDictionary(const Value::Dict& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || !found->second.asDict())
        return std::nullopt;
    return *found->second.asDict();
}
std::optional<Value::Array> readArray(const Value::Dict& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || !found->second.asArray())
        return std::nullopt;
    return *found->second.asArray();
}
std::optional<std::vector<std::string>> readStrings(const Value::Dict& in, const char* key) {
    const std::optional<Value::Array> elements = readArray(in, key);
    if (!elements)
        return std::nullopt;
    std::vector<std::string> out;
    for (const Value& element : *elements)
        if (const std::string* text = element.asString())
            out.push_back(*text);
    return out;
}
std::optional<Value> readValue(const Value::Dict& in, const char* key) {
    const auto found = in.find(key);
    if (found == in.end() || found->second.isNull())
        return std::nullopt;
    return found->second;
}

}  // namespace

Value::Dict SVXSendParameters::dictionaryRepresentation() const {
    Value::Dict out;
    putOptional(out, kMessage, message);
    putOptional(out, kBulkedPayload, bulkedPayload);
    putOptional(out, kData, data);
    putOptional(out, kProtobuf, protobuf);
    putOptional(out, kDataToEncrypt, dataToEncrypt);
    putFlag(out, kEncryptPayload, encryptPayload);
    putFlag(out, kUseDictAsTopLevel, useDictAsTopLevel);
    putFlag(out, kCompressPayload, compressPayload);
    putFlag(out, kCompressed, compressed);
    putFlag(out, kBypassSizeCheck, bypassSizeCheck);
    putOptional(out, kResourcePath, resourcePath);
    putOptional(out, kResourceMetadata, resourceMetadata);
    putString(out, kFromID, fromID);
    putString(out, kOriginalFromID, originalfromID);
    putList(out, kDestinations, destinations);
    putString(out, kAccountUUID, accountUniqueID);
    putOptional(out, kMainAccountUUID, mainAccountUUID);
    putOptional(out, kLocalDestinationDeviceUUID, localDestinationDeviceUUID);
    putOptional(out, kSubService, subService);
    putString(out, kTopic, topic);
    putOptional(out, kCommand, command);
    out.emplace(kPriority, Value(priority));
    putFlag(out, kLocalDelivery, localDelivery);
    putFlag(out, kWantsResponse, wantsResponse);
    putFlag(out, kFireAndForget, fireAndForget);
    putOptional(out, kExpirationDate, expirationDate);
    putFlag(out, kEnforceRemoteTimeouts, enforceRemoteTimeouts);
    putOptional(out, kTimeout, timeout);
    putOptional(out, kMessageUUID, messageUUID);
    putOptional(out, kIdentifier, identifier);
    putOptional(out, kAlternateCallbackID, alternateCallbackID);
    putFlag(out, kWantsDeliveryStatus, wantsDeliveryStatus);
    putOptional(out, kDeliveryStatusContext, deliveryStatusContext);
    putFlag(out, kExpectsPeerResponse, expectsPeerResponse);
    putOptional(out, kPeerResponseIdentifier, peerResponseIdentifier);
    putFlag(out, kWantsAppAck, wantsAppAck);
    putFlag(out, kNonWaking, nonWaking);
    putFlag(out, kRequireBluetooth, requireBluetooth);
    putOptional(out, kQueueOneIdentifier, queueOneIdentifier);
    putFlag(out, kBypassVennic, bypassVennic);
    putFlag(out, kBypassStorage, bypassStorage);
    putFlag(out, kDaemonDeathResend, daemonDeathResend);
    if (vennicIdentifiersOverride)
        out.emplace(kVennicIdentifiersOverride, stringList(*vennicIdentifiersOverride));
    putFlag(out, kTamselPayload, tamselPayload);
    putFlag(out, kDisableAliasValidation, disableAliasValidation);
    putFlag(out, kForceEncryptionOff, forceEncryptionOff);
    putOptional(out, kAccessToken, accessToken);
    putFlag(out, kFakeMessage, fakeMessage);
    putList(out, kInterestingRegistrationProperties, interestingRegistrationProperties);
    putList(out, kRequireAllRegistrationProperties, requireAllRegistrationProperties);
    putList(out, kRequireLackOfRegistrationProperties, requireLackOfRegistrationProperties);
    putFlag(out, kIsProxiedOutgoingMessage, isProxiedOutgoingMessage);
    return out;
}

SVXSendParameters SVXSendParameters::initWithDictionary(const Value::Dict& in) {
    SVXSendParameters out;
    out.message = readDictionary(in, kMessage);
    out.bulkedPayload = readArray(in, kBulkedPayload);
    out.data = readData(in, kData);
    out.protobuf = readDictionary(in, kProtobuf);
    out.dataToEncrypt = readData(in, kDataToEncrypt);
    out.encryptPayload = readFlag(in, kEncryptPayload);
    out.useDictAsTopLevel = readFlag(in, kUseDictAsTopLevel);
    out.compressPayload = readFlag(in, kCompressPayload);
    out.compressed = readFlag(in, kCompressed);
    out.bypassSizeCheck = readFlag(in, kBypassSizeCheck);
    out.resourcePath = readString(in, kResourcePath);
    out.resourceMetadata = readDictionary(in, kResourceMetadata);
    out.fromID = readString(in, kFromID).value_or("");
    out.originalfromID = readString(in, kOriginalFromID).value_or("");
    out.destinations = readStrings(in, kDestinations).value_or(std::vector<std::string>{});
    out.accountUniqueID = readString(in, kAccountUUID).value_or("");
    out.mainAccountUUID = readString(in, kMainAccountUUID);
    out.localDestinationDeviceUUID = readString(in, kLocalDestinationDeviceUUID);
    out.subService = readString(in, kSubService);
    out.topic = readString(in, kTopic).value_or("");
    if (const auto found = in.find(kCommand); found != in.end())
        out.command = found->second.asInt();
    if (const auto found = in.find(kPriority); found != in.end() && found->second.asInt())
        out.priority = *found->second.asInt();
    out.localDelivery = readFlag(in, kLocalDelivery);
    out.wantsResponse = readFlag(in, kWantsResponse);
    out.fireAndForget = readFlag(in, kFireAndForget);
    if (const auto found = in.find(kExpirationDate); found != in.end())
        out.expirationDate = found->second.asDate();
    out.enforceRemoteTimeouts = readFlag(in, kEnforceRemoteTimeouts);
    if (const auto found = in.find(kTimeout); found != in.end())
        out.timeout = found->second.asReal();
    out.messageUUID = readData(in, kMessageUUID);
    out.identifier = readString(in, kIdentifier);
    out.alternateCallbackID = readString(in, kAlternateCallbackID);
    out.wantsDeliveryStatus = readFlag(in, kWantsDeliveryStatus);
    out.deliveryStatusContext = readValue(in, kDeliveryStatusContext);
    out.expectsPeerResponse = readFlag(in, kExpectsPeerResponse);
    out.peerResponseIdentifier = readString(in, kPeerResponseIdentifier);
    out.wantsAppAck = readFlag(in, kWantsAppAck);
    out.nonWaking = readFlag(in, kNonWaking);
    out.requireBluetooth = readFlag(in, kRequireBluetooth);
    out.queueOneIdentifier = readString(in, kQueueOneIdentifier);
    out.bypassVennic = readFlag(in, kBypassVennic);
    out.bypassStorage = readFlag(in, kBypassStorage);
    out.daemonDeathResend = readFlag(in, kDaemonDeathResend);
    out.vennicIdentifiersOverride = readStrings(in, kVennicIdentifiersOverride);
    out.tamselPayload = readFlag(in, kTamselPayload);
    out.disableAliasValidation = readFlag(in, kDisableAliasValidation);
    out.forceEncryptionOff = readFlag(in, kForceEncryptionOff);
    out.accessToken = readValue(in, kAccessToken);
    out.fakeMessage = readFlag(in, kFakeMessage);
    out.interestingRegistrationProperties =
        readStrings(in, kInterestingRegistrationProperties).value_or(std::vector<std::string>{});
    out.requireAllRegistrationProperties =
        readStrings(in, kRequireAllRegistrationProperties).value_or(std::vector<std::string>{});
    out.requireLackOfRegistrationProperties =
        readStrings(in, kRequireLackOfRegistrationProperties).value_or(std::vector<std::string>{});
    out.isProxiedOutgoingMessage = readFlag(in, kIsProxiedOutgoingMessage);
    return out;
}

}  // namespace svx::platform
