// The process object both agents are built on: it refuses to come up while the system shuts down,
// watches application states, opens the agent's client service and its messaging interface
// towards the paired device, and ends the process on a quit signal.
//
// Each agent derives its own class (SVXCredentialsDaemon, SVXRemoteURLConnectionDaemon), which
// names its log category and supplies its client service and messaging interface. Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application_state_monitor.h"

namespace svx::platform {
class MobileNetworkManager;
class NotificationCenter;
class SystemMonitor;
}  // namespace svx::platform

namespace svx::agents {

class SVXAgentDaemonGrantInterface;

// What the frame and the client service call on the platform. production() is the process's own;
// a test fills in its own (an exit that records the status, say).
struct SVXAgentEnvironment {
    platform::SystemMonitor* systemMonitor = nullptr;
    platform::MobileNetworkManager* networkManager = nullptr;
    platform::NotificationCenter* notificationCenter = nullptr;
    // Ends the process with a status (it does not return in production).
    std::function<void(int status)> exitProcess;

    static SVXAgentEnvironment production();
    // The names of the members left empty: a program does not start with any.
    std::vector<std::string> missingCollaborators() const;
};

class SVXAgentDaemon : public std::enable_shared_from_this<SVXAgentDaemon> {
  public:
    virtual ~SVXAgentDaemon();
    SVXAgentDaemon(const SVXAgentDaemon&) = delete;
    SVXAgentDaemon& operator=(const SVXAgentDaemon&) = delete;

    // Denies further grants, flushes preferences and ends the process with status 0.
    void shutdown();
    // Does nothing: the agents have no state worth a log line.
    void logState() {}
    // What the agent does with one of its signals (Linux numbers), on the main queue.
    void handleSignal(int signalNumber);

    const std::string& logCategory() const { return m_logCategory; }
    SVXAgentEnvironment& environment() { return m_environment; }
    platform::ApplicationStateMonitor& applicationStateMonitor() { return m_applicationStateMonitor; }

  protected:
    SVXAgentDaemon(std::string logCategory, SVXAgentEnvironment environment);

    // Brings the agent up (the steps of its init); false, with nothing opened, while the system
    // shuts down. Called once by the derived class's create().
    bool init();
    // Denies grants, flushes preferences and ends the process with status 0.
    void terminate();

    virtual SVXAgentDaemonGrantInterface& grantInterface() = 0;
    // Creates the agent's messaging interface, which from then on receives the paired device's
    // messages.
    virtual void openMessagingInterface() = 0;

  private:
    void pidSuspended(int pid);

    const std::string m_logCategory;
    SVXAgentEnvironment m_environment;
    platform::ApplicationStateMonitor m_applicationStateMonitor;
};

}  // namespace svx::agents
