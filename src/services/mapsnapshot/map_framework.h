// The map framework, loaded by path once per process and kept loaded. It runs with the service's
// rights, so only a file that root or the service's user owns, in directories likewise, and that
// no group or other user can write is loaded; any other is refused like a missing one.
#pragma once

#include <filesystem>
#include <memory>

namespace svx::mapsnapshot {

inline constexpr const char* kNessalyFrameworkPath = "/System/Library/Frameworks/Nessaly.framework/Nessaly";

class MapFramework {
  public:
    // Loads the framework under the current root the first time it is called in the process;
    // later calls do nothing.
    static void loadOnce();

    // The handle of the framework at `path` (an absolute path on this host), or null after the
    // console message.
    static std::shared_ptr<void> load(const std::filesystem::path& path);
};

}  // namespace svx::mapsnapshot
