#include "daemon/core/daemon.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "daemon/core/daemon_capabilities.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "platform/brimmond.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/incoming_files.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/queue.h"
#include "platform/roots.h"

namespace svx {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kRegistrationLogCategory = "Registration";

constexpr double kOutgoingDatabaseCleanupFirstDelay = 60;
constexpr double kOutgoingDatabaseCleanupInterval = 600;
constexpr double kOutgoingDatabaseCleanupLeeway = 1;
constexpr double kDelayedIncomingFilesRemovalDelay = 60;
constexpr double kAliveNotificationDelay = 3.0;

const std::string kSeventyEquals(70, '=');

std::atomic<SVXDaemon*> g_sharedInstance{nullptr};
std::once_flag g_sharedInstanceOnce;

platform::Error fileError(const std::error_code& ec, const fs::path& path) {
    return platform::Error(platform::files::kFileErrorDomain, ec.value(),
                           {{platform::kErrorDescriptionKey, platform::Value(ec.message())},
                            {platform::files::kFileErrorPathKey, platform::Value(path.string())}});
}

}  // namespace

// ----- creation -----------------------------------------------------------------------------

std::shared_ptr<SVXDaemon> SVXDaemon::create(SVXDaemonNeighbours& neighbours,
                                             SVXDaemonEnvironment environment) {
    if (environment.systemMonitor().systemIsShuttingDown()) {
        SVX_LOG_ERROR(kLogCategory, "System is shutting down, not creating daemon");
        return nullptr;
    }
    auto daemon = std::make_shared<SVXDaemon>(Tag{}, neighbours, std::move(environment));
    daemon->init();
    daemon->installHousekeepingRequestHandler();
    return daemon;
}

SVXDaemon* SVXDaemon::createSharedInstance(SVXDaemonNeighbours& neighbours,
                                           SVXDaemonEnvironment environment) {
    std::call_once(g_sharedInstanceOnce, [&] {
        auto daemon = create(neighbours, std::move(environment));
        if (daemon) {
            // The program's daemon lives for the process: never released.
            static auto* const kept = new std::shared_ptr<SVXDaemon>(std::move(daemon));
            g_sharedInstance.store(kept->get());
        }
    });
    return g_sharedInstance.load();
}

SVXDaemon* SVXDaemon::sharedInstance() {
    return g_sharedInstance.load();
}

SVXDaemon::SVXDaemon(Tag, SVXDaemonNeighbours& neighbours, SVXDaemonEnvironment environment)
    : m_neighbours(neighbours), m_environment(std::move(environment)) {}

SVXDaemon::~SVXDaemon() {
    releaseListeners();
    if (m_registeredIDQueryCompletion) {
        m_neighbours.removeIDQueryCompletionBlock(kIDQueryCompletionIdentifier);
    }
    if (m_outgoingDatabaseCleanupTimer) {
        m_outgoingDatabaseCleanupTimer->invalidate();
    }
}

void SVXDaemon::init() {
    SVX_LOG_DEFAULT(kLogCategory, "sorvexd launched (%@)",
                    m_environment.deviceSupport().deviceInformationString());
    SVX_LOG_DEFAULT(kRegistrationLogCategory, "sorvexd launched: %@",
                    m_environment.deviceSupport().deviceInformationString());

    // First, so that a first start's syncs of the new ID overlap all the rest.
    m_neighbours.prepareCurrentDevice();

    SVX_LOG_DEFAULT(kLogCategory, "Loading services");
    serviceController();
    SVX_LOG_DEFAULT(kLogCategory, "Done loading services");

    SVX_LOG_DEFAULT(kLogCategory, "Bringing up capabilities");
    daemonCapabilities();

    SVX_LOG_DEFAULT(kLogCategory, "Bringing up restrictions");
    m_neighbours.bringUpRestrictions();

    m_deviceIsAsleep.store(kSVXDeviceSleepStateUnknown);

    // Our local objects never catch what a decoded call throws, so there is no exception
    // handling to turn off here: an exception reaches the process's handler.

    m_stateMonitor.setHandler([weak = weak_from_this()](const platform::Value& info) {
        if (auto daemon = weak.lock()) {
            daemon->applicationStateChanged(info);
        }
    });

    platform::SystemMonitor& monitor = systemMonitor();
    monitor.setActive(true);
    monitor.setReceivesMemoryWarnings(true);
    monitor.setUsePowerNotifications(true);
    monitor.setWatchesSystemLockState(true);
    monitor.addListener(std::weak_ptr<platform::SystemMonitorListener>(weak_from_this()));
    monitor.setWatchesDataProtectionLockState(true);

    m_neighbours.bringUpLocalLinkController();

    // A delayed call, not an inline one: the block runs once this constructor has returned and
    // the main loop turns.
    platform::Queue::main().asyncAfter(0, [self = shared_from_this()] { self->runStartupBlock(); });

    // Long-lived handlers hold the daemon weakly so that a test can release its daemon; the
    // program's daemon lives for the process, so it makes no difference there.
    m_outgoingDatabaseCleanupTimer = platform::Timer::create(
        priorityQueueController().queueForPriority(kSVXMessagePrioritySync), kOutgoingDatabaseCleanupInterval,
        true,
        [weak = weak_from_this()] {
            if (auto daemon = weak.lock()) {
                daemon->m_neighbours.cleanupOutgoingMessageDatabase();
            }
        },
        platform::Timer::Options{.leeway = kOutgoingDatabaseCleanupLeeway,
                                 .name = "SVXDaemonOutgoingDatabaseCleanup"});
    if (m_outgoingDatabaseCleanupTimer) {
        m_outgoingDatabaseCleanupTimer->setNextFire(kOutgoingDatabaseCleanupFirstDelay);
    }
}

void SVXDaemon::runStartupBlock() {
    // The databases open on their workers while the controllers come up here. What needs them
    // (the migrator, the stored messages, the push start) runs once they are open, as main-queue
    // work of its own: meanwhile the grant port answers grants, and holds every other request
    // until that work is done. Pushes that come meanwhile wait for the push start too: none may
    // arrive before its listener and be lost.
    pushHandler().holdDeliveries();
    m_neighbours.prepareMessageStores([weak = weak_from_this()] {
        platform::Queue::main().async([weak] {
            if (auto self = weak.lock()) {
                self->finishStartupBlock();
            }
        });
    });
    cleanupIncomingFilesDirectory();
    m_neighbours.makeDaemonLocalDeliveryDelegate(shared_from_this());
    m_neighbours.bringUpRegistrationController();
    m_neighbours.loadStoredAccounts();
    m_neighbours.updateAccountActivation();
    m_neighbours.setUpDeviceHeartbeat();
    m_neighbours.bringUpPairingManager();
    m_neighbours.bringUpEncryptionController();
    m_neighbours.bringUpSessionController();
    m_neighbours.bringUpCurrentDevice();
    vennicInterface().setDelegate(std::weak_ptr<SVXVennicInterfaceDelegate>(weak_from_this()));
    m_environment.deviceSupport().registerForInternalDunmaraNotifications();
    m_environment.qldLogging();
    registerIDQueryCompletionBlock();

    SVX_LOG_DEFAULT(kLogCategory, "Opening up the grant port");
    SVXDaemonGrantInterface& grantInterface = daemonGrantInterface();
    grantInterface.setDelegate(std::weak_ptr<SVXDaemonGrantInterfaceDelegate>(weak_from_this()));
    grantInterface.holdRequests();
    grantInterface.acceptIncomingGrantRequests();

    SVXDaemonGrantQueryInterface& grantQueryInterface = daemonGrantQueryInterface();
    grantQueryInterface.setDelegate(std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate>(weak_from_this()));
    grantQueryInterface.holdRequests();
    grantQueryInterface.acceptIncomingGrantRequests();
    SVX_LOG_DEFAULT(kLogCategory, "Now accepting query grants, setup complete");
}

void SVXDaemon::finishStartupBlock() {
    m_neighbours.bringUpMessageStoreMigrator();
    m_neighbours.processStoredMessagesIncludingClassD(true);
    startPushHandlingLocked();
    pushHandler().releaseHeldDeliveries();

    // What clients sent meanwhile is served now, in the order it came.
    daemonGrantInterface().releaseHeldRequests();
    daemonGrantQueryInterface().releaseHeldRequests();
    // Both services now answer whatever comes: the service manager may count the daemon started.
    platform::Launch::notifyReady();

    platform::Queue::main().asyncAfter(kAliveNotificationDelay,
                                       [self = shared_from_this()] { self->postAliveNotification(); });
}

void SVXDaemon::registerIDQueryCompletionBlock() {
    std::weak_ptr<SVXDaemon> weak = weak_from_this();
    m_neighbours.addIDQueryCompletionBlock(
        [weak](const platform::Value& statusUpdates, const std::string& fromURI, const std::string& service,
               bool success, const std::optional<platform::Error>& error) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Got id query completed with updates %@ fromURI %@ service %@ success %@ error %@",
                statusUpdates, fromURI, service, success ? "YES" : "NO", error);
            auto self = weak.lock();
            if (!self)
                return;
            // Every connected client hears of it.
            auto proxy = self->broadcasterWithMessageContext(std::nullopt);
            if (proxy.isNil())
                return;
            auto sent = proxy.call("IDQueryCompletedWithFromURI:idStatusUpdates:service:success:error:",
                                   {platform::Value(fromURI), statusUpdates, platform::Value(service),
                                    platform::Value(success), error ? error->toValue() : platform::Value()});
            if (!sent)
                SVX_LOG_ERROR(kLogCategory, "Could not send the identity-query completion: %@", sent.error());
        },
        kIDQueryCompletionIdentifier);
    m_registeredIDQueryCompletion = true;
}

void SVXDaemon::postAliveNotification() {
    if (auto posted = platform::Brimmond::shared().post(kSVXDaemonLaunchedDistNotification); !posted) {
        SVX_LOG_ERROR(kLogCategory, "Cannot post %s: %@", kSVXDaemonLaunchedDistNotification, posted.error());
    }
}

// ----- incoming files ----------------------------------------------------------------------

void SVXDaemon::cleanupIncomingFilesDirectory() {
    const double start = platform::Clock::monotonicNow();
    const fs::path deleteFolder = platform::Roots::homeDirectory() / "Library/Sorvex/delete";

    std::error_code ec;
    if (auto made = platform::Roots::makeDirectory(deleteFolder, platform::Roots::kPrivateDirectoryMode);
        !made) {
        SVX_LOG_ERROR(kLogCategory, "Failed to create to-be-deleted directory %@ error %@",
                      deleteFolder.string(), made.error());
    }

    const fs::path incomingFiles = platform::incomingFilePath();
    const fs::path destination = deleteFolder / platform::UUID::random().string();
    fs::rename(incomingFiles, destination, ec);
    if (ec) {
        SVX_LOG_ERROR(kLogCategory,
                      "Failed to move incoming files to to-be-deleted directory %@ error %@ -- delete anyway",
                      deleteFolder.string(), fileError(ec, incomingFiles));
        const double removalStart = platform::Clock::monotonicNow();
        std::error_code removeError;
        fs::remove_all(incomingFiles, removeError);
        SVX_LOG_DEFAULT(kLogCategory, "Last resort file removal took %0.6lf seconds",
                        platform::Clock::monotonicNow() - removalStart);
    }

    // The whole folder goes, with what earlier starts left in it.
    platform::Queue::global(platform::QoS::Background)
        .asyncAfter(kDelayedIncomingFilesRemovalDelay, [deleteFolder] {
            const double removalStart = platform::Clock::monotonicNow();
            std::error_code removeError;
            fs::remove_all(deleteFolder, removeError);
            SVX_LOG_DEFAULT(kLogCategory, "Delayed background file removal took %0.6lf seconds",
                            platform::Clock::monotonicNow() - removalStart);
        });

    if (auto made = platform::Roots::makeDirectory(incomingFiles, platform::Roots::kPrivateDirectoryMode);
        !made) {
        SVX_LOG_ERROR(kLogCategory, "Failed to create incoming files directory %@ error %@",
                      incomingFiles.string(), made.error());
    }

    SVX_LOG_DEFAULT(kLogCategory, "SVX incoming files directory cleanup-on-init took %0.6lf seconds",
                    platform::Clock::monotonicNow() - start);
}

// ----- accessors ---------------------------------------------------------------------------

SVXDServiceController& SVXDaemon::serviceController() {
    return m_environment.serviceController();
}

SVXDaemonCapabilities& SVXDaemon::daemonCapabilities() {
    return m_environment.daemonCapabilities();
}

SVXDaemonPriorityQueueController& SVXDaemon::priorityQueueController() {
    return m_environment.priorityQueueController();
}

SVXDaemonGrantInterface& SVXDaemon::daemonGrantInterface() {
    return m_environment.daemonGrantInterface();
}

SVXDaemonGrantQueryInterface& SVXDaemon::daemonGrantQueryInterface() {
    return m_environment.daemonGrantQueryInterface();
}

SVXVennicInterface& SVXDaemon::vennicInterface() {
    return m_environment.vennicInterface();
}

platform::SystemMonitor& SVXDaemon::systemMonitor() {
    return m_environment.systemMonitor();
}

// ----- broadcast attempt tables ------------------------------------------------------------

std::unique_ptr<SVXDaemon::BroadcastAttemptTable>& SVXDaemon::broadcastAttemptSlot(std::int64_t priority) {
    switch (priority) {
        case kSVXMessagePriorityUrgent:
            return m_urgentQueuedBroadcastAttempts;
        case kSVXMessagePriorityDefault:
            return m_defaultQueuedBroadcastAttempts;
        case kSVXMessagePrioritySync:
            return m_syncQueuedBroadcastAttempts;
        default:
            return m_queuedBroadcastAttempts;
    }
}

SVXDaemon::BroadcastAttemptTable& SVXDaemon::broadcastAttemptQueueFromPriority(std::int64_t priority) {
    auto& slot = broadcastAttemptSlot(priority);
    if (!slot) {
        slot = std::make_unique<BroadcastAttemptTable>();
    }
    return *slot;
}

void SVXDaemon::releaseBroadcastAttemptQueue(std::int64_t priority) {
    auto& slot = broadcastAttemptSlot(priority);
    if (slot && slot->empty()) {
        slot.reset();
    }
}

// ----- signals, shutdown, state ------------------------------------------------------------

void SVXDaemon::handleSignal(int signalNumber) {
    using platform::Signal;
    const auto is = [signalNumber](Signal signal) { return signalNumber == platform::signalNumber(signal); };

    // The interrupt signal (Ctrl-C) shuts down like the quit signals.
    if (is(Signal::Quit) || is(Signal::Terminate) || is(Signal::HangUp) || is(Signal::Interrupt)) {
        SVX_LOG_DEFAULT(kLogCategory, "Quit - notifying about shutdown");
        platform::NotificationCenter::defaultCenter().post(SVXDaemonShutdownNotification);
        SVX_LOG_DEFAULT(kLogCategory, "Quit - shutting down daemon");
        shutdown();
    } else if (is(Signal::Info)) {
        logState();
        m_neighbours.logRegistrationCenterState();
        m_environment.trafficMonitor().logState();
        m_neighbours.logPublicKeyStorageState();
    } else if (is(Signal::User1)) {
        SVX_LOG_DEFAULT(kLogCategory, "*** Clearing ID status cache ***");
        m_neighbours.clearPeerIDCache();
        m_neighbours.clearPublicKeyCache();
        m_neighbours.clearIDStatusCache();
        vennicInterface().clearAdmissionCheckCache();
        // The clean-up runs only on the sync queue, behind whatever is queued there.
        priorityQueueController().performBlockSyncPriority(
            [self = shared_from_this()] { self->m_neighbours.cleanupOutgoingMessageDatabase(); });
    } else if (is(Signal::User2)) {
        SVX_LOG_DEFAULT(kLogCategory, "*** Reloading Logging Settings ***");
        platform::Log::reloadSettings();
        m_neighbours.reloadLocalLinkSettings();
    } else if (is(Signal::BrokenPipe)) {
        // Its source exists only so that a write to a closed socket does not end the process;
        // the write itself reports the failure.
    } else {
        SVX_LOG_ERROR(kLogCategory, "Unhandled signal: %d", signalNumber);
    }
}

void SVXDaemon::shutdown() {
    SVX_LOG_DEFAULT(kLogCategory, "Shutting down");
    terminate();
}

void SVXDaemon::terminate() {
    SVX_LOG_DEFAULT(kLogCategory, "No more listeners terminating");
    platform::Launch::notifyStopping();
    daemonGrantInterface().denyIncomingGrantRequests();
    daemonGrantQueryInterface().denyIncomingGrantRequests();
    // Preferences are written through on every change; what is still waiting is the writes that
    // controllers defer to coalesce bursts (the accounts'), so they go out now.
    m_neighbours.writePendingPreferences();
    m_environment.exitProcess(0);
}

void SVXDaemon::logState() {
    std::lock_guard lock(m_listenerLock);
    SVX_LOG_DEFAULT(kLogCategory, "%s", kSeventyEquals);
    SVX_LOG_DEFAULT(kLogCategory, "===== Listener Information ===========================================");
    for (const SVXListenerRecord& row : m_listeners) {
        platform::Value::Array commands;
        for (std::int64_t command : row.commands)
            commands.emplace_back(command);
        SVX_LOG_DEFAULT(kLogCategory, "%s", kSeventyEquals);
        SVX_LOG_DEFAULT(kLogCategory, "     Listener ID: %@ (%d:%@)", row.listenerID, row.pid,
                        row.processName);
        SVX_LOG_DEFAULT(kLogCategory, "   Remote Object: %@", row.remoteObject);
        SVX_LOG_DEFAULT(kLogCategory, "    Local Object: %@", row.localObject);
        SVX_LOG_DEFAULT(kLogCategory, "    Entitlements: %@", platform::Value(row.entitlements));
        SVX_LOG_DEFAULT(kLogCategory, "        Commands: %@", platform::Value(std::move(commands)));
        SVX_LOG_DEFAULT(kLogCategory, "    Capabilities: %@", row.capabilities);
        SVX_LOG_DEFAULT(kLogCategory, "      Bundle IDs: %@", row.bundleID);
        SVX_LOG_DEFAULT(kLogCategory, "%s", "");
        SVX_LOG_DEFAULT(kLogCategory, "%s", std::string(35, '='));
    }
    SVX_LOG_DEFAULT(kLogCategory, "%s", kSeventyEquals);
}

// ----- callbacks ---------------------------------------------------------------------------

void SVXDaemon::systemDidLock() {
    SVX_LOG_DEFAULT(kLogCategory, "System did lock");
    m_neighbours.processOutgoingNonUrgentInternetMessages();
}

void SVXDaemon::vennicInterfaceResourceAvailabilityChangedForIdentifiers(
    SVXVennicInterface&, const std::optional<std::vector<std::string>>& identifiers) {
    SVX_LOG_DEFAULT(kLogCategory, "Alerted that vennic resource availability has changed.");
    m_neighbours.admissionPolicyChangedForTopic(std::nullopt, true);
    m_neighbours.resourceAvailabilityChangedForIdentifiers(identifiers, std::nullopt, std::nullopt);
}

void SVXDaemon::applicationStateChanged(const platform::Value& info) {
    SVX_LOG_DEFAULT(kLogCategory, "Application state changed: %@", info);
    const auto pid = info[platform::kApplicationStateProcessIDKey].asInt();
    const auto state = info[platform::kApplicationStateKey].asInt();
    if (!pid || !state || *state != platform::kApplicationStateSuspended) {
        return;
    }
    if (*pid <= 0 || *pid > std::numeric_limits<int>::max()) {
        return;  // no process has that ID
    }
    const int suspended = static_cast<int>(*pid);
    SVX_LOG_DEFAULT(kLogCategory, " => Pid %d suspended!", suspended);
    platform::Queue::main().async([weak = weak_from_this(), suspended] {
        if (auto daemon = weak.lock()) {
            daemon->pidSuspended(suspended);
        }
    });
}

}  // namespace svx
