// The connection's core: creation, enabling, the socket's start, open, suspend and stop, and the
// space rule.
#include "daemon/locallink/peers/utun_connection.h"

#include <unistd.h>

#include <algorithm>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "daemon/locallink/socketpair/socket_pair_resource_transfer_sender.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {
namespace {

constexpr const char* kLogCategory = "UTunConnection";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

namespace {

// Being function-local, the mutex and the storage below are built on first use, so code that runs
// during static initialization can already call the accessors.
std::mutex& sharedCollaboratorsLock() {
    static std::mutex lock;
    return lock;
}

SVXUTunConnection::Collaborators& sharedCollaboratorsStorage() {
    static SVXUTunConnection::Collaborators collaborators;
    return collaborators;
}

}  // namespace

// Returns a copy made under the lock, so the caller can invoke the hooks later without holding it.
SVXUTunConnection::Collaborators SVXUTunConnection::sharedCollaborators() {
    std::lock_guard lock(sharedCollaboratorsLock());
    return sharedCollaboratorsStorage();
}

// Affects connections built from a later copy only: an existing connection keeps the constant set
// it was constructed with. The replaced hooks are destroyed while the lock is held, so nothing
// they captured may call these two accessors from its destructor.
void SVXUTunConnection::setSharedCollaborators(Collaborators collaborators) {
    std::lock_guard lock(sharedCollaboratorsLock());
    sharedCollaboratorsStorage() = std::move(collaborators);
}

// A priority that is neither urgent nor sync falls into the default stream. For the peer
// "UTunDelivery", 300 gives "UTunDelivery-Urgent" and 200 gives "UTunDelivery-Default". The result
// is also the stream name in the socket options.
std::string SVXUTunConnection::identifierForPeer(const std::string& peerIdentifier, std::int32_t priority) {
    switch (priority) {
        case kSVXMessagePriorityUrgent:
            return peerIdentifier + "-Urgent";
        case kSVXMessagePrioritySync:
            return peerIdentifier + "-Sync";
        default:
            return peerIdentifier + "-Default";
    }
}

// Members are initialized in the order the class declares them, and the delivery queue is built
// from m_identifier, so that field must stay declared ahead of the queue. A null service map is
// replaced by a fresh one, because the open completion dereferences both maps without a check.
SVXUTunConnection::SVXUTunConnection(std::string identifier, std::int32_t priority,
                                     std::optional<std::string> btUUID, std::string uniqueID,
                                     std::shared_ptr<SVXUTunPeerServiceMap> incomingServiceMap,
                                     std::shared_ptr<SVXUTunPeerServiceMap> outgoingServiceMap,
                                     Collaborators collaborators)
    : m_statistics(priority),
      m_identifier(std::move(identifier)),
      m_deliveryQueue(m_identifier),
      m_priority(priority),
      m_hzquuid(std::move(btUUID)),
      m_uniqueID(std::move(uniqueID)),
      m_incomingServiceMap(incomingServiceMap ? std::move(incomingServiceMap)
                                              : std::make_shared<SVXUTunPeerServiceMap>()),
      m_outgoingServiceMap(outgoingServiceMap ? std::move(outgoingServiceMap)
                                              : std::make_shared<SVXUTunPeerServiceMap>()),
      m_collaborators(std::move(collaborators)) {
    // Held messages of a class go out again once its keys can be read (message protection); the
    // handler names the connection by its identifier, so it never reaches a connection that died.
    m_classStorageObserver = platform::NotificationCenter::defaultCenter().addObserver(
        SVXOTRKeyStorageClassStorageIsAvailableNotification, nullptr, nullptr,
        [identifier = m_identifier](const platform::NotificationCenter::Notification&) {
            SVX_LOG_DEBUG(kLogCategory, "%@ classStorageBecameAvailable", identifier);
        });
    SVX_LOG_DEFAULT(kLogCategory, "Initing UTunConnection %p", static_cast<const void*>(this));
}

SVXUTunConnection::SVXUTunConnection(std::string peerIdentifier, std::int32_t priority)
    : SVXUTunConnection(identifierForPeer(peerIdentifier, priority), priority, std::nullopt,
                        kSVXDefaultPairedDeviceID, nullptr, nullptr, Collaborators{}) {}

// Runs on whichever thread drops the last reference, which is why the stop it calls does not
// assert the queue. Weak references have already expired here, so tasks still waiting from
// performOnQueue do nothing. The hooks remain usable, since members are destroyed only after this
// body.
SVXUTunConnection::~SVXUTunConnection() {
    SVX_LOG_DEFAULT(kLogCategory, "Deallocing UTunConnection %p", static_cast<const void*>(this));
    platform::NotificationCenter::defaultCenter().removeObserver(m_classStorageObserver);
    // The peer is not told of a connection that goes away, and nothing of it falls back.
    m_delegate.reset();
    m_fallbackMessages.reset();
    nonThreadSafeStopConnection("dealloc");
    if (m_fallbackTimer)
        m_fallbackTimer->invalidate();
    if (m_timeoutTimer)
        m_timeoutTimer->invalidate();
}

// Falls back to the process-wide controller when there is no hook. Callers that must respect a
// connection without priority queues test the hook before they come here.
platform::Queue& SVXUTunConnection::workQueue() const {
    auto& queues = m_collaborators.priorityQueues ? m_collaborators.priorityQueues()
                                                  : SVXDaemonPriorityQueueController::sharedInstance();
    return queues.queueForPriority(m_priority);
}

void SVXUTunConnection::assertOnQueue() const {
    // A connection made without priority queues (the least peer's) runs where its caller is.
    if (m_collaborators.priorityQueues)
        m_collaborators.priorityQueues().assertRunningWithPriority(m_priority);
}

// Without priority queues the work is dropped, not run in place. Otherwise it is always queued,
// even with no delay, so the caller finishes its own step first. A waiting task does not keep the
// connection alive, but the connection is held for as long as the work runs.
void SVXUTunConnection::performOnQueue(std::function<void(SVXUTunConnection&)> work, double delay) {
    if (!m_collaborators.priorityQueues)
        return;
    auto task = [weak = weak_from_this(), work = std::move(work)] {
        if (const auto self = weak.lock())
            work(*self);
    };
    if (delay > 0)
        workQueue().asyncAfter(delay, std::move(task));
    else
        workQueue().async(std::move(task));
}

// Unlike performOnQueue, this adds no weak hold on the connection, so the work must itself own or
// guard whatever it touches.
void SVXUTunConnection::performOnMain(std::function<void()> work) const {
    if (m_collaborators.priorityQueues)
        m_collaborators.priorityQueues().performBlockMainQueue(std::move(work));
    else
        platform::Queue::main().async(std::move(work));
}

std::string SVXUTunConnection::description() const {
    return platform::format("<SVXUTunConnection %@ priority %d>", m_identifier, m_priority);
}

bool SVXUTunConnection::isTarrowConnection() const {
    return m_uniqueID == kSVXDefaultPairedDeviceID;
}

bool SVXUTunConnection::isEmpty() const {
    assertOnQueue();
    const std::size_t sending = m_sendingMessages ? m_sendingMessages->size() : 0;
    return sending + m_deliveryQueue.count() == 0;
}

// Messages without a local message behind them belong to no class and are skipped here, although
// isEmpty counts them. The sum over the classes can therefore be lower than the length of the
// in-flight list.
std::size_t SVXUTunConnection::sendingMessageCountForClass(std::uint32_t dataProtectionClass) const {
    std::size_t count = 0;
    if (m_sendingMessages) {
        for (const auto& message : *m_sendingMessages) {
            if (message->context() && message->context()->dataProtectionClass() == dataProtectionClass)
                ++count;
        }
    }
    return count;
}

std::array<bool, 3> SVXUTunConnection::classesWithSendingMessages() const {
    std::array<bool, 3> present{};
    if (!m_sendingMessages)
        return present;
    std::size_t found = 0;
    for (const auto& message : *m_sendingMessages) {
        const auto& local = message->context();
        if (!local)
            continue;
        const std::uint32_t c = local->dataProtectionClass();
        // The bound check comes first because a class of 3 or more has no slot in the array. With
        // classes 1, 1, 0, 2 in flight, the second 1 is passed over and the loop stops at the 2,
        // when all three slots are set.
        if (c < present.size() && !present[c]) {
            present[c] = true;
            if (++found == present.size())
                break;
        }
    }
    return present;
}

std::size_t SVXUTunConnection::inflightMessageCountForClass(std::uint32_t dataProtectionClass) const {
    return m_deliveryQueue.countForDataProtectionClass(dataProtectionClass) +
           sendingMessageCountForClass(dataProtectionClass);
}

void SVXUTunConnection::clearStats() {
    assertOnQueue();
    m_deliveryQueue.clearStats();
}

// The rule reads the queue and the in-flight list, so it has to run on the connection's queue. A
// caller already there runs it directly, since a synchronous call onto its own serial queue would
// never return. Other callers block, so they must not hold a lock that work on that queue needs.
// The captures by reference are valid because the call waits for the rule to finish.
bool SVXUTunConnection::hasSpaceForMessagesWithDataProtectionClass(std::uint32_t dataProtectionClass) {
    bool answer = false;
    auto rule = [&] {
        answer = m_statistics.hasSpaceForMessagesWithDataProtectionClass(dataProtectionClass, m_maxQueueSize,
                                                                         isEmpty(), m_deliveryQueue);
    };
    if (!m_collaborators.priorityQueues || workQueue().isCurrent())
        rule();
    else
        workQueue().sync(rule);
    return answer;
}

void SVXUTunConnection::setEnabled(bool enabled) {
    assertOnQueue();
    // Setting the same value again does nothing, so a repeated enable neither resumes nor reopens
    // the socket.
    if (enabled == m_enabled)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ enabled state changed to %@ %@", description(), yesNo(enabled),
                    "setEnabled");
    m_enabled = enabled;
    if (enabled) {
        startConnection();
    } else if (m_socketConnection && m_hzquuid) {
        // The socket and its handshake stay, so enabling again needs neither an open nor a handshake.
        const bool wasConnected = nonThreadSafeIsConnected();
        if (m_collaborators.suspendSocketWithOptions)
            m_collaborators.suspendSocketWithOptions(nonThreadSafeSocketOptions());
        // m_openSocketCalled stays true during suspension. This flag is what makes the next
        // startConnection stop after its resume request.
        m_connectionSuspended = true;
        if (wasConnected)
            connectivityChanged();
    } else {
        nonThreadSafeStopConnection("setEnabled");
    }
}

// Only the change to awake with messages queued has a further effect; falling asleep just records
// the state, and messages already in flight stay where they are.
void SVXUTunConnection::setIsPeerAwake(bool awake) {
    assertOnQueue();
    if (awake == m_isPeerAwake)
        return;
    m_isPeerAwake = awake;
    if (awake && m_deliveryQueue.count() > 0) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@ Peer awake state changed to YES with %lu pending messages (%lu sending). Kicking "
                        "queue to service non-waking messages.",
                        description(), m_deliveryQueue.count(),
                        m_sendingMessages ? m_sendingMessages->size() : 0);
        dequeueMessages();
    }
}

void SVXUTunConnection::setDeviceBTUUID(const std::optional<std::string>& btUUID) {
    assertOnQueue();
    // isHeskelPeer is tested before m_hzquuid is dereferenced, because the connection may have no
    // UUID at all.
    if (btUUID && isHeskelPeer() && *btUUID != *m_hzquuid) {
        SVX_LOG_DEFAULT(kLogCategory, "%@ changing hzquuid from %@ to %@", description(), m_hzquuid, btUUID);
        // The stop must come before the assignment: its close request is built from m_hzquuid and
        // has to name the socket under the old UUID. It also clears m_openSocketCalled, without
        // which the start below would not open a new socket.
        nonThreadSafeStopConnection("setDeviceBTUUID");
        m_hzquuid = btUUID;
        if (m_enabled)
            startConnection();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%@ ignoring hzquuid update from %@ to %@", description(), m_hzquuid,
                    btUUID);
}

// Open, close, suspend and resume requests all use this dictionary, built anew from the current
// fields on each call. A field that changes between two requests therefore makes them name the
// socket differently.
platform::Value::Dict SVXUTunConnection::nonThreadSafeSocketOptions() const {
    platform::Value::Dict options;
    options[SVXOpenSocketOptionAccountKey] = platform::Value("nmbgsqz");
    options[SVXOpenSocketOptionServiceKey] = platform::Value("localdelivery");
    options[SVXOpenSocketOptionStreamNameKey] = platform::Value(m_identifier);
    options[SVXOpenSocketOptionPriorityKey] = platform::Value(static_cast<std::int64_t>(m_priority));
    // Method 0 asks the local link to encrypt the stream; 1 leaves protection to the messages.
    std::int64_t encryptionMethod = 1;
    // An empty enableOTR hook counts as off. The default device thus gets method 0 with OTR off
    // and 1 with it on, while any other device always gets 1.
    if (isTarrowConnection() && !(m_collaborators.enableOTR && m_collaborators.enableOTR())) {
        SVX_LOG_DEFAULT(kLogCategory, "OTR is disabled on tarrow connection, enable stream encryption.");
        encryptionMethod = 0;
    }
    options[SVXOpenSocketOptionEncryptionMethodKey] = platform::Value(encryptionMethod);
    options[SVXOpenSocketOptionHzqUUIDKey] = platform::Value(m_hzquuid.value_or(kSVXDefaultPairedDeviceID));
    if (!m_uniqueID.empty())
        options[SVXOpenSocketOptionDeviceUniqueIDKey] = platform::Value(m_uniqueID);
    return options;
}

// Can be called repeatedly. Each call sends the proximity connect, if it applies, and the resume
// request, but an open goes out only when the connection is not suspended and none was requested
// since the last stop.
void SVXUTunConnection::startConnection() {
    assertOnQueue();
    SVX_LOG_DEFAULT(kLogCategory, "%@ _startConnection", description());
    if (!m_isAlwaysConnected && m_hzquuid && m_collaborators.connectToPeer)
        m_collaborators.connectToPeer(*m_hzquuid);
    const auto options = nonThreadSafeSocketOptions();
    if (m_collaborators.resumeSocketWithOptions)
        m_collaborators.resumeSocketWithOptions(options);
    // The suspended socket and its handshake are still in place, so clearing the flag is enough
    // and no open follows.
    if (m_connectionSuspended) {
        m_connectionSuspended = false;
        return;
    }
    if (m_openSocketCalled)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "SVX internally calling UTUN's openSocketWithOptions");
    // Set before the request goes out and cleared only by nonThreadSafeStopConnection, so it stays
    // true both while the open is pending and for the life of the socket.
    m_openSocketCalled = true;
    if (!m_collaborators.openSocketWithOptions || !m_collaborators.priorityQueues)
        return;
    // The completion holds the connection weakly, so a pending open does not prolong its life. If
    // the connection has died by then, nobody else owns the descriptor it receives, and it is
    // closed there to avoid a leak.
    m_collaborators.openSocketWithOptions(
        options, platform::detail::retainQueue(workQueue()),
        [weak = weak_from_this()](const std::optional<std::string>& controlChannelVersion,
                                  std::uint64_t capabilityFlags, const std::uint8_t* instanceID,
                                  std::uint16_t serviceMinCompatibilityVersion, int socket,
                                  const std::optional<platform::Error>& error) {
            if (const auto self = weak.lock()) {
                self->openSocketCompleted(controlChannelVersion, capabilityFlags, instanceID,
                                          serviceMinCompatibilityVersion, socket, error);
            } else if (socket >= 0) {
                ::close(socket);
            }
        });
}

// Several devices can compete for one Bluetooth UUID. The connection starts when no peer is
// pending for its UUID or the pending one is its own device; a different pending peer makes it
// disable itself, which also ends the retry chain of a failed open.
void SVXUTunConnection::startConnectionForLurvanePeer() {
    if (!m_enabled)
        return;
    std::optional<std::string> pending;
    if (m_hzquuid && m_collaborators.pendingLurvanePeerID)
        pending = m_collaborators.pendingLurvanePeerID(*m_hzquuid);
    if (!pending || *pending == m_uniqueID) {
        startConnection();
        return;
    }
    setEnabled(false);
    SVX_LOG_DEFAULT(kLogCategory, "Found pending lurvane peer %@, disable connection for %@.", pending,
                    m_uniqueID);
}

// Ends the current socket and takes back an open request, whether answered or not. Queued and
// in-flight messages are left alone for the next socket. A second call finds nothing to end or
// close. It asserts no queue, so callers other than the destructor must see to that themselves.
void SVXUTunConnection::nonThreadSafeStopConnection(const char* caller) {
    SVX_LOG_DEFAULT(kLogCategory, "%p: %s", static_cast<const void*>(this),
                    platform::format("_nonThreadSafeStopConnection (from %s)", caller));
    // Read before the socket connection is dropped, so that the change is announced only if the
    // connection was up.
    const bool wasConnected = nonThreadSafeIsConnected();
    if (m_socketConnection) {
        // The field is emptied before the session ends, so that a call back into this object
        // during endSession finds no current socket.
        const auto ending = std::move(m_socketConnection);
        m_socketConnection.reset();
        ending->endSession();
    }
    if (wasConnected)
        connectivityChanged();
    if (m_openSocketCalled) {
        if (m_collaborators.closeSocketWithOptions)
            m_collaborators.closeSocketWithOptions(nonThreadSafeSocketOptions());
        m_openSocketCalled = false;
    }
    // If this stayed set, the next start would take the connection for a suspended one and return
    // without opening a socket.
    m_connectionSuspended = false;
}

// Owns the descriptor it is given: either a socket-pair connection is made from it or it is closed
// here. On success the order is fixed: end the old socket, configure the new one, take over the
// remote's capabilities, start, send the handshake, then put old messages back and dequeue.
void SVXUTunConnection::openSocketCompleted(const std::optional<std::string>& controlChannelVersion,
                                            std::uint64_t capabilityFlags, const std::uint8_t* instanceID,
                                            std::uint16_t serviceMinCompatibilityVersion, int socket,
                                            const std::optional<platform::Error>& error) {
    assertOnQueue();
    SVX_LOG_DEFAULT(kLogCategory, "%@ SVX internal openSocketWithOptions call returned socket %d, error %@",
                    description(), socket, error);
    std::shared_ptr<SVXSocketPairConnection> connection;
    if (socket >= 0) {
        connection = SVXSocketPairConnection::initWithSocket(
            socket, platform::detail::retainQueue(workQueue()), weak_from_this(), m_priority,
            m_collaborators.transportThread ? m_collaborators.transportThread() : nullptr);
        // Without a transport thread there is nothing to run the socket on: treated as a failed open.
        if (!connection)
            ::close(socket);
    }
    if (!connection) {
        SVX_LOG_DEFAULT(kLogCategory, "%@ Failed to open UTun socket, waiting...", description());
        // Clears m_openSocketCalled, without which the retry's startConnection would return before
        // asking for a socket.
        nonThreadSafeStopConnection("openSocketCompletion");
        // Each failed open schedules one further attempt after 0.5 seconds, so attempts go on for
        // as long as the connection stays enabled.
        performOnQueue(
            [](SVXUTunConnection& self) {
                self.assertOnQueue();
                // The connection may have been disabled during the delay. If it was started again
                // meanwhile, startConnection itself prevents a second open.
                if (!self.m_enabled)
                    return;
                if (self.isTarrowConnection())
                    self.startConnection();
                else
                    self.startConnectionForLurvanePeer();
            },
            kOpenRetryDelay);
        return;
    }

    // A socket that is still present is replaced, and its session ends before the new one is
    // stored, so at most one is current.
    if (m_socketConnection) {
        const auto old = std::move(m_socketConnection);
        m_socketConnection.reset();
        old->endSession();
    }
    clearLastFallbackWithReason("new local link established");
    if (m_collaborators.noteDefaultDeviceActivity)
        m_collaborators.noteDefaultDeviceActivity();

    // Stored before start(), so that callbacks from the new connection find it as the current one;
    // its limits are likewise set before any traffic.
    m_socketConnection = connection;
    connection->setFragmentationSize(kFragmentationSize);
    connection->setInFlightMessageCountLowWaterMark(kInFlightLowWaterMark);
    connection->setMaxAllowedMessageSize(isTarrowConnection() ? kDefaultPairedDeviceMaxMessageSize
                                                              : SVXSocketPairConnection::kNoMessageSizeLimit);

    // A flag word of 0x0D sets bits 0x01, 0x04 and 0x08: new service, resumed transfers and
    // dynamic services are on, and the optimization is off.
    m_newServiceSupported = (capabilityFlags & kCapabilityNewService) != 0;
    // Connections to other devices ignore this bit and keep the field's initial value, true.
    if (isTarrowConnection())
        m_useSharedOTRSession = (capabilityFlags & kCapabilitySharedOTRSession) != 0;
    // Must be set before resendSendingMessages below, which uses it to decide whether a file
    // transfer continues or starts over.
    m_resumeResourceTransfers = (capabilityFlags & kCapabilityResumeResourceTransfers) != 0;
    m_supportDynamicServices = (capabilityFlags & kCapabilityDynamicServices) != 0;
    m_supportDynamicServicesOptimization = (capabilityFlags & kCapabilityDynamicServicesOptimization) != 0;
    m_serviceMinCompatibilityVersion = serviceMinCompatibilityVersion;
    platform::UUID::Bytes instance{};
    // Exactly 16 bytes are copied, so a non-null pointer must refer to at least that many; null
    // leaves the array zero-filled.
    if (instanceID)
        std::copy(instanceID, instanceID + instance.size(), instance.begin());
    m_remoteInstanceID = platform::UUID(instance);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "UTunConnection receives remote controlChannelVersion %@ instance ID [%s] flags %016llX, use "
        "shared OTR session %@, resume resource transfers %@, new service supported %@, dynamic "
        "services %@ service minimum compatibility version %u",
        controlChannelVersion, m_remoteInstanceID.string(), static_cast<unsigned long long>(capabilityFlags),
        yesNo(m_useSharedOTRSession), yesNo(m_resumeResourceTransfers), yesNo(m_newServiceSupported),
        yesNo(m_supportDynamicServices), m_serviceMinCompatibilityVersion);

    m_incomingServiceMap->setRemoteInstanceID(m_remoteInstanceID);
    m_outgoingServiceMap->setRemoteInstanceID(m_remoteInstanceID);
    // The update counters and the OTR waits belong to the previous socket and must not influence
    // this one.
    m_incomingServiceMapUpdateCounter.reset();
    m_tokenToOTRError.clear();

    // Installed before start(), so that the first data to arrive already meets the hooks.
    installOTRHooks(*connection);
    connection->start();

    m_needsHandshake = true;
    const auto handshake = SVXSocketPairHandshake::initWithVersionNumber(kHandshakeVersion);
    SVX_LOG_DEFAULT(kLogCategory, "%@ created %@ for socket %d - sending handshake with version %u",
                    description(), connection->description(), socket, kHandshakeVersion);
    // The handshake is handed to the socket before dequeueMessages runs, so it goes ahead of every
    // queued message.
    sendSocketMessage(handshake);

    // Must run before dequeueMessages; otherwise messages queued later would overtake those that
    // were already in flight on the old socket.
    resendSendingMessages();
    // Resource transfers: what a new socket keeps of the incoming ones.
    resetIncomingResourceTransfersForNewSocket();
    tellReceiverOfResourceTransfersGivenUpWhileDisconnected();
    dequeueMessages();
    connectivityChanged();
}

// With A, B, C in flight and D queued, the loop pushes C, then B, then A to the front, giving A,
// B, C, D. Walking forwards would give C, B, A, D.
void SVXUTunConnection::resendSendingMessages() {
    SVX_LOG_DEFAULT(kLogCategory, "%@ resending %lu pending socketpair messages", description(),
                    m_sendingMessages ? m_sendingMessages->size() : 0);
    if (!m_sendingMessages)
        return;
    // Walking backwards and pushing to the front keeps their sending order, ahead of what was
    // queued later.
    for (auto it = m_sendingMessages->rbegin(); it != m_sendingMessages->rend(); ++it)
        requeueSendingMessage(*it, !m_resumeResourceTransfers);
    // requeueSendingMessage leaves its message in the in-flight list, so the list is dropped whole
    // after the loop. Until then each of these messages is both queued and in flight, and
    // inflightMessageCountForClass would count it twice.
    m_sendingMessages.reset();
}

}  // namespace svx
