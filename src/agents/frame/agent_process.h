// The entry point both agents share: the six signal sources, the sockets the service manager handed
// over, the agent's process object and the main run loop, and what becomes of an exception that
// escapes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace svx::agents {

class SVXAgentDaemon;

struct SVXAgentProgram {
    std::string name;                       // the program, for crash reports
    std::string logSubsystem;               // the process's logging subsystem
    std::vector<std::string> serviceNames;  // the named services it may be handed sockets for
    // Builds the process object (its init included); null when it refused to come up.
    std::function<std::shared_ptr<SVXAgentDaemon>()> createDaemon;
    // Logs an exception that escaped the main run loop with the agent's own text.
    std::function<void(const std::string& what)> logException;
};

class SVXAgentProcess {
  public:
    // Runs the agent; the exit status when the run loop ends (the agent usually ends the process
    // itself before): 0 also when the system shuts down at start and after an exception.
    static int run(const SVXAgentProgram& program);

    // The signals handled, in the order their sources are created.
    static const std::vector<int>& signalNumbers();
};

}  // namespace svx::agents
