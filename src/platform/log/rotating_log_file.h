// Internal to the logging layer: the rotating files of Log::enableDiskLogging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace svx::platform::detail {

class RotatingLogFile {
  public:
    RotatingLogFile(std::filesystem::path path, std::size_t fileCount, std::uint64_t maxBytes);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    Result<void> open();
    // Appends one whole line, rotating first when it would not fit.
    void append(std::string_view line);

    // The process's file, or null; replaced as a whole, never changed in place.
    static std::shared_ptr<RotatingLogFile> current();
    static void setCurrent(std::shared_ptr<RotatingLogFile> file);

  private:
    Result<void> openLocked();
    void rotateLocked();
    std::filesystem::path numbered(std::size_t n) const;

    const std::filesystem::path m_path;
    const std::size_t m_fileCount;
    const std::uint64_t m_maxBytes;
    std::mutex m_mutex;
    int m_fd = -1;             // guarded by m_mutex, as are the two below
    std::uint64_t m_size = 0;  // bytes in the file now
    bool m_reportedError = false;
};

}  // namespace svx::platform::detail
