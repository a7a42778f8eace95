// Runs a command line through the shell, for the tests that set up a network with the system's
// tools.
#pragma once

#include <optional>
#include <string>

namespace svx::testing {

// Runs `command` (a line of our own making: no outside text in it): empty, or its output on failure.
std::string runCommand(const std::string& command);
// What `command` (as above) wrote to its standard output, when it succeeded.
std::optional<std::string> commandOutput(const std::string& command);
// Removes the named network namespaces "<prefix><pid>" whose process is gone: a test killed by a
// time-out cannot remove its own, and those of running processes stay.
void removeNamespacesOfDeadProcesses(const std::string& prefix);

}  // namespace svx::testing
