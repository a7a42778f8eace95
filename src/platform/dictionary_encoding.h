// The dictionary and array encoders of stored blobs: a map or an array as a binary property list,
// and back from any form of property list (binary or XML).
//
// Decoding treats the bytes as hostile (they come from a database file): anything that is not a
// property list of the asked kind decodes to nothing, never to a crash or a wrong kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/value.h"

namespace svx::platform {

// Nothing when the value cannot be written (a string that is not UTF-8, say).
std::optional<Value::Data> ZqwEncodeDictionary(const Value::Dict& dictionary);
std::optional<Value::Data> ZqwEncodeArray(const Value::Array& array);

// Nothing for undecodable bytes and for a property list of another kind.
std::optional<Value::Dict> ZqwDecodeDictionary(std::span<const std::uint8_t> bytes);
std::optional<Value::Array> ZqwDecodeArray(std::span<const std::uint8_t> bytes);

}  // namespace svx::platform
