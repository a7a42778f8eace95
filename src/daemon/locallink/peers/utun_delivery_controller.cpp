#include "daemon/locallink/peers/utun_delivery_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/locallink/peers/local_delivery_message.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/system_monitor.h"
#include "platform/text.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunDelivery";
// The name the peers of the paired devices are made with.
constexpr const char* kPeerIdentifier = "UTunDelivery";
constexpr const char* kDefaultPeerIdentifier = "UTunDelivery-Default";
constexpr const char* kPreferencesDomain = "com.orvale.svx";
}  // namespace

namespace {
bool readEnableOTR() {
    const bool disabled =
        platform::Preferences::shared().copyValue("DisableOTR", kPreferencesDomain).asBool().value_or(false);
    SVX_LOG_DEFAULT(kLogCategory, "EnableOTR: %@.", disabled ? "NO" : "YES");
    return !disabled;
}
}  // namespace

SVXUTunDeliveryController::SVXUTunDeliveryController(SVXDaemonPriorityQueueController* priorityQueues)
    : m_priorityQueues(priorityQueues), m_peerEvents(makePeerEvents()), m_enableOTR(readEnableOTR()) {
    m_deviceIDToPeer.emplace(kSVXDefaultPairedDeviceID,
                             makePeer(kDefaultPeerIdentifier, kSVXDefaultPairedDeviceID, ""));
}

SVXUTunDeliveryController::~SVXUTunDeliveryController() {
    // The OTR switch-on must not fire into a controller that is gone.
    if (m_otrTimer)
        m_otrTimer->invalidate();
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
        controller->setEventCollaborators(productionEventCollaborators());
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
    m_pairingDelegate = makePairingEvents();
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
bool SVXUTunDeliveryController::isPresent() const {
    return defaultPeerIsConnected();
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

std::optional<std::string> SVXUTunDeliveryController::defaultPeerHzqUUID() const {
    std::lock_guard lock(m_mutex);
    return m_defaultPeerHzqUUID;
}
// --- end default peer ---

// --- local set-up ---
// --- end local set-up ---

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
                    static_cast<std::int64_t>(streamID),
                    platform::destinationsForLog(request.uriToDeviceID, "device-id"));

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
                        static_cast<std::int64_t>(streamID), platform::redactedURIForLog(destination),
                        *deviceID, messageID);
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
        SVX_LOG_DEFAULT(
            kLogCategory, "Unable to find peer for deviceIDs %@ failing the message.  (Peers: %@)",
            platform::redactedURIKeysForLog(request.uriToDeviceID), platform::Value(std::move(peers)));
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
