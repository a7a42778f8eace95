#include "plugins/accounts/host/account_plugin_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/qlm_unique_fd.h"

namespace svx {

namespace {

using platform::Error;

constexpr const char* kLogCategory = "AccountPluginHost";

std::optional<std::string> whyNotTrusted(const struct stat& st, uid_t owner) {
    if (st.st_uid != owner)
        return platform::format("owned by user %u, not %u", static_cast<unsigned>(st.st_uid),
                                static_cast<unsigned>(owner));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return platform::format("writable by group or others (mode 0%o)",
                                static_cast<unsigned>(st.st_mode & 07777));
    return std::nullopt;
}

Error notTrusted(const std::filesystem::path& path, const std::string& why) {
    return Error::withDescription(kSVXAccountPluginErrorDomain, kSVXAccountPluginErrorNotTrusted,
                                  platform::format("Not loading %@: %@", path.string(), why));
}

}  // namespace

platform::Result<std::unique_ptr<SVXAccountPluginLoader::Loaded>> SVXAccountPluginLoader::load(
    const std::filesystem::path& path, uid_t owner) {
    if (!path.is_absolute())
        return notTrusted(path, "not an absolute path");
    platform::qlm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return notTrusted(path, platform::format("cannot open (errno %d)", errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return notTrusted(path, "not a regular file");
    if (auto why = whyNotTrusted(st, owner))
        return notTrusted(path, *why);
    // Whoever may change a directory on the way may put another file in the module's place.
    for (std::filesystem::path dir = path.parent_path();; dir = dir.parent_path()) {
        struct stat dirStat {};
        if (::lstat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
            return notTrusted(path, platform::format("%@ is not a directory", dir.string()));
        if (dirStat.st_uid != 0 && dirStat.st_uid != owner)
            return notTrusted(path, platform::format("%@ is owned by user %u", dir.string(),
                                                     static_cast<unsigned>(dirStat.st_uid)));
        // A sticky directory such as /tmp passes: in it, only an entry's owner can rename it.
        if (auto why = platform::files::whyOthersCanChange(dirStat, true))
            return notTrusted(path, platform::format("%@ is %@", dir.string(), *why));
        if (dir == dir.root_path() || dir.empty())
            break;
    }
    const std::string byDescriptor = platform::format("/proc/self/fd/%d", fd.get());
    void* handle = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return Error::withDescription(
            kSVXAccountPluginErrorDomain, kSVXAccountPluginErrorNotLoadable,
            platform::format("Cannot load %@: %s", path.string(), why ? why : "unknown"));
    }
    std::shared_ptr<void> module(handle, [](void* h) { ::dlclose(h); });
    auto principalFunction = reinterpret_cast<platform::AccountPluginPrincipalFunction>(
        ::dlsym(handle, platform::kAccountPluginPrincipalSymbol));
    if (!principalFunction)
        return Error::withDescription(kSVXAccountPluginErrorDomain, kSVXAccountPluginErrorNotLoadable,
                                      platform::format("%@ has no principal", path.string()));
    auto loaded = std::make_unique<Loaded>();
    loaded->module = std::move(module);
    principalFunction(&loaded->principal);
    SVX_LOG_DEFAULT(kLogCategory, "Loaded %@ from %@", loaded->principal.className, path.string());
    return loaded;
}

}  // namespace svx
