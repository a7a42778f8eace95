// Internal to the logging layer: the rotating files of Log::enableDiskLogging and of the
// installation helper's log (ambrevel.h). The file is opened inside its directory without following
// a link and written only when it is a regular file of this process's user with a single name;
// rotation renames and removes inside the same directory descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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
    void tightenOlderFilesLocked();
    std::string numbered(std::size_t n) const;

    const std::filesystem::path m_path;
    const std::size_t m_fileCount;
    const std::uint64_t m_maxBytes;
    std::mutex m_mutex;
    // The file's directory, opened once: every open and rotation is relative to it, so that a
    // directory renamed or replaced by a link later cannot redirect them.
    int m_dirFd = -1;
    const std::string m_name;  // the file's name in it
    int m_fd = -1;             // guarded by m_mutex, as are the two below
    std::uint64_t m_size = 0;  // bytes in the file now
    bool m_reportedError = false;
};

}  // namespace svx::platform::detail
