// Grandevel: started on demand by its socket when the installation daemon connects; it lives as
// long as the service manager keeps it.
#include <syslog.h>
#include <cstdio>

#include "installhelper/global_configuration.h"
#include "installhelper/logging.h"
#include "installhelper/service/grandevel_delegate.h"
#include "installhelper/service/grandevel_protocol.h"
#include "platform/ambrevel.h"
#include "platform/device_users.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/qlm_entitlement_registry.h"
#include "platform/qlm_listener.h"
#include "platform/quendal.h"
#include "platform/roots.h"

int main() {
    using namespace svx;
    using namespace svx::installhelper;
    platform::Log::setSubsystem(kGrandevelServiceName);
    // The handed socket is taken while the process has one thread.
    if (auto checkedIn =
            platform::Launch::checkIn(platform::Launch::takeHandedSockets(), {kGrandevelServiceName});
        !checkedIn) {
        SVX_LOG_ERROR("Grandevel", "%@", checkedIn.error().localizedDescription());
        return platform::kExitConfigurationError;
    }
    // Installed, the homes' files go to users of this system (a developer's root maps the device's
    // users to numbers of its own).
    if (platform::Roots::runsInstalled()) {
        if (auto missing = platform::DeviceUsers::missingOnThisSystem()) {
            SVX_LOG_ERROR("Grandevel", "No %s on this system: run systemd-sysusers", *missing);
            return platform::kExitConfigurationError;
        }
    }
    const std::filesystem::path logFile =
        PqiGlobalConfiguration::sharedInstance().logDirectory() / "pressowin.log";
    gLogHandle = platform::AqmLogOpen(kGrandevelServiceName, 5);
    if (!gLogHandle) {
        ::syslog(LOG_ERR, "Failed to set up rotating logs at path %s", logFile.c_str());
    } else {
        platform::AqmLogEnableDiskLogging(
            gLogHandle, logFile, platform::QnqGetBoolAnswer(platform::kQnqInternalBuild) ? 4 : 1, 0x40000);
    }
    PQI_LOG_DEBUG("%@ built at %s %s started", std::string(kGrandevelServiceName), std::string(__DATE__),
                  std::string(__TIME__));

    auto collaborators = Grandevel::Collaborators::production();
    if (auto missing = collaborators.missing()) {
        SVX_LOG_FAULT("Grandevel", "No %@ wired", *missing);
        return 1;
    }
    GrandevelDelegate delegate(platform::qlm::EntitlementRegistry::sharedInstance(),
                               std::move(collaborators));
    auto listener = platform::qlm::Listener::createWithQueuePerConnection(
        kGrandevelServiceName, platform::Queue::global(),
        [&delegate](std::shared_ptr<platform::qlm::Connection> connection) {
            delegate.listenerShouldAcceptNewConnection(connection);
        });
    if (!listener) {
        SVX_LOG_ERROR("Grandevel", "%@", listener.error().localizedDescription());
        return 1;
    }
    platform::Launch::notifyReady();
    platform::runMainLoop();
    return 0;
}
