// The daemon framework's logger: levels 0 (emergency) to 7 (debug), one global level and a facility
// prefix for the whole process. A line is written when its level is at most the global level,
// under the prefix as its subsystem; the platform's log carries it to the journal.
#pragma once

#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/log.h"

namespace svx::certcollect {

inline constexpr int kFqzLogLevelEmergency = 0;
inline constexpr int kFqzLogLevelError = 3;
inline constexpr int kFqzLogLevelInfo = 6;
inline constexpr int kFqzLogLevelDebug = 7;

class FqzLogger {
  public:
    // Levels outside 0 to 7 are taken as the nearest of them. The platform's minimum follows, so
    // that the lines the level lets through also reach the journal.
    static void setGlobalLevel(int level);
    static int globalLevel();
    static void setFacilityPrefix(std::string prefix);
    static std::string facilityPrefix();

    // True when a line of `level` is written.
    static bool enabled(int level);
    static void write(int level, std::string_view message);
};

}  // namespace svx::certcollect

#define FQZ_LOG(level, fmt, ...)                                                                           \
    do {                                                                                                   \
        if (::svx::certcollect::FqzLogger::enabled(level))                                                 \
            ::svx::certcollect::FqzLogger::write(level,                                                    \
                                                 ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)
