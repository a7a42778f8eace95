#include "run_command.h"

#include <cstdio>

namespace svx::testing {

std::string runCommand(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return "cannot run " + command;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = ::pclose(pipe);
    return status == 0 ? std::string() : command + ": " + (output.empty() ? "failed" : output);
}

}  // namespace svx::testing
