#include "run_command.h"

#include <cstdio>
#include <filesystem>

namespace svx::testing {

namespace {

bool run(const std::string& command, std::string& output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return false;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    return ::pclose(pipe) == 0;
}

}  // namespace

std::string runCommand(const std::string& command) {
    std::string output;
    if (run(command + " 2>&1", output))
        return {};
    return command + ": " + (output.empty() ? "failed" : output);
}

std::optional<std::string> commandOutput(const std::string& command) {
    std::string output;
    if (!run(command + " 2>/dev/null", output))
        return std::nullopt;
    return output;
}

void removeNamespacesOfDeadProcesses(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string pid = name.substr(prefix.size());
        if (pid.find_first_not_of("0123456789") != std::string::npos || fs::exists("/proc/" + pid, error))
            continue;
        (void)runCommand("ip netns del " + name);
    }
}

}  // namespace svx::testing
