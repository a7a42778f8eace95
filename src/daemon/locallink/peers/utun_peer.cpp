/*
 * Presents three connections to one device, at priorities 300, 200 and 100, as a single peer. A
 * message goes to the connection whose priority matches, while control calls are mostly posted to
 * all three, each on the queue of its own priority. Events come back through a forwarder object,
 * which passes them to the peer's delegate. Work posted to the main queue holds that forwarder
 * weakly and does nothing once the peer has detached it. Connectivity is reported as one aggregate
 * for the three, and a timer started when all of them are empty disables them again.
 */
#include "daemon/locallink/peers/utun_peer.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "platform/crash_report.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunPeer";
constexpr const char* kPreferencesDomain = "com.orvale.svx";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// Builds one of the peer's connections. All three are given the same two service maps, so an entry
// made through one connection is visible to the others. A non-null priorityQueues is captured as a
// raw pointer and must outlive the connection.
std::shared_ptr<SVXUTunConnection> makeConnection(const std::string& peerIdentifier, std::int32_t priority,
                                                  std::uint32_t maxQueueSize, const std::string& hzquuid,
                                                  const std::string& uniqueID,
                                                  const std::shared_ptr<SVXUTunPeerServiceMap>& incoming,
                                                  const std::shared_ptr<SVXUTunPeerServiceMap>& outgoing,
                                                  SVXDaemonPriorityQueueController* priorityQueues) {
    // This is a local copy, so replacing its queues affects this connection alone and leaves the
    // shared collaborators as they were.
    SVXUTunConnection::Collaborators collaborators = SVXUTunConnection::sharedCollaborators();
    // A peer given its own queues (a test's) runs its connections on them too.
    if (priorityQueues)
        collaborators.priorityQueues = [priorityQueues]() -> SVXDaemonPriorityQueueController& {
            return *priorityQueues;
        };
    // An empty hzquuid is passed as nullopt, which lets the connection tell a missing value from a
    // real one.
    auto connection =
        std::make_shared<SVXUTunConnection>(SVXUTunConnection::identifierForPeer(peerIdentifier, priority),
                                            priority, hzquuid.empty() ? std::nullopt : std::optional(hzquuid),
                                            uniqueID, incoming, outgoing, std::move(collaborators));
    connection->setMaxQueueSize(maxQueueSize);
    return connection;
}
}  // namespace

// Forwards the connections' events to the peer while it lives; the peer's own main-queue work
// holds this weakly, so that work posted before the peer went away finds nothing.
class SVXUTunPeer::ConnectionEvents : public SVXUTunConnectionDelegate {
  public:
    explicit ConnectionEvents(SVXUTunPeer& peer) : m_peer(&peer) {}
    // From here on peer() returns null, so later events are dropped and pending main-queue blocks
    // do nothing.
    void detach() { m_peer.store(nullptr); }
    SVXUTunPeer* peer() const { return m_peer.load(); }

    void connectionConnectivityChanged(SVXUTunConnection& connection) override {
        // The pointer is read once, so the null check and the log line use the same value.
        SVXUTunPeer* current = peer();
        if (!current)
            return;
        SVX_LOG_DEFAULT(kLogCategory, "%@ %@ %@ isConnected changed to %@", current->description(),
                        connection.description(), connection.identifier(), yesNo(connection.isConnected()));
        // The aggregate has to be computed on main, because isConnected() asserts it. The block
        // carries no value from this event: connectivityChanged() asks the connections again when
        // it runs, so several quick changes may collapse into one result.
        std::weak_ptr<ConnectionEvents> weak = current->m_connectionEvents;
        platform::Queue::main().async([weak] {
            if (auto events = weak.lock())
                if (SVXUTunPeer* peer = events->peer())
                    peer->connectivityChanged();
        });
    }
    // The connection's priority goes along with the payload, since the delegate sees one peer and
    // could not otherwise tell which of the three connections delivered it.
    void connectionProtobufReceived(SVXUTunConnection& connection, const SVXProtobuf& protobuf,
                                    const Received& received) override {
        if (auto delegate = peerDelegate())
            delegate->peerProtobufReceived(*peer(), protobuf, received, connection.priority());
    }
    void connectionDataReceived(SVXUTunConnection& connection, const platform::Value::Data& data,
                                const Received& received) override {
        if (auto delegate = peerDelegate())
            delegate->peerDataReceived(*peer(), data, received, connection.priority());
    }
    void connectionMessageReceived(SVXUTunConnection& connection, const platform::Value::Data& encoded,
                                   const Received& received) override {
        if (auto delegate = peerDelegate())
            delegate->peerMessageReceived(*peer(), encoded, received, connection.priority());
    }
    void connectionReceivedAppLevelAckWithTopic(
        SVXUTunConnection& connection, const std::optional<std::string>& topic, const std::string& fromID,
        std::uint32_t messageID, const std::optional<std::string>& peerResponseIdentifier) override {
        // The loose arguments are packed into a Received so that the delegate gets the same type
        // as for data and messages. Fields not set here keep their defaults.
        Received received;
        received.topic = topic;
        received.fromID = fromID;
        received.messageID = messageID;
        received.peerResponseIdentifier = peerResponseIdentifier;
        if (auto delegate = peerDelegate())
            delegate->peerReceivedAppLevelAck(*peer(), received, connection.priority());
    }
    void connectionHasSpaceForMessages(SVXUTunConnection& connection,
                                       std::uint32_t dataProtectionClass) override {
        if (SVXUTunPeer* current = peer())
            current->connectionHasSpace(connection, dataProtectionClass);
    }
    void connectionIsEmpty(SVXUTunConnection&) override {
        if (SVXUTunPeer* current = peer())
            current->connectionIsEmpty();
    }

  private:
    // Returns a strong reference, which keeps the delegate alive for the length of the call made
    // on it. Null means that the peer has detached or that no delegate is alive.
    std::shared_ptr<SVXUTunPeerDelegate> peerDelegate() const {
        SVXUTunPeer* current = peer();
        return current ? current->delegate() : nullptr;
    }
    // Not an owner. Atomic because detach() may run on a different queue from the one reading it.
    std::atomic<SVXUTunPeer*> m_peer;
};

// Two checks are needed: the lock fails once the forwarder itself is gone, and peer() is null if
// something still holds the forwarder after the peer detached it.
SVXUTunPeer* SVXUTunPeer::livingPeer(const std::weak_ptr<ConnectionEvents>& weak) {
    const auto events = weak.lock();
    return events ? events->peer() : nullptr;
}

// Wraps work so that it can be posted without capturing the peer. Whether the peer lives is
// decided when the wrapper runs, not when it is made.
std::function<void()> SVXUTunPeer::whileAlive(std::function<void(SVXUTunPeer&)> work) const {
    return [weak = std::weak_ptr<ConnectionEvents>(m_connectionEvents), work = std::move(work)] {
        if (SVXUTunPeer* peer = livingPeer(weak))
            work(*peer);
    };
}

SVXUTunPeer::SVXUTunPeer(std::string identifier, std::string uniqueID, std::string hzquuid,
                         SVXDaemonPriorityQueueController* priorityQueues)
    : SVXUTunPeer(std::move(identifier), std::move(uniqueID), std::move(hzquuid), priorityQueues,
                  sharedCollaborators()) {}

// The string parameters are moved into members first, and the connections are then built from the
// members, as the parameters are empty or unspecified by that point. This relies on the header
// declaring the strings before the connections. Whether this is the default paired device is
// settled here once; a later setUniqueID() does not change it. For that device
// m_waitForDefaultPairedDevice starts true, so sending does not enable a connection until
// enableConnection() has been called.
SVXUTunPeer::SVXUTunPeer(std::string identifier, std::string uniqueID, std::string hzquuid,
                         SVXDaemonPriorityQueueController* priorityQueues, Collaborators collaborators)
    : m_priorityQueues(priorityQueues),
      m_identifier(std::move(identifier)),
      m_uniqueID(std::move(uniqueID)),
      m_hzquuid(std::move(hzquuid)),
      m_isDefaultPairedDevice(m_uniqueID == kSVXDefaultPairedDeviceID),
      m_incomingServiceMap(std::make_shared<SVXUTunPeerServiceMap>()),
      m_outgoingServiceMap(std::make_shared<SVXUTunPeerServiceMap>()),
      m_urgentConnection(makeConnection(m_identifier, 300, kUrgentMaxQueueSize, m_hzquuid, m_uniqueID,
                                        m_incomingServiceMap, m_outgoingServiceMap, priorityQueues)),
      m_defaultConnection(makeConnection(m_identifier, 200, kDefaultMaxQueueSize, m_hzquuid, m_uniqueID,
                                         m_incomingServiceMap, m_outgoingServiceMap, priorityQueues)),
      m_syncConnection(makeConnection(m_identifier, 100, kSyncMaxQueueSize, m_hzquuid, m_uniqueID,
                                      m_incomingServiceMap, m_outgoingServiceMap, priorityQueues)),
      m_clearLocalLinkStats(SVXUTunConnection::sharedCollaborators().clearLocalLinkStats),
      m_waitForDefaultPairedDevice(m_isDefaultPairedDevice),
      m_connectionEvents(std::make_shared<ConnectionEvents>(*this)),
      m_collaborators(std::move(collaborators)) {
    SVX_LOG_DEFAULT(kLogCategory, "Initing SVXUTunPeer %p", static_cast<const void*>(this));
    // Read for the log line below only. A preference that is not a string is logged as an empty
    // Value.
    const platform::Value pipePeripheral =
        platform::Preferences::shared().copyValue("PipePeripheralUUID", kPreferencesDomain);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "btuuid %@ isDefaultPairedDevice: %@ pipePeripheralUUIDString: %@ waitForDefaultPairedDevice: %@",
        m_hzquuid, yesNo(m_isDefaultPairedDevice),
        pipePeripheral.asString() ? pipePeripheral : platform::Value(),
        yesNo(m_waitForDefaultPairedDevice.load()));
    // Done in the body, after every member is initialised, so that no event can reach a half-built
    // peer.
    for (const auto* connection : {&m_urgentConnection, &m_defaultConnection, &m_syncConnection})
        (*connection)->setDelegate(m_connectionEvents);
    // The hook is optional, so its presence is tested before it is called.
    if (m_isDefaultPairedDevice && m_collaborators.shouldLogPowerEvent &&
        m_collaborators.shouldLogPowerEvent(kLocalNetworkStatsPowerEvent))
        volkastTransportStats();
    // The proximity link manager's tables are the main queue's.
    platform::Queue::main().async(whileAlive([](SVXUTunPeer& peer) {
        // The registration is stored only when this block runs on main. If the peer goes away
        // first, the block is skipped and the destructor finds no registration to remove.
        if (peer.m_collaborators.addProximityConnectivityDelegate)
            peer.m_proximityRegistration =
                peer.m_collaborators.addProximityConnectivityDelegate(peer.proximityLinkEvents());
    }));
}

SVXUTunPeer::~SVXUTunPeer() {
    SVX_LOG_DEFAULT(kLogCategory, " Deallocing UTunPeer %p", static_cast<const void*>(this));
    // The timer is stopped and the forwarder detached before anything else is torn down, so that
    // blocks still waiting on main find no peer.
    if (m_disableTimer)
        m_disableTimer->invalidate();
    m_connectionEvents->detach();
    for (const auto* timer :
         {&m_volkastTimerUrgent, &m_volkastTimerDefault, &m_volkastTimerSync, &m_volkastTimerSockets})
        if (*timer)
            (*timer)->invalidate();
    // Removal must happen on main, like the registration. The closure owns copies of the hook and
    // the registration and does not touch the peer, because when posted it runs after the
    // destructor has finished.
    if (m_proximityRegistration && m_collaborators.removeProximityConnectivityDelegate) {
        auto remove = [remove = m_collaborators.removeProximityConnectivityDelegate,
                       registration = m_proximityRegistration] { remove(registration); };
        if (platform::Queue::main().isCurrent())
            remove();
        else
            platform::Queue::main().async(std::move(remove));
    }
    // Blocks posted earlier hold their own references to the connections, which can therefore
    // outlive the peer. Clearing the delegate stops them from reporting to it.
    for (const auto* connection : {&m_syncConnection, &m_defaultConnection, &m_urgentConnection})
        (*connection)->setDelegate({});
}

// A null m_priorityQueues means the process-wide controller.
SVXDaemonPriorityQueueController& SVXUTunPeer::queues() const {
    return m_priorityQueues ? *m_priorityQueues : SVXDaemonPriorityQueueController::sharedInstance();
}

// Returns a copy made under the lock, so a concurrent setUniqueID() cannot change the string while
// the caller reads it.
std::string SVXUTunPeer::uniqueID() const {
    std::lock_guard lock(m_mutex);
    return m_uniqueID;
}

void SVXUTunPeer::setUniqueID(std::string uniqueID) {
    std::lock_guard lock(m_mutex);
    m_uniqueID = std::move(uniqueID);
}

std::string SVXUTunPeer::hzquuid() const {
    std::lock_guard lock(m_mutex);
    return m_hzquuid;
}

// Replaces one non-empty value by a different non-empty one and ignores every other update. Going
// from "A" to "B" is taken and passed on; "A" to "A", "A" to empty and empty to "B" are logged and
// dropped.
void SVXUTunPeer::setBtUUID(std::string hzquuid) {
    std::string old;
    {
        std::lock_guard lock(m_mutex);
        old = m_hzquuid;
        if (!old.empty() && !hzquuid.empty() && old != hzquuid)
            m_hzquuid = hzquuid;
    }
    // The test is repeated on the local copy outside the lock, because description() takes m_mutex
    // itself and would block if it were still held here.
    if (old.empty() || hzquuid.empty() || old == hzquuid) {
        SVX_LOG_DEFAULT(kLogCategory, "%@ ignoring btuuid update from %@ to %@", description(), old, hzquuid);
        return;
    }
    // The peer's own value has already changed, while each connection follows when its queue
    // reaches the block.
    postToConnections({&m_syncConnection, &m_defaultConnection, &m_urgentConnection},
                      [hzquuid](SVXUTunConnection& connection) { connection.setHzquuid(hzquuid); });
}

void SVXUTunPeer::setDelegate(std::weak_ptr<SVXUTunPeerDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

// The delegate is held weakly, so this returns null once its owner has let it go, and callers
// check for that.
std::shared_ptr<SVXUTunPeerDelegate> SVXUTunPeer::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void SVXUTunPeer::setLocalSetupInProgress(bool inProgress) {
    // The exchange reads and sets in one step, so a repeated value returns here and only real
    // changes are logged.
    if (m_localSetupInProgress.exchange(inProgress) == inProgress)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "LOCALSETUP: %@ has been told to localSetupInProgress %@", description(),
                    yesNo(inProgress));
}

bool SVXUTunPeer::isPeerAwake() const {
    return m_isPeerAwake.load();
}

void SVXUTunPeer::setIsPeerAwake(bool awake) {
    queues().assertRunningOnMain();
    // A repeated value posts nothing; the connections hear of changes only.
    if (m_isPeerAwake.exchange(awake) == awake)
        return;
    postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                      [awake](SVXUTunConnection& connection) { connection.setIsPeerAwake(awake); });
}

// Maps 100, 200 and 300 to sync, default and urgent. Other values give null, which callers must
// handle.
std::shared_ptr<SVXUTunConnection> SVXUTunPeer::copyConnectionForPriority(std::int64_t priority) const {
    switch (priority) {
        case 100:
            return m_syncConnection;
        case 200:
            return m_defaultConnection;
        case 300:
            return m_urgentConnection;
        default:
            return nullptr;
    }
}

// Runs the call once per connection, on the queue of that connection's priority, without waiting.
// The list holds addresses of the peer's members and is read only during this call. The order
// given is the order in which blocks are handed over.
void SVXUTunPeer::postToConnections(std::initializer_list<const std::shared_ptr<SVXUTunConnection>*> order,
                                    std::function<void(SVXUTunConnection&)> call) const {
    for (const auto* connection : order) {
        // The block owns a reference to the connection, so it can still run after the peer is
        // destroyed.
        std::shared_ptr<SVXUTunConnection> target = *connection;
        queues().performBlockWithPriority([target, call] { call(*target); }, target->priority());
    }
}

// Asks each connection on its own queue and waits for the answer, which is why the block may
// capture locals by reference. It stops at the first false, so if urgent says no, default and sync
// are not asked. The answers are taken one after another and do not form a snapshot of a single
// moment.
bool SVXUTunPeer::allConnections(bool (SVXUTunConnection::*question)() const) const {
    for (const auto* connection : {&m_urgentConnection, &m_defaultConnection, &m_syncConnection}) {
        bool answer = false;
        const SVXUTunConnection& target = **connection;
        queues().performBlockSYNCHRONOUSLYWithPriority([&] { answer = (target.*question)(); },
                                                       target.priority());
        if (!answer)
            return false;
    }
    return true;
}

// Must be called on the queue of the given priority, since the connection is used directly and not
// through a post. A null message or a priority other than 100, 200 or 300 returns without doing
// anything.
void SVXUTunPeer::sendMessage(const std::shared_ptr<SVXLocalDeliveryMessage>& message,
                              std::int32_t priority) {
    queues().assertRunningWithPriority(priority);
    const auto connection = copyConnectionForPriority(priority);
    if (!message || !connection)
        return;
    // Sending brings a disabled connection back up, for instance after the idle timer took it
    // down. For the default paired device this waits until enableConnection() clears the flag,
    // though the message is still handed on below.
    if (!m_waitForDefaultPairedDevice.load())
        connection->setEnabled(true);
    // A message that insists on Bluetooth is completed with an error straight away when the device
    // is not nearby, and never enters the connection. One without that requirement goes on
    // regardless.
    if (message->requireBluetooth() && !m_isNearby.load()) {
        SVX_LOG_DEFAULT(
            kLogCategory, "Bluetooth is required but we are not nearby - failing message %@",
            message->messageUUID() ? platform::Value(*message->messageUUID()) : platform::Value());
        message->completeOnMainQueue(kBluetoothRequiredResponseCode);
        return;
    }
    // Whatever is neither 300 nor 200 must be 100 here, because other priorities found no
    // connection above.
    const char* name = priority == 300 ? "urgent" : priority == 200 ? "default" : "sync";
    SVX_LOG_DEFAULT(kLogCategory, "%@ Enqueuing message %@ on %s connection %@", description(),
                    message->messageUUID() ? platform::Value(*message->messageUUID()) : platform::Value(),
                    name, connection->description());
    connection->sendMessage(message);
}

// Asks the connection on the caller's queue. An unknown priority counts as having no space.
bool SVXUTunPeer::hasSpaceForMessagesWithPriority(std::int32_t priority,
                                                  std::uint32_t dataProtectionClass) const {
    const auto connection = copyConnectionForPriority(priority);
    return connection && connection->hasSpaceForMessagesWithDataProtectionClass(dataProtectionClass);
}

// True only if all three connections are connected. Main waits on their queues while this runs.
bool SVXUTunPeer::isConnected() const {
    queues().assertRunningOnMain();
    return allConnections(&SVXUTunConnection::isConnected);
}

void SVXUTunPeer::enableConnection() {
    queues().assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "enableConnection for peer %@", uniqueID());
    // Cleared before the posts, so that a sendMessage() running from now on may enable its
    // connection too.
    if (m_isDefaultPairedDevice)
        m_waitForDefaultPairedDevice.store(false);
    postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                      [](SVXUTunConnection& connection) { connection.setEnabled(true); });
}

void SVXUTunPeer::disableConnectionForReason(std::int64_t reason) {
    queues().assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "disabling connection %@", platform::CrashReport::currentBacktrace());
    SVX_LOG_DEFAULT(kLogCategory, "disable Connection for peer %@:%p withReason %d", uniqueID(),
                    static_cast<const void*>(this), static_cast<int>(reason));
    // Keeps sendMessage() from enabling the default paired device's connections again until
    // enableConnection() is called. A peer for another device has no such hold, and its next
    // message re-enables the connection it uses.
    if (m_isDefaultPairedDevice)
        m_waitForDefaultPairedDevice.store(true);
    postToConnections({&m_syncConnection, &m_defaultConnection, &m_urgentConnection},
                      [reason](SVXUTunConnection& connection) {
                          // Both steps share one block, and disabling comes first so that the
                          // flush works on a connection already turned off.
                          connection.setEnabled(false);
                          connection.flushAllMessagesForReason(reason);
                      });
}

void SVXUTunPeer::setEnableOTR(bool enable) {
    queues().assertRunningOnMain();
    postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                      [enable](SVXUTunConnection& connection) { connection.setEnableOTR(enable); });
}

void SVXUTunPeer::cancelMessageID(const std::string& messageID, const std::string& topic) {
    queues().assertRunningOnMain();
    if (messageID.empty())
        return;
    // The peer does not record which connection took a message, so all three are asked to cancel
    // it.
    postToConnections(
        {&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
        [messageID, topic](SVXUTunConnection& connection) { connection.cancelMessageID(messageID, topic); });
}

void SVXUTunPeer::clearStats() {
    queues().assertRunningOnMain();
    postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                      [](SVXUTunConnection& connection) { connection.clearStats(); });
    // Runs on main at once and does not wait for the clears posted above.
    if (m_clearLocalLinkStats)
        m_clearLocalLinkStats();
}

void SVXUTunPeer::forceOTRNegotiationForTopic(const std::string& topic, std::int32_t priority,
                                              SVXOTRSessionInfo::TestBlock completion) {
    // Picks the member's address and not a copy, because postToConnections() takes pointers to the
    // shared_ptrs. For any other priority nothing is posted and the completion is not called.
    const std::shared_ptr<SVXUTunConnection>* connection = priority == 300   ? &m_urgentConnection
                                                           : priority == 200 ? &m_defaultConnection
                                                           : priority == 100 ? &m_syncConnection
                                                                             : nullptr;
    if (!connection)
        return;
    postToConnections({connection}, [topic, priority, completion](SVXUTunConnection& target) {
        target.forceOTRNegotiation(topic, priority, completion);
    });
}

void SVXUTunPeer::unpairStart() {
    queues().assertRunningOnMain();
    setLocalSetupInProgress(true);
    // The preference is withdrawn only if some service had asked for it, so an unset or empty
    // collection makes no call to the collaborator.
    if (m_servicesPreferringInfraWiFi && !m_servicesPreferringInfraWiFi->empty()) {
        m_servicesPreferringInfraWiFi.reset();
        if (m_collaborators.setPreferInfraWiFi)
            m_collaborators.setPreferInfraWiFi(false);
    }
    // A pending idle check finds its generation gone.
    ++m_dispatchCounterInfraWiFi;
}

void SVXUTunPeer::dropDisallowedMessages() {
    queues().assertRunningOnMain();
    postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                      [](SVXUTunConnection& connection) { connection.dropDisallowedMessages(); });
}

void SVXUTunPeer::trafficClassesChanged() {
    queues().assertRunningOnMain();
    postToConnections({&m_urgentConnection, &m_defaultConnection, &m_syncConnection},
                      [](SVXUTunConnection& connection) { connection.trafficClassesChanged(); });
}

// Asserts no queue, unlike its neighbours: it changes no peer state and only posts copies of its
// arguments.
void SVXUTunPeer::admissionPolicyChangedForTopic(const std::optional<std::string>& topic, bool allowed) {
    postToConnections({&m_urgentConnection, &m_syncConnection, &m_defaultConnection},
                      [topic, allowed](SVXUTunConnection& connection) {
                          connection.admissionPolicyChangedForTopic(topic, allowed);
                      });
}

// Turns the changes of three connections into one report. With m_isConnected false, urgent and
// default coming up still give an aggregate of false and return early; when sync follows, the
// aggregate becomes true and the delegate is told once. Losing any one of them turns it false
// again.
void SVXUTunPeer::connectivityChanged() {
    const bool connected = isConnected();
    SVX_LOG_DEFAULT(kLogCategory, "%@ wasConnected? %@ isConnected in aggregate? %@", description(),
                    yesNo(m_isConnected), yesNo(connected));
    if (connected == m_isConnected)
        return;
    // Stored before the delegate is called, so that a further check made during the callback
    // compares with the new state.
    m_isConnected = connected;
    if (auto current = delegate())
        current->peerConnectivityChanged(*this);
}

// Identifies the connection by address. Default and sync share one callback and are told apart by
// 200 or 100, while urgent has a callback of its own that needs no priority.
void SVXUTunPeer::connectionHasSpace(SVXUTunConnection& connection, std::uint32_t dataProtectionClass) {
    auto current = delegate();
    if (!current)
        return;
    if (&connection == m_defaultConnection.get())
        current->peerHasSpaceForNonUrgentMessages(*this, 200, dataProtectionClass);
    else if (&connection == m_syncConnection.get())
        current->peerHasSpaceForNonUrgentMessages(*this, 100, dataProtectionClass);
    else if (&connection == m_urgentConnection.get())
        current->peerHasSpaceForUrgentMessages(*this, dataProtectionClass);
}

// A peer marked as always connected never starts the idle timer from here.
void SVXUTunPeer::connectionIsEmpty() {
    if (!m_isPeerAlwaysConnected)
        startDisableTimerIfNecessary();
}

void SVXUTunPeer::startDisableTimerIfNecessary() {
    // A timer already running is pushed back by a full interval without asking the connections
    // again; emptiness is checked once more when it fires.
    if (m_disableTimer) {
        m_disableTimer->setNextFire(kDisableTimerInterval);
        return;
    }
    // One empty connection is not enough: if urgent has drained but sync still holds messages, no
    // timer is started.
    if (!allConnections(&SVXUTunConnection::isEmpty))
        return;
    std::weak_ptr<ConnectionEvents> weak = m_connectionEvents;
    m_disableTimer = platform::Timer::create(
        platform::Queue::main(), kDisableTimerInterval, false,
        [weak] {
            if (auto events = weak.lock())
                if (SVXUTunPeer* peer = events->peer())
                    peer->disableTimerFired();
        },
        platform::Timer::Options{.name = "UTunPeerDisableTimer"});
}

// The pointer is dropped as well as the timer stopped, because startDisableTimerIfNecessary()
// takes a non-null pointer to mean a running timer and would only re-arm it.
void SVXUTunPeer::clearDisableTimer() {
    if (m_disableTimer)
        m_disableTimer->invalidate();
    m_disableTimer.reset();
}

void SVXUTunPeer::disableTimerFired() {
    // Cleared first, so that a later empty event can create a new timer whichever way the check
    // below goes. Emptiness is tested again because messages may have been queued during the
    // interval.
    clearDisableTimer();
    // The default paired device's peer has no Bluetooth UUID: the timer never takes it down.
    if (hzquuid().empty() || !allConnections(&SVXUTunConnection::isEmpty))
        return;
    // Nothing is flushed, unlike in disableConnectionForReason(), as the connections were just
    // found empty.
    postToConnections({&m_syncConnection, &m_defaultConnection, &m_urgentConnection},
                      [](SVXUTunConnection& connection) { connection.setEnabled(false); });
}

// Takes m_mutex through both getters, so it must not be called with that lock held.
std::string SVXUTunPeer::description() const {
    return platform::format("<SVXUTunPeer %@ device %@ hzquuid %@>", m_identifier, uniqueID(), hzquuid());
}

}  // namespace svx
