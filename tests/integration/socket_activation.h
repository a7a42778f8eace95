// Starting an agent as its units do: systemd-socket-activate listens on the named services in the
// runtime directory's qlm folder and hands the agent their sockets by name at its first client.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/roots.h"

extern char** environ;

namespace svx::testing {

inline constexpr const char* kSocketActivator = "/usr/bin/systemd-socket-activate";

// The activator's arguments for `program` on `serviceNames`, with this process's environment
// (less the service manager's own variables); makes the qlm folder.
inline std::vector<std::string> socketActivationArgs(const std::vector<std::string>& serviceNames,
                                                     const std::string& program) {
    const std::filesystem::path qlm = platform::Roots::runtimeDir() / "qlm";
    std::filesystem::create_directories(qlm);
    ::chmod(platform::Roots::runtimeDir().c_str(), 0755);
    ::chmod(qlm.c_str(), 0755);
    std::vector<std::string> args;
    std::string names = "--fdname=";
    for (const auto& name : serviceNames) {
        args.push_back("-l");
        args.push_back((qlm / name).native());
        names += (names.size() > 9 ? ":" : "") + name;
    }
    args.push_back(names);
    for (char** entry = environ; *entry; ++entry) {
        const std::string name(*entry, std::strcspn(*entry, "="));
        if (name != "NOTIFY_SOCKET" && name.rfind("LISTEN_", 0) != 0)
            args.push_back("-E" + name);
    }
    args.push_back(program);
    return args;
}

}  // namespace svx::testing
