// The event side of the local delivery controller: what its peers, the link manager, the daemon and
// the pairing manager tell it, and what it tells its delegate and its connectivity listeners.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/identity/otr_key_storage.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/locallink/peers/utun_peer.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/clock.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/text.h"
#include "platform/timer.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunDelivery";
// After a new pairing OTR waits this long, so the devices finish their set-up first.
constexpr double kOTREnableTimerInterval = 60.0;
// What the messages flushed from a disabled default connection end with.
constexpr std::int64_t kDisabledConnectionResponseCode = 14;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}
}  // namespace

// Used for log text only in this part of the controller: 300 and 200 are matched exactly and every
// other value, 100 or 250 alike, reads "Sync".
const char* SVXUTunDeliveryController::priorityName(std::int64_t priority) {
    return priority == 300 ? "URGENT" : priority == 200 ? "Default" : "Sync";
}

// Class C is the zero value, and anything other than 0 or 1 falls through to "Class D", so an
// unexpected number is logged as Class D too.
const char* SVXUTunDeliveryController::dataProtectionClassName(std::uint32_t dataProtectionClass) {
    return dataProtectionClass == 0 ? "Class C" : dataProtectionClass == 1 ? "Class A" : "Class D";
}

// The comparison ignores case, so an ID that differs from the constant only in letter case still
// counts as the default paired device and gets the extra link check in peerConnectivityChanged.
bool SVXUTunDeliveryController::isDefaultPairedDeviceID(const std::string& uniqueID) {
    return platform::equalsIgnoringCase(uniqueID, platform::SVXDeviceDefaultPairedDeviceUniqueID);
}

// Forwards the peers' events to the controller while it lives.
class SVXUTunDeliveryController::PeerEvents : public SVXUTunPeerDelegate {
  public:
    // Holds a plain reference, not a share of ownership, so this object must not be called once
    // the controller is gone.
    explicit PeerEvents(SVXUTunDeliveryController& controller) : m_controller(controller) {}

    void peerNearbyStateChanged(SVXUTunPeer& peer, bool forceNotify) override {
        m_controller.peerNearbyStateChanged(peer, forceNotify);
    }
    void peerConnectivityChanged(SVXUTunPeer& peer) override { m_controller.peerConnectivityChanged(peer); }
    // A delegate without the operation drops the message here (the defaults do nothing).
    void peerProtobufReceived(SVXUTunPeer& peer, const SVXProtobuf& protobuf, const Received& received,
                              std::int32_t priority) override {
        // The message description is built only when there is a delegate, because incomingMessage
        // has to look up the peer's device ID. With no delegate the payload is dropped here and
        // nothing is kept for later; the three callbacks below work the same way.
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
        // Both room callbacks meet in peerHasSpace, which logs them and applies the default-peer
        // check once for all priorities. This one passes the peer's priority through unchanged.
        m_controller.peerHasSpace(peer, priority, dataProtectionClass);
    }
    void peerHasSpaceForUrgentMessages(SVXUTunPeer& peer, std::uint32_t dataProtectionClass) override {
        // The urgent callback carries no priority of its own, so 300 is filled in here;
        // peerHasSpace and tellSpace then tell the two kinds apart by that number.
        m_controller.peerHasSpace(peer, 300, dataProtectionClass);
    }

  private:
    SVXUTunDeliveryController& m_controller;
};

std::shared_ptr<SVXUTunPeerDelegate> SVXUTunDeliveryController::makePeerEvents() {
    return std::make_shared<PeerEvents>(*this);
}

namespace {
// The pairing manager tells on the thread that made the change; the OTR state is the main
// queue's. The controller owns this object, so a living object means a living controller.
class PairingEvents final : public SVXPairingManagerDelegate,
                            public std::enable_shared_from_this<PairingEvents> {
  public:
    // Must be created through a shared pointer, as makePairingEvents does: onMain relies on
    // weak_from_this, which would give an expired pointer otherwise, and all work coming from
    // another thread would then be dropped silently.
    explicit PairingEvents(SVXUTunDeliveryController& controller) : m_controller(controller) {}

    void didAddPairedDevice(const platform::Value& device) override {
        // The device is captured by value because the work may run after this callback has
        // returned, when the caller's reference may no longer be good.
        onMain([device](SVXUTunDeliveryController& c) { c.didAddPairedDevice(device); });
    }
    void didRemovePairedDevice(const platform::Value& device) override {
        onMain([device](SVXUTunDeliveryController& c) { c.didRemovePairedDevice(device); });
    }
    void didUpdatePairedDevice(const platform::Value& device) override {
        onMain([device](SVXUTunDeliveryController& c) { c.didUpdatePairedDevice(device); });
    }

  private:
    // Runs the work at once when already on the main queue, so its effects are complete when the
    // callback returns. From any other thread the work is queued and the callback returns before
    // it has run.
    template <class Work>
    void onMain(Work work) {
        if (platform::Queue::main().isCurrent()) {
            work(m_controller);
            return;
        }
        // Only a weak pointer travels with the queued block, so a waiting event does not prolong
        // this object's life. If the controller has let go of the object by the time the block
        // runs, the lock fails and the event is discarded; otherwise the locked pointer keeps the
        // object alive while the work runs.
        platform::Queue::main().async([weak = weak_from_this(), work] {
            if (const auto self = weak.lock())
                work(self->m_controller);
        });
    }

    SVXUTunDeliveryController& m_controller;
};
}  // namespace

std::shared_ptr<SVXPairingManagerDelegate> SVXUTunDeliveryController::makePairingEvents() {
    return std::make_shared<PairingEvents>(*this);
}

// The real implementations behind the hooks that the OTR and metric code below calls. Each shared
// instance is fetched when its hook runs, not here, so building this set does not touch the OTR
// singletons.
SVXUTunDeliveryController::EventCollaborators SVXUTunDeliveryController::productionEventCollaborators() {
    EventCollaborators collaborators;
    collaborators.resetAllOTRSessions = [] { SVXOTRController::sharedInstance().resetAllSessions(); };
    collaborators.removeAllCachedOTRSessions = [] {
        SVXOTRController::sharedInstance().removeAllCachedSessionsFromMainQueue();
    };
    collaborators.removeOTRSessionKeysForAllTokens = [] {
        SVXOTRKeyStorage::sharedInstance().removeSessionKeyForAllTokenFromMainQueue();
    };
    collaborators.submitAggregateMetric = [](const std::string& name, std::int64_t value) {
        platform::YrxSubmitSimpleAggegateMetric(name, value);
    };
    return collaborators;
}

// Replaces the whole set and does not merge it with the old one. A hook left empty is allowed:
// each use below tests it first and skips that step.
void SVXUTunDeliveryController::setEventCollaborators(EventCollaborators collaborators) {
    m_eventCollaborators = std::move(collaborators);
}

// Builds a snapshot for the log, from device ID to peer description. It takes the map lock itself
// and calls each peer's description while holding it, so description must not come back for that
// same lock.
platform::Value SVXUTunDeliveryController::peerMapDescription() const {
    platform::Value::Dict map;
    std::lock_guard lock(m_deviceIDToPeerLock);
    for (const auto& [deviceID, peer] : m_deviceIDToPeer)
        map.emplace(deviceID, platform::Value(peer->description()));
    return platform::Value(std::move(map));
}

// Joins what the peer reported with what only the controller knows, the device ID found from the
// peer's address. A missing topic becomes an empty string, while the message ID, peer response
// identifier and message UUID stay optional, so the delegate can still tell absent from empty.
SVXUTunDeliveryControllerDelegate::IncomingMessage SVXUTunDeliveryController::incomingMessage(
    SVXUTunPeer& peer, const SVXUTunPeerDelegate::Received& received, std::int32_t priority) const {
    return SVXUTunDeliveryControllerDelegate::IncomingMessage{
        .topic = received.topic.value_or(std::string()),
        .command = received.command,
        // A peer no longer in the map names no device.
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

void SVXUTunDeliveryController::peerNearbyStateChanged(SVXUTunPeer& peer, bool forceNotify) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::peerNearbyStateChanged");
    const bool nearby = peer.isNearby();
    const std::string uniqueID = peer.uniqueID();
    // Without a system monitor the screen counts as lit, so nearby changes are then broadcast
    // whether forced or not.
    const bool screenLit = !m_systemMonitor || m_systemMonitor->isScreenLit();
    SVX_LOG_DEFAULT(kLogCategory, "peer nearby state changed: %@    screenLit: %@   uniqueID: %@   map: %@",
                    peer.description(), yesNo(screenLit), uniqueID, peerMapDescription());
    // With the screen dark nobody looks: only a forced change is worth waking the listeners.
    if (!forceNotify && !screenLit)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Broadcasting isNearby %@ for %@", yesNo(nearby), uniqueID);
    deviceNearbyChanged(uniqueID, nearby);
}

// Reached from the peer's own event and from defaultPeerConnectivityChanged. For the default
// device both the peer and the link must be up: a peer that reports connected while the link flag
// is false is broadcast as not connected. Other devices go by the peer's state alone.
void SVXUTunDeliveryController::peerConnectivityChanged(SVXUTunPeer& peer) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::peerConnectivityChanged");
    bool connected = peer.isConnected();
    const std::string uniqueID = peer.uniqueID();
    // The default paired device counts as connected only while the link manager says its link is
    // up too.
    if (isDefaultPairedDeviceID(uniqueID))
        connected = connected && defaultPeerIsConnected();
    SVX_LOG_DEFAULT(kLogCategory, "peer connectivity changed: %@    uniqueID: %@   map: %@",
                    peer.description(), uniqueID, peerMapDescription());
    SVX_LOG_DEFAULT(kLogCategory, "Broadcasting isConnected %@ for %@", yesNo(connected), uniqueID);
    broadcastConnectivity(uniqueID, connected);
    measureConnectedTime(connected);
}

void SVXUTunDeliveryController::measureConnectedTime(bool connected) {
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    // Zero in m_lastConnectedTime means that no period is running, so a disconnect without an
    // earlier connect yields 0 and submits nothing.
    const double duration = m_lastConnectedTime > 0 && !connected ? now - m_lastConnectedTime : 0;
    // A further "connected" starts the period again; one period serves every peer.
    if (connected) {
        m_lastConnectedTime = now;
        return;
    }
    // Cleared before the early return, so a second disconnect in a row cannot report the same
    // period again.
    m_lastConnectedTime = 0;
    // Also drops a negative duration, which arises if the clock was set back during the period.
    if (duration <= 0)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Submitting pellowd metric for connected time %f seconds.", duration);
    // The fraction is cut off, not rounded, so a connection of 0.4 seconds passes the check above
    // and is submitted as 0.
    if (m_eventCollaborators.submitAggregateMetric)
        m_eventCollaborators.submitAggregateMetric(kLocalConnectedTimeMetric,
                                                   static_cast<std::int64_t>(std::trunc(duration)));
}

void SVXUTunDeliveryController::peerHasSpace(SVXUTunPeer& peer, std::int32_t priority,
                                             std::uint32_t dataProtectionClass) {
    // Compares object identity, not device IDs: a peer that has been replaced as the default
    // device no longer matches, and with no paired device the null pointer matches nobody.
    const bool isDefaultPeer = copyPairedDevice().get() == &peer;
    if (priority == 300)
        SVX_LOG_DEFAULT(kLogCategory, "peerHasSpaceForUrgentMessages %@ %@ %@ isDefaultPeer? %@",
                        peer.description(), priorityName(priority),
                        dataProtectionClassName(dataProtectionClass), yesNo(isDefaultPeer));
    else
        SVX_LOG_DEFAULT(kLogCategory, "peerHasSpaceForNonUrgentMessages %@ %@ %@ isDefaultPeer? %@",
                        peer.description(), priorityName(priority),
                        dataProtectionClassName(dataProtectionClass), yesNo(isDefaultPeer));
    // Only the default paired device's room lets the daemon send more.
    if (auto current = isDefaultPeer ? delegate() : nullptr)
        tellSpace(*current, priority, dataProtectionClass);
}

// --- the default paired device's link ---
void SVXUTunDeliveryController::defaultPeerConnectivityChanged(bool connected) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerConnectivityChanged");
    bool was = false;
    {
        std::lock_guard lock(m_mutex);
        // The accounts must be ready for what the paired device sends once its peer connects.
        if (connected && !m_localAccountSetupCompleted) {
            m_defaultPeerConnectedDeferred = true;
            SVX_LOG_DEFAULT(kLogCategory,
                            "local account setup has not finished yet - defer default peer connected");
            return;
        }
        // A link that drops again before setup has finished cancels the remembered connect.
        // Without this, localAccountSetupCompleted would later announce a connection that no
        // longer exists.
        if (!connected)
            m_defaultPeerConnectedDeferred = false;
        // The old value is read under the same lock that stores the new one, so the comparison
        // below sees exactly the change made by this call.
        was = m_defaultPeerIsConnected;
        m_defaultPeerIsConnected = connected;
    }
    // Runs on each accepted connect, even a repeated one, so a peer disabled in the meantime is
    // enabled again. A disconnect does not disable the peer's connection here.
    if (connected)
        enableConnectionForDefaultPairedDevice(true);
    // With no peer the new flag is still kept, but there is no device to announce. A repeated
    // state also stops here, so listeners and the connected-time measurement are not triggered
    // twice.
    const auto peer = copyPairedDevice();
    if (!peer || was == connected)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "default peer connectivity changed: %@ -> %@", yesNo(was),
                    yesNo(connected));
    // The flag must already be stored at this point, because peerConnectivityChanged consults it
    // for the default device and would otherwise broadcast the old state.
    peerConnectivityChanged(*peer);
}

void SVXUTunDeliveryController::localAccountSetupCompleted() {
    bool deferred = false;
    {
        std::lock_guard lock(m_mutex);
        // Set before the deferred connect runs; defaultPeerConnectivityChanged would otherwise see
        // setup as unfinished and defer it once more.
        m_localAccountSetupCompleted = true;
        // Reads and clears in one step under the lock, so a second call to this method finds
        // nothing to replay.
        deferred = std::exchange(m_defaultPeerConnectedDeferred, false);
    }
    SVX_LOG_DEFAULT(kLogCategory, "local account setup complete - has deferred task? %@", yesNo(deferred));
    if (!deferred)
        return;
    auto run = [this] {
        SVX_LOG_DEFAULT(kLogCategory, "calling deferred default peer connected");
        defaultPeerConnectivityChanged(true);
    };
    // This method may be called from any thread, but the replay changes link state that is
    // asserted to belong to the main queue.
    if (platform::Queue::main().isCurrent())
        run();
    else
        platform::Queue::main().async(std::move(run));
}

void SVXUTunDeliveryController::defaultPeerNearbyChanged(bool nearby) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerNearbyChanged");
    const auto peer = copyPairedDevice();
    // Acts only on a real change, which is also why the log line below can give the old state as
    // the opposite of the new one.
    if (!peer || peer->isNearby() == nearby)
        return;
    peer->setIsNearby(nearby);
    SVX_LOG_DEFAULT(kLogCategory, "default peer nearby changed: %@ -> %@", yesNo(!nearby), yesNo(nearby));
    // Forced, so listeners hear of a change in the default device's nearness even with the screen
    // dark. The peer's state is set first because peerNearbyStateChanged reads the value to
    // broadcast back from the peer.
    peerNearbyStateChanged(*peer, true);
}

void SVXUTunDeliveryController::enableConnectionForDefaultPairedDevice(bool enable) {
    platform::Queue::main().assertCurrent(
        "SVXUTunDeliveryController::enableConnectionForDefaultPairedDevice");
    SVX_LOG_DEFAULT(kLogCategory, "enableConnectionForDefaultPairedDevice %@", yesNo(enable));
    const auto peer = copyPairedDevice();
    if (!peer) {
        SVX_LOG_DEFAULT(kLogCategory, "No connection found for default paired device %@.",
                        kSVXDefaultPairedDeviceID);
        return;
    }
    if (enable)
        peer->enableConnection();
    else
        peer->disableConnectionForReason(kDisabledConnectionResponseCode);
}
// --- end the default paired device's link ---

// --- forwarders to the default peer ---
void SVXUTunDeliveryController::defaultPeerAwakeStateChanged(bool awake) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::defaultPeerAwakeStateChanged");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerAwakeStateChanged %@", yesNo(awake));
    if (const auto peer = copyPairedDevice())
        peer->setIsPeerAwake(awake);
}

bool SVXUTunDeliveryController::isDefaultPeerAwake() const {
    const auto peer = copyPairedDevice();
    // With no default peer the answer is awake, so callers are not held back by a device that does
    // not exist.
    return !peer || peer->isPeerAwake();
}

void SVXUTunDeliveryController::defaultPeerSetPreferInfraWiFi(bool prefer,
                                                              const std::vector<std::string>& services) {
    platform::Queue::main().assertCurrent("defaultPeerSetPreferInfraWiFi");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerSetPreferInfraWiFi: %@ services: %@", yesNo(prefer),
                    platform::Value(platform::Value::Array(services.begin(), services.end())));
    {
        // Recorded per service, whether or not a peer exists. Preferring Wi-Fi for "a" and "b" and
        // then calling with false for "b" leaves "a" true and "b" false; services not named keep
        // their setting.
        std::lock_guard lock(m_mutex);
        for (const std::string& service : services)
            m_preferInfraWiFi[service] = prefer;
    }
    // The peer is called after the lock is released, so m_mutex is not held while peer code runs.
    if (const auto peer = copyPairedDevice())
        peer->setPreferInfraWiFi(prefer, services);
}

void SVXUTunDeliveryController::defaultPeerSetLinkPreferences(const platform::Value::Dict& preferences,
                                                              const std::string& serviceName) {
    platform::Queue::main().assertCurrent("defaultPeerSetLinkPreferences");
    SVX_LOG_DEFAULT(kLogCategory, "defaultPeerSetLinkPreferences: %@ services: %@",
                    platform::Value(preferences), serviceName);
    {
        std::lock_guard lock(m_mutex);
        // Replaces the service's whole earlier dictionary: a key missing from the new preferences
        // is gone, not carried over.
        m_linkPreferences[serviceName] = preferences;
    }
    if (const auto peer = copyPairedDevice())
        peer->setLinkPreferences(preferences, serviceName);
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

bool SVXUTunDeliveryController::localSetupInProgress() const {
    const auto peer = copyPairedDevice();
    // No default peer means no setup in progress.
    return peer && peer->localSetupInProgress();
}

void SVXUTunDeliveryController::prepareForQuickSwitch() {
    // Ends a local setup that is still running and leaves the peer untouched otherwise. The peer
    // is fetched once, so the check and the change concern the same object.
    if (const auto peer = copyPairedDevice(); peer && peer->localSetupInProgress())
        peer->setLocalSetupInProgress(false);
}

void SVXUTunDeliveryController::findDefaultPeerToForceOTRNegotiation(const std::string& topic,
                                                                     std::int64_t priority,
                                                                     OTRNegotiationCompletion completion) {
    // The request needs a default peer: without one nothing is negotiated and the completion is
    // not called.
    const auto peer = copyPairedDevice();
    if (!peer)
        return;
    SVXOTRSessionInfo::TestBlock block;
    if (completion)
        block = [completion = std::move(completion)](
                    const std::string& token, const std::optional<platform::Error>& error, double setupTime) {
            // The negotiation may finish on another thread, so the result is copied and delivered
            // on the main queue. An empty token reaches the caller as no value, so callers test
            // the optional and not the string.
            platform::Queue::main().async([completion, token, error, setupTime] {
                completion(token.empty() ? std::nullopt : std::optional(token), error, setupTime);
            });
        };
    peer->forceOTRNegotiationForTopic(topic, static_cast<std::int32_t>(priority), std::move(block));
}

void SVXUTunDeliveryController::admissionPolicyChangedForTopic(std::optional<std::string> topic,
                                                               bool allowed) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::admissionPolicyChangedForTopic");
    // Despite its place among the default-peer forwarders, this reaches every peer in the map. The
    // shared pointers are copied under the lock and called after it is released, so a peer may
    // come back to the map without deadlock, and one removed meanwhile stays alive until its call
    // is done.
    std::vector<std::shared_ptr<SVXUTunPeer>> peers;
    {
        std::lock_guard lock(m_deviceIDToPeerLock);
        for (const auto& [deviceID, peer] : m_deviceIDToPeer)
            peers.push_back(peer);
    }
    for (const auto& peer : peers)
        peer->admissionPolicyChangedForTopic(topic, allowed);
}
// --- end forwarders to the default peer ---

// --- OTR for the default paired device ---
void SVXUTunDeliveryController::setOTREnableTimer() {
    // Arming again restarts the wait: a device added at second 0 and another at second 20 lead to
    // one firing, at second 80. The old timer is invalidated before it is let go so that it cannot
    // fire as well.
    if (m_otrTimer) {
        m_otrTimer->invalidate();
        m_otrTimer.reset();
    }
    // The text spells out the 60.0 itself, so it has to be changed together with
    // kOTREnableTimerInterval.
    SVX_LOG_DEFAULT(kLogCategory, "Set Enable OTR Timer for 60.0 seconds");
    // Fires on the main queue, which enableOTRForDefaultPairedDevice asserts.
    m_otrTimer = platform::Timer::create(
        platform::Queue::main(), kOTREnableTimerInterval, false,
        [this] { enableOTRForDefaultPairedDevice(); },
        platform::Timer::Options{.name = "OTREnableTimer", .wakesDevice = true});
}

bool SVXUTunDeliveryController::hasOTREnableTimer() const {
    // A one-shot timer is invalid from its fire on.
    return m_otrTimer && m_otrTimer->isValid();
}

void SVXUTunDeliveryController::enableOTRForDefaultPairedDevice() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::enableOTRForDefaultPairedDevice");
    if (!m_enableOTR)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Set OTR for defaultPairedDevice: YES.");
    // Sessions are reset before OTR is switched on, so the peer does not start out with sessions
    // from before.
    if (m_eventCollaborators.resetAllOTRSessions)
        m_eventCollaborators.resetAllOTRSessions();
    if (const auto peer = copyPairedDevice())
        peer->setEnableOTR(true);
    std::lock_guard lock(m_mutex);
    // Marked even when there is no default peer. From here on didUpdatePairedDevice is allowed to
    // switch OTR on for the peer in place at that time.
    m_otrInitialized = true;
}

void SVXUTunDeliveryController::disableOTRForDefaultPairedDevice() {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::disableOTRForDefaultPairedDevice");
    SVX_LOG_DEFAULT(kLogCategory, "Set OTR for defaultPairedDevice: NO.");
    const auto peer = copyPairedDevice();
    // A pending timer must go too; otherwise removing a device within the 60 seconds would be
    // followed by OTR being switched on again.
    if (m_otrTimer) {
        m_otrTimer->invalidate();
        m_otrTimer.reset();
    }
    if (peer)
        peer->setEnableOTR(false);
    std::lock_guard lock(m_mutex);
    m_otrInitialized = false;
}

// Clears both the stored session keys and the sessions cached in memory, since either one left
// behind could outlive the pairing it belonged to. Both callers are on the main queue, as the
// production hooks expect.
void SVXUTunDeliveryController::dropOTRSessions() {
    if (m_eventCollaborators.removeOTRSessionKeysForAllTokens)
        m_eventCollaborators.removeOTRSessionKeysForAllTokens();
    if (m_eventCollaborators.removeAllCachedOTRSessions)
        m_eventCollaborators.removeAllCachedOTRSessions();
}

void SVXUTunDeliveryController::didAddPairedDevice(const platform::Value&) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::didAddPairedDevice");
    SVX_LOG_DEFAULT(kLogCategory, "didAddPairedDevice is called.");
    // A new pairing starts with fresh sessions.
    dropOTRSessions();
    // OTR is not switched on here but when the timer fires; when it is turned off for this
    // controller, only the clean-up above takes place.
    if (m_enableOTR)
        setOTREnableTimer();
}

void SVXUTunDeliveryController::didRemovePairedDevice(const platform::Value&) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::didRemovePairedDevice");
    SVX_LOG_DEFAULT(kLogCategory, "didRemovePairedDevice is called.");
    // Switched off before the sessions are dropped, so the peer is no longer using OTR when its
    // keys disappear.
    disableOTRForDefaultPairedDevice();
    dropOTRSessions();
}

void SVXUTunDeliveryController::didUpdatePairedDevice(const platform::Value&) {
    platform::Queue::main().assertCurrent("SVXUTunDeliveryController::didUpdatePairedDevice");
    const bool initialized = isOTRInitialized();
    SVX_LOG_DEFAULT(kLogCategory, "didUpdatePairedDevice is called, enable OTR %@, otrInitialized %@.",
                    yesNo(m_enableOTR), yesNo(initialized));
    // An update during the wait after pairing changes nothing, because m_otrInitialized becomes
    // true only when the timer has fired. This keeps an early update from cutting the wait short.
    if (!m_enableOTR || !initialized)
        return;
    // Applies the setting again without resetting sessions, unlike
    // enableOTRForDefaultPairedDevice, so an ordinary update of the device leaves existing
    // sessions in place.
    if (const auto peer = copyPairedDevice())
        peer->setEnableOTR(true);
}
// --- end OTR for the default paired device ---

}  // namespace svx
