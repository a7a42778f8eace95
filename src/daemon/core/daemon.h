// The daemon object: the one central object of sorvexd. It brings every controller up in a fixed
// order, opens the client services, turns the process's signals into actions, owns the listener
// lock and the per-priority tables of queued incoming-message broadcasts, and shuts the process
// down.
//
// Life: create() runs the constructor's steps (or refuses while the system shuts down) and
// schedules the start-up block on the main queue, which therefore runs only after create() has
// returned and the main loop turns. The program's instance lives for the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/daemon_environment.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_neighbours.h"
#include "daemon/core/incoming_message_broadcast.h"
#include "daemon/core/listener_record.h"
#include "daemon/core/vennic_interface.h"
#include "platform/application_state_monitor.h"
#include "platform/qlm_broadcaster.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"

namespace svx {

// Posted system-wide (brimmond) 3 s after the start-up block.
inline constexpr const char* kSVXDaemonLaunchedDistNotification = "com.orvale.svx.daemon.launched";
// Posted in-process (default notification centre, no object) when a quit signal shuts the daemon
// down, before the services close.
inline constexpr const char* SVXDaemonShutdownNotification = "SVXDaemonShutdownNotification";

// Values of deviceIsAsleep().
enum SVXDeviceSleepState : std::uint8_t {
    kSVXDeviceSleepStateAsleep = 1,
    kSVXDeviceSleepStateAwake = 2,
    kSVXDeviceSleepStateUnknown = 3,
};

class SVXDaemon : public std::enable_shared_from_this<SVXDaemon>,
                  public SVXDaemonGrantInterfaceDelegate,
                  public SVXDaemonGrantQueryInterfaceDelegate,
                  public SVXVennicInterfaceDelegate,
                  public platform::SystemMonitorListener {
  public:
    // Service identifier -> the queued broadcasts of that service at one priority, oldest first.
    using BroadcastAttemptTable =
        std::map<std::string, std::list<std::shared_ptr<SVXIncomingMessageBroadcast>>>;

    // The unique identifier of the daemon's identity-query completion block.
    static constexpr const char* kIDQueryCompletionIdentifier = "SVXDaemon";

    // Runs the constructor on the main thread: null while the system is shutting down (nothing
    // else is created then). `neighbours` must outlive the daemon.
    static std::shared_ptr<SVXDaemon> create(SVXDaemonNeighbours& neighbours,
                                             SVXDaemonEnvironment environment);

    // The program's daemon: made once by createSharedInstance() (later calls return the first
    // result), which stays null for the process when the constructor refused.
    static SVXDaemon* createSharedInstance(SVXDaemonNeighbours& neighbours, SVXDaemonEnvironment environment);
    static SVXDaemon* sharedInstance();
    static SVXDaemon* daemon() { return sharedInstance(); }

    ~SVXDaemon() override;
    SVXDaemon(const SVXDaemon&) = delete;
    SVXDaemon& operator=(const SVXDaemon&) = delete;

    // Accessors: each asks the environment for the one instance of its class.
    SVXDServiceController& serviceController();
    SVXDaemonCapabilities& daemonCapabilities();
    SVXDaemonPriorityQueueController& priorityQueueController();
    SVXDaemonGrantInterface& daemonGrantInterface();
    SVXDaemonGrantQueryInterface& daemonGrantQueryInterface();
    SVXVennicInterface& vennicInterface();
    platform::SystemMonitor& systemMonitor();

    // The table of a priority: 100, 200 and 300 each have one, every other value shares a fourth.
    // Created empty when absent. Used only on the priority's own queue; no lock.
    BroadcastAttemptTable& broadcastAttemptQueueFromPriority(std::int64_t priority);
    // Drops the priority's table when it holds no entry; a table with entries stays.
    void releaseBroadcastAttemptQueue(std::int64_t priority);

    // Turns a signal (its Linux number) into its action, on the main queue.
    void handleSignal(int signalNumber);

    // Logs "Shutting down" and ends the process (exit status 0).
    void shutdown();
    // Writes the listener table to the log.
    void logState();

    // The lock over the listener table and what is derived from it.
    std::recursive_mutex& listenerLock() { return m_listenerLock; }
    platform::ApplicationStateMonitor& stateMonitor() { return m_stateMonitor; }
    std::uint8_t deviceIsAsleep() const { return m_deviceIsAsleep.load(); }

    // platform::SystemMonitorListener
    // ----- listener table (grant set-up, removal, lookups) --------------------------------------
    // Rows in order of arrival; read and changed only under listenerLock().
    const std::vector<SVXListenerRecord>& listenerRecords() const { return m_listeners; }
    std::shared_ptr<platform::qlm::RemoteObject> listenerForLocalObject(
        const std::shared_ptr<platform::qlm::LocalObject>& localObject);
    // ----- end listener table ---------------------------------------------------------------------

    // ----- request validation and entitlements ------------------------------------------------------
    // The entitlement test on the row at `index`; the caller holds listenerLock().
    bool clientAtIndex(std::size_t index, const std::optional<std::string>& isEntitledToAccessService,
                       std::string_view forEntitlement, bool shouldWarn);
    // ----- end request validation -----------------------------------------------------------------

    // ----- broadcasters ---------------------------------------------------------------------------
    platform::qlm::BroadcastProxy broadcasterWithMessageContext(
        const std::optional<platform::qlm::MessageContext>& messageContext);
    platform::qlm::BroadcastProxy broadcasterForLocalObject(
        const std::shared_ptr<platform::qlm::LocalObject>& localObject,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // ----- end broadcasters -----------------------------------------------------------------------

    // ----- push topics and commands, incoming-message broadcasts (not built yet) -------------------
    void updateTopics();
    void updatePushCommandsLocked();
    void resetBroadcastQueuesForServices(const std::set<std::string>& services);
    void flushBroadcastQueuesForServices(const std::set<std::string>& services,
                                         const std::set<std::string>& existingServices);
    // ----- end push topics ------------------------------------------------------------------------

    // ----- client protocol ------------------------------------------------------------------------
    // ----- end client protocol --------------------------------------------------------------------

    void systemDidLock() override;
    // SVXVennicInterfaceDelegate
    void vennicInterfaceResourceAvailabilityChangedForIdentifiers(
        SVXVennicInterface& interface, const std::optional<std::vector<std::string>>& identifiers) override;

  private:
    struct Tag {};

  public:
    SVXDaemon(Tag, SVXDaemonNeighbours& neighbours, SVXDaemonEnvironment environment);

  private:
    // The constructor's steps after the shutting-down check.
    void init();
    void runStartupBlock();
    void cleanupIncomingFilesDirectory();
    void postAliveNotification();
    void startPushHandlingLocked();
    void registerIDQueryCompletionBlock();
    void applicationStateChanged(const platform::Value& info);
    // A client process was suspended: its listener goes (once the listener table exists).
    void pidSuspended(int pid);
    // Never returns in the program.
    void terminate();

    std::unique_ptr<BroadcastAttemptTable>& broadcastAttemptSlot(std::int64_t priority);

    SVXDaemonNeighbours& m_neighbours;
    const SVXDaemonEnvironment m_environment;

    std::recursive_mutex m_listenerLock;
    std::vector<SVXListenerRecord> m_listeners;
    std::set<std::string> m_listenerCachedServices;
    std::set<std::int64_t> m_listenerCachedCommands;
    std::unique_ptr<BroadcastAttemptTable> m_queuedBroadcastAttempts;
    std::unique_ptr<BroadcastAttemptTable> m_urgentQueuedBroadcastAttempts;
    std::unique_ptr<BroadcastAttemptTable> m_defaultQueuedBroadcastAttempts;
    std::unique_ptr<BroadcastAttemptTable> m_syncQueuedBroadcastAttempts;
    // Fields that the broadcasters, the message handling and the account requests use as they
    // come; created here so that the object is whole from the start.
    [[maybe_unused]] platform::qlm::RemoteObjectBroadcaster m_notifier;
    [[maybe_unused]] std::mutex m_localIncomingGUIDsLock;
    [[maybe_unused]] std::mutex m_incomingLocalPowerAssertionLock;
    [[maybe_unused]] bool m_isHardReset = false;
    [[maybe_unused]] bool m_cloudPairingBeforeFirstUnlock = false;
    [[maybe_unused]] bool m_hasProcessedMessagesAfterFirstUnlock = false;
    platform::ApplicationStateMonitor m_stateMonitor;
    std::atomic<std::uint8_t> m_deviceIsAsleep{kSVXDeviceSleepStateUnknown};

    std::shared_ptr<platform::Timer> m_outgoingDatabaseCleanupTimer;
    bool m_registeredIDQueryCompletion = false;
};

}  // namespace svx
