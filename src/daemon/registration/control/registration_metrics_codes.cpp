#include "daemon/registration/control/registration_metrics_codes.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";
}  // namespace

std::int64_t SVXQldResponseCodeFromVroResponseCode(std::int64_t code) {
    struct Range {
        std::int64_t first;
        std::int64_t last;
        std::int64_t firstValue;
    };
    // The metrics numbering keeps the server's ranges in blocks; single codes are ranges of one.
    static constexpr Range kRanges[] = {
        {0, 0, 1},        {1, 1, 0},          {200, 200, 2},      {1000, 1000, 70}, {5000, 5034, 3},
        {5035, 5038, 41}, {5039, 5041, 38},   {5046, 5048, 45},   {5051, 5052, 48}, {5055, 5055, 76},
        {5057, 5064, 50}, {5068, 5068, 58},   {5076, 5076, 64},   {5078, 5080, 59}, {5085, 5088, 65},
        {5089, 5090, 62}, {5092, 5092, 69},   {5099, 5099, 75},   {6000, 6000, 71}, {7000, 7000, 77},
        {8000, 8000, 72}, {10000, 10000, 73}, {20000, 20000, 74},
    };
    for (const Range& range : kRanges)
        if (code >= range.first && code <= range.last)
            return range.firstValue + (code - range.first);
    SVX_LOG_ERROR(kLogCategory, "VroResponseCode unknown/unhandled response code: %d", code);
    return code;
}

std::int64_t SVXQldRegistrationErrorFromRegistrationError(std::int64_t error) {
    if (error >= -2 && error <= 32)
        return error + 2;
    SVX_LOG_ERROR(kLogCategory, "SVXRegistrationError unknown/unhandled error code: %d", error);
    return error;
}

}  // namespace svx
