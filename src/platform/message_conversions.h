// Conversions the messaging requests use: hexadecimal and Base64 text, UUID bytes, the text form of
// binary header values, and typed reads of reply maps. Every input may come from outside: a
// conversion that cannot read its input gives nothing rather than guessing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx::platform {

// Lower-case hexadecimal text of the bytes.
std::string VroHexStringFromData(const Value::Data& data);
// The bytes of hexadecimal text (either case, even length); none for anything else.
std::optional<Value::Data> VroDataFromHexString(std::string_view text);

// Standard Base64 with padding, and back; decoding refuses characters outside the alphabet,
// misplaced padding and a length that is not a multiple of four.
std::string VroBase64StringFromData(const Value::Data& data);
std::optional<Value::Data> VroDataFromBase64String(std::string_view text);

// The text form of a binary value in a header (push tokens and certificates): its Base64 text.
std::string VroStringFromBaseData(const Value::Data& data);

// The 16 bytes of a UUID in its 8-4-4-4-12 text form; none for any other text.
std::optional<Value::Data> VroUUIDDataFromString(std::string_view text);

// Typed reads of a map: the value under `key` when it has the kind named, none otherwise (absent
// or of another kind). A number is an integer or a real.
std::optional<std::string> VroStringForKey(const Value::Dict& map, std::string_view key);
std::optional<Value> VroNumberForKey(const Value::Dict& map, std::string_view key);
std::optional<Value::Array> VroArrayForKey(const Value::Dict& map, std::string_view key);
std::optional<Value::Data> VroDataForKey(const Value::Dict& map, std::string_view key);
std::optional<Value::Dict> VroDictionaryForKey(const Value::Dict& map, std::string_view key);
// The value under `key` as it is, whatever its kind; none when absent.
std::optional<Value> VroValueForKey(const Value::Dict& map, std::string_view key);

}  // namespace svx::platform
