// Small file helpers: crash-safe replacement of a file, bounded reads, and resolution of paths
// that come from outside against the directory they must stay in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform::files {

// Errors of these helpers: the code is the errno value, the description names the path.
inline constexpr const char* kFileErrorDomain = "SVXFileErrorDomain";
// Info key holding the path an error is about.
inline constexpr const char* kFileErrorPathKey = "SVXFilePath";

// Replaces `path` with `bytes` so that a crash at any moment leaves either the old or the new file:
// creates missing parent directories, writes a fresh temporary file in the same directory, syncs
// it, renames it over the target and syncs the directory. The file gets exactly `mode`.
Result<void> writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             mode_t mode = 0644);

// The whole file; refuses one larger than `maxSize` (EFBIG) or that is not a regular file.
// A missing file gives ENOENT.
Result<Value::Data> readFile(const std::filesystem::path& path, std::size_t maxSize);

// `relative` (from outside) resolved below `root`, symbolic links followed. Refuses an empty or
// absolute path, any ".." component, a NUL byte, a dangling symbolic link on the way (its target
// would be created wherever it points) and any result that is not `root` or below it.
// The result is canonical as far as it exists. Bad syntax gives EINVAL, an escape EACCES.
Result<std::filesystem::path> resolveInside(const std::filesystem::path& root, std::string_view relative);

namespace testing {
// While set, writeAtomically stops after the temporary file is written and synced, as if the
// process died before the rename: the temporary stays behind, the target is untouched and the
// call returns an error (EIO).
void setFaultBeforeRename(bool enabled);
}  // namespace testing

}  // namespace svx::platform::files
