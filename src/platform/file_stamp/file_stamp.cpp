/*
 * Turns one lstat result into fixed-width integers that compare field by field.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace svx::platform {

FileStamp fileStamp(const std::filesystem::path& path) {
    struct stat st {};
    // Every failure lands here, so an unsearchable parent directory gives the same zero stamp as a
    // missing entry.
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // 2 s and 5 ns become 2000000005; widening first keeps the product 64-bit.
    const auto nanoseconds = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                     .inode = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .modified = nanoseconds(st.st_mtim),
                     .changed = nanoseconds(st.st_ctim)};
}

}  // namespace svx::platform
