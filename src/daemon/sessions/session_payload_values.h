// Reading the values of a signalling payload as the other end may have written them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx::SVXDSessionPayload {

// The value under `key`, or a null value.
inline const platform::Value& entry(const platform::Value::Dict& payload, std::string_view key) {
    static const platform::Value null;
    auto it = payload.find(key);
    return it == payload.end() ? null : it->second;
}

// The string under `key`; none when absent or of another kind.
inline std::optional<std::string> stringEntry(const platform::Value::Dict& payload, std::string_view key) {
    const std::string* text = entry(payload, key).asString();
    return text ? std::optional(*text) : std::nullopt;
}

// A flag as a sender may write it: a boolean or a number (non-zero is true).
inline bool flagValue(const platform::Value& value) {
    if (auto flag = value.asBool())
        return *flag;
    if (auto number = value.asReal())
        return *number != 0;
    return false;
}

}  // namespace svx::SVXDSessionPayload
