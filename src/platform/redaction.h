// What may be written to a log of a value that came from a record, a client or a peer: the
// values under the keys that hold secrets are replaced, at any depth, and a byte buffer longer
// than kLongestShownData bytes shows only its length. Every log line that prints a stored or
// received record prints it through here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/value.h"

namespace svx::platform {

// What a secret's value is replaced with.
inline constexpr const char* kRedactedText = "<redacted>";

// Byte buffers up to this size (a UUID, a flag word) are shown; longer ones are tokens, keys,
// signatures or payloads and show as "<N bytes>".
inline constexpr std::size_t kLongestShownData = 16;

// Whether the values under `key` are secrets: passwords, push, session and auth tokens, private
// data, signatures, keys and certificates. The key is read as words (split at '-', '_', '.', ' '
// and where a capital starts a word, a trailing number dropped) and is a secret when it is, or
// ends with, one of the names of the table, compared ignoring case, or is a name run together
// ("authtoken"): "AuthToken", "x-push-token", "x-auth-sig-0" and "svx-registration-cert" are;
// "design" and "session-token-expires-seconds" are not.
bool isSecretKey(std::string_view key);

// A copy of `value` with the value of every secret key of every dictionary in it replaced by
// kRedactedText and every byte buffer longer than `longestShownData` by "<N bytes>"; other values
// come back as they are. The copy holds two thousand values at most: past them, a container's
// remaining entries become one "(more not shown)".
Value redactedForLog(const Value& value, std::size_t longestShownData = kLongestShownData);
Value redactedForLog(const Value::Dict& dict, std::size_t longestShownData = kLongestShownData);
// The same with another replacement text, for lines whose wording names their own ("REDACTED").
Value redactedForLog(const Value& value, std::string_view redactedText,
                     std::size_t longestShownData = kLongestShownData);

// A peer URI as a log may show it: the push token of a token URI ("token:<hex>/uri", and the
// "self-token:<hex>/uri" form of the account's own devices) shows only its size,
// "token:<32 bytes>/uri"; other URIs come back as they are.
std::string redactedURIForLog(std::string_view uri);

// A list of peer URIs (a message's destinations, a session's peers) as a log may show it: each
// through redactedURIForLog, in the list's order.
template <class URIs>
Value redactedURIsForLog(const URIs& uris) {
    Value::Array shown;
    for (const auto& uri : uris)
        shown.emplace_back(redactedURIForLog(uri));
    return Value(std::move(shown));
}

// A map keyed by peer URIs (destinations to their local devices) as a log may show it: each key
// through redactedURIForLog. Keys that differ only in their token would show alike: the later ones
// get " (2)", " (3)", … so that no entry is lost.
Value redactedURIKeysForLog(const Value::Dict& map);

// A whole record that a line logged for every message prints: all of it, through redactedForLog,
// when debug lines are on; else only its identifier and size, "<identifier> (<n> entries)", so
// that the default log of a message stays small.
Value recordForLog(const Value& record, std::string_view identifier);

// A map of destinations (as redactedURIKeysForLog takes) that a line logged for every message
// prints: all of it, as redactedURIKeysForLog shows it, when debug lines are on; else the values
// under `identifierKey` of its entries and its size, "<id>, <id> (<n> entries)".
Value destinationsForLog(const Value::Dict& map, std::string_view identifierKey);

// A push token as a log may show it: its size only, "<32 bytes>", or "(null)" when there is none.
std::string redactedTokenForLog(const std::optional<Value::Data>& token);

}  // namespace svx::platform
