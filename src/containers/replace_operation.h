// The journal of one replacement in progress: "<UUID>.plist" in the Replace directory, a binary
// property list of four absolute paths, written before the old container leaves its place and
// moved to death row once the replacement has ended either way.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::containers {

inline constexpr const char* KqmReplaceOperationOldURL = "KqmReplaceOperationOldURL";
inline constexpr const char* KqmReplaceOperationNewURL = "KqmReplaceOperationNewURL";
inline constexpr const char* KqmReplaceOperationStagingURL = "KqmReplaceOperationStagingURL";
inline constexpr const char* KqmReplaceOperationDestURL = "KqmReplaceOperationDestURL";

// The points of a replacement a crash test stops a child process at.
enum class KqmReplaceStep { JournalWritten, OldContainerMovedAside };

class KqmReplaceOperation {
  public:
    std::filesystem::path oldURL;      // the old container, where it stood
    std::filesystem::path newURL;      // the new container, where it stood
    std::filesystem::path stagingURL;  // where the old container is moved aside
    std::filesystem::path destURL;     // where the new container is put

    // Error 33 when a path is missing, 34 (carrying the write error) when the file is not written.
    static platform::Result<void> writeToDiskReplaceAt(const std::filesystem::path& journal,
                                                       const std::optional<std::filesystem::path>& oldURL,
                                                       const std::optional<std::filesystem::path>& newURL,
                                                       const std::optional<std::filesystem::path>& stagingURL,
                                                       const std::optional<std::filesystem::path>& destURL);
    // Error 35 when the file is no property-list dictionary (it is read without following a link,
    // at most 1 MiB), or a key does not hold an absolute path without ".." components.
    static platform::Result<KqmReplaceOperation> readAndValidateReplaceFileAtUrl(
        const std::filesystem::path& journal);

    platform::Value::Dict dictionary() const;

    // For crash tests: called at each step of a replacement; never set in the daemon.
    static void (*stepHookForTesting)(KqmReplaceStep step);
};

}  // namespace svx::containers
