/*
 * Checks a module file and the directories above it, then loads it through the descriptor that was
 * checked. Checks run from the file upwards, and the first that fails ends the call with an error
 * giving the reason. Loading goes by a /proc/self/fd name, so that name must first be one the
 * loader does not already know.
 */
#include "platform/trusted_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/qlm_unique_fd.h"

namespace svx::platform {
namespace {

Error notTrusted(const std::filesystem::path& path, const std::string& why) {
    return Error::withDescription(kTrustedModuleErrorDomain, kTrustedModuleErrorNotTrusted,
                                  format("Not loading %@: %@", path.string(), why));
}

// Gives the reason for refusal, or none when root or the given owner has the file.
std::optional<std::string> foreignOwner(const struct stat& st, uid_t owner) {
    if (st.st_uid == 0 || st.st_uid == owner)
        return std::nullopt;
    return format("owned by user %u", static_cast<unsigned>(st.st_uid));
}

}  // namespace

Result<std::shared_ptr<void>> loadTrustedModule(const std::filesystem::path& path, uid_t owner,
                                                int dlopenFlags) {
    // The walk up the directories must reach the root, and a relative path would depend on the
    // working directory.
    if (!path.is_absolute())
        return notTrusted(path, "not an absolute path");
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // waiting on a FIFO, as the file type is only checked afterwards.
    qlm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid())
        return notTrusted(path, format("cannot open (errno %d)", errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return notTrusted(path, "not a regular file");
    if (auto why = foreignOwner(st, owner))
        return notTrusted(path, *why);
    if (auto why = files::whyOthersCanChange(st, false))
        return notTrusted(path, *why);
    // Whoever may change a directory on the way may put another file in the module's place.
    for (std::filesystem::path dir = path.parent_path();; dir = dir.parent_path()) {
        struct stat dirStat {};
        // lstat does not follow links, so a directory reached through a symbolic link is refused.
        if (::lstat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
            return notTrusted(path, format("%@ is not a directory", dir.string()));
        if (auto why = foreignOwner(dirStat, owner))
            return notTrusted(path, format("%@ is %@", dir.string(), *why));
        if (auto why = files::whyOthersCanChange(dirStat, true))
            return notTrusted(path, format("%@ is %@", dir.string(), *why));
        if (dir == dir.root_path() || dir.empty())
            break;
    }
    // The loader knows a module by the name it was opened with: a descriptor number that an earlier
    // module (still loaded, or kept by the loader) was opened through would give that module back.
    std::string byDescriptor = format("/proc/self/fd/%d", fd.get());
    // RTLD_NOLOAD loads nothing and gives a handle only for a name already loaded. That handle
    // counts as a reference, so it is closed again.
    while (void* earlier = ::dlopen(byDescriptor.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        ::dlclose(earlier);
        // The duplicate refers to the same open file, so the checks still hold. If 7 is taken, the
        // lowest free number from 8 up is tried next.
        qlm::UniqueFd higher(::fcntl(fd.get(), F_DUPFD_CLOEXEC, fd.get() + 1));
        if (!higher.valid())
            return Error::withDescription(kTrustedModuleErrorDomain, kTrustedModuleErrorNotLoadable,
                                          format("Cannot load %@: no descriptor", path.string()));
        fd = std::move(higher);
        byDescriptor = format("/proc/self/fd/%d", fd.get());
    }
    void* handle = ::dlopen(byDescriptor.c_str(), dlopenFlags);
    if (!handle) {
        const char* why = ::dlerror();
        return Error::withDescription(kTrustedModuleErrorDomain, kTrustedModuleErrorNotLoadable,
                                      format("Cannot load %@: %s", path.string(), why ? why : "unknown"));
    }
    return std::shared_ptr<void>(handle, [](void* h) { ::dlclose(h); });
}

}  // namespace svx::platform
