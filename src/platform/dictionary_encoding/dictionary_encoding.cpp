#include "platform/dictionary_encoding.h"

#include <utility>

#include "platform/plist.h"

namespace svx::platform {

namespace {

std::optional<Value::Data> encode(Value value) {
    Result<Value::Data> encoded = plist::encodeBinary(value);
    if (!encoded)
        return std::nullopt;
    return std::move(encoded).value();
}

// Every form the property-list reader reads: the blobs are written in the binary one, but a row
// written by another tool in another form still holds a valid map and must not be taken for damage.
std::optional<Value> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return std::nullopt;
    Result<Value> decoded = plist::decode(bytes);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded).value();
}

}  // namespace

std::optional<Value::Data> ZqwEncodeDictionary(const Value::Dict& dictionary) {
    return encode(Value(dictionary));
}

std::optional<Value::Data> ZqwEncodeArray(const Value::Array& array) {
    return encode(Value(array));
}

std::optional<Value::Dict> ZqwDecodeDictionary(std::span<const std::uint8_t> bytes) {
    std::optional<Value> decoded = decode(bytes);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded).takeDict();
}

std::optional<Value::Array> ZqwDecodeArray(std::span<const std::uint8_t> bytes) {
    std::optional<Value> decoded = decode(bytes);
    if (!decoded || !decoded->asArray())
        return std::nullopt;
    return *decoded->asArray();
}

}  // namespace svx::platform
