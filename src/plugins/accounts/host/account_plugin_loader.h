// Loads an account plug-in module and takes its principal object. A module runs with the host's
// rights, so only one that nobody but its owner, root, can have changed is loaded: the file and
// every directory above it must be owned by root (or the owner a test names) and writable by
// nobody else. The file is checked and loaded through one open descriptor, so it cannot be
// swapped between the check and the load.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "platform/account_plugin_principal.h"
#include "platform/error.h"

namespace svx {

inline constexpr const char* kSVXAccountPluginErrorDomain = "SVXAccountPluginErrorDomain";
inline constexpr std::int64_t kSVXAccountPluginErrorNotTrusted = 1;
inline constexpr std::int64_t kSVXAccountPluginErrorNotLoadable = 2;

class SVXAccountPluginLoader {
  public:
    struct Loaded {
        // Keeps the module loaded while the principal lives: the principal goes first.
        std::shared_ptr<void> module;
        platform::AccountPluginPrincipal principal;
        ~Loaded() { principal = {}; }
    };

    // The module at `path`, trusted when owned by `owner` (root on a device).
    static platform::Result<std::unique_ptr<Loaded>> load(const std::filesystem::path& path, uid_t owner = 0);
};

}  // namespace svx
