#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_logging_delegate.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunDelivery";
// The name the peers of the paired devices are made with.
constexpr const char* kPeerIdentifier = "UTunDelivery";
constexpr const char* kDefaultPeerIdentifier = "UTunDelivery-Default";
constexpr const char* kPreferencesDomain = "com.orvale.svx";

const char* priorityName(std::int64_t priority) {
    return priority == 300 ? "URGENT" : priority == 200 ? "Default" : "Sync";
}
}  // namespace

// Forwards the peers' events to the controller while it lives.
class SVXUTunDeliveryController::PeerEvents : public SVXUTunPeerDelegate {
  public:
    explicit PeerEvents(SVXUTunDeliveryController& controller) : m_controller(controller) {}

    void peerNearbyStateChanged(SVXUTunPeer& peer, bool forceNotify) override {
        m_controller.peerNearbyStateChanged(peer, forceNotify);
    }
    void peerConnectivityChanged(SVXUTunPeer& peer) override { m_controller.peerConnectivityChanged(peer); }
    void peerProtobufReceived(SVXUTunPeer& peer, const SVXProtobuf& protobuf, const Received& received,
                              std::int32_t priority) override {
        if (auto delegate = m_controller.delegate())
            delegate->deliveryControllerProtobufReceived(
                m_controller, protobuf, m_controller.incomingMessage(peer, received, priority));
    }
    void peerDataReceived(SVXUTunPeer& peer, const platform::Value::Data& data, const Received& received,
                          std::int32_t priority) override {
        if (auto delegate = m_controller.delegate())
            delegate->deliveryControllerDataReceived(m_controller, data,
                                                     m_controller.incomingMessage(peer, received, priority));
    }
    void peerMessageReceived(SVXUTunPeer& peer, const platform::Value::Data& encoded,
                             const Received& received, std::int32_t priority) override {
        if (auto delegate = m_controller.delegate())
            delegate->deliveryControllerMessageReceived(
                m_controller, encoded, m_controller.incomingMessage(peer, received, priority));
    }
    void peerReceivedAppLevelAck(SVXUTunPeer& peer, const Received& received,
                                 std::int32_t priority) override {
        if (auto delegate = m_controller.delegate())
            delegate->deliveryControllerReceivedAppLevelAck(
                m_controller, m_controller.incomingMessage(peer, received, priority));
    }
    void peerHasSpaceForNonUrgentMessages(SVXUTunPeer& peer, std::int32_t priority,
                                          std::uint32_t dataProtectionClass) override {
        m_controller.peerHasSpace(peer, priority, dataProtectionClass);
    }
    void peerHasSpaceForUrgentMessages(SVXUTunPeer& peer, std::uint32_t dataProtectionClass) override {
        m_controller.peerHasSpace(peer, 300, dataProtectionClass);
    }

  private:
    SVXUTunDeliveryController& m_controller;
};

namespace {
bool readEnableOTR() {
    const bool disabled =
        platform::Preferences::shared().copyValue("DisableOTR", kPreferencesDomain).asBool().value_or(false);
    SVX_LOG_DEFAULT(kLogCategory, "EnableOTR: %@.", disabled ? "NO" : "YES");
    return !disabled;
}
}  // namespace

SVXUTunDeliveryController::SVXUTunDeliveryController(SVXDaemonPriorityQueueController* priorityQueues)
    : m_priorityQueues(priorityQueues),
      m_peerEvents(std::make_shared<PeerEvents>(*this)),
      m_enableOTR(readEnableOTR()) {
    m_deviceIDToPeer.emplace(kSVXDefaultPairedDeviceID,
                             makePeer(kDefaultPeerIdentifier, kSVXDefaultPairedDeviceID, ""));
}

std::shared_ptr<SVXUTunPeer> SVXUTunDeliveryController::makePeer(const std::string& identifier,
                                                                 const std::string& uniqueID,
                                                                 const std::string& hzquuid) const {
    auto peer = std::make_shared<SVXUTunPeer>(identifier, uniqueID, hzquuid, m_priorityQueues);
    peer->setDelegate(m_peerEvents);
    return peer;
}

SVXUTunDeliveryController& SVXUTunDeliveryController::sharedInstance() {
    static SVXUTunDeliveryController* instance = [] {
        auto* controller = new SVXUTunDeliveryController();
        controller->registerWithPairingManager(SVXPairingManager::sharedInstance());
        controller->registerWithSystemMonitor(platform::SystemMonitor::shared());
        return controller;
    }();
    return *instance;
}

namespace {
platform::Value::Array toArray(const std::set<std::string>& strings) {
    return platform::Value::Array(strings.begin(), strings.end());
}

bool isDefaultPairedDeviceID(const std::string& uniqueID) {
    return platform::equalsIgnoringCase(uniqueID, platform::SVXDeviceDefaultPairedDeviceUniqueID);
}

}  // namespace

void SVXUTunDeliveryController::registerWithPairingManager(SVXPairingManager& manager) {
    const std::set<std::string> pairing = manager.hzquuidsOfPairingDevices();
    const std::set<std::string> paired = manager.hzquuidsOfPairedDevices();
    SVX_LOG_DEFAULT(kLogCategory, "Paired: %@  pairing devices: %@  paired devices: %@",
                    manager.isPaired() ? "YES" : "NO", platform::Value(toArray(pairing)),
                    platform::Value(toArray(paired)));
    const bool needsLocalSetup = !pairing.empty() || paired.empty();
    SVX_LOG_DEFAULT(kLogCategory, "LOCALSETUP: at launch default local setup does %@need to happen.",
                    needsLocalSetup ? "" : "not ");
    const auto defaultPeer = copyPairedDevice();
    const bool isPaired = manager.isPaired();
    if (isPaired) {
        SVX_LOG_DEFAULT(kLogCategory, "Already paired, set OTR for default paired device: %@",
                        m_enableOTR ? "YES" : "NO");
        std::lock_guard lock(m_mutex);
        m_otrInitialized = true;
    }
    // The peer takes these on the main queue; the shared controller may first be asked for on
    // another thread (a link event), so there they follow on main.
    auto tellPeer = [defaultPeer, needsLocalSetup, isPaired, enableOTR = m_enableOTR] {
        if (!defaultPeer)
            return;
        defaultPeer->setLocalSetupInProgress(needsLocalSetup);
        if (isPaired)
            defaultPeer->setEnableOTR(enableOTR);
    };
    if (platform::Queue::main().isCurrent())
        tellPeer();
    else
        platform::Queue::main().async(std::move(tellPeer));
    m_pairingDelegate = std::make_shared<SVXPairingManagerLoggingDelegate>(kLogCategory);
    manager.addDelegate(m_pairingDelegate);
}

bool SVXUTunDeliveryController::isOTRInitialized() const {
    std::lock_guard lock(m_mutex);
    return m_otrInitialized;
}

bool SVXUTunDeliveryController::defaultPeerIsConnected() const {
    std::lock_guard lock(m_mutex);
    return m_defaultPeerIsConnected;
}

bool SVXUTunDeliveryController::defaultPeerIsNearby() const {
    std::lock_guard lock(m_mutex);
    return m_defaultPeerIsNearby;
}

void SVXUTunDeliveryController::setDelegate(std::weak_ptr<SVXUTunDeliveryControllerDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXUTunDeliveryControllerDelegate> SVXUTunDeliveryController::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void SVXUTunDeliveryController::admissionPolicyChangedForTopic(std::optional<std::string> topic,
                                                               bool allowed) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::admissionPolicyChangedForTopic");
    // There are no local-link peers yet to pass the change on to.
    (void)topic;
    (void)allowed;
}

void SVXUTunDeliveryController::setTopics(std::set<std::string> topics) {
    std::lock_guard lock(m_streamIDToTopicLock);
    if (topics == m_topics)
        return;
    m_streamIDToTopic.clear();
    platform::Value::Array streamIDs;
    for (const std::string& topic : topics) {
        const std::uint16_t streamID = hashForString(topic);
        m_streamIDToTopic[streamID] = topic;  // a shared stream ID keeps the last topic
    }
    for (const auto& [streamID, topic] : m_streamIDToTopic)
        streamIDs.emplace_back(static_cast<std::int64_t>(streamID));
    SVX_LOG_DEFAULT(kLogCategory, "Got topic set update %@", platform::Value(std::move(streamIDs)));
    m_topics = std::move(topics);
}

std::set<std::string> SVXUTunDeliveryController::topics() const {
    std::lock_guard lock(m_streamIDToTopicLock);
    return m_topics;
}

std::optional<std::string> SVXUTunDeliveryController::topicForStreamID(std::uint16_t streamID) const {
    std::lock_guard lock(m_streamIDToTopicLock);
    const auto found = m_streamIDToTopic.find(streamID);
    return found == m_streamIDToTopic.end() ? std::nullopt : std::optional(found->second);
}

std::uint16_t SVXUTunDeliveryController::hashForString(const std::string& string) {
    const platform::Value::Data digest = platform::md5(platform::Value::Data(string.begin(), string.end()));
    if (digest.size() < 2)
        return 0;
    return static_cast<std::uint16_t>((digest[0] << 8) | digest[1]);
}

// --- devices ---
void SVXUTunDeliveryController::addConnectivityDelegate(
    const std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>& delegate) {
    if (!delegate)
        return;
    std::lock_guard lock(m_mutex);
    for (const auto& existing : m_connectivityDelegates)
        if (existing.lock() == delegate)
            return;
    m_connectivityDelegates.push_back(delegate);
}

void SVXUTunDeliveryController::removeConnectivityDelegate(
    const std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>& delegate) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_connectivityDelegates, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong == delegate;
    });
}

std::vector<std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>>
SVXUTunDeliveryController::liveConnectivityDelegates() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SVXUTunDeliveryControllerConnectivityDelegate>> out;
    for (const auto& weak : m_connectivityDelegates)
        if (auto strong = weak.lock())
            out.push_back(std::move(strong));
    return out;
}

void SVXUTunDeliveryController::deviceConnectivityChanged(const std::string& uniqueID, bool isConnected) {
    if (isDefaultPairedDeviceID(uniqueID)) {
        std::lock_guard lock(m_mutex);
        m_defaultPeerIsConnected = isConnected;
    }
    broadcastConnectivity(uniqueID, isConnected);
}

void SVXUTunDeliveryController::broadcastConnectivity(const std::string& uniqueID, bool isConnected) {
    for (const auto& delegate : liveConnectivityDelegates())
        delegate->deliveryControllerUniqueIDIsConnected(*this, uniqueID, isConnected);
}

void SVXUTunDeliveryController::deviceNearbyChanged(const std::string& uniqueID, bool isNearby) {
    if (isDefaultPairedDeviceID(uniqueID)) {
        std::lock_guard lock(m_mutex);
        m_defaultPeerIsNearby = isNearby;
    }
    for (const auto& delegate : liveConnectivityDelegates())
        delegate->deliveryControllerUniqueIDIsNearby(*this, uniqueID, isNearby);
}
// --- end devices ---

// --- default peer ---
void SVXUTunDeliveryController::defaultPeerConnectivityChanged(bool connected) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerConnectivityChanged");
    // Without local-link peers there is no peer whose set-up could wait for the local accounts:
    // the change goes to the connectivity delegates at once.
    bool was = false;
    {
        std::lock_guard lock(m_mutex);
        was = m_defaultPeerIsConnected;
    }
    if (connected)
        enableConnectionForDefaultPairedDevice(true);
    if (was == connected)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "default peer connectivity changed: %@ -> %@", was ? "YES" : "NO",
                    connected ? "YES" : "NO");
    deviceConnectivityChanged(kSVXDefaultPairedDeviceID, connected);
}

void SVXUTunDeliveryController::defaultPeerNearbyChanged(bool nearby) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerNearbyChanged");
    {
        std::lock_guard lock(m_mutex);
        if (m_defaultPeerIsNearby == nearby)
            return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "default peer nearby changed: %@ -> %@", nearby ? "NO" : "YES",
                    nearby ? "YES" : "NO");
    deviceNearbyChanged(kSVXDefaultPairedDeviceID, nearby);
}

void SVXUTunDeliveryController::defaultPeerAwakeStateChanged(bool awake) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerAwakeStateChanged");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerAwakeStateChanged %@", awake ? "YES" : "NO");
    std::lock_guard lock(m_mutex);
    m_defaultPeerAwake = awake;
}

void SVXUTunDeliveryController::enableConnectionForDefaultPairedDevice(bool enable) {
    platform::Queue::main().assertCurrent(
        "SVXUTunDeliveryController::enableConnectionForDefaultPairedDevice");
    SVX_LOG_DEFAULT(kLogCategory, "enableConnectionForDefaultPairedDevice %@", enable ? "YES" : "NO");
    SVX_LOG_DEFAULT(kLogCategory, "No connection found for default paired device %@.",
                    kSVXDefaultPairedDeviceID);
}

bool SVXUTunDeliveryController::isPresent() const {
    return defaultPeerIsConnected();
}

bool SVXUTunDeliveryController::isDefaultPeerAwake() const {
    std::lock_guard lock(m_mutex);
    return m_defaultPeerAwake;
}
// --- end default peer ---

void SVXUTunDeliveryController::setDeviceUniqueIDToHzqUUID(
    const std::map<std::string, std::string>& uniqueIDToHzqUUID) {
    for (const auto& [uniqueID, uuid] : uniqueIDToHzqUUID)
        deviceWithUniqueIDUpdatedUUID(uniqueID, uuid);
}

void SVXUTunDeliveryController::deviceWithUniqueIDUpdatedUUID(const std::string& uniqueID,
                                                              const std::optional<std::string>& uuid) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::deviceWithUniqueIDUpdatedUUID");
    if (uniqueID.empty() || uniqueID == kSVXDefaultPairedDeviceID) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring update for nil or default paired device BTUUID: %@",
                        uuid ? platform::Value(*uuid) : platform::Value());
        return;
    }
    if (!uuid || uuid->empty())
        return;
    std::shared_ptr<SVXUTunPeer> existing;
    {
        std::lock_guard lock(m_deviceIDToPeerLock);
        if (const auto found = m_deviceIDToPeer.find(uniqueID); found != m_deviceIDToPeer.end())
            existing = found->second;
    }
    if (!existing) {
        findOrCreatePeer(uniqueID, *uuid);
        return;
    }
    existing->setBtUUID(*uuid);
    SVX_LOG_DEFAULT(kLogCategory, "Updating existing peer %@ for uniqueID %@ with btuuid %@",
                    existing->identifier(), uniqueID, *uuid);
}

std::shared_ptr<SVXUTunPeer> SVXUTunDeliveryController::findOrCreatePeer(const std::string& deviceID,
                                                                         const std::string& hzquuid) {
    std::shared_ptr<SVXUTunPeer> peer;
    {
        std::lock_guard lock(m_deviceIDToPeerLock);
        auto& stored = m_deviceIDToPeer[deviceID];
        if (stored)
            return stored;
        stored = makePeer(kPeerIdentifier, deviceID, hzquuid);
        peer = stored;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Created new peer %@ for uniqueID %@ with btuuid %@", peer->identifier(),
                    deviceID, hzquuid);
    return peer;
}

std::shared_ptr<SVXUTunPeer> SVXUTunDeliveryController::copyPairedDevice() const {
    std::lock_guard lock(m_deviceIDToPeerLock);
    const auto found = m_deviceIDToPeer.find(kSVXDefaultPairedDeviceID);
    return found == m_deviceIDToPeer.end() ? nullptr : found->second;
}

std::optional<std::string> SVXUTunDeliveryController::deviceIDForPeer(const SVXUTunPeer* peer) const {
    std::lock_guard lock(m_deviceIDToPeerLock);
    for (const auto& [deviceID, stored] : m_deviceIDToPeer)
        if (stored.get() == peer)
            return deviceID;
    return std::nullopt;
}

std::optional<std::string> SVXUTunDeliveryController::hzqUUIDForDeviceUniqueID(
    const std::string& uniqueID) const {
    if (uniqueID.empty() || isDefaultPairedDeviceID(uniqueID))
        return std::nullopt;
    std::lock_guard lock(m_deviceIDToPeerLock);
    const auto found = m_deviceIDToPeer.find(uniqueID);
    if (found == m_deviceIDToPeer.end())
        return std::nullopt;
    return found->second->hzquuid();
}

std::optional<std::string> SVXUTunDeliveryController::lockedLurvanePeerID(const std::string& hzqUUID) const {
    std::lock_guard lock(m_lurvanePeerLock);
    const auto it = m_lockedPeerMap.find(hzqUUID);
    if (it == m_lockedPeerMap.end())
        return std::nullopt;
    return it->second;
}

// --- default peer ---
void SVXUTunDeliveryController::addUTunPeerWithDeviceUniqueID(const std::string& uniqueID,
                                                              const std::string& btuuid) {
    std::lock_guard lock(m_mutex);
    if (m_defaultPeerHzqUUID) {
        SVX_LOG_DEFAULT(kLogCategory, "Already have a peer ignoring call to add");
        return;
    }
    m_defaultPeerHzqUUID = btuuid;
    SVX_LOG_DEFAULT(kLogCategory, "Created new peer %@ for uniqueID %@ with btuuid %@",
                    std::string(kDefaultPeerIdentifier), uniqueID, btuuid);
    // The default paired device's peer comes back after a removal; it is never made twice.
    std::shared_ptr<SVXUTunPeer> created;
    {
        std::lock_guard peerLock(m_deviceIDToPeerLock);
        auto& stored = m_deviceIDToPeer[kSVXDefaultPairedDeviceID];
        if (!stored) {
            stored = makePeer(kDefaultPeerIdentifier, kSVXDefaultPairedDeviceID, "");
            created = stored;
        }
    }
    if (created)
        created->enableConnection();
}

void SVXUTunDeliveryController::removeUTunPeerWithDeviceUniqueID(const std::string& uniqueID,
                                                                 const std::optional<std::string>& btuuid,
                                                                 std::int64_t reason) {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Removing peer for uniqueID %@ btuuid %@ reason %lld", uniqueID,
                    btuuid ? platform::Value(*btuuid) : platform::Value(), static_cast<long long>(reason));
    m_defaultPeerHzqUUID.reset();
    std::lock_guard peerLock(m_deviceIDToPeerLock);
    const auto found = m_deviceIDToPeer.find(kSVXDefaultPairedDeviceID);
    if (found == m_deviceIDToPeer.end())
        return;
    // OTR goes off and the connections flush their messages with the reason, under this one hold.
    SVX_LOG_DEFAULT(kLogCategory, "Set OTR for defaultPairedDevice: NO.");
    found->second->setEnableOTR(false);
    m_otrInitialized = false;
    found->second->disableConnectionForReason(reason);
    found->second->setDelegate({});
    m_deviceIDToPeer.erase(found);
}

void SVXUTunDeliveryController::prepareForQuickSwitch() {
    if (const auto peer = copyPairedDevice(); peer && peer->localSetupInProgress())
        peer->setLocalSetupInProgress(false);
}

std::optional<std::string> SVXUTunDeliveryController::defaultPeerHzqUUID() const {
    std::lock_guard lock(m_mutex);
    return m_defaultPeerHzqUUID;
}
// --- end default peer ---

// --- local set-up ---
void SVXUTunDeliveryController::localSetupStarted() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::localSetupStarted");
    SVX_LOG_DEFAULT(kLogCategory, "LOCALSETUP: local setup started - clearing all stats");
    if (const auto peer = copyPairedDevice())
        peer->clearStats();
}

void SVXUTunDeliveryController::localSetupCompleted() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::localSetupCompleted");
    SVX_LOG_DEFAULT(kLogCategory, "LOCALSETUP: Informed that local setup has completed!");
    if (const auto peer = copyPairedDevice())
        peer->setLocalSetupInProgress(false);
}

void SVXUTunDeliveryController::defaultPeerUnpairStart() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerUnpairStart");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerUnpairStart");
    if (const auto peer = copyPairedDevice())
        peer->unpairStart();
}

void SVXUTunDeliveryController::defaultPeerDropDisallowedMessages() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerDropDisallowedMessages");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerDropDisallowedMessages");
    if (const auto peer = copyPairedDevice())
        peer->dropDisallowedMessages();
}
// --- end local set-up ---

void SVXUTunDeliveryController::localAccountSetupCompleted() {
    {
        std::lock_guard lock(m_mutex);
        m_localAccountSetupCompleted = true;
    }
    // Nothing is held back for the default peer's link before the link exists.
    SVX_LOG_DEFAULT(kLogCategory, "local account setup complete - has deferred task? %@", std::string("NO"));
}

bool SVXUTunDeliveryController::isLocalAccountSetupCompleted() const {
    std::lock_guard lock(m_mutex);
    return m_localAccountSetupCompleted;
}

void SVXUTunDeliveryController::setOutcomeForDevice(const std::string& deviceID,
                                                    SVXUTunDeliveryOutcome outcome,
                                                    std::int64_t failureCode) {
    std::lock_guard lock(m_mutex);
    m_outcomes[deviceID] = outcome;
    m_failureCodes[deviceID] =
        failureCode == kSVXUTunDeliveryResultDelivered ? kSVXUTunDeliveryResultFailed : failureCode;
}

void SVXUTunDeliveryController::setRequestObserverForTesting(RequestObserver observer) {
    std::lock_guard lock(m_mutex);
    m_requestObserver = std::move(observer);
}

std::size_t SVXUTunDeliveryController::queueLimit(std::int64_t priority) const {
    auto it = m_queueLimits.find(priority);
    return it == m_queueLimits.end() ? kSVXUTunDefaultQueueLimit : it->second;
}

bool SVXUTunDeliveryController::hasSpaceForMessagesWithPriority(std::int64_t priority,
                                                                std::uint32_t dataProtectionClass) const {
    {
        std::lock_guard lock(m_mutex);
        // The test seam counts what it has not settled yet against its limits.
        if (seamActive() || !m_queueLimits.empty()) {
            auto it = m_unsettled.find({priority, dataProtectionClass});
            return (it == m_unsettled.end() ? 0 : it->second) < queueLimit(priority);
        }
    }
    const auto defaultPeer = copyPairedDevice();
    return defaultPeer && defaultPeer->hasSpaceForMessagesWithPriority(static_cast<std::int32_t>(priority),
                                                                       dataProtectionClass);
}

void SVXUTunDeliveryController::setQueueLimitForPriority(std::int64_t priority, std::size_t limit) {
    std::vector<std::uint32_t> roomFor;
    {
        std::lock_guard lock(m_mutex);
        const std::size_t old = queueLimit(priority);
        m_queueLimits[priority] = limit;
        for (std::uint32_t c : {0u, 1u, 2u}) {
            auto it = m_unsettled.find({priority, c});
            const std::size_t count = it == m_unsettled.end() ? 0 : it->second;
            if (count >= old && count < limit)
                roomFor.push_back(c);
        }
    }
    for (std::uint32_t c : roomFor)
        tellDelegateOfSpace(priority, c);
}

bool SVXUTunDeliveryController::localSetupInProgress() const {
    const auto peer = copyPairedDevice();
    return peer && peer->localSetupInProgress();
}

void SVXUTunDeliveryController::setLocalSetupInProgress(bool inProgress) {
    if (const auto peer = copyPairedDevice())
        peer->setLocalSetupInProgress(inProgress);
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::defaultPeerStatistics(
    platform::Value::Dict (SVXUTunPeer::*statistics)() const) const {
    const auto peer = copyPairedDevice();
    return peer ? std::optional((*peer.*statistics)()) : std::nullopt;
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::syncPriorityMessageStatistics() const {
    return defaultPeerStatistics(&SVXUTunPeer::syncPriorityMessageStatistics);
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::defaultPriorityMessageStatistics() const {
    return defaultPeerStatistics(&SVXUTunPeer::defaultPriorityMessageStatistics);
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::urgentPriorityMessageStatistics() const {
    return defaultPeerStatistics(&SVXUTunPeer::urgentPriorityMessageStatistics);
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::sendingMessageStatistics() const {
    return defaultPeerStatistics(&SVXUTunPeer::sendingMessageStatistics);
}

void SVXUTunDeliveryController::messageSettled(std::int64_t priority, std::uint32_t dataProtectionClass) {
    bool roomCameBack = false;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_unsettled.find({priority, dataProtectionClass});
        if (it == m_unsettled.end() || it->second == 0)
            return;
        roomCameBack = it->second-- == queueLimit(priority);
    }
    if (roomCameBack)
        tellDelegateOfSpace(priority, dataProtectionClass);
}

void SVXUTunDeliveryController::tellDelegateOfSpace(std::int64_t priority,
                                                    std::uint32_t dataProtectionClass) {
    platform::Queue::main().async([this, priority, dataProtectionClass] {
        if (auto current = delegate())
            tellSpace(*current, priority, dataProtectionClass);
    });
}

void SVXUTunDeliveryController::tellSpace(SVXUTunDeliveryControllerDelegate& current, std::int64_t priority,
                                          std::uint32_t dataProtectionClass) {
    if (priority == 300)
        current.deliveryControllerHasSpaceforUrgentMessages(*this, dataProtectionClass);
    else
        current.deliveryControllerHasSpaceforNonUrgentMessages(*this, priority, dataProtectionClass);
}

void SVXUTunDeliveryController::sendData(SVXUTunSendDataRequest request) {
    RequestObserver observer;
    {
        std::lock_guard lock(m_mutex);
        observer = m_requestObserver;
        ++m_unsettled[{request.priority, request.dataProtectionClass}];
    }
    if (observer)
        observer(request);
    const std::int64_t priority = request.priority;
    auto& queues = m_priorityQueues ? *m_priorityQueues : SVXDaemonPriorityQueueController::sharedInstance();
    queues.performBlockWithPriority(
        [this, request = std::move(request)] { sendDataOnPriorityQueue(request); }, priority);
}

bool SVXUTunDeliveryController::seamActive() const {
    return !m_outcomes.empty() || m_requestObserver != nullptr;
}

void SVXUTunDeliveryController::settleByOutcome(const std::shared_ptr<SVXLocalDeliveryMessage>& message) {
    const std::string deviceID = message->toDeviceID().value_or("");
    SVXUTunDeliveryOutcome outcome = SVXUTunDeliveryOutcome::Failed;
    std::int64_t failureCode = kSVXUTunDeliveryResultFailed;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_outcomes.find(deviceID); found != m_outcomes.end())
            outcome = found->second;
        if (const auto found = m_failureCodes.find(deviceID); found != m_failureCodes.end())
            failureCode = found->second;
    }
    // The link gives up on the device: the push service may take it, and the local attempt
    // still ends as failed.
    if (outcome == SVXUTunDeliveryOutcome::Fallback && message->fallbackBlock())
        message->fallbackBlock()(message->toURI().value_or(""), deviceID);
    if (message->completionBlock())
        message->completionBlock()(
            outcome == SVXUTunDeliveryOutcome::Delivered ? kSVXUTunDeliveryResultDelivered : failureCode,
            deviceID);
}

void SVXUTunDeliveryController::sendDataOnPriorityQueue(const SVXUTunSendDataRequest& request) {
    const std::uint16_t streamID = hashForString(request.topic);
    const std::size_t size =
        (request.data ? request.data->size() : 0) +
        (request.protobuf ? SVXProtobuf::initWithDictionary(*request.protobuf).data().size() : 0);
    const platform::Value guid = request.messageID ? platform::Value(*request.messageID) : platform::Value();
    // Only the routing reaches the log, never the payload.
    SVX_LOG_DEFAULT(kLogCategory,
                    "UTUN request to send %@ priority local message payload of data size: %d  guid: %@  "
                    "expirationDate %@ enforceRemoteTimeout %@ for topic: %@:%@ to deviceIDs %@",
                    priorityName(request.priority), static_cast<int>(size), guid,
                    request.expirationDate ? platform::Value(*request.expirationDate) : platform::Value(),
                    request.enforceRemoteTimeouts ? "YES" : "NO", request.topic,
                    static_cast<std::int64_t>(streamID), platform::Value(request.uriToDeviceID));

    bool seam = false;
    {
        std::lock_guard lock(m_mutex);
        seam = seamActive();
    }
    std::optional<SVXProtobuf> protobuf;
    if (request.protobuf)
        protobuf = SVXProtobuf::initWithDictionary(*request.protobuf);
    const auto completion = request.completionBlock;
    std::set<std::string> sentTo;
    std::vector<std::shared_ptr<SVXLocalDeliveryMessage>> settledBySeam;
    for (const auto& [destination, entry] : request.uriToDeviceID) {
        const std::string* deviceID = entry["device-id"].asString();
        if (!deviceID || deviceID->empty())
            continue;
        const std::string* hzquuid = entry["bt-id"].asString();
        const auto peer = findOrCreatePeer(*deviceID, hzquuid ? *hzquuid : std::string());
        if (sentTo.contains(*deviceID)) {
            SVX_LOG_DEFAULT(kLogCategory, "Skipping device %@ which we already sent to.", *deviceID);
            continue;
        }
        const std::uint32_t messageID = nextMessageID();
        SVX_LOG_DEFAULT(kLogCategory,
                        "UTUN request to send %@ priority local message payload of data size: %d  guid: %@  "
                        "for topic: %@:%@ to uri %@ deviceID %@ with seq[%u]",
                        priorityName(request.priority), static_cast<int>(size), guid, request.topic,
                        static_cast<std::int64_t>(streamID), destination, *deviceID, messageID);
        auto message = std::make_shared<SVXLocalDeliveryMessage>();
        message->setPayload(request.data);
        message->setProtobuf(protobuf);
        message->setResourcePath(request.resourcePath);
        message->setResourceMetadata(request.resourceMetadata);
        message->setMessageUUID(request.messageID);
        message->setMessageID(messageID);
        message->setExpirationDate(request.expirationDate);
        message->setShouldEnforceRemoteTimeout(request.enforceRemoteTimeouts);
        message->setPriority(static_cast<std::int32_t>(request.priority));
        message->setDataProtectionClass(request.dataProtectionClass);
        message->setNonWaking(request.nonWaking);
        message->setExpectsPeerResponse(request.expectsPeerResponse);
        message->setWantsAppAck(request.wantsAppAck);
        message->setCompressPayload(request.compressPayload);
        message->setCompressed(request.compressed);
        message->setPeerResponseIdentifier(request.peerResponseIdentifier);
        message->setDomainHash(streamID);
        message->setCommand(request.command);
        message->setTopic(request.topic);
        message->setQldTopic(request.qldTopic);
        message->setFromID(request.fromID);
        message->setToDeviceID(*deviceID);
        message->setToURI(destination);
        if (completion)
            message->setCompletionBlock(
                [completion](std::int64_t code, const std::string& device) { completion(code, device); });
        message->setFallbackBlock(request.fallbackBlock);
        message->setQueueOneIdentifier(request.queueOneIdentifier);
        message->setRequireBluetooth(request.requireBluetooth);
        message->setBypassVennic(request.bypassVennic);
        message->setVennicIdentifiersOverride(request.vennicIdentifiersOverride);
        message->setMinCompatibilityVersion(request.minCompatibilityVersion);
        if (seam)
            settledBySeam.push_back(std::move(message));
        else
            peer->sendMessage(message, static_cast<std::int32_t>(request.priority));
        sentTo.insert(*deviceID);
    }

    // The message leaves the stand-in's count once it is settled, on the main queue.
    const std::int64_t priority = request.priority;
    const std::uint32_t dataProtectionClass = request.dataProtectionClass;
    auto settle = [this, priority, dataProtectionClass] { messageSettled(priority, dataProtectionClass); };
    if (sentTo.empty()) {
        platform::Value::Array peers;
        {
            std::lock_guard lock(m_deviceIDToPeerLock);
            for (const auto& [deviceID, peer] : m_deviceIDToPeer)
                peers.emplace_back(peer->description());
        }
        SVX_LOG_DEFAULT(kLogCategory,
                        "Unable to find peer for deviceIDs %@ failing the message.  (Peers: %@)",
                        platform::Value(request.uriToDeviceID), platform::Value(std::move(peers)));
        platform::Queue::main().async([completion, settle] {
            settle();
            if (completion)
                completion(kSVXUTunDeliveryResultFailed, std::nullopt);
        });
        return;
    }
    if (!seam)
        return;
    platform::Queue::main().async([this, settledBySeam = std::move(settledBySeam), settle] {
        settle();
        for (const auto& message : settledBySeam)
            settleByOutcome(message);
    });
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::queuedIncomingMessageDictionary() {
    auto current = delegate();
    return current ? current->deliveryControllerQueuedIncomingMessageDictionary(*this) : std::nullopt;
}

void SVXUTunDeliveryController::cancelMessageID(const std::string& messageID, const std::string& topic) {
    platform::Queue::main().assertCurrent("cancelMessageID");
    if (messageID.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Attempting to cancel message ID: %@", messageID);
    SVX_LOG_DEBUG(kLogCategory, "Cancelling on every peer for topic %@", topic);
    std::lock_guard lock(m_deviceIDToPeerLock);
    for (const auto& [deviceID, peer] : m_deviceIDToPeer)
        peer->cancelMessageID(messageID, topic);
}

void SVXUTunDeliveryController::registerWithSystemMonitor(platform::SystemMonitor& monitor) {
    struct Listener : platform::SystemMonitorListener {
        explicit Listener(SVXUTunDeliveryController& controller) : controller(controller) {}
        // The monitor tells on the thread that saw the change; the peers' nearby state is the
        // main queue's.
        void systemScreenDidPowerDown() override {
            platform::Queue::main().async([this] { controller.systemScreenDidPowerDown(); });
        }
        SVXUTunDeliveryController& controller;
    };
    m_systemMonitorListener = std::make_shared<Listener>(*this);
    m_systemMonitor = &monitor;
    monitor.setActive(true);
    monitor.setWatchesScreenLightState(true);
    monitor.addListener(m_systemMonitorListener);
}

void SVXUTunDeliveryController::systemScreenDidPowerDown() {
    platform::Queue::main().assertCurrent("systemScreenDidPowerDown");
    SVX_LOG_DEFAULT(kLogCategory, "System did lock");
    std::vector<std::pair<std::string, std::shared_ptr<SVXUTunPeer>>> peers;
    {
        std::lock_guard lock(m_deviceIDToPeerLock);
        for (const auto& entry : m_deviceIDToPeer)
            if (entry.first != kSVXDefaultPairedDeviceID)
                peers.push_back(entry);
    }
    for (const auto& [deviceID, peer] : peers) {
        peer->setIsNearby(false);
        peerNearbyStateChanged(*peer, true);
    }
}

void SVXUTunDeliveryController::peerNearbyStateChanged(SVXUTunPeer& peer, bool forceNotify) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::peerNearbyStateChanged");
    const bool screenLit = !m_systemMonitor || m_systemMonitor->isScreenLit();
    SVX_LOG_DEFAULT(kLogCategory, "peer nearby state changed: %@    screenLit: %@   uniqueID: %@",
                    peer.description(), screenLit ? "YES" : "NO", peer.uniqueID());
    if (!forceNotify && !screenLit)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Broadcasting isNearby %@ for %@", peer.isNearby() ? "YES" : "NO",
                    peer.uniqueID());
    deviceNearbyChanged(peer.uniqueID(), peer.isNearby());
}

void SVXUTunDeliveryController::peerConnectivityChanged(SVXUTunPeer& peer) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::peerConnectivityChanged");
    bool connected = peer.isConnected();
    // The default paired device counts as connected only while its link is up too.
    if (peer.isDefaultPairedDevice())
        connected = connected && defaultPeerIsConnected();
    SVX_LOG_DEFAULT(kLogCategory, "peer connectivity changed: %@    uniqueID: %@", peer.description(),
                    peer.uniqueID());
    SVX_LOG_DEFAULT(kLogCategory, "Broadcasting isConnected %@ for %@", connected ? "YES" : "NO",
                    peer.uniqueID());
    broadcastConnectivity(peer.uniqueID(), connected);
}

void SVXUTunDeliveryController::peerHasSpace(SVXUTunPeer& peer, std::int32_t priority,
                                             std::uint32_t dataProtectionClass) {
    const bool isDefaultPeer = copyPairedDevice().get() == &peer;
    const char* className = dataProtectionClass == 0   ? "Class C"
                            : dataProtectionClass == 1 ? "Class A"
                                                       : "Class D";
    if (priority == 300)
        SVX_LOG_DEFAULT(kLogCategory, "peerHasSpaceForUrgentMessages %@ %@ %@ isDefaultPeer? %@",
                        peer.description(), priorityName(priority), className, isDefaultPeer ? "YES" : "NO");
    else
        SVX_LOG_DEFAULT(kLogCategory, "peerHasSpaceForNonUrgentMessages %@ %@ %@ isDefaultPeer? %@",
                        peer.description(), priorityName(priority), className, isDefaultPeer ? "YES" : "NO");
    // Only the default paired device's room lets the daemon send more.
    if (auto current = isDefaultPeer ? delegate() : nullptr)
        tellSpace(*current, priority, dataProtectionClass);
}

SVXUTunDeliveryControllerDelegate::IncomingMessage SVXUTunDeliveryController::incomingMessage(
    SVXUTunPeer& peer, const SVXUTunPeerDelegate::Received& received, std::int32_t priority) const {
    return SVXUTunDeliveryControllerDelegate::IncomingMessage{
        .topic = received.topic.value_or(std::string()),
        .command = received.command,
        .deviceID = deviceIDForPeer(&peer).value_or(std::string()),
        .btUUID = received.fromID,
        .messageID = received.messageID,
        .wantsAppAck = received.wantsAppAck,
        .expectsPeerResponse = received.expectsPeerResponse,
        .peerResponseIdentifier = received.peerResponseIdentifier,
        .messageUUID = received.messageUUID,
        .priority = priority,
        .isCompressed = received.isCompressed};
}

// --- link preferences ---
std::set<std::string> SVXUTunDeliveryController::allowedTrafficClasses() const {
    std::lock_guard lock(m_trafficClassLock);
    return m_allowedTrafficClasses;
}

std::optional<std::set<std::string>> SVXUTunDeliveryController::trafficClassRestriction() const {
    std::lock_guard lock(m_trafficClassLock);
    return m_trafficClassesSet ? std::optional(m_allowedTrafficClasses) : std::nullopt;
}

void SVXUTunDeliveryController::setAllowedTrafficClasses(std::set<std::string> classes) {
    SVX_LOG_DEFAULT(kLogCategory, "Allowed traffic classes are now %@", platform::Value(toArray(classes)));
    const auto defaultPeer = copyPairedDevice();
    // Every set handed in is a new one: the default peer always hears of it.
    std::lock_guard lock(m_trafficClassLock);
    m_allowedTrafficClasses = std::move(classes);
    m_trafficClassesSet = true;
    if (defaultPeer)
        defaultPeer->trafficClassesChanged();
}

void SVXUTunDeliveryController::defaultPeerSetPreferInfraWiFi(bool prefer,
                                                              const std::vector<std::string>& services) {
    platform::Queue::main().assertCurrent("defaultPeerSetPreferInfraWiFi");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerSetPreferInfraWiFi: %@ services: %@", prefer ? "YES" : "NO",
                    platform::Value(platform::Value::Array(services.begin(), services.end())));
    std::lock_guard lock(m_mutex);
    for (const std::string& service : services)
        m_preferInfraWiFi[service] = prefer;
}

void SVXUTunDeliveryController::defaultPeerSetLinkPreferences(const platform::Value::Dict& preferences,
                                                              const std::string& serviceName) {
    platform::Queue::main().assertCurrent("defaultPeerSetLinkPreferences");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerSetLinkPreferences: %@ services: %@",
                    platform::Value(preferences), serviceName);
    std::lock_guard lock(m_mutex);
    m_linkPreferences[serviceName] = preferences;
}

std::optional<bool> SVXUTunDeliveryController::preferInfraWiFiForService(const std::string& service) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_preferInfraWiFi.find(service);
    return found == m_preferInfraWiFi.end() ? std::nullopt : std::optional(found->second);
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::linkPreferencesForService(
    const std::string& service) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_linkPreferences.find(service);
    return found == m_linkPreferences.end() ? std::nullopt : std::optional(found->second);
}

void SVXUTunDeliveryController::findDefaultPeerToForceOTRNegotiation(const std::string& topic,
                                                                     std::int64_t priority,
                                                                     OTRNegotiationCompletion completion) {
    SVX_LOG_DEFAULT(kLogCategory, "Forcing OTR negotiation with the default peer for %@ priority %lld", topic,
                    static_cast<long long>(priority));
    if (!completion)
        return;
    platform::Queue::main().async([completion = std::move(completion)] {
        completion(std::nullopt,
                   platform::Error(kSVXUTunDeliveryErrorDomain, kSVXUTunDeliveryErrorNoDefaultPeer,
                                   {{"Reason", platform::Value("No default peer link to negotiate over")}}),
                   0.0);
    });
}
// --- end link preferences ---

// --- incoming ---
std::shared_ptr<SVXUTunPeer> SVXUTunDeliveryController::copyPeerWithID(const std::string& deviceID) {
    std::lock_guard lock(m_deviceIDToPeerLock);
    const auto found = m_deviceIDToPeer.find(
        isDefaultPairedDeviceID(deviceID) ? std::string(kSVXDefaultPairedDeviceID) : deviceID);
    return found == m_deviceIDToPeer.end() ? nullptr : found->second;
}
// --- end incoming ---

}  // namespace svx
