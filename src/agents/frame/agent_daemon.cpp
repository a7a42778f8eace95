#include "agents/frame/agent_daemon.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "agents/frame/agent_daemon_grant_interface.h"
#include "platform/agent_services.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/notification_center.h"
#include "platform/process.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"

namespace svx::agents {

SVXAgentEnvironment SVXAgentEnvironment::production() {
    return SVXAgentEnvironment{
        .systemMonitor = &platform::SystemMonitor::shared(),
        .networkManager = &platform::MobileNetworkManager::shared(),
        .notificationCenter = &platform::NotificationCenter::defaultCenter(),
        .exitProcess = [](int status) { platform::exitProcess(status); },
    };
}

std::vector<std::string> SVXAgentEnvironment::missingCollaborators() const {
    std::vector<std::string> missing;
    if (!systemMonitor)
        missing.emplace_back("systemMonitor");
    if (!networkManager)
        missing.emplace_back("networkManager");
    if (!notificationCenter)
        missing.emplace_back("notificationCenter");
    if (!exitProcess)
        missing.emplace_back("exitProcess");
    return missing;
}

SVXAgentDaemon::SVXAgentDaemon(std::string logCategory, SVXAgentEnvironment environment)
    : m_logCategory(std::move(logCategory)), m_environment(std::move(environment)) {}

SVXAgentDaemon::~SVXAgentDaemon() {
    m_applicationStateMonitor.setHandler({});
}

bool SVXAgentDaemon::init() {
    if (m_environment.systemMonitor->systemIsShuttingDown()) {
        SVX_LOG_ERROR(m_logCategory, "%@ System is shutting down, not creating daemon", m_logCategory);
        return false;
    }
    SVX_LOG_DEFAULT(m_logCategory, "Building daemon");

    std::weak_ptr<SVXAgentDaemon> weakSelf = weak_from_this();
    m_applicationStateMonitor.setHandler([weakSelf](const platform::Value& info) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        SVX_LOG_DEBUG(self->m_logCategory, "Application state changed: %@", info);
        const std::optional<std::int64_t> pid = info[platform::kApplicationStateProcessIDKey].asIntegral();
        const std::optional<std::int64_t> state = info[platform::kApplicationStateKey].asIntegral();
        if (!pid || !state)
            return;
        if (*state == platform::kApplicationStateSuspended) {
            const int processID = static_cast<int>(*pid);
            SVX_LOG_DEBUG(self->m_logCategory, " => Pid %d suspended!", processID);
            self->pidSuspended(processID);
        }
    });

    SVX_LOG_DEFAULT(m_logCategory, "Opening up the grant port");
    grantInterface().acceptIncomingGrantRequests();
    SVX_LOG_DEFAULT(m_logCategory, "Now accepting grants, setup complete");

    SVX_LOG_DEFAULT(m_logCategory, "Opening up the SVX interface");
    openMessagingInterface();
    return true;
}

void SVXAgentDaemon::pidSuspended(int pid) {
    SVX_LOG_DEFAULT(m_logCategory, "PID: %d was suspended", pid);
}

void SVXAgentDaemon::shutdown() {
    SVX_LOG_DEFAULT(m_logCategory, "Shutting down");
    terminate();
}

void SVXAgentDaemon::terminate() {
    grantInterface().denyIncomingGrantRequests();
    platform::Launch::notifyStopping();
    // Preferences are written through when set and the agents keep none of their own: there is
    // nothing left to flush.
    m_environment.exitProcess(0);
}

void SVXAgentDaemon::handleSignal(int signalNumber) {
    using platform::Signal;
    if (signalNumber == platform::signalNumber(Signal::Quit) ||
        signalNumber == platform::signalNumber(Signal::Terminate) ||
        signalNumber == platform::signalNumber(Signal::HangUp)) {
        SVX_LOG_DEFAULT(m_logCategory, "Quit - notifying about shutdown");
        m_environment.notificationCenter->post(platform::YrxAVDaemonShutdownNotification);
        SVX_LOG_DEFAULT(m_logCategory, "Quit - shutting down daemon");
        shutdown();
    } else if (signalNumber == platform::signalNumber(Signal::User1)) {
        logState();
    } else if (signalNumber == platform::signalNumber(Signal::User2)) {
        SVX_LOG_DEFAULT(m_logCategory, "Reloading Logging Settings");
        platform::Log::reloadSettings();
    } else if (signalNumber == platform::signalNumber(Signal::BrokenPipe)) {
        // Caught only so that a write to a closed socket does not end the agent.
    } else {
        SVX_LOG_ERROR(m_logCategory, "Unhandled signal: %d", signalNumber);
    }
}

}  // namespace svx::agents
