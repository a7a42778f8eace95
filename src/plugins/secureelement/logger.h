// The transport's log: one line per call on standard error, "<date time.ms> [<level>] [<thread>/<queue>]
// <message>".
//
// The caller's message is formatted first and everything after it is inserted with "%s", so a '%' in
// a queue label or in a message cut at the line limit is never read as a conversion.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/format.h"

namespace svx::secureelement {

class NqfLogger {
  public:
    static constexpr std::size_t kMaxLineLength = 2048;

    // The line for `message` at `level` (3 errors … 7 debug), without writing it; `now` in
    // milliseconds since the epoch, `threadNumber` and `queueLabel` as the line shows them.
    static std::string line(int level, std::string_view message, long long nowMilliseconds,
                            unsigned long threadNumber, std::string_view queueLabel);
    // Writes the line for the calling thread now to `stream` (standard error by default).
    static void write(int level, std::string_view message);
    static void setStreamForTesting(std::FILE* stream);

    // A failure line of an object's method: "<address> <+|->[<class> <method>]:<line>  <message>".
    template <typename... Args>
    static void log(int level, const void* object, char kind, const char* method, int sourceLine,
                    platform::FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
        if (format.get().size() >= kMaxLineLength) {
            refuse();
            return;
        }
        write(level, prefixed(object, kind, method, sourceLine, platform::format(format, args...)));
    }

  private:
    static void refuse();
    static std::string prefixed(const void* object, char kind, const char* method, int sourceLine,
                                const std::string& message);
};

#define NQF_LOG(level, kind, method, ...) \
    ::svx::secureelement::NqfLogger::log(level, this, kind, method, __LINE__, __VA_ARGS__)

}  // namespace svx::secureelement
