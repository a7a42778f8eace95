#include "certcollect/fqzcore/logger.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace svx::certcollect {

namespace {

constexpr const char* kLogCategory = "FqzLogger";

std::atomic<int> g_level{0};
std::mutex g_prefixMutex;
std::string g_prefix;  // guarded by g_prefixMutex; empty: the process's subsystem

platform::LogLevel platformLevel(int level) {
    if (level <= 2)
        return platform::LogLevel::Fault;
    if (level == 3)
        return platform::LogLevel::Error;
    if (level <= 5)
        return platform::LogLevel::Default;
    return level == 6 ? platform::LogLevel::Info : platform::LogLevel::Debug;
}

}  // namespace

void FqzLogger::setGlobalLevel(int level) {
    level = std::clamp(level, kFqzLogLevelEmergency, kFqzLogLevelDebug);
    g_level = level;
    platform::Log::setMinimumLevel(level >= 7   ? platform::LogLevel::Debug
                                   : level == 6 ? platform::LogLevel::Info
                                                : platform::LogLevel::Default);
}

int FqzLogger::globalLevel() {
    return g_level.load();
}

void FqzLogger::setFacilityPrefix(std::string prefix) {
    std::lock_guard lock(g_prefixMutex);
    g_prefix = std::move(prefix);
}

std::string FqzLogger::facilityPrefix() {
    std::lock_guard lock(g_prefixMutex);
    return g_prefix;
}

bool FqzLogger::enabled(int level) {
    // A developer's debug switch lets every line through.
    return level <= g_level.load() || platform::Log::isEnabled(platform::LogLevel::Debug);
}

void FqzLogger::write(int level, std::string_view message) {
    std::string prefix = facilityPrefix();
    if (prefix.empty())
        prefix = platform::Log::subsystem();
    platform::Log::write(platformLevel(level), prefix, kLogCategory, message);
}

}  // namespace svx::certcollect
