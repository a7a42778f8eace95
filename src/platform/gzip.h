// Gzip streams (RFC 1952) of a byte buffer, on zlib.
#pragma once

#include <optional>

#include "platform/value.h"

namespace svx::platform {

// The gzip stream of `data`; none when zlib fails.
std::optional<Value::Data> VroCopyGzippedData(const Value::Data& data);
// The bytes a whole gzip stream holds; none for anything that is not one.
std::optional<Value::Data> VroCopyGunzippedData(const Value::Data& data);

}  // namespace svx::platform
