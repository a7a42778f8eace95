// How the stored message objects read and write the message database's column values: booleans
// as 0 and 1, times as whole seconds since the reference date (0 for none), maps and arrays as
// encoded blobs. The values come from a file, so a value of the wrong kind reads as absent.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dictionary_encoding.h"
#include "platform/fornask.h"
#include "platform/value.h"

namespace svx::stored_message_columns {

using platform::Value;

// A record's column values by column name, as the objects are made from them.
inline Value::Dict columnValuesOfRecord(const platform::fornask::Record& record) {
    Value::Dict columns;
    const auto& names = record.recordClass().columns();
    for (std::size_t index = 0; index < names.size(); ++index)
        columns.emplace(names[index].name, record.property(index));
    return columns;
}

inline const Value* column(const Value::Dict& columns, std::string_view name) {
    const auto found = columns.find(name);
    return found == columns.end() ? nullptr : &found->second;
}

inline std::optional<std::string> readText(const Value::Dict& columns, std::string_view name) {
    const Value* value = column(columns, name);
    if (!value || !value->asString())
        return std::nullopt;
    return *value->asString();
}

inline std::optional<Value::Data> readBlob(const Value::Dict& columns, std::string_view name) {
    const Value* value = column(columns, name);
    if (!value || !value->asData())
        return std::nullopt;
    return *value->asData();
}

inline std::optional<std::int64_t> readInteger(const Value::Dict& columns, std::string_view name) {
    const Value* value = column(columns, name);
    return value ? value->asInt() : std::nullopt;
}

inline bool readFlag(const Value::Dict& columns, std::string_view name) {
    return readInteger(columns, name).value_or(0) != 0;
}

inline std::optional<platform::Date> readDate(const Value::Dict& columns, std::string_view name) {
    const std::optional<std::int64_t> seconds = readInteger(columns, name);
    if (!seconds || *seconds <= 0)
        return std::nullopt;
    return platform::Date{static_cast<double>(*seconds)};
}

inline std::optional<Value::Dict> readEncodedDictionary(const Value::Dict& columns, std::string_view name) {
    const std::optional<Value::Data> blob = readBlob(columns, name);
    return blob ? platform::ZqwDecodeDictionary(*blob) : std::nullopt;
}

// An encoded array of strings; one with any other element is not ours and reads as absent.
inline std::optional<std::vector<std::string>> readEncodedStrings(const Value::Dict& columns,
                                                                  std::string_view name) {
    const std::optional<Value::Data> blob = readBlob(columns, name);
    const std::optional<Value::Array> array = blob ? platform::ZqwDecodeArray(*blob) : std::nullopt;
    if (!array)
        return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(array->size());
    for (const Value& element : *array) {
        if (!element.asString())
            return std::nullopt;
        strings.push_back(*element.asString());
    }
    return strings;
}

inline Value textValue(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

inline Value blobValue(const std::optional<Value::Data>& data) {
    return data ? Value(*data) : Value();
}

inline Value integerValue(const std::optional<std::int64_t>& number) {
    return number ? Value(*number) : Value();
}

inline Value flagValue(bool flag) {
    return Value(static_cast<std::int64_t>(flag ? 1 : 0));
}

// Truncated toward zero, and held within the column's range.
inline Value dateValue(const std::optional<platform::Date>& date) {
    if (!date || !std::isfinite(date->secondsSinceReferenceDate))
        return Value(static_cast<std::int64_t>(0));
    const double seconds = std::trunc(date->secondsSinceReferenceDate);
    constexpr double kLimit = 9.2e18;
    return Value(static_cast<std::int64_t>(std::fmax(-kLimit, std::fmin(kLimit, seconds))));
}

inline Value encodedDictionaryValue(const std::optional<Value::Dict>& dictionary) {
    const std::optional<Value::Data> blob =
        dictionary ? platform::ZqwEncodeDictionary(*dictionary) : std::nullopt;
    return blobValue(blob);
}

inline Value encodedStringsValue(const std::optional<std::vector<std::string>>& strings) {
    if (!strings)
        return Value();
    Value::Array array;
    array.reserve(strings->size());
    for (const std::string& string : *strings)
        array.emplace_back(string);
    return blobValue(platform::ZqwEncodeArray(array));
}

}  // namespace svx::stored_message_columns
