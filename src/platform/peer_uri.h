// Peer URIs as the identity caches key them: the token-URI form, which names one device of a peer
// ("token:", the device's push token in hexadecimal, "/" and the peer's URI), and the normal form
// that lookups compare (lower case, no surrounding white space).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kSVXTokenURIPrefix = "token:";

// The push token of a token URI, and the URI it carries when `uri` is given; nothing for any other
// ID or a token that is not even-length hexadecimal.
std::optional<Value::Data> SVXStripPotentialTokenURI(std::string_view senderID, std::string* uri = nullptr);
// The token URI for a push token and a URI.
std::string SVXTokenURIForToken(const Value::Data& token, std::string_view uri);
// `uri` split into its plain URI and the push token it names: a token URI gives the URI it carries
// and its token, anything else itself and no token.
std::string SVXPlainURI(std::string_view uri, std::optional<Value::Data>* token = nullptr);
// ASCII lower case, without surrounding white space.
std::string SVXNormalizedURI(std::string_view uri);

}  // namespace svx::platform
