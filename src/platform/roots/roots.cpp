#include "platform/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

std::filesystem::path rootLocked(RootState& s) {
    if (s.override.root) {
        return *s.override.root;
    }
    if (!s.defaultRoot) {
        if (auto fromEnv = pathFromEnvironment("SORVEX_ROOT")) {
            s.defaultRoot = *fromEnv;
        } else {
            std::error_code ec;
            std::filesystem::path p = std::filesystem::absolute("var", ec);
            s.defaultRoot = (ec ? std::filesystem::path("var") : p).lexically_normal();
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
    }
    return rootLocked(s) / "run";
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

Result<void> Roots::prepareDirectories() {
    const std::filesystem::path top = root();
    struct stat st {};
    if (::stat(top.c_str(), &st) == 0) {
        const mode_t current = st.st_mode & 07777;
        if ((current & 022) != 0 && st.st_uid == ::geteuid()) {
            if (auto set = files::makeDirectory(top, current & ~mode_t{022}, kSharedDirectoryMode); !set) {
                return set;
            }
        }
    } else if (auto made = files::makeDirectory(top, kSharedDirectoryMode, kSharedDirectoryMode); !made) {
        return made;
    }
    const std::filesystem::path runtime = runtimeDir();
    const std::filesystem::path home = homeDirectory();
    const std::pair<std::filesystem::path, mode_t> directories[] = {
        {runtime, kSharedDirectoryMode},
        {runtime / "qlm", kSharedDirectoryMode},
        {runtime / "notify", kSharedDirectoryMode},
        {home.parent_path(), kPrivateDirectoryMode},
        {home, kPrivateDirectoryMode},
        {home / "Library", kPrivateDirectoryMode},
        {home / "Library/Preferences", kPrivateDirectoryMode},
        {home / "Library/Sorvex", kPrivateDirectoryMode},
        {home / "Library/Sorvex/IncomingFiles", kPrivateDirectoryMode},
        {home / "Library/Sorvex/CredentialStore", kPrivateDirectoryMode},
    };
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
