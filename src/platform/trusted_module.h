// Loading code by path. A module runs with its host's rights, so only one that nobody but root
// or its owner can have changed is loaded: the file and every directory above it must belong to
// one of them and be writable by nobody else (a sticky directory such as /tmp passes). The file is
// checked and loaded through one open descriptor, so it cannot be swapped between the two.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/error.h"

namespace svx::platform {

inline constexpr const char* kTrustedModuleErrorDomain = "SVXTrustedModuleErrorDomain";
enum : std::int64_t {
    kTrustedModuleErrorNotTrusted = 1,   // missing, not a regular file, or changeable by others
    kTrustedModuleErrorNotLoadable = 2,  // the dynamic loader refused it
};

// The module's handle (dlclose when the last reference goes), opened with `dlopenFlags`; the
// error's description names the path and why.
Result<std::shared_ptr<void>> loadTrustedModule(const std::filesystem::path& path, uid_t owner,
                                                int dlopenFlags);

}  // namespace svx::platform
