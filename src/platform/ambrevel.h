// File logging of the installation helper: a named log with a current level whose lines go to the
// process's log (stderr, the journal) and, once disk logging is on, to a rotating file.
//
// The file is opened inside its directory's descriptor without following a link, must be a regular
// file of this process's user with one name, and rotates inside that directory: the helper runs as
// root and logs into a directory another user owns, so nothing planted there may redirect a write.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace svx::platform {

namespace detail {
class RotatingLogFile;
}

// Levels of the log lines: the syslog numbers.
enum AqmLogLevel : int {
    kAqmLogLevelError = 3,
    kAqmLogLevelNotice = 5,
    kAqmLogLevelDebug = 7,
};

class AqmLog {
  public:
    AqmLog(std::string name, int level);
    ~AqmLog();
    AqmLog(const AqmLog&) = delete;
    AqmLog& operator=(const AqmLog&) = delete;

    const std::string& name() const { return m_name; }
    int level() const { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int level) { m_level.store(level, std::memory_order_relaxed); }

    Result<void> enableDiskLogging(const std::filesystem::path& path, std::size_t fileCount,
                                   std::uint64_t maxBytes);
    void write(int level, std::string_view function, std::string_view message);

  private:
    const std::string m_name;
    std::atomic<int> m_level;
    std::shared_ptr<detail::RotatingLogFile> m_file;  // set once before lines are written
};

using AqmLogHandle = AqmLog*;

// A new log named `name` whose level is `level`; never fails on Linux. The handle lives for the
// process.
AqmLogHandle AqmLogOpen(const char* name, int level);
// Turns on the rotating file `path` (fileCount files of at most maxBytes); false when the file
// cannot be opened or trusted (logged).
bool AqmLogEnableDiskLogging(AqmLogHandle handle, const std::filesystem::path& path, std::size_t fileCount,
                             std::uint64_t maxBytes);
// One line under the function's name; without a handle to the process's log only.
void AqmLogWrite(AqmLogHandle handle, int level, std::string_view function, std::string_view message);

}  // namespace svx::platform
