// The sentinel self alias: the URI a client writes for its own address when it does not know (or
// care) which of its account's handles it is. These functions turn it into a real URI for the
// account at hand, or into a URI the caller chooses; every other URI passes through unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svx {

class SVXDAccount;

// Clients and the daemon must agree on this text; it is compared without regard to letter case.
inline constexpr const char* kSVXServiceDefaultsSentinelSelfAlias = "self:sentinel-alias";

// Whether `uri` is the sentinel, in any letter case.
bool SVXURIIsSentinelSelfAlias(std::string_view uri);

// The sentinel becomes the Vqd handle of the account's primary registration (none when there is
// no account, no primary registration or no handle); any other URI is returned unchanged.
std::optional<std::string> SVXURIResolvingSelfAlias(const std::string& uri, const SVXDAccount* account);
// The one above for each element, in order; elements that resolve to none are left out.
std::vector<std::string> SVXURIsResolvingSelfAlias(const std::vector<std::string>& uris,
                                                   const SVXDAccount* account);

// The sentinel becomes `replacement`; any other URI is returned unchanged.
std::string SVXURIReplacingSelfAlias(const std::string& uri, const std::string& replacement);
std::vector<std::string> SVXURIsReplacingSelfAlias(const std::vector<std::string>& uris,
                                                   const std::string& replacement);

// The sentinel as a sender address becomes, in this order of preference: the primary
// registration's Vqd handle when the account registers with it; the login ID of a local account;
// the first URI of the primary registration (logged, as it picks one alias among several); none
// when there is none of these. Any other URI is returned unchanged.
std::optional<std::string> SVXFromURIResolvingSelfAlias(const std::string& fromURI,
                                                        const SVXDAccount* account);

}  // namespace svx
