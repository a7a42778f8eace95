// Where the system's files live. Every path the system touches lies under one root; a device path
// such as "/var/mobile/Library/Sorvex" maps to <root>/var/mobile/Library/Sorvex. Sockets and
// notification files live in the runtime directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace svx::platform {

class Roots {
  public:
    // $SORVEX_ROOT; else, for code that runs installed (its program or library lies outside the
    // build tree), the installed state root (/var/lib/sorvex for the usual prefix); else "./var"
    // made absolute against the current directory at first use (a developer's run).
    static std::filesystem::path root();
    // $SORVEX_RUNTIME_DIR; else, on the installed state root, the installed runtime tree
    // (/run/sorvex); else root()/run.
    static std::filesystem::path runtimeDir();
    // Where root() came from. None: the working directory was refused and nothing else named a
    // root; root() then names a place below /dev/null, where nothing can be read or made (every
    // call on a path of it fails with ENOTDIR), and the one line on stderr says why.
    enum class Source { Environment, Installed, WorkingDirectory, Override, None };
    static Source rootSource();
    // Whether this code runs from an install rather than from the build tree: the module that
    // holds it (the program, or the shared library an outside program loaded) lies outside the
    // build tree.
    static bool runsInstalled();
    // For a library that other programs load: it may not make "./var" in its caller's directory.
    // Call before the first use of the root; `who` names the library in the one line that says so.
    static void refuseWorkingDirectoryRoot(std::string who);
    // The host path of an absolute device path, normalised lexically. A path that is not absolute,
    // holds a NUL, or climbs above the device's "/" with ".." gives an error (SVXFileErrorDomain,
    // EINVAL) rather than a path outside the root. "/private/var", "/private/etc" and "/private/tmp"
    // (and what lies below them) are the same places as "/var", "/etc" and "/tmp".
    static Result<std::filesystem::path> devicePath(std::string_view devicePath);
    // devicePath("/var/mobile").
    static std::filesystem::path homeDirectory();

    // Modes of the directories the system makes, whatever the umask: private state is its owner's
    // alone; a directory other users must pass to reach a socket is open to them for searching and
    // listing, never for writing.
    static constexpr mode_t kPrivateDirectoryMode = 0700;
    static constexpr mode_t kSharedDirectoryMode = 0755;

    // Makes `dir` with exactly `mode`, and its missing parents, and sets an existing `dir` to `mode`
    // (files::makeDirectory). Directories that lead to the runtime directory (the root among them)
    // are kSharedDirectoryMode whatever is asked, so that sockets stay reachable; the other parents
    // made get `mode`.
    static Result<void> makeDirectory(const std::filesystem::path& dir, mode_t mode);
    // Whether no user but root and this process's can change where the system keeps its files: the
    // root and the runtime directory, and each of their parents up to the first one owned by root,
    // must be owned by root or this user and not writable by group or others (a parent may be a
    // sticky directory such as /tmp). A symbolic link on the way must be owned by root or this user,
    // and the directories it leads to meet the same rule. Directories not there yet pass: this user
    // makes them. An error (EACCES) naming the directory and the reason otherwise.
    static Result<void> checkOwnership();
    // Checks the ownership (checkOwnership), then makes the directories the platform's facilities
    // keep things in, or puts their modes right: the runtime directory and its socket and
    // notification folders shared, the state tree below the root private (an existing device /var
    // that only root or this user can change excepted, which is left as it is). For a daemon's start,
    // before anything is written; stops at the first failure.
    static Result<void> prepareDirectories();

    // In-process overrides, used by ScopedTestRoot. An override wins over the environment.
    struct Override {
        std::optional<std::filesystem::path> root;
        std::optional<std::filesystem::path> runtimeDir;
    };
    // Installs `next` and returns the overrides it replaces, so that they can be restored.
    static Override exchangeOverrideForTesting(Override next);
};

}  // namespace svx::platform
