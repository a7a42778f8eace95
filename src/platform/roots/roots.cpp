#include "platform/roots.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_util.h"

namespace svx::platform {

namespace {

struct RootState {
    std::mutex mutex;
    Roots::Override override;
    // Resolved once: the current directory and the environment may change later, the root must not.
    std::optional<std::filesystem::path> defaultRoot;
    Roots::Source rootSource = Roots::Source::WorkingDirectory;
    std::string refusingWorkingDirectory;  // who may not use ./var: none when empty
    std::optional<std::optional<std::filesystem::path>> runtimeFromEnvironment;
};

RootState& state() {
    static RootState* s = new RootState;  // never destroyed: used until the very end of the process
    return *s;
}

std::optional<std::filesystem::path> pathFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(value, ec);
    if (ec) {
        p = value;
    }
    return p.lexically_normal();
}

void moduleMarker() {}

bool moduleRunsInstalled() {
    Dl_info info{};
    struct link_map* module = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&moduleMarker), &info, reinterpret_cast<void**>(&module),
                  RTLD_DL_LINKMAP) == 0 ||
        module == nullptr || module->l_name == nullptr) {
        return false;
    }
    // The program itself has no name in its link map.
    const std::filesystem::path name = *module->l_name != '\0' ? std::filesystem::path(module->l_name)
                                                               : std::filesystem::path("/proc/self/exe");
    std::error_code treeError, moduleError;
    const auto tree = std::filesystem::weakly_canonical(SVX_BUILD_TREE_DIR, treeError);
    const auto path = std::filesystem::canonical(name, moduleError);
    if (treeError || moduleError) {
        return false;
    }
    const auto inTree = path.lexically_relative(tree);
    return inTree.empty() || *inTree.begin() == "..";
}

std::filesystem::path rootLocked(RootState& s) {
    if (s.override.root) {
        return *s.override.root;
    }
    if (!s.defaultRoot) {
        if (auto fromEnv = pathFromEnvironment("SORVEX_ROOT")) {
            s.defaultRoot = *fromEnv;
            s.rootSource = Roots::Source::Environment;
        } else if (Roots::runsInstalled()) {
            s.defaultRoot = std::filesystem::path(SVX_INSTALLED_STATE_DIR);
            s.rootSource = Roots::Source::Installed;
        } else if (!s.refusingWorkingDirectory.empty()) {
            // Below /dev/null nothing can be made: every path of the root fails with ENOTDIR.
            s.defaultRoot = std::filesystem::path("/dev/null/SORVEX_ROOT-unset");
            s.rootSource = Roots::Source::None;
            std::fprintf(stderr,
                         "%s: no root: SORVEX_ROOT is unset and %s is not installed, so it reads and "
                         "writes nothing\n",
                         s.refusingWorkingDirectory.c_str(), s.refusingWorkingDirectory.c_str());
        } else {
            std::error_code ec;
            std::filesystem::path p = std::filesystem::absolute("var", ec);
            s.defaultRoot = (ec ? std::filesystem::path("var") : p).lexically_normal();
            s.rootSource = Roots::Source::WorkingDirectory;
        }
    }
    return *s.defaultRoot;
}

}  // namespace

std::filesystem::path Roots::root() {
    RootState& s = state();
    std::lock_guard lock(s.mutex);
    return rootLocked(s);
}

std::filesystem::path Roots::runtimeDir() {
    RootState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.override.runtimeDir) {
        return *s.override.runtimeDir;
    }
    // A test root overrides the root only: its runtime directory then follows it, not the environment.
    if (!s.override.root) {
        if (!s.runtimeFromEnvironment) {
            s.runtimeFromEnvironment = pathFromEnvironment("SORVEX_RUNTIME_DIR");
        }
        if (*s.runtimeFromEnvironment) {
            return **s.runtimeFromEnvironment;
        }
        // An installed program on the installed root uses the installed runtime tree; one given a
        // root of its own keeps its runtime files below it.
        (void)rootLocked(s);
        if (s.rootSource == Source::Installed) {
            return SVX_INSTALLED_RUNTIME_DIR;
        }
    }
    return rootLocked(s) / "run";
}

bool Roots::runsInstalled() {
    static const bool installed = moduleRunsInstalled();
    return installed;
}

void Roots::refuseWorkingDirectoryRoot(std::string who) {
    RootState& s = state();
    std::lock_guard lock(s.mutex);
    s.refusingWorkingDirectory = std::move(who);
}

Roots::Source Roots::rootSource() {
    RootState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.override.root) {
        return Source::Override;
    }
    (void)rootLocked(s);
    return s.rootSource;
}

Result<std::filesystem::path> Roots::devicePath(std::string_view devicePath) {
    auto refuse = [&](const char* why) {
        return Error::withDescription(files::kFileErrorDomain, EINVAL,
                                      "Invalid device path \"" + std::string(devicePath) + "\": " + why);
    };

    if (devicePath.empty() || devicePath.front() != '/') {
        return refuse("not absolute");
    }
    if (devicePath.find('\0') != std::string_view::npos) {
        return refuse("contains a NUL byte");
    }
    std::vector<std::string_view> components;
    std::size_t pos = 0;
    while (pos <= devicePath.size()) {
        std::size_t end = devicePath.find('/', pos);
        if (end == std::string_view::npos) {
            end = devicePath.size();
        }
        std::string_view component = devicePath.substr(pos, end - pos);
        if (component == "..") {
            if (components.empty()) {
                return refuse("climbs above the root");
            }
            components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        pos = end + 1;
    }
    // The device's /var, /etc and /tmp are links into /private: both spellings name one place.
    if (components.size() >= 2 && components[0] == "private" &&
        (components[1] == "var" || components[1] == "etc" || components[1] == "tmp")) {
        components.erase(components.begin());
    }
    std::filesystem::path result = root();
    for (std::string_view component : components) {
        result /= component;
    }
    return result;
}

std::filesystem::path Roots::homeDirectory() {
    return devicePath("/var/mobile").value();
}

namespace {

// True when `p` is `base` or lies below it, component by component.
bool isWithin(const std::filesystem::path& p, const std::filesystem::path& base) {
    auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
    return b == base.end() || (std::next(b) == base.end() && b->empty());
}

}  // namespace

Result<void> Roots::makeDirectory(const std::filesystem::path& dir, mode_t mode) {
    const std::filesystem::path normal = dir.lexically_normal();
    const std::filesystem::path runtime = runtimeDir();
    const std::filesystem::path top = root();
    if (isWithin(runtime, normal)) {
        // The runtime directory, or a directory on the way to it, which must stay passable whatever
        // a caller that knows only its own files asks for.
        return files::makeDirectory(
            normal, normal == runtime.lexically_normal() ? mode : kSharedDirectoryMode, kSharedDirectoryMode);
    }
    if (isWithin(normal, runtime)) {
        if (auto made = files::makeDirectory(runtime, kSharedDirectoryMode, kSharedDirectoryMode); !made) {
            return made;
        }
        return files::makeDirectory(normal, mode, kSharedDirectoryMode);
    }
    // What `dir` shares with the way to the runtime directory (the root, when both lie below it) is
    // made passable first; only the rest takes `mode`.
    std::filesystem::path common;
    for (auto a = normal.begin(), b = runtime.begin(); a != normal.end() && b != runtime.end() && *a == *b;
         ++a, ++b) {
        common /= *a;
    }
    if (isWithin(normal, top) && !isWithin(common, top)) {
        common = top;
    }
    std::error_code ec;
    if (!common.empty() && !std::filesystem::exists(common, ec)) {
        if (auto made = files::makeDirectory(common, kSharedDirectoryMode, kSharedDirectoryMode); !made) {
            return made;
        }
    }
    return files::makeDirectory(normal, mode, mode);
}

namespace {

// Checks `dir` (the `what`) and its parents up to the first directory owned by root, as
// Roots::checkOwnership describes, along the path as written.
Result<void> checkOwnershipAlong(const std::filesystem::path& dir, const char* what) {
    for (std::filesystem::path p = dir;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                const int code = errno;
                return Error::withDescription(files::kFileErrorDomain, code,
                                              "Could not examine " + p.string() + ": " + std::strerror(code));
            }
        } else {
            const bool link = S_ISLNK(st.st_mode);
            if (!link && !S_ISDIR(st.st_mode)) {
                return Error::withDescription(files::kFileErrorDomain, ENOTDIR,
                                              "Not a directory: " + p.string());
            }
            // Only a parent may be a sticky directory: in the root or the runtime directory itself,
            // another user could make the entries this system has not made yet.
            if (auto why = files::whyOthersCanChange(st, p != dir)) {
                const std::string which = p == dir
                                              ? "the " + std::string(what) + " " + p.string()
                                              : p.string() + ", a parent of the " + what + " " + dir.string();
                return Error::withDescription(files::kFileErrorDomain, EACCES,
                                              "Refusing " + which + ": " + *why);
            }
            // Above the first directory of root's lies the system's own tree. For a daemon that runs
            // as root, its own directories are root's too: it checks the whole way up.
            if (!link && st.st_uid == 0 && ::geteuid() != 0) {
                return {};
            }
        }
        if (p == p.parent_path()) {
            return {};
        }
    }
}

// The same along the path as written and along where its links lead.
Result<void> checkOwnershipOf(std::filesystem::path dir, const char* what) {
    if (!dir.has_filename() && dir.has_relative_path()) {
        dir = dir.parent_path();  // a trailing separator
    }
    if (auto checked = checkOwnershipAlong(dir, what); !checked) {
        return checked;
    }
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, ec);
    if (ec) {
        return Error::withDescription(files::kFileErrorDomain, ec.value(),
                                      "Could not resolve " + dir.string() + ": " + ec.message());
    }
    return resolved == dir ? Result<void>{} : checkOwnershipAlong(resolved, what);
}

}  // namespace

Result<void> Roots::checkOwnership() {
    if (auto checked = checkOwnershipOf(root(), "state root"); !checked) {
        return checked;
    }
    return checkOwnershipOf(runtimeDir(), "runtime directory");
}

Result<void> Roots::prepareDirectories() {
    if (auto checked = checkOwnership(); !checked) {
        return checked;
    }
    const std::filesystem::path top = root();
    std::error_code ec;
    if (!std::filesystem::exists(top, ec)) {
        if (auto made = files::makeDirectory(top, kSharedDirectoryMode, kSharedDirectoryMode); !made) {
            return made;
        }
    }
    const std::filesystem::path runtime = runtimeDir();
    const std::filesystem::path home = homeDirectory();
    const std::pair<std::filesystem::path, mode_t> directories[] = {
        {runtime, kSharedDirectoryMode},
        {runtime / "qlm", kSharedDirectoryMode},
        {runtime / "notify", kSharedDirectoryMode},
        {home, kPrivateDirectoryMode},
        {home / "Library", kPrivateDirectoryMode},
        {home / "Library/Preferences", kPrivateDirectoryMode},
        {home / "Library/Sorvex", kPrivateDirectoryMode},
        {home / "Library/Sorvex/IncomingFiles", kPrivateDirectoryMode},
        {home / "Library/Sorvex/CredentialStore", kPrivateDirectoryMode},
    };
    // The device's /var is private when the daemon makes it. An existing one that only root or this
    // user can change is left as it is (an installation makes it root's, for each program's user to
    // reach its own place below it); one that others can change is made private, or refused.
    const std::filesystem::path var = home.parent_path();
    struct stat st {};
    if (::lstat(var.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (const auto why = files::whyOthersCanChange(st, false)) {
            if (st.st_uid != ::geteuid()) {
                return Error::withDescription(files::kFileErrorDomain, EACCES,
                                              "Refusing " + var.string() + ": " + *why);
            }
            if (auto made = makeDirectory(var, kPrivateDirectoryMode); !made) {
                return made;
            }
        }
    } else if (auto made = makeDirectory(var, kPrivateDirectoryMode); !made) {
        return made;
    }
    for (const auto& [dir, mode] : directories) {
        if (auto made = makeDirectory(dir, mode); !made) {
            return made;
        }
    }
    return {};
}

Roots::Override Roots::exchangeOverrideForTesting(Override next) {
    RootState& s = state();
    std::lock_guard lock(s.mutex);
    Override previous = std::move(s.override);
    s.override = std::move(next);
    return previous;
}

}  // namespace svx::platform
