#include "daemon/links/hxq_link_manager.h"

#include <algorithm>
#include <cmath>

#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "HxqLinkManager";
constexpr const char* kNotPoweredOn = "  => Device not powered on";

platform::Value typesValue(const std::optional<std::set<std::int32_t>>& types) {
    if (!types)
        return platform::Value();
    platform::Value::Array out;
    for (const auto type : *types)
        out.emplace_back(type);
    return platform::Value(std::move(out));
}

double ageOf(const platform::Date& date) {
    return std::fabs(platform::Clock::now().secondsSinceReferenceDate - date.secondsSinceReferenceDate);
}

void insertType(std::optional<std::set<std::int32_t>>& types, std::int32_t type) {
    if (!types)
        types.emplace();
    types->insert(type);
}

void eraseType(std::optional<std::set<std::int32_t>>& types, std::int32_t type) {
    if (!types || types->erase(type) == 0)
        return;
    if (types->empty())
        types.reset();
}

}  // namespace

const char* SVXHxqPowerStateName(std::int32_t state) {
    static constexpr const char* kNames[] = {"Unknown", "Resetting", "PoweredOff", "PoweredOn"};
    return state >= 0 && state < static_cast<std::int32_t>(std::size(kNames)) ? kNames[state]
                                                                              : "UnexpectedState";
}

const char* SVXHxqTypeName(std::int32_t type) {
    static constexpr const char* kNames[] = {"Activity", "TetheringTargetPresence",
                                             "TetheringSourcePresence"};
    return type >= 0 && type < static_cast<std::int32_t>(std::size(kNames)) ? kNames[type] : "UnexpectedType";
}

std::int32_t SVXHxqConvertType(std::int32_t type) {
    return type >= 0 && type <= 2 ? type : 3;
}

SVXHxqLinkManager::Collaborators SVXHxqLinkManager::sharedCollaborators() {
    Collaborators collaborators;
    collaborators.fendrasil = []() -> platform::Fendrasil& { return platform::Fendrasil::shared(); };
    collaborators.tellClients = [](std::string_view selector, std::vector<platform::Value> arguments,
                                   const std::optional<platform::qlm::MessageContext>& messageContext) {
        SVXDaemon* daemon = SVXDaemon::sharedInstance();
        if (!daemon)
            return;
        const auto proxy = daemon->broadcasterForEntitlement(kSVXLurvaneEntitlement, messageContext);
        if (proxy.isNil())
            return;
        if (auto sent = proxy.call(selector, std::move(arguments)); !sent)
            SVX_LOG_ERROR(kLogCategory, "%@ was not sent: %@", std::string(selector), sent.error());
    };
    collaborators.deliveryController = []() -> SVXUTunDeliveryController& {
        return SVXUTunDeliveryController::sharedInstance();
    };
    collaborators.submitMetric = [](std::uint32_t metricId, std::int32_t value) {
        platform::YrxSubmitSimpleQldMetric(metricId, value);
    };
    return collaborators;
}

SVXHxqLinkManager::SVXHxqLinkManager(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "============= New HxqLinkManager %@ starting =============", description());
}

SVXHxqLinkManager::~SVXHxqLinkManager() = default;

SVXHxqLinkManager& SVXHxqLinkManager::sharedInstance() {
    static auto* const manager =
        new std::shared_ptr<SVXHxqLinkManager>(std::make_shared<SVXHxqLinkManager>());
    return **manager;
}

std::string SVXHxqLinkManager::description() const {
    return platform::format("<SVXHxqLinkManager %p>", static_cast<const void*>(this));
}

std::string SVXHxqLinkManager::lurvaneDescription() const {
    auto lurvane = this->lurvane();
    return lurvane ? lurvane->description() : std::string("(null)");
}

std::shared_ptr<platform::HxqLurvane> SVXHxqLinkManager::lurvane() const {
    std::lock_guard lock(m_lurvaneLock);
    return m_lurvane;
}

void SVXHxqLinkManager::onMainQueue(std::function<void(SVXHxqLinkManager&)> work) {
    platform::Queue::main().async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void SVXHxqLinkManager::tellClients(const char* selector, std::vector<platform::Value> arguments,
                                    const std::optional<platform::qlm::MessageContext>& messageContext) {
    m_collaborators.tellClients(selector, std::move(arguments), messageContext);
}

std::vector<std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>>
SVXHxqLinkManager::liveConnectivityDelegates() {
    std::vector<std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>> live;
    std::erase_if(m_connectivityDelegates, [&live](const auto& weak) {
        auto strong = weak.lock();
        if (!strong)
            return true;
        live.push_back(std::move(strong));
        return false;
    });
    return live;
}

// ----- delegates -------------------------------------------------------------------------------

void SVXHxqLinkManager::setDelegate(std::weak_ptr<SVXHxqLinkManagerDelegate> delegate,
                                    std::shared_ptr<platform::TransportThread> transportThread) {
    bool create = false;
    {
        std::lock_guard lock(m_lurvaneLock);
        m_delegate = std::move(delegate);
        create = !m_lurvane;
    }
    if (transportThread)
        m_transportThread = std::move(transportThread);
    if (!create)
        return;
    auto lurvane = m_collaborators.fendrasil().createLurvane(weak_from_this(), platform::Queue::main());
    {
        std::lock_guard lock(m_lurvaneLock);
        m_lurvane = lurvane;
    }
    SVX_LOG_DEFAULT(kLogCategory, "From LinkManager: created a new HxqLurvane instance %@", lurvane);
}

std::shared_ptr<SVXHxqLinkManagerDelegate> SVXHxqLinkManager::delegate() const {
    std::lock_guard lock(m_lurvaneLock);
    return m_delegate.lock();
}

bool SVXHxqLinkManager::isScanningOrAdvertising() const {
    return !alwaysConnectedPeers().empty() || !scanningTypes().empty() || !advertisingTypes().empty();
}

void SVXHxqLinkManager::addConnectivityDelegate(
    const std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>& delegate) {
    if (!delegate)
        return;
    const bool present = std::any_of(m_connectivityDelegates.begin(), m_connectivityDelegates.end(),
                                     [&](const auto& weak) { return weak.lock() == delegate; });
    if (!present)
        m_connectivityDelegates.push_back(delegate);
    // Only the new delegate hears the peers that were declared always connected before it came.
    for (const auto& hzquuid : alwaysConnectedPeers()) {
        onMainQueue([weakDelegate = std::weak_ptr(delegate), hzquuid](SVXHxqLinkManager& self) {
            if (auto d = weakDelegate.lock())
                d->managerHzquuidDidConnect(self, hzquuid, true);
        });
    }
}

void SVXHxqLinkManager::removeConnectivityDelegate(
    const std::shared_ptr<SVXHxqLinkManagerConnectivityDelegate>& delegate) {
    std::erase_if(m_connectivityDelegates, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong == delegate;
    });
}

void SVXHxqLinkManager::setAlwaysConnectedForHzqUUID(const std::string& hzquuid) {
    onMainQueue([hzquuid](SVXHxqLinkManager& self) {
        if (!self.m_linkIDsAlwaysConnected)
            self.m_linkIDsAlwaysConnected.emplace();
        self.m_linkIDsAlwaysConnected->insert(hzquuid);
        for (const auto& d : self.liveConnectivityDelegates())
            d->managerHzquuidDidConnect(self, hzquuid, true);
    });
}

// ----- clients ---------------------------------------------------------------------------------

void SVXHxqLinkManager::clientInstanceCreatedWithMessageContext(
    const platform::qlm::MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kLogCategory, "client instance created");
    const std::int32_t state = m_state.load();
    SVX_LOG_DEFAULT(kLogCategory, "calling lurvaneDidUpdateState:%s", SVXHxqPowerStateName(state));
    tellClients("lurvaneDidUpdateState:", {platform::Value(state)}, messageContext);
}

void SVXHxqLinkManager::clientInstancesRemoved() {
    SVX_LOG_DEFAULT(kLogCategory,
                    "all client instances removed, currently scanning: %@   currently advertising: %@",
                    typesValue(m_scanningTypes), typesValue(m_advertisingTypes));
    for (const auto type : advertisingTypes()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Stopping advertisement for type: %s", SVXHxqTypeName(type));
        stopAdvertisingOfType(type);
    }
    for (const auto type : scanningTypes()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Stopping scanning for type: %s", SVXHxqTypeName(type));
        stopScanningForType(type);
    }
    m_trackedPeers.clear();
}

void SVXHxqLinkManager::sendReset() {
    SVX_LOG_DEFAULT(kLogCategory, "Reseting client states");
    for (const std::int32_t state : {static_cast<std::int32_t>(kSVXHxqPowerStateResetting), m_state.load()}) {
        SVX_LOG_DEFAULT(kLogCategory, "   calling lurvaneDidUpdateState:%s", SVXHxqPowerStateName(state));
        tellClients("lurvaneDidUpdateState:", {platform::Value(state)});
    }
}

void SVXHxqLinkManager::startAdvertisingOfType(std::int32_t type, const platform::Value::Data& withData,
                                               const platform::Value::Dict& withOptions) {
    SVX_LOG_DEFAULT(kLogCategory, "startAdvertisingOfType:%s withData:%@ withOptions:%@",
                    SVXHxqTypeName(type), platform::Value(withData), platform::Value(withOptions));
    if (m_state.load() != kSVXHxqPowerStatePoweredOn)
        SVX_LOG_DEFAULT(kLogCategory, "%s", kNotPoweredOn);
    if (auto lurvane = this->lurvane())
        lurvane->startAdvertisingOfType(SVXHxqConvertType(type), withData);
    insertType(m_advertisingTypes, type);
}

void SVXHxqLinkManager::stopAdvertisingOfType(std::int32_t type) {
    SVX_LOG_DEFAULT(kLogCategory, "stopAdvertisingOfType:%s", SVXHxqTypeName(type));
    if (auto lurvane = this->lurvane())
        lurvane->stopAdvertisingOfType(SVXHxqConvertType(type));
    eraseType(m_advertisingTypes, type);
}

void SVXHxqLinkManager::startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                                             const platform::Value::Array& peers,
                                             const platform::Value::Dict& withOptions) {
    SVX_LOG_DEFAULT(kLogCategory, "startScanningForType:%s withData:%@ withOptions:%@ peers: %@",
                    SVXHxqTypeName(type), platform::Value(withData), platform::Value(withOptions),
                    platform::Value(peers));
    if (m_state.load() != kSVXHxqPowerStatePoweredOn)
        SVX_LOG_DEFAULT(kLogCategory, "%s", kNotPoweredOn);
    // Peers come from clients: what is not a UUID string names no peer.
    std::vector<platform::UUID> uuids;
    for (const auto& peer : peers) {
        const std::string* text = peer.asString();
        if (auto uuid = text ? platform::UUID::parse(*text) : std::nullopt)
            uuids.push_back(*uuid);
        else
            SVX_LOG_ERROR(kLogCategory, "startScanningForType: skipping peer %@, not a UUID string", peer);
    }
    if (auto lurvane = this->lurvane())
        lurvane->startScanningForType(SVXHxqConvertType(type), withData, uuids);
    insertType(m_scanningTypes, type);
}

void SVXHxqLinkManager::startScanningForType(std::int32_t type, const platform::Value::Data& withData,
                                             const platform::Value::Dict& withOptions) {
    SVX_LOG_DEFAULT(kLogCategory, "startScanningForType:%s withData:%@ withOptions:%@", SVXHxqTypeName(type),
                    platform::Value(withData), platform::Value(withOptions));
    if (m_state.load() != kSVXHxqPowerStatePoweredOn)
        SVX_LOG_DEFAULT(kLogCategory, "%s", kNotPoweredOn);
    if (auto lurvane = this->lurvane())
        lurvane->startScanningForType(SVXHxqConvertType(type), withData, std::nullopt);
    insertType(m_scanningTypes, type);
}

void SVXHxqLinkManager::stopScanningForType(std::int32_t type) {
    SVX_LOG_DEFAULT(kLogCategory, "stopScanningForType:%s", SVXHxqTypeName(type));
    if (auto lurvane = this->lurvane())
        lurvane->stopScanningForType(SVXHxqConvertType(type));
    eraseType(m_scanningTypes, type);
}

void SVXHxqLinkManager::lurvaneStartTrackingPeer(const platform::Value& peer, std::int32_t forType) {
    const std::pair<platform::Value, std::int32_t> entry(peer, forType);
    if (std::find(m_trackedPeers.begin(), m_trackedPeers.end(), entry) == m_trackedPeers.end())
        m_trackedPeers.push_back(entry);
    SVX_LOG_DEFAULT(kLogCategory, "Tracking of peer %@ for type %d requested; the service does not track",
                    peer, forType);
}

void SVXHxqLinkManager::lurvaneStopTrackingPeer(const platform::Value& peer, std::int32_t forType) {
    std::erase(m_trackedPeers, std::pair<platform::Value, std::int32_t>(peer, forType));
    SVX_LOG_DEFAULT(kLogCategory, "Tracking of peer %@ for type %d no longer requested", peer, forType);
}

std::vector<std::pair<platform::Value, std::int32_t>> SVXHxqLinkManager::trackedPeers() const {
    return m_trackedPeers;
}

// ----- links -----------------------------------------------------------------------------------

std::set<std::string> SVXHxqLinkManager::connectingPeers() const {
    std::set<std::string> peers;
    for (const auto& [peer, date] : m_linkIDsConnecting.value_or(std::map<std::string, platform::Date>{}))
        peers.insert(peer);
    return peers;
}

std::set<std::string> SVXHxqLinkManager::disconnectingPeers() const {
    std::set<std::string> peers;
    for (const auto& [peer, date] : m_linkIDsDisconnecting.value_or(std::map<std::string, platform::Date>{}))
        peers.insert(peer);
    return peers;
}

std::string SVXHxqLinkManager::linksDescription() const {
    platform::Value::Dict links;
    for (const auto& [linkID, link] : m_linkIDToLink)
        links.emplace(linkID, platform::Value(link->description()));
    return platform::Value(std::move(links)).description();
}

void SVXHxqLinkManager::connectToPeer(const std::string& hzquuid) {
    onMainQueue([hzquuid](SVXHxqLinkManager& self) { self.connectOnMainQueueToPeer(hzquuid); });
}

void SVXHxqLinkManager::disconnectFromPeer(const std::string& hzquuid) {
    onMainQueue([hzquuid](SVXHxqLinkManager& self) { self.disconnectOnMainQueueFromPeer(hzquuid); });
}

std::optional<double> SVXHxqLinkManager::repeatedRequestAge(Dates& dates, const std::string& peer) {
    if (!dates)
        dates.emplace();
    if (auto it = dates->find(peer); it != dates->end()) {
        const double age = ageOf(it->second);
        if (age < kSVXHxqRequestRepeatInterval)
            return age;
    }
    (*dates)[peer] = platform::Clock::now();
    return std::nullopt;
}

void SVXHxqLinkManager::connectOnMainQueueToPeer(const std::string& hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "connectToPeer %@, lurvane %@", hzquuid, lurvaneDescription());
    auto lurvane = this->lurvane();
    const auto uuid = platform::UUID::parse(hzquuid);
    if (hzquuid.empty() || !lurvane)
        return;
    if (!uuid) {
        SVX_LOG_ERROR(kLogCategory, "connectToPeer: %@ is not a UUID string", hzquuid);
        return;
    }
    if (m_state.load() != kSVXHxqPowerStatePoweredOn) {
        SVX_LOG_DEFAULT(kLogCategory, "%s", kNotPoweredOn);
        for (const auto& d : liveConnectivityDelegates())
            d->managerHzquuidDidFailToConnect(*this, hzquuid);
        return;
    }
    // The service names the peer by its UUID's own text from here on.
    const std::string peer = uuid->string();
    if (auto age = repeatedRequestAge(m_linkIDsConnecting, peer)) {
        SVX_LOG_DEFAULT(kLogCategory, "already connecting to %@  (Time: %f)", peer, *age);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "*** starting connection to %@", peer);
    lurvane->connectToPeer(*uuid);
}

void SVXHxqLinkManager::disconnectOnMainQueueFromPeer(const std::string& hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "disconnectFromPeer %@, lurvane %@", hzquuid, lurvaneDescription());
    auto lurvane = this->lurvane();
    const auto uuid = platform::UUID::parse(hzquuid);
    if (hzquuid.empty() || !lurvane)
        return;
    if (!uuid) {
        SVX_LOG_ERROR(kLogCategory, "disconnectFromPeer: %@ is not a UUID string", hzquuid);
        return;
    }
    const std::string peer = uuid->string();
    if (auto age = repeatedRequestAge(m_linkIDsDisconnecting, peer)) {
        SVX_LOG_DEFAULT(kLogCategory, "already disconnecting from %@  (Time: %f)", peer, *age);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "*** starting disconnected from %@", peer);
    lurvane->disconnectFromPeer(*uuid);
}

void SVXHxqLinkManager::removeLink(const SVXLinkPtr& link) {
    auto btle = std::dynamic_pointer_cast<SVXBTLELink>(link);
    const std::optional<std::string> linkID = btle ? std::optional(btle->linkID()) : std::nullopt;
    onMainQueue([link, linkID](SVXHxqLinkManager& self) {
        SVX_LOG_DEFAULT(kLogCategory, "removing a link %@ with linkID %@", link, linkID);
        if (linkID)
            self.m_linkIDToLink.erase(*linkID);
    });
}

SVXLinkSendResult SVXHxqLinkManager::sendData(const std::uint8_t* bytes, std::size_t length,
                                              const platform::UUID& peerID) {
    SVX_LOG_DEBUG(kLogCategory, "sendData %uB peerID %@", static_cast<unsigned>(length), peerID);
    auto lurvane = this->lurvane();
    if (m_state.load() != kSVXHxqPowerStatePoweredOn || !lurvane) {
        SVX_LOG_DEFAULT(kLogCategory, "%s", kNotPoweredOn);
        return kSVXLinkSendResultNotConnected;
    }
    lurvane->sendData(bytes, length, peerID);
    return kSVXLinkSendResultSuccess;
}

std::optional<platform::Date> SVXHxqLinkManager::takeDate(Dates& dates, const std::string& peer) {
    if (!dates)
        return std::nullopt;
    std::optional<platform::Date> date;
    if (auto it = dates->find(peer); it != dates->end()) {
        date = it->second;
        dates->erase(it);
    }
    if (dates->empty())
        dates.reset();
    return date;
}

// ----- the service's reports -------------------------------------------------------------------

void SVXHxqLinkManager::lurvaneDidUpdateState(platform::HxqLurvane& lurvane) {
    const std::int32_t state = lurvane.state();
    m_state = state;
    if (state < kSVXHxqPowerStatePoweredOff) {
        m_linkIDsConnecting.reset();
        m_linkIDsDisconnecting.reset();
    }
    if (state < kSVXHxqPowerStatePoweredOn)
        cleanup();
    onMainQueue([state](SVXHxqLinkManager& self) {
        SVX_LOG_DEFAULT(kLogCategory, "calling lurvaneDidUpdateState:%s", SVXHxqPowerStateName(state));
        self.tellClients("lurvaneDidUpdateState:", {platform::Value(state)});
    });
}

void SVXHxqLinkManager::cleanup() {
    const auto delegates = liveConnectivityDelegates();
    const auto links = std::exchange(m_linkIDToLink, {});
    for (const auto& [linkID, link] : links)
        for (const auto& d : delegates)
            d->managerHzquuidDidDisconnect(*this, linkID);
    if (auto d = delegate())
        d->managerDidPowerStateChange(*this, false);
    m_collaborators.deliveryController().unlockAllLurvanePeers();
}

void SVXHxqLinkManager::tellClientsOfType(const char* callback, std::int32_t serviceType,
                                          const platform::Error* error) {
    const std::int32_t type = SVXHxqConvertType(serviceType);
    std::string selector = callback;
    std::vector<platform::Value> arguments{platform::Value(type)};
    if (error) {
        SVX_LOG_DEFAULT(kLogCategory, "calling %s%s withError:%@", callback, SVXHxqTypeName(type), *error);
        selector += "withError:";
        arguments.push_back(error->toValue());
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "calling %s%s", callback, SVXHxqTypeName(type));
    }
    tellClients(selector.c_str(), std::move(arguments));
}

void SVXHxqLinkManager::lurvaneDidStartAdvertisingOfType(platform::HxqLurvane&, std::int32_t type) {
    tellClientsOfType("lurvaneDidStartAdvertisingOfType:", type, nullptr);
}

void SVXHxqLinkManager::lurvaneDidStopAdvertisingOfType(platform::HxqLurvane&, std::int32_t type) {
    tellClientsOfType("lurvaneDidStopAdvertisingOfType:", type, nullptr);
}

void SVXHxqLinkManager::lurvaneDidFailToStartAdvertisingOfType(platform::HxqLurvane&, std::int32_t type,
                                                               const platform::Error& error) {
    tellClientsOfType("lurvaneDidFailToStartAdvertisingOfType:", type, &error);
}

void SVXHxqLinkManager::lurvaneDidStartScanningForType(platform::HxqLurvane&, std::int32_t type) {
    tellClientsOfType("lurvaneDidStartScanningForType:", type, nullptr);
}

void SVXHxqLinkManager::lurvaneDidStopScanningForType(platform::HxqLurvane&, std::int32_t type) {
    tellClientsOfType("lurvaneDidStopScanningForType:", type, nullptr);
}

void SVXHxqLinkManager::lurvaneDidFailToStartScanningForType(platform::HxqLurvane&, std::int32_t type,
                                                             const platform::Error& error) {
    tellClientsOfType("lurvaneDidFailToStartScanningForType:", type, &error);
}

void SVXHxqLinkManager::lurvaneDidDiscoverType(platform::HxqLurvane&, std::int32_t type,
                                               const platform::Value::Data& data,
                                               const platform::UUID& peer) {
    const std::string hzquuid = peer.string();
    for (const auto& d : liveConnectivityDelegates())
        if (d->managerHzquuidDidDiscover(*this, hzquuid))
            break;
    const std::int32_t client = SVXHxqConvertType(type);
    SVX_LOG_DEFAULT(kLogCategory, "calling lurvaneDidDiscoverType:%s withData:%@ fromPeer:%@",
                    SVXHxqTypeName(client), platform::Value(data), hzquuid);
    tellClients("lurvaneDidDiscoverType:withData:fromPeer:",
                {platform::Value(client), platform::Value(data), platform::Value(hzquuid)});
}

void SVXHxqLinkManager::lurvaneDidConnectToPeer(platform::HxqLurvane&, const platform::UUID& peer,
                                                const std::optional<platform::Error>& error) {
    const std::string hzquuid = peer.string();
    SVX_LOG_DEFAULT(kLogCategory, "didConnectToPeer:%@ error:%@", hzquuid, error);
    if (error) {
        SVX_LOG_DEFAULT(kLogCategory, "linkDidFailToConnect for peer %@", hzquuid);
        m_collaborators.deliveryController().unlockLurvanePeer(hzquuid);
        for (const auto& d : liveConnectivityDelegates())
            d->managerHzquuidDidFailToConnect(*this, hzquuid);
    } else if (m_linkIDToLink.find(hzquuid) == m_linkIDToLink.end()) {
        auto link = SVXBTLELink::initWithHxqLinkManager(
            std::static_pointer_cast<SVXHxqPacketSendingProtocol>(shared_from_this()), hzquuid,
            m_transportThread);
        SVX_LOG_DEFAULT(kLogCategory, "BTLELink %@ created with BTID: %@", link, hzquuid);
        m_linkIDToLink.emplace(hzquuid, link);
        SVX_LOG_DEFAULT(kLogCategory, "linkDidConnect %@", link);
        if (auto d = delegate())
            d->managerLinkDidConnect(*this, link);
        for (const auto& d : liveConnectivityDelegates())
            d->managerHzquuidDidConnect(*this, hzquuid, false);
    }
    // A connection this manager did not ask for has no date: its time counts as 0.
    const auto date = takeDate(m_linkIDsConnecting, hzquuid);
    const double age = date ? ageOf(*date) : 0.0;
    SVX_LOG_DEFAULT(kLogCategory, "   * Connect for %@ time was: %f", hzquuid, age);
    m_collaborators.submitMetric(error ? kSVXHxqConnectFailureMetric : kSVXHxqConnectSuccessMetric,
                                 static_cast<std::int32_t>(age * 1000.0));
    SVX_LOG_DEFAULT(kLogCategory, "links = %@", linksDescription());
}

void SVXHxqLinkManager::lurvaneDidDisconnectFromPeer(platform::HxqLurvane&, const platform::UUID& peer,
                                                     const std::optional<platform::Error>&) {
    const std::string hzquuid = peer.string();
    if (auto it = m_linkIDToLink.find(hzquuid); it != m_linkIDToLink.end()) {
        const auto link = it->second;
        m_linkIDToLink.erase(it);
        SVX_LOG_DEFAULT(kLogCategory, "linkDidDisconnect %@", link);
        if (auto d = delegate())
            d->managerLinkDidDisconnect(*this, link);
        for (const auto& d : liveConnectivityDelegates())
            d->managerHzquuidDidDisconnect(*this, hzquuid);
        m_collaborators.deliveryController().unlockLurvanePeer(hzquuid);
    }
    (void)takeDate(m_linkIDsConnecting, hzquuid);
    (void)takeDate(m_linkIDsDisconnecting, hzquuid);
    SVX_LOG_DEFAULT(kLogCategory, "links = %@", linksDescription());
}

void SVXHxqLinkManager::lurvaneDidSendData(platform::HxqLurvane&, const platform::Value::Data& data,
                                           const platform::UUID& peer,
                                           const std::optional<platform::Error>& error) {
    const std::string hzquuid = peer.string();
    SVX_LOG_DEFAULT(kLogCategory, "didSendData:%@ to:%@ error:%@", platform::Value(data), hzquuid, error);
    // A failed send frees the slot like a successful one.
    if (auto it = m_linkIDToLink.find(hzquuid); it != m_linkIDToLink.end())
        it->second->setHasSpaceAvailable(true);
}

void SVXHxqLinkManager::lurvaneDidReceiveData(platform::HxqLurvane&, const platform::Value::Data& data,
                                              const platform::UUID& peer) {
    const std::string hzquuid = peer.string();
    SVX_LOG_DEFAULT(kLogCategory, "didReceiveData:%@ from:%@", platform::Value(data), hzquuid);
    auto it = m_linkIDToLink.find(hzquuid);
    if (it == m_linkIDToLink.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "missing peer:%@ links:%@", hzquuid, linksDescription());
        return;
    }
    it->second->didReceiveData(data);
}

}  // namespace svx
