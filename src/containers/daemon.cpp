#include "containers/daemon.h"

#include <cerrno>
#include <cstring>

#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/command_service.h"
#include "containers/core/global_configuration.h"
#include "containers/core/logging.h"
#include "containers/first_boot_marker.h"
#include "containers/kernel_upcall_server.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/key_bag.h"
#include "platform/launch.h"
#include "platform/qlm.h"
#include "platform/roots.h"

namespace svx::containers {

namespace qlm = platform::qlm;

std::shared_ptr<platform::Queue> gDeathrowQueue;
std::shared_ptr<platform::SuspendableQueue> gLockStateQueue;
std::int32_t gLastLockState = 3;

namespace {

// The start-up's lines name the program's entry, as its own would.
#define KQM_MAIN_LOG(level, fmt, ...) \
    SVX_LOG_AT_LEVEL_(::svx::platform::LogLevel::level, "main", fmt __VA_OPT__(, ) __VA_ARGS__)

// The lock-state reader crennetd_notification_callback uses: the key bag's, or a test's.
std::function<std::int32_t()> gDeviceLockState = [] { return platform::KeyBag::TqbGetDeviceLockState(); };

int KqmKernServerStart(KqmKernelUpcallServer& server) {
    if (auto started = server.start(); !started) {
        KQM_LOG_ERROR("bootstrap_check_in: %s", started.error().localizedDescription());
        return -1;
    }
    return 0;
}

}  // namespace

KqmDaemonCollaborators KqmDaemonCollaborators::production() {
    static KqmRegistryCallerIdentity identity;
    static KqmKernelUpcallServer upcallServer(KqmClientConnection::sharedClientConnection());
    KqmContainerEnvironment& environment = KqmContainerEnvironment::shared();
    static KqmCommandService commandService(environment, identity);
    KqmDaemonCollaborators made;
    made.logDirectory = [] { return KqmGlobalConfiguration::sharedInstance().logDirectory(); };
    made.isInternalBuild = [] { return platform::DeviceSupport::shared().isInternalInstall(); };
    made.deviceLockState = [] { return platform::KeyBag::TqbGetDeviceLockState(); };
    // Root's own file in the runtime directory, which is root's and emptied at boot.
    const KqmFirstBootMarker marker(platform::Roots::runtimeDir(), kKqmFirstBootMarkerName);
    made.firstBootMarkerExists = [marker] { return marker.exists(); };
    made.createFirstBootMarker = [marker] {
        platform::Result<void> created = marker.create();
        if (!created) {
            errno = static_cast<int>(created.error().code());
        }
        return created.ok();
    };
    made.deathrowQueue = environment.deathrowQueue;
    made.ownConnection = &KqmClientConnection::sharedClientConnection();
    made.upcallServer = &upcallServer;
    made.commandService = &commandService;
    return made;
}

std::vector<std::string> KqmDaemonCollaborators::emptyMembers() const {
    std::vector<std::string> empty;
    auto check = [&empty](bool present, const char* name) {
        if (!present) {
            empty.emplace_back(name);
        }
    };
    check(bool(logDirectory), "logDirectory");
    check(bool(isInternalBuild), "isInternalBuild");
    check(bool(deviceLockState), "deviceLockState");
    check(bool(firstBootMarkerExists), "firstBootMarkerExists");
    check(bool(createFirstBootMarker), "createFirstBootMarker");
    check(deathrowQueue != nullptr, "deathrowQueue");
    check(ownConnection != nullptr, "ownConnection");
    // What the operations of the own connection's environment reach.
    check(ownConnection && ownConnection->environment().codeSigningMapping, "codeSigningMapping");
    check(ownConnection && ownConnection->environment().groupManager, "groupManager");
    check(ownConnection && ownConnection->environment().larkspel, "larkspel");
    check(ownConnection && ownConnection->environment().dataProtectionManager, "dataProtectionManager");
    check(upcallServer != nullptr, "upcallServer");
    check(commandService != nullptr, "commandService");
    return empty;
}

void crennetd_notification_callback() {
    const std::int32_t state = gDeviceLockState();
    KQM_LOG_DEBUG("LockState=%d", state);
    if (state == platform::kTqbDeviceLocked) {
        if (gLastLockState != platform::kTqbDeviceLocked) {
            gLockStateQueue->suspend();
            KQM_LOG_DEBUG("Suspended %s", gLockStateQueue->label());
        }
        gLastLockState = platform::kTqbDeviceLocked;
    } else if (state == platform::kTqbDeviceUnlocked) {
        if (gLastLockState == platform::kTqbDeviceLocked) {
            gLockStateQueue->resume();
            KQM_LOG_DEBUG("Resumed %s", gLockStateQueue->label());
        }
        gLastLockState = platform::kTqbDeviceUnlocked;
    }
}

void set_first_boot_work_completed(KqmDaemonCollaborators& collaborators) {
    if (!collaborators.createFirstBootMarker()) {
        const int error = errno;
        KQM_LOG_ERROR("Failed to create semaphore %s: %s", kKqmFirstBootMarkerName, std::strerror(error));
    }
}

int KqmDaemonStart(KqmDaemonCollaborators& collaborators, std::shared_ptr<void>& keep) {
    platform::Transactions::Transaction startUp = platform::Transactions::sharedInstance().begin();
    const std::filesystem::path logFile = collaborators.logDirectory() / kKqmLogFileName;
    const bool internal = collaborators.isInternalBuild();
    if (auto enabled =
            platform::Log::enableDiskLogging(logFile, internal ? 4 : 1, internal ? 262144 : 102400);
        !enabled) {
        KQM_MAIN_LOG(Error, "Failed to set up rotating logs at path %s", logFile.native());
    }
    KQM_MAIN_LOG(Debug, "kestrind built at %s %s started", __DATE__, __TIME__);

    gDeathrowQueue = collaborators.deathrowQueue;
    gLockStateQueue = platform::Queue::createSuspendable("com.orvale.kestrind.lockstate");
    if (!gDeathrowQueue || !gLockStateQueue) {
        KQM_MAIN_LOG(Error, "Can't create dispatch queues. Exiting.");
        return -1;
    }
    gLastLockState = 3;
    gDeviceLockState = collaborators.deviceLockState;

    KqmClientConnection& own = *collaborators.ownConnection;
    const bool firstStart = !collaborators.firstBootMarkerExists();
    if (firstStart) {
        KQM_MAIN_LOG(Default, "kestrind performing first boot initialization");
        own.rebootContainerManagerSetup();
    }
    own.containerManagerSetup();

    if (KqmKernServerStart(*collaborators.upcallServer) != 0) {
        KQM_MAIN_LOG(Error, "Failed to initialize kernel upcall interface. THIS IS BAD! Exiting.");
        return -1;
    }

    auto registered = platform::Brimmond::shared().registerDispatch(
        platform::kTrosselLockStatusNotifyToken, platform::Queue::main(),
        [](int) { crennetd_notification_callback(); });
    if (!registered) {
        KQM_MAIN_LOG(Error, "notify_register_dispatch for notification \"%s\" failed; returned %d\n",
                     platform::kTrosselLockStatusNotifyToken, static_cast<int>(registered.error().code()));
    }
    crennetd_notification_callback();

    if (firstStart) {
        own.rebootContainerManagerCleanup();
        KQM_MAIN_LOG(Default, "kestrind first boot cleanup complete");
        set_first_boot_work_completed(collaborators);
    }
    own.containerManagerCleanup();
    startUp.end();

    static std::shared_ptr<platform::Queue> listenerQueue =
        platform::Queue::createConcurrent("com.orvale.kestrind.listener");
    KqmCommandService* service = collaborators.commandService;
    auto listener = qlm::Listener::createWithQueuePerConnection(
        kKqmServiceName, *listenerQueue, [service](std::shared_ptr<qlm::Connection> connection) {
            service->acceptConnection(std::move(connection));
        });
    if (!listener) {
        KQM_MAIN_LOG(Error, "unable to start qlm service!");
    } else {
        keep = *listener;
        KQM_MAIN_LOG(Default, "Listening on %s", (*listener)->socketPath().native());
    }
    return 0;
}

int KqmDaemonMain() {
    platform::Log::setSubsystem("com.orvale.kestrind");
    // Sockets handed by the service manager are taken while the process has one thread.
    if (auto checkedIn = platform::Launch::checkIn(platform::Launch::takeHandedSockets(),
                                                   {kKqmServiceName, kKqmUpcallServiceName});
        !checkedIn) {
        SVX_LOG_ERROR("KqmKernServerStart", "bootstrap_check_in: %s",
                      checkedIn.error().localizedDescription());
        KQM_MAIN_LOG(Error, "Failed to initialize kernel upcall interface. THIS IS BAD! Exiting.");
        // A wrong socket unit: the service manager does not start it again and again.
        return platform::kExitConfigurationError;
    }
    // Installed, every container's owner must be a user of this system (a developer's root maps the
    // device's users to numbers of its own).
    if (platform::Roots::runsInstalled()) {
        if (auto missing = platform::DeviceUsers::missingOnThisSystem()) {
            SVX_LOG_ERROR("KqmKernServerStart", "No %s on this system: run systemd-sysusers", *missing);
            return platform::kExitConfigurationError;
        }
    }
    KqmDaemonCollaborators collaborators = KqmDaemonCollaborators::production();
    std::shared_ptr<void> listener;
    if (KqmDaemonStart(collaborators, listener) != 0) {
        return -1;
    }
    platform::runMainLoop();
    return 0;
}

}  // namespace svx::containers
