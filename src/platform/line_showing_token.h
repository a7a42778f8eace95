// For tests of what a log may show: whether a line shows a push token, in whatever form it would
// leak (the token in hexadecimal, a token URI, a byte buffer's description).
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/value.h"

namespace svx::platform {

// The first record of `log` whose message shows six bytes in a row of `token` in hexadecimal,
// in either case; nothing when none does. Six bytes: fewer than a byte buffer's description shows
// (its first eight), more than a random UUID elsewhere in a line would match by chance.
inline std::optional<std::string> lineShowingToken(const CapturedLog& log, const Value::Data& token) {
    constexpr std::size_t kRun = 6;
    auto hex = [](const Value::Data& bytes, std::size_t from, const char* digitFormat) {
        std::string out;
        char digits[3];
        for (std::size_t i = from; i < from + kRun; ++i) {
            std::snprintf(digits, sizeof digits, digitFormat, bytes[i]);
            out += digits;
        }
        return out;
    };
    for (const LogRecord& record : log.records())
        for (std::size_t from = 0; from + kRun <= token.size(); ++from)
            for (const char* digitFormat : {"%02x", "%02X"})
                if (record.message.find(hex(token, from, digitFormat)) != std::string::npos)
                    return record.message;
    return std::nullopt;
}

}  // namespace svx::platform
