#include "platform/file_operations/posix_acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/device_users.h"

namespace svx::platform::fileops {

namespace fs = std::filesystem;

namespace {

// The device's permission and flag bits (KqmFileManager builds its ACLs from them).
constexpr std::uint32_t kReadData = 1u << 1;
constexpr std::uint32_t kWriteData = 1u << 2;   // add file, for a directory
constexpr std::uint32_t kExecute = 1u << 3;     // search, for a directory
constexpr std::uint32_t kAppendData = 1u << 5;  // add subdirectory
constexpr std::uint32_t kDeleteChild = 1u << 6;
constexpr std::uint32_t kFileInherit = 1u << 5;
constexpr std::uint32_t kDirectoryInherit = 1u << 6;
constexpr std::uint32_t kOnlyInherit = 1u << 8;

constexpr unsigned kRead = 4, kWrite = 2, kSearch = 1;

unsigned posixPermissions(std::uint32_t devicePermissions, bool isDirectory) {
    unsigned perms = 0;
    if (devicePermissions & kReadData) {
        perms |= kRead;
    }
    if (devicePermissions & (kWriteData | kAppendData | kDeleteChild)) {
        perms |= kWrite;
    }
    if (devicePermissions & kExecute) {
        perms |= kSearch;
    }
    // Adding to a directory one cannot search is no right at all on Linux.
    if (isDirectory && (perms & kWrite)) {
        perms |= kSearch;
    }
    return perms;
}

// The item through its descriptor: the list is set on this very inode, never on what a path now
// names.
std::string viaDescriptor(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

Error aclError(const fs::path& path, std::string_view what) {
    return posixError(errno, path, what);
}

struct AclHandle {
    acl_t acl = nullptr;
    ~AclHandle() {
        if (acl) {
            acl_free(acl);
        }
    }
};

bool addEntry(acl_t* acl, acl_tag_t tag, const gid_t* qualifier, unsigned perms) {
    acl_entry_t entry;
    acl_permset_t permset;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) {
        return false;
    }
    if (qualifier && acl_set_qualifier(entry, qualifier) != 0) {
        return false;
    }
    if (acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0) {
        return false;
    }
    if (((perms & kRead) && acl_add_perm(permset, ACL_READ) != 0) ||
        ((perms & kWrite) && acl_add_perm(permset, ACL_WRITE) != 0) ||
        ((perms & kSearch) && acl_add_perm(permset, ACL_EXECUTE) != 0)) {
        return false;
    }
    return acl_set_permset(entry, permset) == 0;
}

// A full list: the three entries of the mode `base` (owner, group, others), the groups, the mask.
acl_t buildList(unsigned base, const std::map<gid_t, unsigned>& groups) {
    acl_t acl = acl_init(static_cast<int>(groups.size()) + 4);
    if (!acl) {
        return nullptr;
    }
    bool ok = addEntry(&acl, ACL_USER_OBJ, nullptr, (base >> 6) & 7) &&
              addEntry(&acl, ACL_GROUP_OBJ, nullptr, (base >> 3) & 7) &&
              addEntry(&acl, ACL_OTHER, nullptr, base & 7);
    for (const auto& [gid, perms] : groups) {
        ok = ok && addEntry(&acl, ACL_GROUP, &gid, perms);
    }
    ok = ok && acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0;
    if (!ok) {
        acl_free(acl);
        return nullptr;
    }
    return acl;
}

}  // namespace

std::optional<gid_t> hostGroupForAclQualifier(const UUID& qualifier) {
    for (const DeviceUsers::Group& group : DeviceUsers::groups()) {
        if (auto uuid = groupUUID(group.deviceName); uuid.ok() && *uuid == qualifier) {
            return DeviceUsers::shared().hostGid(group.deviceId);
        }
    }
    // A host group's qualifier carries its number last; it is that group's only if the group
    // gives back the very same qualifier.
    const auto& bytes = qualifier.bytes();
    const gid_t gid = static_cast<gid_t>(std::uint32_t(bytes[12]) << 24 | std::uint32_t(bytes[13]) << 16 |
                                         std::uint32_t(bytes[14]) << 8 | std::uint32_t(bytes[15]));
    if (const struct group* host = ::getgrgid(gid)) {
        if (auto uuid = groupUUID(host->gr_name); uuid.ok() && *uuid == qualifier) {
            return gid;
        }
    }
    return std::nullopt;
}

Result<void> writeAclAsPosixLists(int fd, const struct stat& st, const Acl& acl, const fs::path& path) {
    const bool isDirectory = S_ISDIR(st.st_mode);
    std::map<gid_t, unsigned> access;
    std::map<gid_t, unsigned> inherited;
    for (const AclEntry& entry : acl.entries) {
        if (entry.tag != kAclTagExtendedAllow) {
            continue;
        }
        const std::optional<gid_t> gid = hostGroupForAclQualifier(entry.qualifier);
        if (!gid) {
            continue;  // kept in the record; no host group to grant it to
        }
        const unsigned perms = posixPermissions(entry.permissions, isDirectory);
        if (!(entry.flags & kOnlyInherit)) {
            // A member matched by its group's entry is judged by that entry alone: it keeps what
            // the mode gives everybody.
            access[*gid] |= perms | static_cast<unsigned>(st.st_mode & 7);
        }
        if (isDirectory && (entry.flags & (kFileInherit | kDirectoryInherit))) {
            inherited[*gid] |= perms;
        }
    }
    const std::string item = viaDescriptor(fd);
    AclHandle accessList;
    accessList.acl = access.empty() ? acl_from_mode(st.st_mode & 0777)
                                    : buildList(static_cast<unsigned>(st.st_mode & 0777), access);
    if (!accessList.acl) {
        return aclError(path, "build the access list of");
    }
    if (acl_set_file(item.c_str(), ACL_TYPE_ACCESS, accessList.acl) != 0) {
        if (errno == ENOTSUP) {
            return {};  // a file system without lists: the record alone, and the group gets nothing
        }
        return aclError(path, "set the access list of");
    }
    if (!isDirectory) {
        return {};
    }
    if (inherited.empty()) {
        if (acl_delete_def_file(item.c_str()) != 0 && errno != ENODATA) {
            return aclError(path, "remove the default list of");
        }
        return {};
    }
    // What is made inside gets the modes a umask of 022 would give, and the groups' grants.
    AclHandle defaultList;
    defaultList.acl = buildList(0755, inherited);
    if (!defaultList.acl) {
        return aclError(path, "build the default list of");
    }
    if (acl_set_file(item.c_str(), ACL_TYPE_DEFAULT, defaultList.acl) != 0) {
        return aclError(path, "set the default list of");
    }
    return {};
}

Result<void> keepAclGrantsAfterModeChange(int fd, mode_t mode, const fs::path& path) {
    const std::string item = viaDescriptor(fd);
    AclHandle list;
    list.acl = acl_get_file(item.c_str(), ACL_TYPE_ACCESS);
    if (!list.acl) {
        if (errno == ENOTSUP || errno == ENODATA) {
            return {};  // no lists on this file system: nothing to keep
        }
        return aclError(path, "read the access list of");
    }
    if (acl_equiv_mode(list.acl, nullptr) == 0) {
        return {};  // the mode says it all
    }
    acl_entry_t entry;
    bool updated = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(list.acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_GROUP_OBJ) {
            continue;
        }
        acl_permset_t permset;
        if (acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0 ||
            ((mode & S_IRGRP) && acl_add_perm(permset, ACL_READ) != 0) ||
            ((mode & S_IWGRP) && acl_add_perm(permset, ACL_WRITE) != 0) ||
            ((mode & S_IXGRP) && acl_add_perm(permset, ACL_EXECUTE) != 0) ||
            acl_set_permset(entry, permset) != 0) {
            return aclError(path, "keep the access list of");
        }
        updated = true;
        break;
    }
    if (!updated) {
        return posixError(EINVAL, path, "keep the access list without an owning group's entry of");
    }
    if (acl_calc_mask(&list.acl) != 0) {
        return aclError(path, "keep the access list of");
    }
    if (acl_set_file(item.c_str(), ACL_TYPE_ACCESS, list.acl) != 0) {
        return aclError(path, "keep the access list of");
    }
    return {};
}

}  // namespace svx::platform::fileops
