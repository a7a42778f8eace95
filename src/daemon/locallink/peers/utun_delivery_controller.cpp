#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_logging_delegate.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/text.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunDelivery";
// The name the peers of the paired devices are made with.
constexpr const char* kPeerIdentifier = "UTunDelivery";
}  // namespace

SVXUTunDeliveryController& SVXUTunDeliveryController::sharedInstance() {
    static SVXUTunDeliveryController* instance = [] {
        auto* controller = new SVXUTunDeliveryController();
        controller->registerWithPairingManager(SVXPairingManager::sharedInstance());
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
    m_pairingDelegate = std::make_shared<SVXPairingManagerLoggingDelegate>(kLogCategory);
    manager.addDelegate(m_pairingDelegate);
    SVX_LOG_DEFAULT(kLogCategory, "Paired: %@  pairing devices: %@  paired devices: %@",
                    manager.isPaired() ? "YES" : "NO",
                    platform::Value(toArray(manager.hzquuidsOfPairingDevices())),
                    platform::Value(toArray(manager.hzquuidsOfPairedDevices())));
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
    std::lock_guard lock(m_mutex);
    m_topics = std::move(topics);
}

std::set<std::string> SVXUTunDeliveryController::topics() const {
    std::lock_guard lock(m_mutex);
    return m_topics;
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
    bool created = false;
    {
        std::lock_guard lock(m_mutex);
        auto [it, inserted] = m_deviceIDToHzqUUID.try_emplace(uniqueID, *uuid);
        if (!inserted)
            it->second = *uuid;
        created = inserted;
    }
    if (created)
        SVX_LOG_DEFAULT(kLogCategory, "Created new peer %@ for uniqueID %@ with btuuid %@",
                        std::string(kPeerIdentifier), uniqueID, *uuid);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Updating existing peer %@ for uniqueID %@ with btuuid %@",
                        std::string(kPeerIdentifier), uniqueID, *uuid);
}

std::optional<std::string> SVXUTunDeliveryController::hzqUUIDForDeviceUniqueID(
    const std::string& uniqueID) const {
    std::lock_guard lock(m_mutex);
    auto it = m_deviceIDToHzqUUID.find(uniqueID);
    if (it == m_deviceIDToHzqUUID.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> SVXUTunDeliveryController::lockedLurvanePeerID(const std::string& hzqUUID) const {
    std::lock_guard lock(m_mutex);
    auto it = m_lockedLurvanePeers.find(hzqUUID);
    if (it == m_lockedLurvanePeers.end())
        return std::nullopt;
    return it->second;
}

// --- lurvane locks ---
void SVXUTunDeliveryController::lockLurvanePeer(const std::string& peerDeviceUniqueID,
                                                const std::string& btUUID) {
    std::lock_guard lock(m_mutex);
    const auto [it, locked] = m_lockedLurvanePeers.emplace(btUUID, peerDeviceUniqueID);
    if (locked)
        SVX_LOG_DEFAULT(kLogCategory, "Locked lurvane peer %@ for btuuid %@", peerDeviceUniqueID, btUUID);
    else if (it->second != peerDeviceUniqueID)
        SVX_LOG_DEFAULT(kLogCategory, "Lurvane peer %@ already locked for btuuid %@, not locking %@",
                        it->second, btUUID, peerDeviceUniqueID);
}

void SVXUTunDeliveryController::unlockLurvanePeer(const std::string& btUUID) {
    std::lock_guard lock(m_mutex);
    if (m_lockedLurvanePeers.erase(btUUID) != 0)
        SVX_LOG_DEFAULT(kLogCategory, "Unlocked lurvane peer for btuuid %@", btUUID);
}

void SVXUTunDeliveryController::unlockAllLurvanePeers() {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Unlocking all %zu lurvane peers", m_lockedLurvanePeers.size());
    m_lockedLurvanePeers.clear();
}

std::optional<std::string> SVXUTunDeliveryController::pendingLurvanePeerID(const std::string&) const {
    return std::nullopt;
}

void SVXUTunDeliveryController::tryNextLurvanePeer(const std::string& btUUID) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_lockedLurvanePeers.find(btUUID); it != m_lockedLurvanePeers.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Lurvane peer %@ locked for btuuid %@, not trying another", it->second,
                        btUUID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "No other lurvane peer to try for btuuid %@", btUUID);
}
// --- end lurvane locks ---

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
                    std::string("UTunDelivery-Default"), uniqueID, btuuid);
}

void SVXUTunDeliveryController::removeUTunPeerWithDeviceUniqueID(const std::string& uniqueID,
                                                                 const std::optional<std::string>& btuuid,
                                                                 std::int64_t reason) {
    std::lock_guard lock(m_mutex);
    SVX_LOG_DEFAULT(kLogCategory, "Removing peer for uniqueID %@ btuuid %@ reason %lld", uniqueID,
                    btuuid ? platform::Value(*btuuid) : platform::Value(), static_cast<long long>(reason));
    m_defaultPeerHzqUUID.reset();
}

void SVXUTunDeliveryController::prepareForQuickSwitch() {
    std::lock_guard lock(m_mutex);
    m_localSetupInProgress = false;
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
}

void SVXUTunDeliveryController::localSetupCompleted() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::localSetupCompleted");
    SVX_LOG_DEFAULT(kLogCategory, "LOCALSETUP: Informed that local setup has completed!");
    std::lock_guard lock(m_mutex);
    if (m_defaultPeerHzqUUID)
        m_localSetupInProgress = false;
}

void SVXUTunDeliveryController::defaultPeerUnpairStart() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerUnpairStart");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerUnpairStart");
    std::lock_guard lock(m_mutex);
    if (m_defaultPeerHzqUUID)
        m_localSetupInProgress = true;
}

void SVXUTunDeliveryController::defaultPeerDropDisallowedMessages() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerDropDisallowedMessages");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerDropDisallowedMessages");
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

bool SVXUTunDeliveryController::hasPeerForDevice(const std::string& deviceID) const {
    // The placeholder stands for the default paired device, whose peer is one of those known.
    if (deviceID == kSVXDefaultPairedDeviceID)
        return !m_deviceIDToHzqUUID.empty();
    return m_deviceIDToHzqUUID.contains(deviceID);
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
    std::lock_guard lock(m_mutex);
    auto it = m_unsettled.find({priority, dataProtectionClass});
    return (it == m_unsettled.end() ? 0 : it->second) < queueLimit(priority);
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
    std::lock_guard lock(m_mutex);
    return m_localSetupInProgress;
}

void SVXUTunDeliveryController::setLocalSetupInProgress(bool inProgress) {
    std::lock_guard lock(m_mutex);
    m_localSetupInProgress = inProgress;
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
        auto current = delegate();
        if (!current)
            return;
        if (priority == 300)
            current->deliveryControllerHasSpaceforUrgentMessages(*this, dataProtectionClass);
        else
            current->deliveryControllerHasSpaceforNonUrgentMessages(*this, priority, dataProtectionClass);
    });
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

void SVXUTunDeliveryController::sendDataOnPriorityQueue(const SVXUTunSendDataRequest& request) {
    // Each device once, with the first destination that named it.
    std::vector<std::pair<std::string, std::string>> devices;  // device ID, destination
    for (const auto& [destination, entry] : request.uriToDeviceID) {
        const std::string* deviceID = entry["device-id"].asString();
        if (!deviceID || deviceID->empty())
            continue;
        if (std::none_of(devices.begin(), devices.end(), [&](const auto& d) { return d.first == *deviceID; }))
            devices.emplace_back(*deviceID, destination);
    }

    struct Settled {
        std::string deviceID;
        std::string destination;
        SVXUTunDeliveryOutcome outcome;
        std::int64_t failureCode;
    };
    std::vector<Settled> settled;
    // Devices without a peer while others have one: each fails on its own, so every device of the
    // message is settled once.
    std::vector<Settled> unreachable;
    platform::Value::Array peers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [deviceID, destination] : devices) {
            if (!hasPeerForDevice(deviceID)) {
                unreachable.push_back(
                    {deviceID, destination, SVXUTunDeliveryOutcome::Failed, kSVXUTunDeliveryResultFailed});
                continue;
            }
            auto it = m_outcomes.find(deviceID);
            auto code = m_failureCodes.find(deviceID);
            settled.push_back({deviceID, destination,
                               it == m_outcomes.end() ? SVXUTunDeliveryOutcome::Failed : it->second,
                               code == m_failureCodes.end() ? kSVXUTunDeliveryResultFailed : code->second});
        }
        for (const auto& [deviceID, uuid] : m_deviceIDToHzqUUID)
            peers.emplace_back(deviceID);
    }

    // Only the routing reaches the log, never the payload.
    SVX_LOG_DEFAULT(kLogCategory, "sendData messageID %@ topic %@ command %@ size %u to devices %@",
                    request.messageID ? platform::Value(*request.messageID) : platform::Value(),
                    request.topic, request.command ? platform::Value(*request.command) : platform::Value(),
                    static_cast<unsigned>(request.data ? request.data->size() : 0),
                    platform::Value(request.uriToDeviceID));

    // The message leaves the local queue once it is settled, on the main queue.
    const std::int64_t priority = request.priority;
    const std::uint32_t dataProtectionClass = request.dataProtectionClass;
    auto settle = [this, priority, dataProtectionClass] { messageSettled(priority, dataProtectionClass); };
    auto completion = request.completionBlock;
    if (settled.empty()) {
        platform::Value::Array deviceIDs;
        for (const auto& device : devices)
            deviceIDs.emplace_back(device.first);
        SVX_LOG_DEFAULT(kLogCategory,
                        "Unable to find peer for deviceIDs %@ failing the message.  (Peers: %@)",
                        platform::Value(std::move(deviceIDs)), platform::Value(std::move(peers)));
        platform::Queue::main().async([completion, settle] {
            settle();
            if (completion)
                completion(kSVXUTunDeliveryResultFailed, std::nullopt);
        });
        return;
    }
    settled.insert(settled.end(), unreachable.begin(), unreachable.end());
    auto fallback = request.fallbackBlock;
    platform::Queue::main().async([settled = std::move(settled), completion, fallback, settle] {
        settle();
        for (const auto& device : settled) {
            // The link gives up on the device: the push service may take it, and the local
            // attempt still ends as failed.
            if (device.outcome == SVXUTunDeliveryOutcome::Fallback && fallback)
                fallback(device.destination, device.deviceID);
            if (completion)
                completion(device.outcome == SVXUTunDeliveryOutcome::Delivered
                               ? kSVXUTunDeliveryResultDelivered
                               : device.failureCode,
                           device.deviceID);
        }
    });
}

std::optional<platform::Value::Dict> SVXUTunDeliveryController::queuedIncomingMessageDictionary() {
    auto current = delegate();
    return current ? current->deliveryControllerQueuedIncomingMessageDictionary(*this) : std::nullopt;
}

void SVXUTunDeliveryController::cancelMessageID(const std::string& messageID, const std::string& topic) {
    platform::Queue::main().assertCurrent("cancelMessageID");
    SVX_LOG_DEFAULT(kLogCategory, "Attempting to cancel message ID: %@", messageID);
    SVX_LOG_DEBUG(kLogCategory, "No local-link peer holds messages of topic %@ to cancel", topic);
}

// --- link preferences ---
std::set<std::string> SVXUTunDeliveryController::allowedTrafficClasses() const {
    std::lock_guard lock(m_mutex);
    return m_allowedTrafficClasses;
}

void SVXUTunDeliveryController::setAllowedTrafficClasses(std::set<std::string> classes) {
    SVX_LOG_DEFAULT(kLogCategory, "Allowed traffic classes are now %@", platform::Value(toArray(classes)));
    std::lock_guard lock(m_mutex);
    m_allowedTrafficClasses = std::move(classes);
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
    std::lock_guard lock(m_mutex);
    std::string hzquuid;
    if (isDefaultPairedDeviceID(deviceID)) {
        if (!m_defaultPeerIsConnected)
            return nullptr;
    } else {
        const auto known = m_deviceIDToHzqUUID.find(deviceID);
        if (known == m_deviceIDToHzqUUID.end())
            return nullptr;
        hzquuid = known->second;
    }
    auto& peer = m_peers[deviceID];
    if (!peer || peer->hzquuid() != hzquuid)
        peer = std::make_shared<SVXUTunPeer>(kPeerIdentifier, deviceID, hzquuid);
    return peer;
}
// --- end incoming ---

}  // namespace svx
