#include "daemon/core/daemon_environment.h"

#include "daemon/core/daemon_capabilities.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/core/vennic_interface.h"
#include "platform/device_support.h"
#include "platform/process.h"
#include "platform/push_handler.h"
#include "platform/system_monitor.h"

namespace svx {

SVXDaemonEnvironment SVXDaemonEnvironment::shared() {
    return SVXDaemonEnvironment{
        .serviceController = []() -> SVXDServiceController& {
            return SVXDServiceController::sharedInstance();
        },
        .daemonCapabilities = []() -> SVXDaemonCapabilities& {
            return SVXDaemonCapabilities::sharedInstance();
        },
        .priorityQueueController = []() -> SVXDaemonPriorityQueueController& {
            return SVXDaemonPriorityQueueController::sharedInstance();
        },
        .vennicInterface = []() -> SVXVennicInterface& { return SVXVennicInterface::sharedInstance(); },
        .qldLogging = []() -> SVXQldLogging& { return SVXQldLogging::sharedInstance(); },
        .trafficMonitor = []() -> SVXTrafficMonitor& { return SVXTrafficMonitor::sharedInstance(); },
        .daemonGrantInterface = []() -> SVXDaemonGrantInterface& {
            return SVXDaemonGrantInterface::sharedInstance();
        },
        .daemonGrantQueryInterface = []() -> SVXDaemonGrantQueryInterface& {
            return SVXDaemonGrantQueryInterface::sharedInstance();
        },
        .systemMonitor = []() -> platform::SystemMonitor& { return platform::SystemMonitor::shared(); },
        .deviceSupport = []() -> platform::DeviceSupport& { return platform::DeviceSupport::shared(); },
        .pushHandler = []() -> platform::PushHandler& { return platform::PushHandler::sharedInstance(); },
        .exitProcess = [](int status) { platform::exitProcess(status); },
    };
}

}  // namespace svx
