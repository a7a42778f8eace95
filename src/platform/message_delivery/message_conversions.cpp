#include "platform/message_conversions.h"

#include <openssl/evp.h>

#include <array>

namespace svx::platform {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string VroHexStringFromData(const Value::Data& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::optional<Value::Data> VroDataFromHexString(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    Value::Data data;
    data.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        data.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return data;
}

std::string VroBase64StringFromData(const Value::Data& data) {
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                        static_cast<int>(data.size()));
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}

std::optional<Value::Data> VroDataFromBase64String(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // OpenSSL's block decoder skips white space and pads its output; check the text ourselves so
    // only the canonical form is read.
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            if (i + 2 < text.size())
                return std::nullopt;
            ++padding;
        } else if (padding > 0 || !isBase64Character(c)) {
            return std::nullopt;
        }
    }
    Value::Data data(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) < padding)
        return std::nullopt;
    data.resize(static_cast<std::size_t>(written) - padding);
    return data;
}

std::string VroStringFromBaseData(const Value::Data& data) {
    return VroBase64StringFromData(data);
}

std::optional<Value::Data> VroUUIDDataFromString(std::string_view text) {
    const std::optional<UUID> uuid = UUID::parse(text);
    if (!uuid)
        return std::nullopt;
    return Value::Data(uuid->bytes().begin(), uuid->bytes().end());
}

std::optional<Value> VroValueForKey(const Value::Dict& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end() || it->second.isNull())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> VroStringForKey(const Value::Dict& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

std::optional<Value> VroNumberForKey(const Value::Dict& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.isNumber())
        return std::nullopt;
    return it->second;
}

std::optional<Value::Array> VroArrayForKey(const Value::Dict& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.asArray())
        return std::nullopt;
    return *it->second.asArray();
}

std::optional<Value::Data> VroDataForKey(const Value::Dict& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.asData())
        return std::nullopt;
    return *it->second.asData();
}

std::optional<Value::Dict> VroDictionaryForKey(const Value::Dict& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.asDict())
        return std::nullopt;
    return *it->second.asDict();
}

}  // namespace svx::platform
