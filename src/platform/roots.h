// Where the system's files live. Every path the system touches lies under one root; a device path
// such as "/var/mobile/Library/Sorvex" maps to <root>/var/mobile/Library/Sorvex. Sockets and
// notification files live in the runtime directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace svx::platform {

class Roots {
  public:
    // $SORVEX_ROOT, or "./var" made absolute against the current directory at first use.
    static std::filesystem::path root();
    // $SORVEX_RUNTIME_DIR, or root()/run.
    static std::filesystem::path runtimeDir();
    // The host path of an absolute device path, normalised lexically. A path that is not absolute,
    // holds a NUL, or climbs above the device's "/" with ".." gives an error (SVXFileErrorDomain,
    // EINVAL) rather than a path outside the root.
    static Result<std::filesystem::path> devicePath(std::string_view devicePath);
    // devicePath("/var/mobile").
    static std::filesystem::path homeDirectory();

    // In-process overrides, used by ScopedTestRoot. An override wins over the environment.
    struct Override {
        std::optional<std::filesystem::path> root;
        std::optional<std::filesystem::path> runtimeDir;
    };
    // Installs `next` and returns the overrides it replaces, so that they can be restored.
    static Override exchangeOverrideForTesting(Override next);
};

}  // namespace svx::platform
