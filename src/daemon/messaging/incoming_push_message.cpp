#include "daemon/messaging/incoming_push_message.h"

#include <algorithm>

#include "daemon/delivery/account_remote_send.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "platform/dictionary_encoding.h"
#include "platform/gzip.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx {

namespace {

using platform::Value;

std::optional<Value::Dict> decodeDictionary(const Value::Data& bytes) {
    return platform::ZqwDecodeDictionary(bytes);
}

}  // namespace

std::optional<std::int64_t> SVXDIncomingPushMessage::integer(std::string_view key) const {
    const auto found = m_message.find(std::string(key));
    return found == m_message.end() ? std::nullopt : found->second.asIntegral();
}

std::optional<std::string> SVXDIncomingPushMessage::string(std::string_view key) const {
    return platform::VroStringForKey(m_message, key);
}

std::optional<platform::Value::Data> SVXDIncomingPushMessage::data(std::string_view key) const {
    const auto found = m_message.find(std::string(key));
    if (found == m_message.end())
        return std::nullopt;
    if (const Value::Data* bytes = found->second.asData())
        return *bytes;
    if (const std::string* text = found->second.asString())
        return platform::VroDataFromBase64String(*text);
    return std::nullopt;
}

std::optional<std::string> SVXDIncomingPushMessage::uuidString(std::string_view key) const {
    const std::optional<Data> bytes = data(key);
    if (!bytes || bytes->size() != 16)
        return std::nullopt;
    platform::UUID::Bytes uuid{};
    std::copy(bytes->begin(), bytes->end(), uuid.begin());
    return platform::UUID(uuid).string();
}

bool SVXDIncomingPushMessage::flag(std::string_view key) const {
    const auto found = m_message.find(std::string(key));
    if (found == m_message.end())
        return false;
    if (const std::optional<bool> value = found->second.asBool())
        return *value;
    return found->second.asIntegral().value_or(0) != 0;
}

std::optional<std::string> SVXDIncomingPushMessage::peerResponseIdentifier() const {
    return uuidString(SVXPeerResponseIdentifierKey);
}

std::optional<std::int64_t> SVXDIncomingPushMessage::encryptionType() const {
    const std::optional<std::string> name = string(platform::SVXEncryptionTypeKey);
    if (!name)
        return std::nullopt;
    for (std::int32_t type : {platform::SVXEncryptionTypeOTR, platform::SVXEncryptionTypePublicPrivate,
                              platform::SVXEncryptionTypeNone})
        if (*name == platform::SVXEncryptionTypeStringFromEncryptionType(type))
            return type;
    return std::nullopt;
}

std::optional<platform::Value::Data> SVXDIncomingPushMessage::payload() const {
    const std::optional<Data> bytes = data(platform::SVXPayloadKey);
    return bytes ? std::optional(optionallyDecompress(*bytes)) : std::nullopt;
}

platform::Value::Data SVXDIncomingPushMessage::optionallyDecompress(const Data& data) {
    // Senders compress with gzip: a stream starts with its two magic bytes.
    if (data.size() < 2 || data[0] != 0x1f || data[1] != 0x8b)
        return data;
    std::optional<Data> unpacked = platform::VroCopyGunzippedData(data);
    return unpacked ? std::move(*unpacked) : data;
}

std::optional<platform::Value::Dict> SVXDIncomingPushMessage::payloadFromDecryptedData(
    const platform::Value& decrypted) {
    if (const Value::Dict* map = decrypted.asDict())
        return *map;
    const Value::Data* bytes = decrypted.asData();
    if (!bytes)
        return std::nullopt;
    std::optional<Dict> decoded = decodeDictionary(optionallyDecompress(*bytes));
    if (!decoded || decoded->empty())
        decoded = decodeDictionary(*bytes);
    return decoded;
}

std::optional<platform::Value::Dict> SVXDIncomingPushMessage::descriptorFromDecryptedData(
    const Data& decrypted) {
    std::optional<Dict> decoded = decodeDictionary(optionallyDecompress(decrypted));
    return decoded ? decoded : decodeDictionary(decrypted);
}

SVXDIncomingPushMessage::Unpacked SVXDIncomingPushMessage::unpack(const Dict& resultMap) const {
    Unpacked out;
    const auto decryptedValue = resultMap.find(kSVXIncomingMessageDecryptedDataKey);
    std::optional<Data> decrypted;
    if (decryptedValue != resultMap.end())
        if (const Data* bytes = decryptedValue->second.asData())
            decrypted = *bytes;
    std::optional<Data> bulkedData = data(SVXBulkedPayloadKey);
    const bool bulked = flag(SVXIsBulkedPayloadKey) || bulkedData;
    out.effectiveCommand = command();

    if (const std::optional<std::int64_t> original = integer(platform::SVXOriginalCommandKey)) {
        // An overflow attachment: the downloaded bytes are the payload it carries.
        if (decrypted) {
            if (bulked) {
                bulkedData = decrypted;
                decrypted.reset();
            } else {
                bulkedData.reset();
            }
            out.effectiveCommand = original;
        }
    }
    out.decryptedData = decrypted;

    const std::int64_t effective = out.effectiveCommand.value_or(0);
    if (effective == 242) {
        if (decrypted)
            out.dataPayload = optionallyDecompress(*decrypted);
    } else if (effective == 250) {
        if (std::optional<Data> plain = data(platform::SVXPayloadKey))
            out.dataPayload = optionallyDecompress(*plain);
    } else if (effective == 243) {
        if (decrypted)
            out.protobufPayload = decodeDictionary(optionallyDecompress(*decrypted));
    } else if (decrypted) {
        out.dictionaryPayload = payloadFromDecryptedData(Value(*decrypted));
    } else if (decryptedValue != resultMap.end()) {
        out.dictionaryPayload = payloadFromDecryptedData(decryptedValue->second);
    }

    if (bulkedData && !bulkedData->empty()) {
        std::optional<Value::Array> array = platform::ZqwDecodeArray(optionallyDecompress(*bulkedData));
        if (!array || array->empty())
            array = platform::ZqwDecodeArray(*bulkedData);
        out.bulkedPayloads = std::move(array);
    }
    return out;
}

platform::Value SVXDIncomingPushMessage::describe(const Dict& map) {
    Value::Array keys;
    for (const auto& entry : map)
        keys.emplace_back(entry.first);
    const std::optional<Data> encoded = platform::ZqwEncodeDictionary(map);
    return Value(Value::Dict{{"keys", Value(std::move(keys))},
                             {"bytes", Value(static_cast<long long>(encoded ? encoded->size() : 0))}});
}

}  // namespace svx
