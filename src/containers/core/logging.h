// The container manager's log lines: three levels (error, notice, debug), each line tagged with
// the name of the function that writes it (its category).
#pragma once

#include "platform/log.h"

#define KQM_LOG_ERROR(fmt, ...) SVX_LOG_ERROR(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KQM_LOG_NOTICE(fmt, ...) SVX_LOG_DEFAULT(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KQM_LOG_DEBUG(fmt, ...) SVX_LOG_DEBUG(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)
