// The kernel-enforced form of the device's extended ACLs: the `trusted.` record that
// file_operations.h keeps is what the device's code reads back, and each record is also written as
// the item's POSIX access list (and, for a directory with inheritable entries, its default list),
// so that a group the record names really reaches the item and nobody else does.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/error.h"
#include "platform/file_operations.h"

namespace svx::platform::fileops {

// The host group a record's qualifier names (a device group of device_users.h or a host group),
// nothing for a qualifier that is no group's.
std::optional<gid_t> hostGroupForAclQualifier(const UUID& qualifier);

// Writes `acl` as the POSIX lists of the item open as `fd` (any descriptor, O_PATH included) whose
// status is `st`. Each allow entry grants its group read, write and search as its device bits
// say, on top of what the mode gives everybody (a device entry only ever adds); an entry that
// only inherits goes to the default list alone. An empty ACL leaves the item only its mode. On a
// file system without POSIX lists nothing is granted and the record alone is kept.
Result<void> writeAclAsPosixLists(int fd, const struct stat& st, const Acl& acl,
                                  const std::filesystem::path& path);

// After a mode change of the item open as `fd`: on Linux the group bits of the mode of an item
// with an access list are its mask, which would take away what the list grants. The device's
// modes never touch its lists: the mode's group bits go to the owning group's entry and the mask
// covers every entry again. An item without an extended list is left as it is.
Result<void> keepAclGrantsAfterModeChange(int fd, mode_t mode, const std::filesystem::path& path);

}  // namespace svx::platform::fileops
