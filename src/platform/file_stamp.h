// What tells whether a file changed since it was last looked at, without reading it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace svx::platform {

// What changes whenever the entry at `path` is made, removed, replaced or written: its device,
// inode, size and modification and change times (of a link itself, not its target); all zero for
// no entry. Compares equal only while the entry stays as it was.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
    bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const std::filesystem::path& path);

}  // namespace svx::platform
