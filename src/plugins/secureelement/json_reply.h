// The JSON bodies of the administration server's requests and replies, as our values.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::secureelement {

inline constexpr const char* kNqfJSONErrorDomain = "NqfJSONErrorDomain";
// Deepest nesting of arrays and objects a reply may have.
inline constexpr int kNqfJSONMaxDepth = 128;

class NqfJSONReply {
  public:
    // A top-level object or array: objects become dictionaries, numbers integers (signed when
    // they fit, else unsigned) or reals, null a null value.
    static platform::Result<platform::Value> parse(const platform::Value::Data& body);
    // A dictionary or array of strings (UTF-8), numbers (finite), booleans and nulls; dates and
    // data have no JSON form and fail.
    static platform::Result<std::string> serialize(const platform::Value& info);
};

}  // namespace svx::secureelement
