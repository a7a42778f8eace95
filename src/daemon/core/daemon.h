// The daemon object: the one central object of sorvexd. It brings every controller up in a fixed
// order, opens the client services, turns the process's signals into actions, owns the listener
// lock and the per-priority tables of queued incoming-message broadcasts, and shuts the process
// down.
//
// Life: create() runs the constructor's steps (or refuses while the system shuts down) and
// schedules the start-up block on the main queue, which therefore runs only after create() has
// returned and the main loop turns. The program's instance lives for the process.
#pragma once

#include <array>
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
#include "platform/push_handler.h"
#include "platform/qlm_broadcaster.h"
#include "platform/qlm_local_object.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "protocol/daemon_protocol.h"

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
                  public platform::SystemMonitorListener,
                  public platform::qlm::InvocationTarget,
                  public platform::PushHandlerListener {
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
    // Created empty when absent. The tables of 100, 200 and 300 are used only on their own queue;
    // the shared fourth is used from several threads, under its own lock (see lockBroadcastTable).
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
    // The remote object of the row with that listener ID, or null. Takes the lock.
    std::shared_ptr<platform::qlm::RemoteObject> listenerWithName(std::string_view listenerID);
    // The connected client that holds the listener ID (letter case ignored), if any.
    struct ListenerIDHolder {
        int pid = 0;
        bool grantedAnything = false;
        std::shared_ptr<platform::qlm::RemoteObject> remoteObject;
    };
    std::optional<ListenerIDHolder> pidHoldingListenerID(std::string_view listenerID);

    // Receives the setup information built for the new row and the row's local object; called
    // with the lock held, before the set-up returns.
    using SetupCompletionBlock =
        std::function<void(const platform::Value::Dict& setupInfo,
                           const std::shared_ptr<platform::qlm::LocalObject>& localObject)>;
    // Main thread only. Replaces every row of `pid` with one for `connection` (requests decoded
    // with SVXDaemonProtocol onto this daemon, callbacks with SVXDaemonListenerProtocol); false,
    // with nothing added, for no connection, an empty listener ID or no local object. The
    // connection's event handler is the caller's (the grant service's).
    bool setupListenerConnection(const std::shared_ptr<platform::qlm::Connection>& connection,
                                 const std::string& listenerID, int pid,
                                 const platform::Value::Dict& setupInfo,
                                 const platform::Value::Dict& entitlements,
                                 const SetupCompletionBlock& completion);
    // Removes every row of the process.
    void cleanupListenerWithPid(int pid);
    // Remove the row of that object and undo what hangs on the client; an object that is in no
    // row changes nothing. The caller holds the lock.
    void removeListenerObject(const std::shared_ptr<platform::qlm::RemoteObject>& remoteObject);
    void removeLocalListenerObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject);
    // Observers of the two disconnect notifications (object: the row's local or remote object).
    void remoteObjectDiedNotification(const void* object);
    void localObjectDiedNotification(const void* object);
    // Tells the application-state monitor the rows' non-empty bundle IDs, in row order.
    void refreshBundleIDs();
    // The setup information of the newest row. Main thread only, after the row was appended.
    platform::Value::Dict newSetupInfoWithContext(const platform::Value& context);
    // Copies of the unions of all rows' services and commands. Take the lock.
    std::set<std::string> listenerCachedServices();
    std::set<std::int64_t> listenerCachedCommands();

    // SVXDaemonGrantInterfaceDelegate
    bool daemonInterface(SVXDaemonGrantInterface& interface, int shouldGrantAccessForPID,
                         const platform::qlm::AuditToken& auditToken, const std::string& portName,
                         const std::shared_ptr<platform::qlm::Connection>& listenerConnection,
                         const platform::Value::Dict& setupInfo,
                         std::optional<platform::Value>& setupResponse) override;
    std::shared_ptr<platform::qlm::LocalObject> localObjectForConnection(
        const platform::qlm::Connection& connection) override;

  private:
    // Removes the row at `index` (valid) and undoes what hangs on the client. Lock held.
    void removeListener(std::size_t index);
    std::optional<std::size_t> indexOfRemoteObject(const platform::qlm::RemoteObject* remoteObject) const;
    std::optional<std::size_t> indexOfLocalObject(const platform::qlm::LocalObject* localObject) const;
    // Every row's local object stops taking calls and the observers go (the daemon's end).
    void releaseListeners();

    // The disconnect observers of each row, by its local object. Guarded by the lock.
    struct ListenerObservers {
        platform::ObserverToken localObjectDied;
        platform::ObserverToken remoteObjectDied;
    };
    std::map<const platform::qlm::LocalObject*, ListenerObservers> m_listenerObservers;

  public:
    // ----- end listener table ---------------------------------------------------------------------

    // ----- request validation and entitlements ------------------------------------------------------
    // Every client request names its caller by the local object it came in on. Validation refuses
    // after a hard reset, for a null local object and for one not in the table; the log lines are
    // the only trace. Entitlement values come from the registry (outside input): a list of service
    // identifiers holds for those services, a true number or boolean for every service (never for
    // kSVXRegistrationEntitlement), anything else for none.

    // Runs `andPerformBlock` with the caller's row index, under listenerLock(), when the caller is
    // a known listener; otherwise does nothing. What the block throws is caught and logged.
    void validateListenerForLocalObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject,
                                        const std::function<void(std::size_t index)>& andPerformBlock);
    // True when the caller is a known listener.
    bool validateListenerForLocalObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject);
    // True when the caller is a known listener and holds the entitlement without naming a service.
    bool validateListenerForLocalObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject,
                                        std::string_view andCheckEntitlement);
    // True when the caller is a known listener and holds the entitlement for the service (none
    // allowed); failures and wildcard grants are logged.
    bool validateListenerForLocalObject(const std::shared_ptr<platform::qlm::LocalObject>& localObject,
                                        std::string_view andCheckEntitlement,
                                        const std::optional<std::string>& forAccessToServiceWithIdentifier);

    // The entitlement test on the row at `index`; the caller holds listenerLock().
    bool clientAtIndex(std::size_t index, const std::optional<std::string>& isEntitledToAccessService,
                       std::string_view forEntitlement, bool shouldWarn);
    // The same test on a given map (a send context's, say); `forAccount` names the requester in
    // the warning text only.
    static bool entitlementDictionary(const platform::Value::Dict& map,
                                      const std::optional<std::string>& isEntitledToAccessService,
                                      std::string_view forEntitlement, std::string_view forAccount,
                                      bool shouldWarn);

    // The listen filter: whether a client with these entitlements may listen on `service`. Looser
    // than the entitlement test: any entitlement, whatever its key, that lists the service or is
    // true allows it. Writes nothing.
    static bool entitlementsAllowListening(const platform::Value::Dict& entitlements,
                                           std::string_view service);
    // Whether the registry granted these entitlements anything at all: a true value, or a list
    // naming at least one service.
    static bool entitlementsGrantAnything(const platform::Value::Dict& entitlements);
    // The requested services that pass the listen filter.
    static std::set<std::string> allowedListenerServices(const std::set<std::string>& requested,
                                                         const platform::Value::Dict& entitlements);

    // Writes an access warning for the row at `index` (the caller holds listenerLock()); a wildcard
    // grant to the daemon's own tools is not worth a line.
    void logAccessWarningForClientAtIndex(std::size_t index, const std::optional<std::string>& withService,
                                          std::string_view entitlement, std::string_view logMessage);
    // Writes an access warning for a requester named by `account`; wildcard grants are not written.
    static void logAccessWarningForAccount(std::string_view account,
                                           const std::optional<std::string>& withService,
                                           std::string_view entitlement,
                                           const platform::Value::Dict& clientEntitlements,
                                           std::string_view logMessage);

    // Set by the hard-deregistration request: from then on every request and broadcast is
    // refused. Never cleared; the process ends soon after.
    void setHardReset() { m_isHardReset = true; }
    bool isHardReset() const { return m_isHardReset; }
    // For tests, which build rows directly and stand in for the hard-reset request.
    std::vector<SVXListenerRecord>& listenerRecordsForTesting() { return m_listeners; }
    void setHardResetForTesting(bool isHardReset) { m_isHardReset = isHardReset; }
    // ----- end request validation -----------------------------------------------------------------

    // ----- broadcasters ---------------------------------------------------------------------------
    // A broadcaster is a proxy that forwards each listener-protocol callback sent to it to a chosen
    // set of clients. Every one of them is nil (reaches nobody) once the daemon was hard reset.
    // They take listenerLock() themselves; it is recursive, so a caller may already hold it.
    using RemoteObjectList = std::vector<std::shared_ptr<platform::qlm::RemoteObject>>;
    // The elaborated name declares the service class without pulling its header in here.
    using ServicePointer = std::shared_ptr<class SVXDService>;

    // Every connected client.
    platform::qlm::BroadcastProxy broadcasterWithMessageContext(
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // The one client whose request end `localObject` is; nil when it belongs to no listener.
    platform::qlm::BroadcastProxy broadcasterForLocalObject(
        const std::shared_ptr<platform::qlm::LocalObject>& localObject,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // That one remote object; every client when it is null.
    platform::qlm::BroadcastProxy broadcasterForTarget(
        const std::shared_ptr<platform::qlm::RemoteObject>& target,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // The one client whose listener ID is `listenerID` (letter case ignored) when it holds the
    // entitlement for the service; nil otherwise (for a session's owner, who alone may have what
    // is the session's).
    platform::qlm::BroadcastProxy broadcasterForListenerID(
        std::string_view listenerID, std::string_view entitlement, const std::optional<std::string>& service,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // Clients holding the entitlement as a plain true value, whatever they listen on.
    platform::qlm::BroadcastProxy broadcasterForEntitlement(
        std::string_view entitlement, const std::optional<platform::qlm::MessageContext>& messageContext);
    // Clients of the topic's service (every service when the topic names none) that hold the
    // entitlement and accept the command. All three nil: every client. A nil entitlement is held by
    // nobody.
    platform::qlm::BroadcastProxy broadcasterForTopic(
        std::optional<std::string_view> topic, std::optional<std::string_view> entitlement,
        std::optional<std::int64_t> command,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    platform::qlm::BroadcastProxy broadcasterForTopic(
        std::optional<std::string_view> topic, std::optional<std::string_view> entitlement,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // Registration-entitled clients of the three registration topics (letter case ignored); nil
    // for any other topic.
    platform::qlm::BroadcastProxy registrationBroadcasterForTopic(
        std::optional<std::string_view> topic,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // broadcasterForTopicIgnoreServiceListener(topic, false, messageContext).
    platform::qlm::BroadcastProxy broadcasterForTopic(
        std::optional<std::string_view> topic,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // Clients of the topic's service holding any of the messaging, registration and session
    // entitlements, each once; with `ignoreServiceListener` also clients that do not listen on it.
    // A nil topic: every client. The context is not attached on this path.
    platform::qlm::BroadcastProxy broadcasterForTopicIgnoreServiceListener(
        std::optional<std::string_view> topic, bool ignoreServiceListener,
        const std::optional<platform::qlm::MessageContext>& messageContext);

    // Selection; the caller holds listenerLock(). Whether the client at `index` (valid) passes the
    // service, command, entitlement and capability tests.
    bool lockedRemoteObjectAtIndex(std::size_t index, const ServicePointer& matchesService,
                                   std::optional<std::string_view> entitlement,
                                   std::optional<std::int64_t> command, std::uint32_t capabilities,
                                   bool ignoreService, bool useNotificationServices);
    bool lockedRemoteObjectAtIndex(std::size_t index, const ServicePointer& matchesService,
                                   std::optional<std::string_view> entitlement,
                                   std::optional<std::int64_t> command, std::uint32_t capabilities);
    // The remote objects of the matching clients in table order; nil (not empty) when none matches.
    std::optional<RemoteObjectList> lockedRemoteObjectsWithService(
        const ServicePointer& service, std::optional<std::string_view> entitlement,
        std::optional<std::int64_t> command, std::uint32_t capabilities, bool ignoreService,
        bool useNotificationServices);
    std::optional<RemoteObjectList> lockedRemoteObjectsWithService(
        const ServicePointer& service, std::optional<std::string_view> entitlement,
        std::optional<std::int64_t> command, std::uint32_t capabilities);
    std::optional<RemoteObjectList> lockedRemoteObjectsWithService(
        const ServicePointer& service, std::optional<std::string_view> entitlement,
        std::optional<std::int64_t> command, std::uint32_t capabilities, bool ignoreService);
    std::optional<RemoteObjectList> lockedRemoteObjectsWithNotificationService(
        const ServicePointer& service, std::optional<std::string_view> entitlement,
        std::optional<std::int64_t> command, std::uint32_t capabilities);

  private:
    // Logs and answers true once the daemon was hard reset.
    bool ignoresBroadcastsAfterHardReset() const;
    platform::qlm::BroadcastProxy proxyForTargets(
        RemoteObjectList targets, const std::optional<platform::qlm::MessageContext>& context) const;
    // Tests build rows and set the flag directly.
    friend class SVXDaemonBroadcastersTest;

  public:
    // ----- end broadcasters -----------------------------------------------------------------------

    // ----- push topics and commands -----------------------------------------------------------------
    // The daemon asks the push handler for the topics of the services it has clients or launchable
    // clients for (each with at least one registered account) and for its fixed command numbers
    // plus the clients' declared ones. Nothing is stored: every call recomputes from the listener
    // table, the services and the accounts. pushTopics() and commands() read the table's derived
    // sets without taking the lock: callers on the client paths hold it, start-up runs on the main
    // thread.

    // The fixed commands of the push registration, whatever the clients declare.
    static constexpr std::array<std::int64_t, 15> kFixedPushCommands = {
        101, 104, 130, 227, 232, 233, 234, 235, 236, 237, 242, 243, 244, 250, 251};

    // A new set of topics: listened services and services with a launch notification, each
    // only with a registered account.
    std::set<std::string> pushTopics();
    // The topics of the services of all local accounts.
    std::set<std::string> localPushTopics();
    // Hands the recomputed topics to the push handler and, with the local ones, to the local
    // delivery controller.
    void updateTopics();
    // A new command set: the fixed commands and the clients' declared ones.
    std::set<std::int64_t> commands();
    void updatePushCommandsLocked();
    // Registers the daemon with the push handler on the main queue; the last step of start-up.
    void startPushHandlingLocked();
    void stopPushHandling();
    platform::PushHandler& pushHandler();

    // platform::PushHandlerListener. Incoming messages belong to the message handling.
    void pushHandlerDidReceiveMessage(const std::string& topic, std::optional<std::int64_t> command,
                                      const platform::Value& payload) override;
    // The server's storage notices go to the push intake.
    void pushHandlerReceivedOfflineMessagePending(const std::string& topic) override;
    void pushHandlerReceivedNoStorageResponse(const std::string& topic) override;
    // ----- end push topics ------------------------------------------------------------------------

    // ----- incoming-message broadcasts ------------------------------------------------------------
    // A broadcast is delivered at once when clients of its service are connected and nothing older
    // of that service and priority still waits; otherwise its record is queued per priority and
    // service (and its client woken when it wants launch) until clients appear. A record that
    // needs an acknowledgement stays queued after delivery until dequeueBroadcastWithID removes
    // it; one that does not is given up 600 s after it was queued, noticed only when its queue is
    // processed. The tables of 100, 200 and 300 are used only on those priorities' queues (the
    // all-priority forms dispatch there); the table for other priorities is used from any thread
    // under m_otherBroadcastAttemptsLock, which is never held while a block runs.
    // Caller blocks are called without any lock held; what they throw is caught and logged.

    // Delivers or queues `broadcastData` (a null record stands for a fresh one). A nil topic goes
    // to every connected client at once; an unknown topic calls the block with nil. Nothing at all
    // after a hard reset.
    void enqueueIncomingMessageBroadcast(SVXIncomingMessageBroadcastBlock block,
                                         std::shared_ptr<SVXIncomingMessageBroadcast> broadcastData,
                                         const std::optional<std::string>& forTopic,
                                         const std::optional<std::string>& entitlement,
                                         std::optional<std::int64_t> command, std::uint32_t capabilities,
                                         const std::optional<platform::qlm::MessageContext>& messageContext);
    // The same with a fresh record (priority 0, no acknowledgement, no message identifier).
    void enqueueBroadcast(SVXIncomingMessageBroadcastBlock block, const std::optional<std::string>& forTopic,
                          const std::optional<std::string>& entitlement, std::optional<std::int64_t> command,
                          std::uint32_t capabilities,
                          const std::optional<platform::qlm::MessageContext>& messageContext);
    // Removes and returns the first queued record of the service at the priority with that ID and
    // message identifier (letter case ignored); null when none matches. Its block is not called.
    std::shared_ptr<SVXIncomingMessageBroadcast> dequeueBroadcastWithID(std::int64_t broadcastID,
                                                                        std::string_view forMessageUUID,
                                                                        std::string_view service,
                                                                        std::int64_t priority);
    // The paired device sent the message `messageUUID` again under `sequenceNumber` (it did not
    // hear the acknowledgement of an earlier copy): when a queued record of the service at the
    // priority still waits for a client's acknowledgement of it, that acknowledgement now goes to
    // this copy from `senderID`, the one its sender waits for, and the answer is true. False when
    // none waits (its clients took it already).
    bool redirectAcknowledgementOfQueuedBroadcast(std::string_view messageUUID, std::string_view service,
                                                  std::int64_t priority, std::uint32_t sequenceNumber,
                                                  const std::string& senderID);
    // Delivers what can be delivered, oldest first per service; a record that still finds no
    // clients holds back the later ones of its service. True when nothing undelivered is left
    // waiting for those services at that priority. `forceRetry` changes only the log lines.
    bool processQueuedBroadcastsForServices(const std::set<std::string>& services, std::int64_t priority,
                                            bool forceRetry);
    // Marks every queued record of those services as not delivered, so the next processing
    // delivers the acknowledgement-waiting ones again.
    void resetQueuedBroadcastsForServices(const std::set<std::string>& services, std::int64_t priority);
    // Gives up every queued record of those services; the blocks of those not yet delivered get nil.
    void dropQueuedBroadcastsForServices(const std::vector<ServicePointer>& services, std::int64_t priority);
    // All four tables: the one for other priorities at once on the caller's thread, 300, 200 and
    // 100 asynchronously on their queues. Flush is main thread only (asserted) and processes, with
    // forced retry, the services in both sets.
    void resetBroadcastQueuesForServices(const std::set<std::string>& services);
    void flushBroadcastQueuesForServices(const std::set<std::string>& services,
                                         const std::set<std::string>& existingServices);
    void dropQueuedBroadcastsForServices(const std::vector<ServicePointer>& services);
    // Logs the queued record IDs of the service at that priority.
    void printBroadcastAttemptMapForPriority(std::int64_t priority, std::string_view service);
    // Queued records per service in the table for other priorities (for the listener housekeeping).
    std::map<std::string, std::size_t> queuedBroadcastCountsForOtherPriorities();

  private:
    // Locks m_otherBroadcastAttemptsLock for a priority without a queue of its own; for 100, 200
    // and 300 it locks nothing (their queue is their guard).
    std::unique_lock<std::mutex> lockBroadcastTable(std::int64_t priority);
    SVXIncomingMessageQueuedBlock queuedBroadcastBlock(
        SVXIncomingMessageBroadcastBlock block, ServicePointer service,
        std::optional<std::string> entitlement, std::optional<std::int64_t> command,
        std::uint32_t capabilities, std::weak_ptr<SVXIncomingMessageBroadcast> record, std::string topic,
        std::optional<platform::qlm::MessageContext> messageContext,
        std::optional<platform::Date> enqueueTime);
    // Sends the wake message or posts the launch notification of the service, when it names one.
    void wakeClientsOfService(const ServicePointer& service, const std::string& topic);

    std::mutex m_otherBroadcastAttemptsLock;

  public:
    // ----- end incoming-message broadcasts --------------------------------------------------------

    // ----- client protocol ------------------------------------------------------------------------
    // The daemon is the target of every decoded request (SVXDaemonProtocol): it hands each one to
    // the handler of its family. A request of a family without a handler, one the daemon does not
    // handle at all, and every request after a hard reset do nothing.
    void performInvocation(const platform::qlm::Invocation& invocation) override;
    // Plugs in (or, with null, removes) the handler of a family. Any thread.
    void setRequestHandler(SVXDaemonRequestFamily family, std::shared_ptr<SVXDaemonRequestHandler> handler);
    std::shared_ptr<SVXDaemonRequestHandler> requestHandler(SVXDaemonRequestFamily family) const;

  private:
    // Requests run on several queues; handlers are copied out and run without the lock.
    mutable std::mutex m_requestHandlersLock;
    std::array<std::shared_ptr<SVXDaemonRequestHandler>, kSVXDaemonRequestFamilyCount> m_requestHandlers;

  public:
    // ----- end client protocol --------------------------------------------------------------------

    // ----- housekeeping requests ------------------------------------------------------------------
    // What a client asks about its own connection: what it listens for, which services' queued
    // broadcasts it wants, sockets to a paired device over the local link, the socket of a
    // real-time session, and delivery statistics. Each names its caller by the message context's
    // local object; a caller that fails its checks gets nothing done and no answer.

    // Replaces the caller's services (those its entitlements let it listen on), commands and
    // capabilities, updates the push topics and commands when they changed, then delivers the
    // queued broadcasts of the services it both listens on and has notifications for.
    void setListenerServices(const std::set<std::string>& services, const std::set<std::int64_t>& commands,
                             std::uint32_t capabilities, const platform::qlm::MessageContext& messageContext);
    // Adds to the caller's notification services; the queues of the added services are reset, so
    // what waits for an acknowledgement is delivered again, and those of all its notification
    // services are flushed.
    void registerForNotificationsOnServices(const std::set<std::string>& services,
                                            const platform::qlm::MessageContext& messageContext);
    // A descriptor the client passes: a session socket goes to its session (see
    // SVXDaemonNeighbours::startListeningOnClientSocketForSession); anything else is ignored.
    void qlmObject(const std::shared_ptr<const platform::qlm::UniqueFd>& object,
                   const platform::Value& objectContext, const platform::qlm::MessageContext& messageContext);
    // Opens a socket to the paired device the options name (the default one when they name none);
    // the caller hears back with an object message, with the socket or with the error.
    void openSocketWithOptions(const platform::Value::Dict& options,
                               const platform::qlm::MessageContext& messageContext);
    // Closes that socket and records its traffic; no answer.
    void closeSocketWithOptions(const platform::Value::Dict& options,
                                const platform::qlm::MessageContext& messageContext);
    // Answers the caller with deliveryStats: and the statistics map.
    void getDeliveryStatsWithMessageContext(const platform::qlm::MessageContext& messageContext);
    // For the local delivery controller: broadcasts queued per service in the table of priorities
    // without a queue of their own; none when that table is empty.
    std::optional<platform::Value::Dict> deliveryControllerQueuedIncomingMessageDictionary();
    // Plugs the handler of these requests in for their two families; done once, at creation.
    void installHousekeepingRequestHandler();

  private:
    // The flush must run on the main queue; a request that came in on a priority queue hops there.
    void flushBroadcastQueuesFromRequest(std::set<std::string> services,
                                         std::set<std::string> existingServices);
    // The options with the device key (and, for a device named by its identifier, its unique ID)
    // set; whether they address the default paired device.
    platform::Value::Dict addressedSocketOptions(const platform::Value::Dict& options,
                                                 bool& isDefaultPairedDevice);
    void openSocketCompleted(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error,
                             const platform::Value::Dict& options, const std::optional<std::string>& service,
                             bool isDefaultPairedDevice, const platform::qlm::MessageContext& messageContext);

  public:
    // ----- end housekeeping requests --------------------------------------------------------------

    void systemDidLock() override;

    // ----- system event hooks ---------------------------------------------------------------------
    // The system monitor calls these on the main thread and the work they put off runs on the main
    // queue, so the fields below are only touched there. The first unlock replays stored incoming
    // messages and finishes a device update held back by a cloud pairing made before it; the first
    // end of the data-protection lock (once per daemon life) migrates the message stores and
    // replays stored messages; sleep and wake keep deviceIsAsleep() for the local-link receive path.
    static constexpr double kDeferredDeviceUpdateDelay = 10.0;
    static constexpr double kWakeSettleDelay = 5.0;

    void systemDidLeaveFirstDataProtectionLock() override;
    void systemDidLeaveDataProtectionLock() override;
    void systemWillSleep() override;
    void systemDidWake() override;
    // Set by the cloud-pairing request while the device is still under its first lock.
    bool cloudPairingBeforeFirstUnlock() const { return m_cloudPairingBeforeFirstUnlock; }
    void setCloudPairingBeforeFirstUnlock(bool pairedBeforeFirstUnlock) {
        m_cloudPairingBeforeFirstUnlock = pairedBeforeFirstUnlock;
    }
    bool hasProcessedMessagesAfterFirstUnlock() const { return m_hasProcessedMessagesAfterFirstUnlock; }

  private:
    // Tells the clients of each enabled account's service (and of its ad-hoc accounts') the
    // account's other devices.
    void postDeferredDeviceUpdate();
    // Tests build the daemon without its start-up steps.
    friend class SVXDaemonSystemEventsTest;

  public:
    // ----- end system event hooks -----------------------------------------------------------------

    // ----- incoming duplicates ----------------------------------------------------------------------
    // The GUIDs of recently received messages, one history for the push service (remote) and one
    // for the paired device (local), each of two generations of at most this many GUIDs: a history
    // remembers between the last 501 and 1,000 distinct GUIDs. Any thread. Besides them, the
    // GUIDs that clients took in earlier runs (the neighbours keep them), read at the first check
    // and compared by the same rule.
    static constexpr std::size_t kSVXIncomingGUIDGenerationSize = 500;
    // Whether the GUID was seen before, noting it in the history of its own road. A remote message
    // is compared with the local history only, a local one with both. An empty GUID, and any GUID
    // on a service (by identifier `topic`) that allows duplicates, is new and not noted.
    bool checkIfDupeAndNoteGuid(const std::optional<std::string>& guid, bool local,
                                const std::optional<std::string>& topic);
    // Whether clients took the message `guid` of that road in an earlier run of the daemon.
    bool wasTakenByClientsInAnEarlierRun(const std::string& guid, bool local);
    // Nothing in the daemon proxies a message on this path: always false (main queue, asserted).
    bool shouldProxyMessageForService(const ServicePointer& service,
                                      const std::optional<std::string>& toIdentifier);

  private:
    struct IncomingGUIDGenerations {
        std::set<std::string> first;   // the current generation
        std::set<std::string> second;  // the one before
    };
    // Both under m_localIncomingGUIDsLock; none until the first GUID of the road is noted.
    std::optional<IncomingGUIDGenerations> m_localIncomingGUIDs;
    std::optional<IncomingGUIDGenerations> m_remoteIncomingGUIDs;
    // What clients took in earlier runs, by road; under the same lock, read once.
    struct EarlierIncomingGUIDs {
        std::set<std::string> local;
        std::set<std::string> remote;
    };
    std::optional<EarlierIncomingGUIDs> m_earlierIncomingGUIDs;
    // Reads them at the first call; the lock is held.
    const EarlierIncomingGUIDs& earlierIncomingGUIDsLocked();

  public:
    // ----- end incoming duplicates ------------------------------------------------------------------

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
    // The start-up work that needs the message stores' files, once they are open.
    void finishStartupBlock();
    void cleanupIncomingFilesDirectory();
    void postAliveNotification();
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
    // Guards the incoming GUID histories.
    std::mutex m_localIncomingGUIDsLock;
    [[maybe_unused]] std::mutex m_incomingLocalPowerAssertionLock;
    std::atomic<bool> m_isHardReset{false};
    bool m_cloudPairingBeforeFirstUnlock = false;
    bool m_hasProcessedMessagesAfterFirstUnlock = false;
    platform::ApplicationStateMonitor m_stateMonitor;
    std::atomic<std::uint8_t> m_deviceIsAsleep{kSVXDeviceSleepStateUnknown};

    std::shared_ptr<platform::Timer> m_outgoingDatabaseCleanupTimer;
    bool m_registeredIDQueryCompletion = false;
};

}  // namespace svx
