#include "daemon/identity/otr_token.h"

#include <array>
#include <limits>

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "OTR";

// The first three pieces; none when the token has fewer than three.
std::optional<std::array<std::string_view, 3>> firstThreePieces(std::string_view token) {
    std::array<std::string_view, 3> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (start > token.size())
            return std::nullopt;
        const std::size_t dash = token.find('-', start);
        const std::size_t end = dash == std::string_view::npos ? token.size() : dash;
        pieces[i] = token.substr(start, end - start);
        start = dash == std::string_view::npos ? token.size() + 1 : dash + 1;
    }
    return pieces;
}

}  // namespace

std::string SVXOTRTokenForPriorityAndDataProtectionClass(std::uint32_t priority,
                                                         std::uint32_t dataProtectionClass) {
    return platform::format("%s-%u-%1u", kSVXOTRReservedTopic, priority, dataProtectionClass);
}

std::optional<std::string> SVXOTRTopicFromTokenQuietly(std::string_view token) {
    if (auto pieces = firstThreePieces(token))
        return std::string((*pieces)[0]);
    return std::nullopt;
}

std::optional<std::string> SVXOTRTopicFromToken(std::string_view token) {
    auto topic = SVXOTRTopicFromTokenQuietly(token);
    if (!topic)
        SVX_LOG_ERROR(kLogCategory, "_topicFromToken: invalid OTR token %@", token);
    return topic;
}

std::int32_t SVXOTRPriorityFromToken(std::string_view token) {
    if (auto pieces = firstThreePieces(token))
        return SVXOTRTokenPieceIntegerValue((*pieces)[1]);
    SVX_LOG_ERROR(kLogCategory, "_priorityFromToken: invalid OTR token %@", token);
    return kSVXOTRMalformedTokenPriority;
}

std::int32_t SVXOTRDataProtectionClassFromToken(std::string_view token) {
    if (auto pieces = firstThreePieces(token))
        return SVXOTRTokenPieceIntegerValue((*pieces)[2]);
    SVX_LOG_ERROR(kLogCategory, "_dataProtectionClassFromToken: invalid OTR token %@", token);
    return kSVXOTRMalformedTokenDataProtectionClass;
}

std::int32_t SVXOTRTokenPieceIntegerValue(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t' || piece[i] == '\n' || piece[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    // Accumulated in 64 bits and clamped as soon as it leaves the 32-bit range, so no digit count
    // can overflow.
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = value * 10 + (piece[i] - '0');
        if (value > kMax + 1)
            value = kMax + 1;
    }
    if (negative)
        value = -value;
    if (value > kMax)
        return static_cast<std::int32_t>(kMax);
    if (value < kMin)
        return static_cast<std::int32_t>(kMin);
    return static_cast<std::int32_t>(value);
}

}  // namespace svx
