// OTR tokens: the names of the OTR sessions with the paired device, "<topic>-<priority>-<third>".
// The third value is the session's data-protection class only for the reserved topic; for a
// service's own topic it is a flag of the local link's connections (1 for the session that carries
// resource transfers) and the class is the service's.
//
// A token is read back by splitting at every "-" (so a topic never holds one); it is well formed
// when that gives more than two pieces, and pieces after the third are ignored. Tokens come from
// the paired device too, so every read copes with any text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace svx {

// The topic of the sessions that all services of one priority and class share.
inline constexpr const char* kSVXOTRReservedTopic = "svxotr";
// What a malformed token reads as.
inline constexpr std::int32_t kSVXOTRMalformedTokenPriority = 200;
inline constexpr std::int32_t kSVXOTRMalformedTokenDataProtectionClass = 3;

// The reserved topic's token of that priority and class: svxotr-300-1 for 300 and class A.
std::string SVXOTRTokenForPriorityAndDataProtectionClass(std::uint32_t priority,
                                                         std::uint32_t dataProtectionClass);

// The first piece; none for a malformed token (with a warning naming it).
std::optional<std::string> SVXOTRTopicFromToken(std::string_view token);
// The second piece's number; kSVXOTRMalformedTokenPriority for a malformed token (with a warning).
std::int32_t SVXOTRPriorityFromToken(std::string_view token);
// The third piece's number; kSVXOTRMalformedTokenDataProtectionClass for a malformed token (with a
// warning). Meaningful as a class only for the reserved topic.
std::int32_t SVXOTRDataProtectionClassFromToken(std::string_view token);

// The topic as above without a warning, for readers that log their own.
std::optional<std::string> SVXOTRTopicFromTokenQuietly(std::string_view token);

// A piece's number as a signed 32-bit decimal read from its start: optional blanks and sign, then
// digits; a piece that does not begin with a number reads 0, one out of range the nearest bound.
std::int32_t SVXOTRTokenPieceIntegerValue(std::string_view piece);

}  // namespace svx
