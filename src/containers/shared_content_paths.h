// The paths a client names for moving an item inside a system group container: relative texts
// checked before anything is looked up, then resolved against the container, which both must stay
// strictly inside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace svx::containers {

class KqmFileManager;

class KqmSharedContentPaths {
  public:
    // Error 11 when one of the three is missing, 38 when a path has a ".." component.
    static std::optional<platform::Error> checkRequest(const std::optional<std::string>& identifier,
                                                       const std::optional<std::string>& sourceRelativePath,
                                                       const std::optional<std::string>& destRelativePath);
    // The real path of the container's URL plus `relativePath` when it lies below the container and
    // is not the container's own metadata file; nothing otherwise.
    static std::optional<std::filesystem::path> resolve(KqmFileManager& fileManager,
                                                        const std::filesystem::path& container,
                                                        const std::string& relativePath);
};

}  // namespace svx::containers
