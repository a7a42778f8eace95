// The installer's log lines: three levels (3 error, 5 notice, 7 debug), each naming the function
// that writes it, through the process's file log gLogHandle. A line is written when there is no
// handle or when the handle's level is at least the line's; the test comes before the message's
// arguments are computed.
#pragma once

#include "platform/ambrevel.h"
#include "platform/format.h"

namespace svx::installhelper {

// Opened once by the program's start-up; none until then.
extern platform::AqmLogHandle gLogHandle;

inline bool PqiLogLevelEnabled(int level) {
    return gLogHandle == nullptr || gLogHandle->level() >= level;
}

}  // namespace svx::installhelper

#define PQI_LOG_AT_(level, function, fmt, ...)                                                     \
    do {                                                                                           \
        if (::svx::installhelper::PqiLogLevelEnabled(level))                                       \
            ::svx::platform::AqmLogWrite(::svx::installhelper::gLogHandle, level, function,        \
                                         ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

#define PQI_LOG_ERROR(fmt, ...) \
    PQI_LOG_AT_(::svx::platform::kAqmLogLevelError, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PQI_LOG_NOTICE(fmt, ...) \
    PQI_LOG_AT_(::svx::platform::kAqmLogLevelNotice, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PQI_LOG_DEBUG(fmt, ...) \
    PQI_LOG_AT_(::svx::platform::kAqmLogLevelDebug, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
// The same under another function's name (a callback's lines name the function that walks).
#define PQI_LOG_ERROR_IN(function, fmt, ...) \
    PQI_LOG_AT_(::svx::platform::kAqmLogLevelError, function, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PQI_LOG_NOTICE_IN(function, fmt, ...) \
    PQI_LOG_AT_(::svx::platform::kAqmLogLevelNotice, function, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PQI_LOG_DEBUG_IN(function, fmt, ...) \
    PQI_LOG_AT_(::svx::platform::kAqmLogLevelDebug, function, fmt __VA_OPT__(, ) __VA_ARGS__)
