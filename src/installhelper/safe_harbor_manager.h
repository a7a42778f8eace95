// Safe-harbor containers: a data container built from a directory the installation daemon
// prepared, marked with its safe-harbor information until a later make-live removes the mark.
#pragma once

#include <filesystem>
#include <string>

#include "installhelper/container.h"

namespace svx::installhelper {

class PqiSafeHarborManager {
  public:
    static PqiSafeHarborManager& defaultManager();

    // `source` holds "Info/Info.plist" (the information, a map) and "Container" (whose entries
    // become the container's). The source is removed only on success; on a failure the entries
    // already moved go back to it before the new container is destroyed.
    bool fromPqih_createSafeHarborWithIdentifier(const std::string& identifier,
                                                 KqmContainerClass containerType,
                                                 const std::filesystem::path& source, platform::Error* error);
};

}  // namespace svx::installhelper
