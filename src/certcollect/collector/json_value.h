// Our values as JSON and back, for the request and event bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "platform/value.h"

namespace svx::certcollect {

// Strings, booleans, numbers, arrays and maps; data as standard Base64, dates as Unix seconds.
nlohmann::json jsonFromValue(const platform::Value& value);
// Compact text ("{"a":1}"); none when it holds text that is not UTF-8.
std::optional<std::string> compactJSON(const platform::Value& value);

}  // namespace svx::certcollect
