// Token URIs: the string form that names one device of a peer, "token:", the device's push token
// in hexadecimal, "/" and the peer's plain URI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx {

inline constexpr const char* kSVXTokenURIPrefix = "token:";

// The push token of a token URI, and the URI it carries when `uri` is given; nothing for any other
// ID or a token that is not even-length hexadecimal.
std::optional<platform::Value::Data> SVXStripPotentialTokenURI(std::string_view senderID,
                                                               std::string* uri = nullptr);
// The token URI for a push token and a URI.
std::string SVXTokenURIForToken(const platform::Value::Data& token, std::string_view uri);
// The plain URI of a URI: the URI a token URI carries, any other URI as given.
std::string SVXPlainURIForURI(std::string_view uri);

}  // namespace svx
