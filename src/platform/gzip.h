// Gzip streams (RFC 1952) of a byte buffer, on zlib.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/value.h"

namespace svx::platform {

// The gzip stream of `data`; none when zlib fails.
std::optional<Value::Data> VroCopyGzippedData(const Value::Data& data);
// The most a gunzip gives by default: a few bytes of hostile gzip can stand for gigabytes.
inline constexpr std::size_t kVroGunzipMaxLength = 64u * 1024 * 1024;

// The bytes a whole gzip stream holds; none for anything that is not one, or that holds more than
// `maxLength` bytes.
std::optional<Value::Data> VroCopyGunzippedData(const Value::Data& data,
                                                std::size_t maxLength = kVroGunzipMaxLength);

}  // namespace svx::platform
