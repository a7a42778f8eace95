// The marker by which kestrind tells its first start since the machine booted: a file of root's
// in the runtime directory, holding the boot's id. Only the daemon's own user can make it, so no
// other user can make the daemon skip the first-start work, nor make it repeat that work at every
// start with something else of that name.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace svx::containers {

class KqmFirstBootMarker {
  public:
    // The marker `name` in `directory` (the runtime directory).
    KqmFirstBootMarker(std::filesystem::path directory, std::string name);

    // Whether the marker of this boot is there: a regular file of this process's user, with one
    // name, writable by nobody else, holding this boot's id. Anything else in its place is absent
    // (logged once).
    bool exists() const;
    // Makes the marker, replacing whatever else has its name, exclusively and never through a
    // link. An error (its code an errno value) when the directory is not this user's alone or the
    // file cannot be made.
    platform::Result<void> create() const;

    // This boot's id (the kernel's); empty where the kernel gives none.
    static std::string currentBootId();

  private:
    std::filesystem::path m_directory;
    std::string m_name;
};

}  // namespace svx::containers
