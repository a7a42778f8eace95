#include "platform/ambrevel.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/log/rotating_log_file.h"

namespace svx::platform {

namespace {

LogLevel logLevelFor(int level) {
    if (level <= kAqmLogLevelError) {
        return LogLevel::Error;
    }
    return level >= kAqmLogLevelDebug ? LogLevel::Debug : LogLevel::Default;
}

const char* levelName(int level) {
    if (level <= kAqmLogLevelError) {
        return "Error";
    }
    return level >= kAqmLogLevelDebug ? "Debug" : "Notice";
}

std::string timestamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return format("%s.%03ld", text, static_cast<long>(now.tv_nsec / 1000000));
}

}  // namespace

AqmLog::AqmLog(std::string name, int level) : m_name(std::move(name)), m_level(level) {}

AqmLog::~AqmLog() = default;

Result<void> AqmLog::enableDiskLogging(const std::filesystem::path& path, std::size_t fileCount,
                                       std::uint64_t maxBytes) {
    auto file = std::make_shared<detail::RotatingLogFile>(path, fileCount, maxBytes);
    if (auto opened = file->open(); !opened) {
        return opened.error();
    }
    std::atomic_store(&m_file, std::move(file));
    return {};
}

void AqmLog::write(int level, std::string_view function, std::string_view message) {
    Log::write(logLevelFor(level), m_name, function, message);
    if (auto file = std::atomic_load(&m_file)) {
        file->append(format("%s %s[%d] <%s>: %s: %s\n", timestamp(), m_name, static_cast<int>(::getpid()),
                            levelName(level), std::string(function), std::string(message)));
    }
}

AqmLogHandle AqmLogOpen(const char* name, int level) {
    // Handles live for the process, as the device's do; a program opens one or two.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<AqmLog>>* logs = new std::vector<std::unique_ptr<AqmLog>>();
    std::lock_guard lock(mutex);
    logs->push_back(std::make_unique<AqmLog>(name ? name : "", level));
    return logs->back().get();
}

bool AqmLogEnableDiskLogging(AqmLogHandle handle, const std::filesystem::path& path, std::size_t fileCount,
                             std::uint64_t maxBytes) {
    if (!handle) {
        return false;
    }
    if (auto enabled = handle->enableDiskLogging(path, fileCount, maxBytes); !enabled) {
        SVX_LOG_ERROR("Ambrevel", "%@", enabled.error().localizedDescription());
        return false;
    }
    return true;
}

void AqmLogWrite(AqmLogHandle handle, int level, std::string_view function, std::string_view message) {
    if (handle) {
        handle->write(level, function, message);
        return;
    }
    Log::write(logLevelFor(level), function, message);
}

}  // namespace svx::platform
