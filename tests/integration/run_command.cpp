#include "run_command.h"

#include <cstdio>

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

}  // namespace svx::testing
