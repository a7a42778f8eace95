// What the send road's parts share: whether a service is a local one, how priorities and classes
// are named in log lines, and how a message is shown there (by its keys and size, never its content).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx::sendroad {

// The services whose messages go only over the local link to the paired device.
inline bool isLocalAdHocType(std::uint64_t type) {
    return type == 2 || type == 5;
}

inline const char* priorityName(std::int64_t priority) {
    return priority == 300 ? "URGENT" : priority == 200 ? "Default" : "Sync";
}

inline const char* className(std::int64_t dataProtectionClass) {
    return dataProtectionClass == 0 ? "Class C" : dataProtectionClass == 1 ? "Class A" : "Class D";
}

inline const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// "{keys (a, b), 42 bytes}" for a message map; "(null)" for none.
inline std::string describeMessage(const std::optional<platform::Value::Dict>& message) {
    if (!message)
        return "(null)";
    std::string keys;
    for (const auto& [key, value] : *message) {
        if (!keys.empty())
            keys += ", ";
        keys += key;
    }
    std::size_t size = 0;
    if (auto encoded = platform::ZqwEncodeDictionary(*message))
        size = encoded->size();
    return platform::format("{keys (%s), %zu bytes}", keys, size);
}

inline platform::Value strings(const std::vector<std::string>& list) {
    platform::Value::Array array;
    for (const auto& item : list)
        array.emplace_back(item);
    return platform::Value(std::move(array));
}

inline platform::Value optionalString(const std::optional<std::string>& value) {
    return value ? platform::Value(*value) : platform::Value();
}

inline std::size_t dataSize(const SVXSendParameters& parameters) {
    return parameters.data ? parameters.data->size() : 0;
}

}  // namespace svx::sendroad
