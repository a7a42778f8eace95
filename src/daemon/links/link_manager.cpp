/*
 * Keeps, for each device, a table of links by kind and picks the connected one with the least
 * header overhead as the current link that packets go out on. Links report connects, disconnects
 * and packets here; each connect or removal leads to setBestLinkToCurrent, which updates the
 * current link and tells the delegate and the delivery controller. For the default paired device
 * it also trades interface addresses with the peer, so that traffic can move between Bluetooth and
 * Wi-Fi. A fixed-destination mode, chosen by settings, replaces Bluetooth with one UDP link. The
 * tables carry no lock: manager events and timers hop to the transport thread before touching
 * them, and calls to the delivery controller hop to the main queue.
 */
#include "daemon/links/link_manager.h"

#include <utility>
#include <vector>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/monotonic_time.h"
#include "daemon/core/power_event_log.h"
#include "daemon/core/qld_logging.h"
#include "daemon/links/btle_link.h"
#include "daemon/links/quarnet_link.h"
#include "daemon/links/udp_global_link.h"
#include "daemon/links/udp_link.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "LinkManager";
constexpr const char* kSettingsDomain = "com.orvale.svx";
constexpr const char* kDemoSettingsDomain = "com.orvale.demo-settings";
// These two codes go to the optional trace hook, and only for packets whose first byte carries
// kSVXLinkTraceFlag.
constexpr std::uint32_t kTraceSend = 0x2B09003C;
constexpr std::uint32_t kTraceReceive = 0x2B090048;
constexpr const char* kNoGlobalLinkLogLine = "No UDPGlobalLink is found.";
constexpr const char* kNoGlobalLinkDescription = "No UDPGlobalLink is found";
constexpr const char* kNoQuarnetLink = "No quarnetLink is found.";

// A missing key, a value that is not a string and an empty string all come back as nullopt, so
// readSettings treats an empty setting as one that is not set.
std::optional<std::string> stringSetting(const char* key, const char* domain) {
    const platform::Value value = platform::Preferences::shared().copyValue(key, domain);
    if (const std::string* text = value.asString(); text && !text->empty())
        return *text;
    return std::nullopt;
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// Returns at least one part, even for empty text, and keeps empty parts: "a=b" split at '=' gives
// "a" and "b", while "a=" gives "a" and "". Callers therefore test the number of parts instead of
// looking for an empty result.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}
}  // namespace

// ----- creation and start ----------------------------------------------------------------------

std::shared_ptr<SVXLinkManager> SVXLinkManager::initWithDelegate(std::weak_ptr<SVXLinkDelegate> delegate,
                                                                 Collaborators collaborators) {
    // Link work is posted to the transport thread and later code uses the pointer without a test,
    // so creation fails with null when there is none.
    if (!collaborators.transportThread)
        return nullptr;
    // The object must be owned by a shared_ptr before it hands itself out as a delegate; inside
    // the constructor weak_from_this would still be empty. That is why the Bluetooth manager is
    // made here and not in the constructor.
    std::shared_ptr<SVXLinkManager> manager(
        new SVXLinkManager(std::move(delegate), std::move(collaborators)));
    // Settings come first because m_hasFixedDestination decides whether a Bluetooth manager exists
    // at all. In fixed mode m_btLinkManager stays null, which is why its users test it.
    manager->readSettings();
    if (!manager->m_hasFixedDestination) {
        // No paired identifier is passed at this point; addPairedDevice supplies one later through
        // updatePairedDevice. The Bluetooth manager itself is started in start(), not here.
        manager->m_btLinkManager =
            SVXBTLinkManager::initWithDelegate(manager, std::nullopt, manager->m_collaborators.btLinkManager);
        if (manager->m_btLinkManager)
            manager->startNetworkInterfaceListener(true);
        manager->m_isCentral = true;
    }
    manager->startReporter();
    manager->createWiFiManagerClient();
    return manager;
}

SVXLinkManager::SVXLinkManager(std::weak_ptr<SVXLinkDelegate> delegate, Collaborators collaborators)
    : m_delegate(std::move(delegate)), m_collaborators(std::move(collaborators)) {
    // The Bluetooth manager gets its own collaborator struct, so the thread is copied into it;
    // both managers then work on the same transport thread.
    m_collaborators.btLinkManager.transportThread = m_collaborators.transportThread;
    // Missing collaborators fall back to the shared instances here, once, because later code
    // dereferences gxrExchange and wifiManager without testing them.
    if (!m_collaborators.gxrExchange)
        m_collaborators.gxrExchange = platform::GxrMetricExchange::sharedInstance();
    if (!m_collaborators.wifiManager)
        m_collaborators.wifiManager = platform::WiFiManager::sharedInstance();
}

void SVXLinkManager::readSettings() {
    // An injected query wins over the device's own answer. The result is stored once, and
    // newUDPLinkForDeviceUniqueID copies it into the links it creates.
    m_isInternalInstall = m_collaborators.isInternalInstall
                              ? m_collaborators.isInternalInstall()
                              : platform::DeviceSupport::shared().isInternalInstall();
    auto& preferences = platform::Preferences::shared();
    // Demo mode needs both the flag and the matching program number. With the flag off or absent,
    // m_demoMode keeps its initial value and the number is not read.
    if (preferences.copyValue("StoreDemoMode", kDemoSettingsDomain).asBool().value_or(false))
        m_demoMode =
            preferences.copyValue("FProgramNumber", kDemoSettingsDomain).asIntegral().value_or(0) == 5;
    m_fixedInterface = stringSetting("FixedInterface", kSettingsDomain);
    m_fixedInterfaceDestination = stringSetting("FixedInterfaceDestination", kSettingsDomain);
    // Fixed mode takes both settings or neither. With just one of them set, both members are
    // reset, so m_fixedInterface has a value only in fixed mode; processInterfaceAddressCommand
    // passes it on when it parses addresses.
    if (m_fixedInterface && m_fixedInterfaceDestination) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Both FixedInterface [%@] and FixedInterfaceDestination [%@] are set. Setting up UDPLink only.",
            *m_fixedInterface, *m_fixedInterfaceDestination);
        m_hasFixedDestination = true;
    } else {
        m_fixedInterface.reset();
        m_fixedInterfaceDestination.reset();
        m_hasFixedDestination = false;
    }
}

// Weak pointers to this object no longer lock here, so queued transport blocks and timers that
// still run find no manager and do nothing. Wi-Fi, the callback and the managers are let go before
// the links are invalidated.
SVXLinkManager::~SVXLinkManager() {
    m_dynamicStore.reset();
    bringUpWiFi(false);
    if (m_hasWiFiDevice)
        m_collaborators.wifiManager->registerAutoJoinNotificationCallback(platform::Queue::main(), {});
    if (m_btLinkManager)
        m_btLinkManager->stop();
    // The Hxq manager may be the shared instance. A manager that was never started has not set
    // itself as delegate there, and so must not clear whatever delegate is in place.
    if (m_hxqDelegateSet)
        hxqLinkManager().setDelegate({});
    closeReporter();
    for (auto& [key, table] : m_hzquuidToLinks)
        for (auto& [linkKey, link] : table)
            if (link->respondsToInvalidate())
                link->invalidate();
}

// Runs after initWithDelegate, once the caller holds the manager. The Hxq delegate is registered
// together with the transport thread, and the fixed link comes last because setting it up can
// already call the delegate.
void SVXLinkManager::start() {
    if (m_btLinkManager)
        m_btLinkManager->start();
    hxqLinkManager().setDelegate(weak_from_this(), m_collaborators.transportThread);
    m_hxqDelegateSet = true;
    if (m_hasFixedDestination)
        setUpFixedDestination();
}

std::string SVXLinkManager::description() const {
    return platform::format("<SVXLinkManager %p>", static_cast<const void*>(this));
}

// An injected controller wins over the shared instance. Callers get a reference, and the queued
// calls keep its address, so the controller has to outlive them.
SVXUTunDeliveryController& SVXLinkManager::deliveryController() const {
    return m_collaborators.deliveryController ? *m_collaborators.deliveryController
                                              : SVXUTunDeliveryController::sharedInstance();
}

SVXHxqLinkManager& SVXLinkManager::hxqLinkManager() const {
    return m_collaborators.hxqLinkManager ? *m_collaborators.hxqLinkManager
                                          : SVXHxqLinkManager::sharedInstance();
}

// Runs work on the transport thread with the manager held alive for the length of the call. The
// block holds only a weak pointer, so queued work does not prolong the manager's life, and it is
// dropped when the block is cancelled or the manager is gone. Work gets the manager as an argument
// and need not capture it.
void SVXLinkManager::onTransportThread(std::function<void(SVXLinkManager&)> work) {
    m_collaborators.transportThread->addBlock(
        [weak = weak_from_this(), work = std::move(work)](bool cancelled) {
            if (cancelled)
                return;
            if (auto self = weak.lock())
                work(*self);
        });
}

// The controller is looked up now, on the calling thread, and the call runs later. Unlike
// onTransportThread, it runs even if the manager has gone by then, so the call must capture plain
// values and not the manager.
void SVXLinkManager::onMainQueue(std::function<void(SVXUTunDeliveryController&)> call) {
    SVXUTunDeliveryController* controller = &deliveryController();
    platform::Queue::main().async([controller, call = std::move(call)] { call(*controller); });
}

// Events arrive as an SVXLinkEventSource, which the manager itself is as well. A source that is
// not an SVXLink gives null, so callers that need a link must test the result.
SVXLinkPtr SVXLinkManager::linkPtr(SVXLinkEventSource& source) const {
    auto* link = dynamic_cast<SVXLink*>(&source);
    return link ? link->shared_from_this() : nullptr;
}

// ----- fixed-destination mode ------------------------------------------------------------------

void SVXLinkManager::setUpFixedDestination() {
    // The setting has two forms: a single address, or a list such as "a=X/b=Y" that maps device
    // IDs to addresses. One UDP link serves either form, and a colon anywhere in the text picks IP
    // version 1 for its socket, since IPv6 addresses contain colons; otherwise the version is 0.
    const std::string& text = *m_fixedInterfaceDestination;
    const int ipVersion = text.find(':') != std::string::npos ? 1 : 0;
    // The link is filed under the default paired device whatever device IDs the list names, and
    // sendFixed looks it up there.
    auto link = newUDPLinkForDeviceUniqueID(std::nullopt, kSVXDefaultPairedDeviceID, ipVersion,
                                            kSVXLinkManagerFixedPort);
    if (text.find('=') == std::string::npos) {
        // An address that cannot be parsed leaves the link without a destination; the set-up still
        // goes on.
        auto destination = platform::SVXSockAddrWrapper::wrapperWithAddressString(
            text, kSVXLinkManagerFixedPort, *m_fixedInterface);
        if (destination)
            link->setDestinationAddress(destination, true, std::nullopt);
    } else {
        std::map<platform::SVXSockAddrWrapper, std::string> destinationToDeviceID;
        // "a=X/c/b=Y" splits into "a=X", "c" and "b=Y". The middle piece has one part instead of
        // two and is skipped, as is a piece with a bad address, so one wrong entry does not spoil
        // the others.
        for (const auto& piece : split(text, '/')) {
            const auto parts = split(piece, '=');
            if (parts.size() != 2)
                continue;
            auto destination = platform::SVXSockAddrWrapper::wrapperWithAddressString(
                parts[1], kSVXLinkManagerFixedPort, *m_fixedInterface);
            if (!destination)
                continue;
            // Two maps are filled in opposite directions: sendFixed looks up the address for a
            // device ID, while the link is given the device ID for an address. If an ID appears
            // twice, the later address wins for sending, but both addresses stay in the map given
            // to the link.
            m_deviceIDToUDPDestinations[parts[0]] = *destination;
            destinationToDeviceID[*destination] = parts[0];
            SVX_LOG_DEFAULT(kLogCategory, "added mapping device ID [%@] to destination [%@]", parts[0],
                            destination->description());
        }
        link->setDestinationAddressToDeviceIDMap(destinationToDeviceID);
    }
    // This makes the link current only if it is already connected. Otherwise the same call in
    // linkDidConnectForDeviceUniqueID does it later.
    setBestLinkToCurrent(kSVXDefaultPairedDeviceID);
    // No Bluetooth link exists in this mode to show that the device is near, so nearness is set by
    // hand and reported at once.
    m_isDefaultDeviceNearby = true;
    nearbyChangedForDefaultDevice();
}

// Returns the device's local UDP link and creates it on first use. When the link exists already,
// the identifier, IP version and port passed in are ignored, so the values of the first call hold
// until the link is removed.
std::shared_ptr<SVXUDPLink> SVXLinkManager::newUDPLinkForDeviceUniqueID(
    const SVXOptionalString& deviceUniqueID, const std::string& hzquuid, int ipVersion, std::uint16_t port) {
    auto& table = m_hzquuidToLinks[hzquuid];
    // The static cast relies on this key holding nothing but an SVXUDPLink: the table is filled
    // under it here, and by fileLink, which takes the key from the link's real type.
    if (auto it = table.find(kSVXLinkLocalUDPKey); it != table.end())
        return std::static_pointer_cast<SVXUDPLink>(it->second);
    auto link = std::make_shared<SVXUDPLink>(deviceUniqueID, hzquuid, m_collaborators.transportThread);
    link->setDelegate(weak_from_this());
    link->setInternalInstallQuery([internal = m_isInternalInstall] { return internal; });
    // processLMCommandPacket accepts interface commands from this kind of link because of this
    // restriction. Turning it off would let other senders change the paired device's address and
    // link choice.
    link->setAcceptsOnlyKnownSources(true);
    // The link is filed and has its delegate before the socket is made, so an event raised while
    // the socket comes up already finds it in the table.
    table[kSVXLinkLocalUDPKey] = link;
    link->setPort(port);
    const auto interfaces = link->newSocketWithIPVersion(ipVersion, false);
    SVX_LOG_DEFAULT(kLogCategory, "created new UDPLink %@ state %s with %u interfaces", link,
                    SVXLinkStateLabel(link->state()),
                    static_cast<unsigned>(interfaces ? interfaces->size() : 0));
    return link;
}

// ----- send path -------------------------------------------------------------------------------

void SVXLinkManager::count(std::uint32_t result, std::int32_t length) {
    // A delivered packet adds its length to the byte total, with a negative length counted as 0,
    // and any other result counts as one drop. Sends that never reach a link add their drop
    // themselves and do not come through here.
    if (SVXLinkSendResultIsDelivered(result)) {
        m_counters.bytesSent += static_cast<std::uint64_t>(length > 0 ? length : 0);
        ++m_counters.packetsSent;
    } else {
        ++m_counters.packetsDropped;
    }
}

// With no reporter timer running, the sends themselves drive the report. sendPacketBuffer calls
// this only for internal installs and in demo mode, and the result of the report is not used.
void SVXLinkManager::generateReportWhenNoTimer() {
    if (!m_reporterTimer)
        (void)generateLinkReport(SVXMonotonicTime(), false);
}

// Hands one packet to one link, then logs and counts the outcome. Callers must have checked the
// link and must not touch the packet afterwards.
SVXLinkSendResult SVXLinkManager::sendOnLink(SVXLink& link, platform::SVXLinkPacketBuffer* packet,
                                             const SVXOptionalString& deviceUniqueID,
                                             const std::string& hzquuid, bool trace) {
    if (trace && m_collaborators.btLinkManager.linkEnvironment.trace)
        m_collaborators.btLinkManager.linkEnvironment.trace(kTraceSend);
    // The length is read first: the link owns the buffer once it has it.
    const std::int32_t length = packet->length;
    const SVXLinkSendResult result = link.sendPacketBuffer(packet, deviceUniqueID, hzquuid);
    // Every result but plain success is logged, while SVXLinkSendResultIsDelivered alone decides
    // whether the packet counts as sent or dropped. A log line therefore need not mean that the
    // packet was lost.
    if (result != kSVXLinkSendResultSuccess)
        SVX_LOG_DEFAULT(kLogCategory, "sending a packet over %@ (%uB) = %s", link.description(),
                        static_cast<unsigned>(length), SVXLinkSendResultLabel(result));
    count(result, length);
    return result;
}

// Takes over the packet on each path past the null test: it goes to a link or is released unless
// the caller owns it. After the call the caller must not use a buffer that it does not own. A null
// packet gives InvalidParameter and changes no counter.
SVXLinkSendResult SVXLinkManager::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                                   const SVXOptionalString& deviceUniqueID,
                                                   const std::string& hzquuid) {
    if (!packet)
        return kSVXLinkSendResultInvalidParameter;
    // The flag is in the first byte, which may be read only when there is data and the length is
    // above zero. It is read now because the link owns the buffer after the send.
    const bool trace = packet->data && packet->length > 0 && (packet->data[0] & kSVXLinkTraceFlag);
    // Fixed-mode sending applies on internal installs and in demo mode. In other cases the packet
    // goes by the current link, as set by setBestLinkToCurrent.
    if (m_isInternalInstall || m_demoMode) {
        generateReportWhenNoTimer();
        if (m_hasFixedDestination)
            return sendFixed(packet, deviceUniqueID, hzquuid, trace);
    }
    const SVXLinkPtr link = currentLinkForDevice(hzquuid);
    // There is nothing to queue on, so the packet is dropped and the sender has to retry. The drop
    // also triggers a connection attempt for other devices; the default paired device is left out
    // because its connection belongs to the Bluetooth manager.
    if (!link) {
        ++m_counters.packetsDropped;
        SVX_LOG_DEFAULT(kLogCategory, "no current link for %@", hzquuid);
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        if (hzquuid != kSVXDefaultPairedDeviceID) {
            SVX_LOG_DEFAULT(kLogCategory, "No current link for %@ -- asking Heskel to connect.", hzquuid);
            hxqLinkManager().connectToPeer(hzquuid);
        }
        return kSVXLinkSendResultNotConnected;
    }
    // The entry in the current-link map can outlast the link's connected state, so the state is
    // tested again for each packet. startLinkForDeviceUniqueID then decides whether a new
    // connection has to be asked for.
    if (link->state() != kSVXLinkStateConnected) {
        ++m_counters.packetsDropped;
        SVX_LOG_DEFAULT(kLogCategory, "dropped data for device %@", hzquuid);
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        startLinkForDeviceUniqueID(deviceUniqueID, hzquuid);
        return kSVXLinkSendResultNotConnected;
    }
    return sendOnLink(*link, packet, deviceUniqueID, hzquuid, trace);
}

// With a device map in place, a mapped device is reached over the shared UDP link at its own
// address, the default paired device is refused, and any other device uses its own current link.
// With maps for a and b, a packet for a goes to a's address, while one for c needs a connected
// link filed under c. With no map, each device uses its current link.
SVXLinkSendResult SVXLinkManager::sendFixed(platform::SVXLinkPacketBuffer* packet,
                                            const SVXOptionalString& deviceUniqueID,
                                            const std::string& hzquuid, bool trace) {
    // Refusal releases the packet and counts the drop, but unlike sendPacketBuffer it does not ask
    // any manager to connect.
    auto refuse = [&] {
        platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        ++m_counters.packetsDropped;
        return kSVXLinkSendResultNotConnected;
    };
    if (!m_deviceIDToUDPDestinations.empty()) {
        auto destination = m_deviceIDToUDPDestinations.find(hzquuid);
        if (destination != m_deviceIDToUDPDestinations.end()) {
            // The link comes from the default device's entry, not from the target's. Its state is
            // not tested here: an entry in the map is enough, and the link's own result tells
            // whether the packet went out.
            auto udp = std::dynamic_pointer_cast<SVXUDPLink>(currentLinkForDevice(kSVXDefaultPairedDeviceID));
            if (!udp)
                return refuse();
            // The length is saved before the send, because the link takes the buffer over and the
            // log and the counter need the value afterwards.
            const std::int32_t length = packet->length;
            const SVXLinkSendResult result =
                udp->sendPacketBufferToDestination(packet, destination->second, std::nullopt);
            if (result != kSVXLinkSendResultSuccess)
                SVX_LOG_DEFAULT(kLogCategory, "sending a packet over %@ (%uB) = %s", udp->description(),
                                static_cast<unsigned>(length), SVXLinkSendResultLabel(result));
            count(result, length);
            return result;
        }
        if (hzquuid == kSVXDefaultPairedDeviceID)
            return refuse();
    }
    const SVXLinkPtr link = currentLinkForDevice(hzquuid);
    if (!link || link->state() != kSVXLinkStateConnected)
        return refuse();
    return sendOnLink(*link, packet, deviceUniqueID, hzquuid, trace);
}

// True means that a current link has been chosen, not that it is connected at this moment.
// sendPacketBuffer checks the link's state separately.
bool SVXLinkManager::isConnectedToDeviceID(const std::string& hzquuid) const {
    return m_deviceIDToCurrentLink.count(hzquuid) != 0;
}

SVXLinkPtr SVXLinkManager::currentLinkForDevice(const std::string& hzquuid) const {
    auto it = m_deviceIDToCurrentLink.find(hzquuid);
    return it == m_deviceIDToCurrentLink.end() ? nullptr : it->second;
}

// Returns a copy, so a caller can walk it while links are filed or removed. An unknown device
// gives an empty map and adds no entry.
std::map<std::string, SVXLinkPtr> SVXLinkManager::linksForDevice(const std::string& hzquuid) const {
    auto it = m_hzquuidToLinks.find(hzquuid);
    return it == m_hzquuidToLinks.end() ? std::map<std::string, SVXLinkPtr>() : it->second;
}

// ----- filing and choosing ---------------------------------------------------------------------

const char* SVXLinkManager::linkKeyForLink(const SVXLink& link) {
    // The concrete type alone decides the key, and a device's table has one slot per key. Two
    // links of the same kind thus cannot be filed for one device, and a type not listed here falls
    // under kSVXLinkNoneKey.
    if (dynamic_cast<const SVXBTLink*>(&link))
        return kSVXLinkBTKey;
    if (dynamic_cast<const SVXBTLELink*>(&link))
        return kSVXLinkBTLEKey;
    if (dynamic_cast<const SVXUDPLink*>(&link))
        return kSVXLinkLocalUDPKey;
    // The quick relay link stands where the global UDP link would.
    if (dynamic_cast<const SVXUDPGlobalLink*>(&link) || dynamic_cast<const SVXQuarnetLink*>(&link))
        return kSVXLinkGlobalUDPKey;
    return kSVXLinkNoneKey;
}

// Puts a link from one of the link managers into its device's table. It does not make it current:
// that happens when the link reports its connection, or when a change of suspension makes the
// manager choose again.
void SVXLinkManager::fileLink(const SVXLinkPtr& link) {
    const std::string key = link->hzquuid();
    const std::string linkKey = linkKeyForLink(*link);
    auto& table = m_hzquuidToLinks[key];
    // A link of the same kind is invalidated and replaced. Its disconnect report may still arrive
    // later, and removeLinkForDeviceID then sees that the slot holds another link and leaves it
    // alone.
    if (auto it = table.find(linkKey); it != table.end()) {
        if (it->second->respondsToInvalidate())
            it->second->invalidate();
        table.erase(it);
    }
    table[linkKey] = link;
    link->setDelegate(weak_from_this());
    // A Bluetooth link to the default device proves that it is near, so this is told at once,
    // while the loss of nearness waits for a timer. If the device prefers infrastructure Wi-Fi,
    // the new link is suspended before it starts; suspendBTLink looks the link up in the table, so
    // it must be filed by now.
    if (linkKey == kSVXLinkBTKey && key == kSVXDefaultPairedDeviceID) {
        m_isDefaultDeviceNearby = true;
        nearbyChangedForDefaultDevice();
        if (m_doesDefaultDevicePreferInfraWiFi)
            suspendBTLink(true, key);
    }
    if (link->respondsToStart())
        link->start();
}

// Picks the connected link with the smallest header overhead. The comparison is strict, so on a
// tie the first in key order stays: connected links with overheads 40, 28 and 28 give the second
// one. A link whose overhead is still unknown does not beat the starting bound, and if none
// qualifies the result is null.
SVXLinkPtr SVXLinkManager::selectBestLink(const std::map<std::string, SVXLinkPtr>& table) {
    SVXLinkPtr best;
    std::uint32_t bound = kSVXLinkHeaderOverheadUnknown;
    for (const auto& [linkKey, link] : table) {
        if (link->state() == kSVXLinkStateConnected && link->headerOverhead() < bound) {
            best = link;
            bound = link->headerOverhead();
        }
    }
    return best;
}

// The one place where the choice of link is made again. It is called after connects, removals and
// changes of suspension, and returns early when the choice is the same, so extra calls send no
// repeated notices.
void SVXLinkManager::setBestLinkToCurrent(const std::string& hzquuid) {
    const SVXLinkPtr old = currentLinkForDevice(hzquuid);
    auto table = m_hzquuidToLinks.find(hzquuid);
    const SVXLinkPtr best = table == m_hzquuidToLinks.end() ? nullptr : selectBestLink(table->second);
    if (best == old)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "set current link from %@ to %@ for hzquuid %@ deviceUniqueID", old, best,
                    hzquuid);
    // Outside fixed mode the default paired device takes a longer path, since its change of link
    // also drives Wi-Fi, the held-back notices and the link type. That path updates the
    // current-link map itself.
    if (hzquuid == kSVXDefaultPairedDeviceID && !m_hasFixedDestination) {
        processLinkChangeForDefaultDevice(old, best);
        return;
    }
    auto delegate = m_delegate.lock();
    if (best) {
        // The map is changed before anyone is told, so a delegate that calls back into
        // isConnectedToDeviceID or sendPacketBuffer sees the new state. The same holds for the
        // erase below.
        m_deviceIDToCurrentLink[hzquuid] = best;
        // In fixed mode a change for any device is reported as connectivity of the default device,
        // because one UDP link stands for all of them.
        if (m_hasFixedDestination) {
            connectivityChangedForDefaultDevice(true);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "sending UTunController didConnectForDevice %@", hzquuid);
            if (delegate)
                delegate->linkDidConnectForDeviceUniqueID(*this, std::nullopt, hzquuid);
        }
    } else {
        m_deviceIDToCurrentLink.erase(hzquuid);
        if (m_hasFixedDestination) {
            connectivityChangedForDefaultDevice(false);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "sending UTunController didDisconnectForDevice %@", hzquuid);
            if (delegate)
                delegate->linkDidDisconnectForDeviceUniqueID(*this, std::nullopt, hzquuid);
        }
    }
}

// Moves the default device from one link to another and carries out what follows from it. From
// Bluetooth to UDP, for example, wasBT is true and isBT false: the handshake runs, connectivity is
// told as false for now, and the type becomes infrastructure Wi-Fi.
void SVXLinkManager::processLinkChangeForDefaultDevice(const SVXLinkPtr& from, const SVXLinkPtr& to) {
    const bool wasBT = std::dynamic_pointer_cast<SVXBTLink>(from) != nullptr;
    const bool isBT = std::dynamic_pointer_cast<SVXBTLink>(to) != nullptr;
    if (wasBT != isBT)
        m_isDefaultDeviceUsingBTLink = isBT;
    // Only a Bluetooth link counts as connected straight away. For a UDP link connectivity is
    // first told as false, and becomes true in processInterfaceAddressCommand when the peer's
    // address arrives over UDP while Wi-Fi is up.
    bool notify = false;
    if (to) {
        m_deviceIDToCurrentLink[kSVXDefaultPairedDeviceID] = to;
        if (isBT)
            connectivityChangedForDefaultDevice(true);
        else
            notify = true;
    } else {
        m_deviceIDToCurrentLink.erase(kSVXDefaultPairedDeviceID);
        notify = true;
    }
    bool started = true;
    // The handshake runs only when the device moves onto or off Bluetooth. A change between no
    // link and a UDP link leaves both flags equal, skips this and keeps started true.
    if (wasBT != isBT)
        started = startUDPLinkHandshakeForDefaultDevice(wasBT, m_doesDefaultDevicePreferInfraWiFi);
    if (notify) {
        // This must be set before the call below, which reads it. While it is set, the delivery
        // controller is not told of the loss, so a short switch of links can pass without it
        // noticing.
        m_hasDelayedNoConnectivityNotification = started;
        connectivityChangedForDefaultDevice(false);
    }
    // Any link that is not Bluetooth counts as infrastructure Wi-Fi here. Replacing one such link
    // by another thus keeps the type, and the steps below are skipped.
    const SVXLinkType type = isBT ? kSVXLinkTypeTarrow : to ? kSVXLinkTypeInfraWifi : kSVXLinkTypeNone;
    if (type == m_currentDefaultDeviceLinkType)
        return;
    const std::string text = to ? to->linkTypeString() : "NoLink";
    SVX_LOG_DEFAULT(kLogCategory, "Link type changed from %d to %d, current link: %@",
                    static_cast<int>(m_currentDefaultDeviceLinkType), static_cast<int>(type), text);
    if (type == kSVXLinkTypeTarrow)
        clearWiFiAssociationPowerAssertion();
    SVXLogPowerEvent("SVX Local Link",
                     platform::Value(platform::Value::Dict{{"SVXLinkType", platform::Value(text)}}));
    m_currentDefaultDeviceLinkType = type;
    // Link recommendations are subscribed to only while the device is on infrastructure Wi-Fi
    // because it prefers it. Every other change of type ends the subscription.
    if (type == kSVXLinkTypeInfraWifi && m_doesDefaultDevicePreferInfraWiFi)
        subscribeToGxrForLinkRecommendation();
    else
        unsubscribeFromGxrForLinkRecommendation();
    m_collaborators.gxrExchange->handleActiveLinkChange(
        static_cast<std::uint32_t>(getGxrLinkTypeFromSVXLinkType(type)));
}

// Keeps two last-sent values because two listeners are told at different times: the delegate at
// once, the delivery controller only when no delay is pending. Suppose both last heard true. A
// false under delay reaches the delegate alone; if true follows, the delegate hears it, the delay
// is cleared, and the controller, whose value never changed, hears nothing of the gap.
void SVXLinkManager::connectivityChangedForDefaultDevice(bool connected) {
    if (connected)
        m_hasDelayedNoConnectivityNotification = false;
    if (connected != m_lastSentDefaultDeviceConnectivity) {
        SVX_LOG_DEFAULT(kLogCategory, "_connectivityChangedForDefaultDevice: %@ -> %@",
                        yesNo(m_lastSentDefaultDeviceConnectivity), yesNo(connected));
        m_lastSentDefaultDeviceConnectivity = connected;
        if (auto delegate = m_delegate.lock()) {
            if (connected)
                delegate->linkDidConnectForDeviceUniqueID(*this, std::nullopt, kSVXDefaultPairedDeviceID);
            else
                delegate->linkDidDisconnectForDeviceUniqueID(*this, std::nullopt, kSVXDefaultPairedDeviceID);
        }
    }
    if (m_hasDelayedNoConnectivityNotification) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "_connectivityChangedForDefaultDevice NOT(delay) sending defaultPeerConnectivityChanged: %@",
            yesNo(connected));
        return;
    }
    if (connected != m_lastSentDefaultPeerConnectivity) {
        m_lastSentDefaultPeerConnectivity = connected;
        // The value is captured by copy, so the controller hears the state that was current when
        // the call was queued, in the order of the changes.
        onMainQueue([connected](SVXUTunDeliveryController& controller) {
            controller.defaultPeerConnectivityChanged(connected);
        });
    }
}

// Tells the controller only when nearness differs from what was last sent. If the device drops and
// returns before the nearby timer fires, the values match again and nothing is sent.
void SVXLinkManager::nearbyChangedForDefaultDevice() {
    if (m_isDefaultDeviceNearby == m_lastSentDefaultDeviceNearby)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "_nearbyChangedForDefaultDevice: %@ -> %@",
                    yesNo(m_lastSentDefaultDeviceNearby), yesNo(m_isDefaultDeviceNearby));
    m_lastSentDefaultDeviceNearby = m_isDefaultDeviceNearby;
    // The value told is the one held when the queued call runs, read back on this thread.
    auto weak = weak_from_this();
    auto thread = m_collaborators.transportThread;
    SVXUTunDeliveryController* controller = &deliveryController();
    platform::Queue::main().async([weak, thread, controller] {
        bool nearby = false;
        bool alive = false;
        // The main queue waits here until the transport thread has run the block, which is why the
        // block may capture locals by reference. For the same reason the transport thread must
        // never wait for the main queue, or both would stop. If the manager is gone, alive stays
        // false and the controller is not called.
        thread->addSyncBlock([&] {
            if (auto self = weak.lock()) {
                nearby = self->m_lastSentDefaultDeviceNearby;
                alive = true;
            }
        });
        if (alive)
            controller->defaultPeerNearbyChanged(nearby);
    });
}

// Gives a lost device time to come back before its loss is told. Callers set
// m_isDefaultDeviceNearby to false first; fileLink may set it to true again meanwhile, and the
// block looks at the state when it runs, so the timer is never cancelled.
void SVXLinkManager::startNearbyTimer() {
    auto weak = weak_from_this();
    auto thread = m_collaborators.transportThread;
    platform::Queue::main().asyncAfter(kSVXLinkManagerNearbyDelay, [weak, thread] {
        thread->addBlock([weak](bool cancelled) {
            auto self = weak.lock();
            if (cancelled || !self)
                return;
            self->nearbyChangedForDefaultDevice();
            // The flag has to be cleared before the call, because
            // connectivityChangedForDefaultDevice returns early while it is set. This is where a
            // held-back loss finally reaches the delivery controller.
            if (self->m_hasDelayedNoConnectivityNotification) {
                self->m_hasDelayedNoConnectivityNotification = false;
                self->connectivityChangedForDefaultDevice(false);
            }
        });
    });
}

// Works on the default paired device whatever identifier is passed. It also sets the Wi-Fi
// preference, so the two are changed together.
void SVXLinkManager::suspendBTLink(bool suspend, const std::string&) {
    auto table = m_hzquuidToLinks.find(kSVXDefaultPairedDeviceID);
    std::shared_ptr<SVXBTLink> bt;
    if (table != m_hzquuidToLinks.end())
        if (auto it = table->second.find(kSVXLinkBTKey); it != table->second.end())
            bt = std::dynamic_pointer_cast<SVXBTLink>(it->second);
    // The preference is stored even when there is no Bluetooth link, so that fileLink can suspend
    // a link that arrives later. It is stored before the link is chosen again because
    // processLinkChangeForDefaultDevice reads it.
    m_doesDefaultDevicePreferInfraWiFi = suspend;
    if (bt) {
        SVX_LOG_DEFAULT(kLogCategory, "_suspendBTLink %@ -> %@", yesNo(bt->isLinkSuspended()),
                        yesNo(suspend));
        if (bt->isLinkSuspended() != suspend) {
            bt->suspendLink(suspend);
            setBestLinkToCurrent(kSVXDefaultPairedDeviceID);
        }
    } else if (!suspend) {
        setBestLinkToCurrent(kSVXDefaultPairedDeviceID);
    }
}

// ----- removal ---------------------------------------------------------------------------------

void SVXLinkManager::removeLinkForDeviceID(const std::string& hzquuid, const std::string& linkKey,
                                           const SVXLinkPtr& verifyWith) {
    // Removes one link and chooses the current one again. A given verifyWith must be the very link
    // in the slot, so a late disconnect report cannot remove the link that replaced its sender.
    // Null removes whatever the slot holds, as powerOff needs.
    auto table = m_hzquuidToLinks.find(hzquuid);
    if (table == m_hzquuidToLinks.end())
        return;
    auto it = table->second.find(linkKey);
    if (it == table->second.end())
        return;
    if (verifyWith && verifyWith != it->second)
        return;
    if (verifyWith)
        SVX_LOG_DEFAULT(kLogCategory, "removing %@ from links for device %@", verifyWith, hzquuid);
    else
        SVX_LOG_DEFAULT(kLogCategory, "removing %@ from links for device %@", "a BT/BTLE link", hzquuid);
    // The local reference keeps the link alive past the erase. It leaves the table before it is
    // invalidated, so whatever invalidation sets off does not find it there.
    SVXLinkPtr existing = it->second;
    table->second.erase(it);
    if (existing->respondsToInvalidate())
        existing->invalidate();
    setBestLinkToCurrent(hzquuid);
}

// The final choice runs even when the device had no table, so that a leftover current link is
// cleared too. With the table gone the best link is null, and a device that had a current link is
// reported as disconnected.
void SVXLinkManager::removeAllLinksForDeviceID(const std::string& hzquuid) {
    auto table = m_hzquuidToLinks.find(hzquuid);
    if (table != m_hzquuidToLinks.end()) {
        for (auto& [linkKey, link] : table->second)
            if (link->respondsToInvalidate())
                link->invalidate();
        m_hzquuidToLinks.erase(table);
    }
    setBestLinkToCurrent(hzquuid);
}

void SVXLinkManager::powerOff(const std::string& linkKey, bool bluetoothPipe) {
    // Only the Bluetooth pipe says anything about nearness, so losing Bluetooth LE leaves that
    // flag alone. The loss is told after the timer, not at once.
    if (bluetoothPipe) {
        m_isDefaultDeviceNearby = false;
        startNearbyTimer();
    }
    // The identifiers are copied first, because each removal can change the current link and run
    // callbacks that alter m_hzquuidToLinks while it is being walked.
    std::vector<std::string> devices;
    for (const auto& [hzquuid, table] : m_hzquuidToLinks)
        devices.push_back(hzquuid);
    for (const auto& hzquuid : devices)
        removeLinkForDeviceID(hzquuid, linkKey, nullptr);
}

// ----- events from the links -------------------------------------------------------------------

void SVXLinkManager::linkDidConnectForDeviceUniqueID(SVXLinkEventSource& source, const SVXOptionalString&,
                                                     const std::string& hzquuid) {
    const SVXLinkPtr link = linkPtr(source);
    SVX_LOG_DEFAULT(kLogCategory, "%@ didConnectForDevice %@", link, hzquuid);
    // The new link becomes current only if it beats the other connected links, so a connect report
    // need not change the path that packets take.
    setBestLinkToCurrent(hzquuid);
    if (!m_hasFixedDestination || !link)
        return;
    std::vector<std::string> keys;
    for (const auto& [key, destination] : m_deviceIDToUDPDestinations) {
        // In fixed mode the mapped devices are marked as connected with the Hxq manager at once,
        // while the delegate hears of them only after the delay. Without a device map the list is
        // empty and nothing more is reported here.
        hxqLinkManager().setAlwaysConnectedForHzqUUID(key);
        keys.push_back(key);
    }
    auto weak = weak_from_this();
    auto thread = m_collaborators.transportThread;
    // The block keeps the link alive, because the delegate is given the link itself as the source
    // and not the manager. The keys are copied, so the block does not read the map later.
    platform::Queue::main().asyncAfter(kSVXLinkManagerFixedConnectDelay, [weak, thread, link, keys] {
        thread->addBlock([weak, link, keys](bool cancelled) {
            auto self = weak.lock();
            if (cancelled || !self)
                return;
            if (auto delegate = self->m_delegate.lock())
                for (const auto& key : keys)
                    delegate->linkDidConnectForDeviceUniqueID(*link, std::nullopt, key);
        });
    });
}

void SVXLinkManager::linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource& source, const SVXOptionalString&,
                                                        const std::string& hzquuid) {
    const SVXLinkPtr link = linkPtr(source);
    SVX_LOG_DEFAULT(kLogCategory, "%@ didDisconnectForDevice %@", link, hzquuid);
    if (!link)
        return;
    const std::string linkKey = linkKeyForLink(*link);
    // The link is passed along for comparison: if it has already been replaced in its slot, the
    // removal does nothing and the newer link stays.
    removeLinkForDeviceID(hzquuid, linkKey, link);
    // The link managers keep links of their own, so the table is not the only place to clear. The
    // Hxq manager is told for both Bluetooth kinds, the Bluetooth manager only for its own type.
    if (linkKey == kSVXLinkBTKey || linkKey == kSVXLinkBTLEKey) {
        if (m_btLinkManager)
            if (auto bt = std::dynamic_pointer_cast<SVXBTLink>(link))
                m_btLinkManager->removeLink(bt);
        hxqLinkManager().removeLink(link);
    }
}

bool SVXLinkManager::linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                                          const SVXOptionalString& fromDeviceUniqueID,
                                          const std::string& hzquuid) {
    // Counted before anything is sorted out, so the totals also include empty packets and link
    // commands that never reach the delegate.
    m_counters.bytesReceived += static_cast<std::uint64_t>(packet.length > 0 ? packet.length : 0);
    ++m_counters.packetsReceived;
    // An empty packet has no first byte to look at. The return here also guarantees the command
    // handlers a length of at least 1.
    if (packet.length <= 0)
        return true;
    const std::uint8_t first = packet.data[0];
    // Commands between the two link managers are used up here and are not passed to the delegate.
    // The first byte alone tells them from data.
    if ((first & kSVXLinkCommandMask) == kSVXLinkCommandValue)
        return processLMCommandPacket(packet, link, fromDeviceUniqueID, hzquuid);
    if ((first & kSVXLinkTraceFlag) && m_collaborators.btLinkManager.linkEnvironment.trace)
        m_collaborators.btLinkManager.linkEnvironment.trace(kTraceReceive);
    auto delegate = m_delegate.lock();
    return delegate ? delegate->linkDidReceivePacket(*this, packet, fromDeviceUniqueID, hzquuid) : true;
}

bool SVXLinkManager::processLMCommandPacket(platform::SVXLinkPacketBuffer& packet, SVXLinkEventSource& link,
                                            const SVXOptionalString&, const std::string& hzquuid) {
    const std::uint8_t command = packet.data[0];
    const bool isInterfaceCommand =
        command == kSVXLMCommandInterfaceAddress || command == kSVXLMCommandInterfaceAddressReply ||
        command == kSVXLMCommandInterfaceAddressPreferInfraWiFi ||
        command == kSVXLMCommandInterfaceAddressPreferInfraWiFiReply ||
        command == kSVXLMCommandInterfaceDown || command == kSVXLMCommandInterfaceDownReply;
    // Only the pipe and the local UDP link (which takes datagrams only from the paired device's
    // address) speak for the paired device; the network links hear anyone who finds their port.
    if (isInterfaceCommand && !dynamic_cast<SVXUDPLink*>(&link) && !dynamic_cast<SVXBTLink*>(&link) &&
        !dynamic_cast<SVXBTLELink*>(&link)) {
        // Anyone who can reach the port could fill the log this way, so the events are gathered
        // and a line is written only when take returns a count.
        if (const auto events = m_foreignAddressCommandLog.take(platform::Clock::monotonicNow()))
            SVX_LOG_DEFAULT(kLogCategory,
                            "ignored %llu interface command(s) that came over %@, which is neither the "
                            "Bluetooth pipe nor the local UDP link",
                            static_cast<unsigned long long>(*events), linkPtr(link));
        return true;
    }
    switch (command) {
        case kSVXLMCommandInterfaceAddress:
        case kSVXLMCommandInterfaceAddressReply:
        case kSVXLMCommandInterfaceAddressPreferInfraWiFi:
        case kSVXLMCommandInterfaceAddressPreferInfraWiFiReply:
            processInterfaceAddressCommand(packet, link, hzquuid);
            break;
        case kSVXLMCommandInterfaceDown:
        case kSVXLMCommandInterfaceDownReply:
            processInterfaceDownCommand(command, link, hzquuid);
            break;
        case kSVXLMCommandDataCorruption:
            SVX_LOG_DEFAULT(kLogCategory, "Remote device reported data corruption");
            // A report of corruption has an effect only when it arrives over the Bluetooth link
            // itself; over any other link it is just logged.
            if (auto* bt = dynamic_cast<SVXBTLink*>(&link))
                bt->remoteDetectedCorruption();
            break;
        // An unknown command is logged and treated as handled, so it does not reach the delegate
        // as data.
        default:
            SVX_LOG_DEFAULT(kLogCategory, "unknown LMCommand %d received", static_cast<int>(command));
            break;
    }
    return true;
}

// Handles four commands, made of two yes-or-no choices: request or reply, with or without the wish
// for infrastructure Wi-Fi. It takes the peer's address into the UDP link, then adjusts the
// Bluetooth suspension, and answers last, so that the answer already carries the new preference.
void SVXLinkManager::processInterfaceAddressCommand(const platform::SVXLinkPacketBuffer& packet,
                                                    SVXLinkEventSource& link, const std::string& hzquuid) {
    const bool viaUDP = dynamic_cast<SVXUDPLink*>(&link) != nullptr;
    const std::uint8_t command = packet.data[0];
    // The first byte is the command and the rest is the address. A packet of length 1 has a body
    // of 0 bytes; a body that cannot be read as an address ends the handling with no change and no
    // answer.
    const std::int32_t bodyLength = packet.length - 1;
    const auto address = SVXInterfaceAddress::interfaceAddressWithTransmittedBytes(
        packet.data + 1, bodyLength, m_fixedInterface);
    if (!address) {
        SVX_LOG_DEFAULT(kLogCategory, "received invalid interface address bytes(%d) = %@", bodyLength,
                        platform::Value(platform::Value::Data(packet.data + 1, packet.data + packet.length)));
        return;
    }
    const bool reply = command == kSVXLMCommandInterfaceAddressReply ||
                       command == kSVXLMCommandInterfaceAddressPreferInfraWiFiReply;
    bool prefer = command == kSVXLMCommandInterfaceAddressPreferInfraWiFi ||
                  command == kSVXLMCommandInterfaceAddressPreferInfraWiFiReply;
    SVX_LOG_DEFAULT(kLogCategory, "received remote UDPLink %@interface address %@%@ through %@",
                    prefer ? "(prefer) " : "", reply ? "(reply) " : "", address->description(),
                    linkPtr(link));
    // For a while after a rejection, the central side treats a prefer request as a plain address.
    // The address is still used, but the request then takes the branch that resumes Bluetooth if
    // the preference is on. A stored time of 0 means that nothing has been rejected yet.
    if (m_isCentral && prefer) {
        const double since = platform::Clock::monotonicNow() - m_rejectedPreferInfraWiFi;
        if (m_rejectedPreferInfraWiFi > 0 && since < kSVXLinkManagerPreferRejectionHold) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Rejected last preferInfraWiFi request %.1f seconds ago - ignoring this "
                            "preferInfraWiFi request",
                            since);
            prefer = false;
        }
    }
    auto udp = newUDPLinkForDeviceUniqueID(std::nullopt, hzquuid, address->IPVersion(), 0);
    // The address given over the pipe is the one the UDP link takes datagrams from, even while a
    // destination it keeps points elsewhere.
    if (!viaUDP)
        udp->setAdvertisedPeerAddress(address->address());
    // A central side that already prefers infrastructure Wi-Fi keeps its destination when a prefer
    // request comes over Bluetooth.
    if (!(m_isCentral && prefer && m_doesDefaultDevicePreferInfraWiFi && !viaUDP)) {
        std::optional<platform::SVXSockAddrWrapper> source;
        // Over UDP the sender's address is passed along so that the link can compare it with the
        // address in the packet. Over the pipe there is no such source to compare.
        if (viaUDP)
            source = platform::SVXSockAddrWrapper::wrapperWithRecord(packet.remoteAddress);
        // A refused address ends the handling here, before the preference, the Wi-Fi flags or an
        // answer are touched.
        if (!udp->setDestinationAddress(address->address(), m_hasFixedDestination, source)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "received remote UDPLink interface address doesn't match to the source of the "
                            "packet - ignoring");
            return;
        }
    }
    if (prefer) {
        // A central side acts when it does not prefer Wi-Fi yet, which is the peer's request being
        // granted. The other side acts only when it already prefers Wi-Fi, so the request confirms
        // its own choice. In the two remaining cases nothing changes: the central side prefers it
        // already, or the other side never wanted it.
        if (m_isCentral != m_doesDefaultDevicePreferInfraWiFi)
            suspendBTLink(true, hzquuid);
    } else if (m_doesDefaultDevicePreferInfraWiFi) {
        suspendBTLink(false, hzquuid);
    }
    // A reply is never answered, or the two sides would go on replying to each other without end.
    bool answer = !reply;
    if (viaUDP) {
        // An address that arrives over UDP shows that the Wi-Fi path works. This is what turns the
        // default device's connectivity to true and ends a held-back notice. If Wi-Fi was not
        // brought up from here, the request is left without an answer.
        if (m_isWiFiBroughtUp) {
            m_shouldKeepWiFiUp = true;
            connectivityChangedForDefaultDevice(true);
        } else {
            answer = false;
        }
    } else if (!m_mayBringUpWiFi) {
        SVX_LOG_DEFAULT(kLogCategory, "will bring up WiFi when losing BTLink");
        m_mayBringUpWiFi = true;
    }
    if (answer)
        sendUDPLinkInterfaceAddresses(udp, hzquuid, false, true);
}

void SVXLinkManager::processInterfaceDownCommand(std::uint8_t command, SVXLinkEventSource& link,
                                                 const std::string& hzquuid) {
    const bool reply = command == kSVXLMCommandInterfaceDownReply;
    SVX_LOG_DEFAULT(kLogCategory, "received remote UDPLink interface down %@through %@",
                    reply ? "(reply) " : "", linkPtr(link));
    // The preference is dropped before the answer is built, because the answer carries it and
    // should travel over the link chosen after Bluetooth has resumed.
    if (m_doesDefaultDevicePreferInfraWiFi)
        suspendBTLink(false, hzquuid);
    auto udp = newUDPLinkForDeviceUniqueID(std::nullopt, hzquuid, 0, 0);
    if (!reply)
        sendUDPLinkInterfaceAddresses(udp, hzquuid, false, true);
    // The peer has no interface any more, so its address is forgotten, but only after the answer
    // is sent. A down command that came over the local UDP link itself leaves the destination as
    // it is.
    if (!dynamic_cast<SVXUDPLink*>(&link))
        (void)udp->setDestinationAddress(std::nullopt, m_hasFixedDestination, std::nullopt);
    // The two sides differ here: the central side stops planning to bring Wi-Fi up when Bluetooth
    // is lost, while the other side starts to.
    if (m_isCentral) {
        if (m_mayBringUpWiFi) {
            SVX_LOG_DEFAULT(kLogCategory, "will NOT bring up WiFi when losing BTLink");
            m_mayBringUpWiFi = false;
        }
    } else if (!m_mayBringUpWiFi) {
        SVX_LOG_DEFAULT(kLogCategory, "will bring up WiFi when losing BTLink");
        m_mayBringUpWiFi = true;
    }
}

// Three kinds of call come here: a fresh advertisement, a retransmission from the timer, and a
// reply. The first two share one chain of retransmissions, whose state is
// m_addressRetransmissionInterval: 0 means that none is pending, anything else is the delay in
// use. Replies are sent once and leave the chain alone.
void SVXLinkManager::sendUDPLinkInterfaceAddresses(const std::shared_ptr<SVXUDPLink>& udp,
                                                   const std::string& hzquuid, bool isRetransmission,
                                                   bool isReply) {
    if (m_hasFixedDestination || hzquuid != kSVXDefaultPairedDeviceID || !udp)
        return;
    // The timer holds on to the link, so this can run after the link was removed. Setting the
    // interval to 0 ends the chain and lets the next advertisement start a new one.
    if (udp->isInvalidated()) {
        SVX_LOG_DEFAULT(kLogCategory, "UDPLink invalidated - stop retransmitting local interface address");
        m_addressRetransmissionInterval = 0;
        return;
    }
    if (!isReply) {
        const double now = platform::Clock::monotonicNow();  // the clock the UDP link stamps with
        if (isRetransmission) {
            // The peer's address arrived after the last advertisement, so repeating it is
            // pointless: sent at 10.0 and received at 10.4 ends the chain. The exception is an
            // advertisement that was held back because a retransmission was pending; the peer has
            // not seen that one yet, so this pass must send it.
            if (udp->lastDestinationSent() <= udp->lastDestinationReceived() &&
                !m_hasSwallowedAdvertisement) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "already received remote interface address - stop retransmitting local "
                                "interface address");
                m_addressRetransmissionInterval = 0;
                return;
            }
            const double limit = m_isDefaultDeviceUsingBTLink ? kSVXLinkManagerAddressGiveUpOverBT
                                                              : kSVXLinkManagerAddressGiveUp;
            // This method stamps the sending time for fresh advertisements only, so the limit runs
            // from the last of those and not from the last repeat. Otherwise each repeat would
            // push the limit further away.
            if (now - udp->lastDestinationSent() > limit) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "didn't receive remote interface address for last %.0fs - giving up!", limit);
                bringUpWiFi(false);
                // The interval is cleared before Bluetooth resumes, because the change of link can
                // start a new handshake, and an advertisement from it would be held back if the
                // chain still looked busy.
                m_addressRetransmissionInterval = 0;
                if (m_doesDefaultDevicePreferInfraWiFi)
                    suspendBTLink(false, hzquuid);
                return;
            }
        } else {
            udp->setLastDestinationSent(now);
            if (m_addressRetransmissionInterval > 0) {
                // The pending retransmission sends; its doubling makes the next delay 1 s.
                SVX_LOG_DEFAULT(kLogCategory,
                                "retransmission already scheduled with %.1fs - resetting it to 1s next time",
                                m_addressRetransmissionInterval);
                m_addressRetransmissionInterval = 0.5;
                m_hasSwallowedAdvertisement = true;
                return;
            }
        }
        // From here on the current addresses go out, which covers any advertisement held back
        // earlier.
        m_hasSwallowedAdvertisement = false;
    }
    // Only the first interface is advertised, and its address is remembered as the one the peer
    // has been given. A null list and an empty list both mean that there is no Wi-Fi address to
    // offer.
    const auto addresses = udp->copyCurrentNetworkInterfaces();
    const SVXInterfaceAddress* first = addresses && !addresses->empty() ? &addresses->front() : nullptr;
    if (first)
        m_localWiFiAddressUsedForDefaultDevice = first->address();
    else
        m_localWiFiAddressUsedForDefaultDevice.reset();
    // The buffer belongs to this method until sendPacketBuffer takes it. The bail-out below is the
    // only path that does not send, so it has to release the buffer itself.
    auto* buffer =
        platform::SVXLinkPacketBufferCreateWithStart(platform::kSVXLinkPacketBufferReceiveHeadRoom);
    if (first) {
        SVX_LOG_DEFAULT(kLogCategory, "transmitting UDPLink %@interface address %@%@",
                        m_doesDefaultDevicePreferInfraWiFi ? "(prefer) " : "", isReply ? "(reply) " : "",
                        first->description());
        const std::uint8_t command =
            m_doesDefaultDevicePreferInfraWiFi
                ? (isReply ? kSVXLMCommandInterfaceAddressPreferInfraWiFiReply
                           : kSVXLMCommandInterfaceAddressPreferInfraWiFi)
                : (isReply ? kSVXLMCommandInterfaceAddressReply : kSVXLMCommandInterfaceAddress);
        buffer->length = first->getTransmittableBytes(buffer->data, command);
    } else {
        // Without an interface the UDP link cannot carry the message, so a down command makes
        // sense only over Bluetooth. A fresh advertisement or a retransmission ends its chain
        // here.
        if (!m_isDefaultDeviceUsingBTLink) {
            SVX_LOG_DEFAULT(kLogCategory, "cannot send LinkDown when BT is not used - bail out");
            if (!isReply)
                m_addressRetransmissionInterval = 0;
            platform::SVXLinkPacketBufferRelease(buffer);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "transmitting UDPLink interface down%@", isReply ? "(reply)" : "");
        buffer->data[0] = isReply ? kSVXLMCommandInterfaceDownReply : kSVXLMCommandInterfaceDown;
        buffer->length = 1;
    }
    // The command takes the normal send path, so it travels over whatever link is current and
    // counts in the totals like data.
    const SVXLinkSendResult result = sendPacketBuffer(buffer, std::nullopt, hzquuid);
    // This packet may have used the last room on the link. The delegate did not send it and would
    // not see the result, so it is told that there is no space.
    if (result == kSVXLinkSendResultSuccessWait || result == kSVXLinkSendResultBufferFull)
        if (auto delegate = m_delegate.lock())
            delegate->linkHasSpaceAvailable(*this, false, std::nullopt, hzquuid);
    if (isReply)
        return;
    // The delay goes 1, 2, 4 and then stays at 4 seconds. An interval of 0.5, left by an
    // advertisement that was held back, doubles to 1 and so starts the series again.
    if (m_addressRetransmissionInterval == 0)
        m_addressRetransmissionInterval = 1;
    else if (m_addressRetransmissionInterval < 4)
        m_addressRetransmissionInterval *= 2;
    // Never cancelled: the retransmission itself decides whether the chain goes on.
    platform::Queue::main().asyncAfter(
        m_addressRetransmissionInterval, [weak = weak_from_this(), udp, hzquuid] {
            auto self = weak.lock();
            if (!self)
                return;
            self->onTransportThread([udp, hzquuid](SVXLinkManager& manager) {
                manager.sendUDPLinkInterfaceAddresses(udp, hzquuid, true, false);
            });
        });
}

void SVXLinkManager::linkHostAwakeDidChange(SVXLinkEventSource& source, bool awake, const SVXOptionalString&,
                                            const std::string&) {
    // Only the default paired device's state matters to the delivery controller. A source that is
    // not a link cannot be matched to a device and is ignored.
    const SVXLinkPtr link = linkPtr(source);
    if (!link || link->hzquuid() != kSVXDefaultPairedDeviceID)
        return;
    onMainQueue(
        [awake](SVXUTunDeliveryController& controller) { controller.defaultPeerAwakeStateChanged(awake); });
}

void SVXLinkManager::linkHasSpaceAvailable(SVXLinkEventSource&, bool available,
                                           const SVXOptionalString& deviceUniqueID,
                                           const std::string& hzquuid) {
    // The manager passes itself on as the source instead of the link, so the delegate deals with
    // one sender whichever link has room.
    if (auto delegate = m_delegate.lock())
        delegate->linkHasSpaceAvailable(*this, available, deviceUniqueID, hzquuid);
}

// ----- events from the link managers -----------------------------------------------------------

void SVXLinkManager::managerDidPowerStateChange(SVXBTLinkManager& manager, bool on) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ reported power state change: %@", manager.description(),
                    on ? "ON" : "OFF");
    // Only the switch to off needs work here, because new links arrive through
    // managerLinkDidConnect. The work moves to the transport thread, where the tables are used.
    if (!on)
        onTransportThread([](SVXLinkManager& self) { self.powerOff(kSVXLinkBTKey, true); });
}

void SVXLinkManager::managerDidPowerStateChange(SVXHxqLinkManager&, bool on) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ reported power state change: %@", "SVXHxqLinkManager",
                    on ? "ON" : "OFF");
    // Proximity links go under the Bluetooth LE key, and their loss does not start the nearby
    // timer.
    if (!on)
        onTransportThread([](SVXLinkManager& self) { self.powerOff(kSVXLinkBTLEKey, false); });
}

void SVXLinkManager::managerLinkDidConnect(SVXBTLinkManager&, const std::shared_ptr<SVXBTLink>& link) {
    onTransportThread([link](SVXLinkManager& self) { self.fileLink(link); });
}

void SVXLinkManager::managerLinkDidConnect(SVXHxqLinkManager&, const SVXLinkPtr& link) {
    onTransportThread([link](SVXLinkManager& self) { self.fileLink(link); });
}

void SVXLinkManager::managerLinkDidDisconnect(SVXBTLinkManager&, const std::shared_ptr<SVXBTLink>& link) {
    // The block holds the link, so it is still there for the comparison in removeLinkForDeviceID
    // even if its manager has let it go. Nearness changes with a delay, the link table at once.
    onTransportThread([link](SVXLinkManager& self) {
        const std::string key = link->hzquuid();
        if (key == kSVXDefaultPairedDeviceID) {
            self.m_isDefaultDeviceNearby = false;
            self.startNearbyTimer();
        }
        self.removeLinkForDeviceID(key, linkKeyForLink(*link), link);
    });
}

void SVXLinkManager::managerLinkDidDisconnect(SVXHxqLinkManager&, const SVXLinkPtr& link) {
    onTransportThread([link](SVXLinkManager& self) {
        const std::string key = link->hzquuid();
        // A proximity link's device loses every link with it.
        if (std::string(linkKeyForLink(*link)) == kSVXLinkBTLEKey) {
            // The last argument is false because the report came from the Hxq manager, which
            // therefore need not be asked to disconnect. The default paired device is ignored by
            // this call.
            self.stopLinkForDeviceUniqueID(std::nullopt, key, false);
            return;
        }
        if (key == kSVXDefaultPairedDeviceID) {
            self.m_isDefaultDeviceNearby = false;
            self.startNearbyTimer();
        }
        self.removeLinkForDeviceID(key, linkKeyForLink(*link), link);
    });
}

// ----- requests of the controller --------------------------------------------------------------

void SVXLinkManager::addPairedDevice(const std::string& bluetoothIdentifier) {
    if (m_hasFixedDestination)
        return;
    // Repeating the call with the same identifier must not tear down links that work, so it stops
    // here.
    if (m_btLinkManager && m_btLinkManager->pairedDevice() == bluetoothIdentifier) {
        SVX_LOG_DEFAULT(kLogCategory, "addPairedDevice for the same UUID %@ - Ignoring", bluetoothIdentifier);
        return;
    }
    if (m_btLinkManager) {
        SVX_LOG_DEFAULT(kLogCategory, "enableConnectionForDefaultPairedDevice YES for hzquuid %@.",
                        bluetoothIdentifier);
        onMainQueue([](SVXUTunDeliveryController& controller) {
            controller.enableConnectionForDefaultPairedDevice(true);
        });
        // The links of the former device go before the identifier changes, since the new device
        // will use the same default key and must not inherit them.
        removeAllLinksForDeviceID(kSVXDefaultPairedDeviceID);
        m_btLinkManager->updatePairedDevice(bluetoothIdentifier);
        return;
    }
    // deletePairedDevice has released the manager, or none was ever made. start() ran long ago or
    // does not cover this one, so the new manager is started here.
    m_btLinkManager = SVXBTLinkManager::initWithDelegate(weak_from_this(), bluetoothIdentifier,
                                                         m_collaborators.btLinkManager);
    if (m_btLinkManager)
        m_btLinkManager->start();
}

void SVXLinkManager::connectPairedDevice(const std::optional<std::string>& bluetoothIdentifier) {
    if (m_hasFixedDestination)
        return;
    // Only the device that the Bluetooth manager already knows can be connected; a missing or
    // different identifier is logged and ignored.
    if (bluetoothIdentifier && m_btLinkManager && m_btLinkManager->pairedDevice() == bluetoothIdentifier) {
        m_btLinkManager->connect();
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "connectPairedDevice for unknown UUID %@ - Ignoring", bluetoothIdentifier);
}

void SVXLinkManager::deletePairedDevice(const std::optional<std::string>& bluetoothIdentifier) {
    if (m_hasFixedDestination)
        return;
    // No identifier means whichever device is paired, which obliterateConnectionInfo uses.
    // Otherwise the identifier must match, so an old request cannot remove a newer pairing.
    const bool matches =
        !bluetoothIdentifier || (m_btLinkManager && m_btLinkManager->pairedDevice() == bluetoothIdentifier);
    if (!matches) {
        SVX_LOG_DEFAULT(kLogCategory, "deletePairedDevice for unknown UUID %@ - Ignoring",
                        bluetoothIdentifier);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "deletePairedDevice for %@", bluetoothIdentifier);
    SVX_LOG_DEFAULT(kLogCategory, "enableConnectionForDefaultPairedDevice NO for hzquuid %@.",
                    bluetoothIdentifier);
    onMainQueue([](SVXUTunDeliveryController& controller) {
        controller.enableConnectionForDefaultPairedDevice(false);
    });
    // Here the device is removed on purpose, so the loss of nearness is told now and not after the
    // timer.
    m_isDefaultDeviceNearby = false;
    nearbyChangedForDefaultDevice();
    // The stored connection data is wiped while the manager is still there, then the manager is
    // stopped and released. The links go last, when no Bluetooth manager is left to act on their
    // removal.
    if (m_btLinkManager) {
        m_btLinkManager->obliterateConnectionInfo();
        m_btLinkManager->stop();
        m_btLinkManager.reset();
    }
    removeAllLinksForDeviceID(kSVXDefaultPairedDeviceID);
}

void SVXLinkManager::startLocalSetup() {
    if (m_hasFixedDestination)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "startLocalSetup called");
    // A marker constant takes the place of a Bluetooth identifier until the real device is known;
    // a later addPairedDevice then takes the path for a changed identifier.
    addPairedDevice(kSVXBTLinkManagerLocalSetupStarted);
    startNetworkInterfaceListener(true);
}

void SVXLinkManager::obliterateConnectionInfo() {
    if (m_hasFixedDestination)
        return;
    // The flag is cleared first, because removing the Bluetooth link below counts as losing it,
    // and that must not bring Wi-Fi up again.
    m_mayBringUpWiFi = false;
    bringUpWiFi(false);
    SVX_LOG_DEFAULT(kLogCategory, "obliterateConnectionInfo called");
    removeAllLinksForDeviceID(kSVXDefaultPairedDeviceID);
    deletePairedDevice(std::nullopt);
    startNetworkInterfaceListener(false);
    m_localWiFiAddressUsedForDefaultDevice.reset();
}

void SVXLinkManager::setPreferInfraWiFi(bool) {
    if (m_hasFixedDestination)
        return;
    // The request is only logged. The preference changes in suspendBTLink, which acts on the
    // peer's commands.
    SVX_LOG_DEFAULT(kLogCategory, "preferInfraWiFi must not be initiated from this device");
}

void SVXLinkManager::setLinkPreferences(const platform::Value::Dict& preferences) {
    SVX_LOG_DEFAULT(kLogCategory, "setLinkPreferences: %@", platform::Value(preferences));
    // Preferences without a LinkType are passed on; with one, it must be the string "Tarrow". Any
    // other value is meant for a different link and ends the call.
    if (auto type = preferences.find("LinkType"); type != preferences.end()) {
        const std::string* text = type->second.asString();
        if (!text || *text != "Tarrow")
            return;
    }
    if (m_btLinkManager)
        m_btLinkManager->setLinkPreferences(preferences);
}

void SVXLinkManager::startLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                                const std::optional<std::string>& hzquuid) {
    // The default device is reached through the Bluetooth manager and fixed mode needs no
    // connecting, so neither gets a request to the Hxq manager.
    if (!hzquuid || *hzquuid == kSVXDefaultPairedDeviceID || m_hasFixedDestination)
        return;
    // A current Bluetooth LE link that is not connected yet is left to connect by itself.
    if (std::dynamic_pointer_cast<SVXBTLELink>(currentLinkForDevice(*hzquuid))) {
        SVX_LOG_DEFAULT(kLogCategory, "Already have BTLE link for hzquuid %@ deviceUniqueID %@", *hzquuid,
                        deviceUniqueID);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "No connected BTLE link for hzquuid %@ deviceUniqueID %@ -- asking Heskel to connect.",
                    *hzquuid, deviceUniqueID);
    hxqLinkManager().connectToPeer(*hzquuid);
}

void SVXLinkManager::stopLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                               const std::optional<std::string>& hzquuid,
                                               bool disconnectHxq) {
    // The default paired device is not stopped this way: its links end through deletePairedDevice
    // or the Bluetooth events.
    if (!hzquuid || *hzquuid == kSVXDefaultPairedDeviceID || m_hasFixedDestination)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Asked to disconnect from hzquuid %@ deviceUniqueID %@", *hzquuid,
                    deviceUniqueID);
    // The links go first and the peer is disconnected afterwards, so a disconnect report that
    // comes back finds nothing left to remove.
    removeAllLinksForDeviceID(*hzquuid);
    if (disconnectHxq)
        hxqLinkManager().disconnectFromPeer(*hzquuid);
}

void SVXLinkManager::setIsOnPhoneCall(bool onPhoneCall, const std::string& forDeviceID) {
    SVX_LOG_DEFAULT(kLogCategory, "setIsOnPhoneCall %@ for deviceID %@", yesNo(onPhoneCall), forDeviceID);
    if (forDeviceID != kSVXDefaultPairedDeviceID)
        return;
    // This compares the old state with the new one, so it must be worked out before the member is
    // overwritten. Only the change from on a call to off it counts, not a repeated off.
    const bool callEnded = m_isDefaultDeviceOnPhoneCall && !onPhoneCall;
    m_isDefaultDeviceOnPhoneCall = onPhoneCall;
    // Wi-Fi kept up for the call goes down now.
    if (callEnded && m_shouldBringWiFiDown)
        bringUpWiFi(false);
}

// ----- global UDP and quick relay links of sessions --------------------------------------------

SVXLinkPtr SVXLinkManager::globalLinkForDevice(const std::string& hzquuid) const {
    // The lookup uses find and not the index operator, which would add an empty table for each
    // unknown device that is asked about.
    auto table = m_hzquuidToLinks.find(hzquuid);
    if (table == m_hzquuidToLinks.end())
        return nullptr;
    auto it = table->second.find(kSVXLinkGlobalUDPKey);
    return it == table->second.end() ? nullptr : it->second;
}

// The slot must be free: the assignment would drop an earlier link without invalidating it.
// startUDPGlobalLinkForDevice tests for that first. The new link does not connect yet;
// startConnectionForDevice begins that.
std::shared_ptr<SVXUDPGlobalLink> SVXLinkManager::newUDPGlobalLinkForDeviceUniqueID(
    const SVXOptionalString& deviceUniqueID, const std::string& hzquuid) {
    auto link = SVXUDPGlobalLink::create(deviceUniqueID, hzquuid, m_collaborators.transportThread);
    link->setDelegate(weak_from_this());
    m_hzquuidToLinks[hzquuid][kSVXLinkGlobalUDPKey] = link;
    SVX_LOG_DEFAULT(kLogCategory, "created new UDPGlobalLink %@ state %s", link,
                    SVXLinkStateLabel(link->state()));
    return link;
}

// Uses the same slot as the global UDP link, so the same rule holds, and a device has one or the
// other.
std::shared_ptr<SVXQuarnetLink> SVXLinkManager::newQuarnetLinkForDeviceUniqueID(
    const SVXOptionalString& deviceUniqueID, const std::string& hzquuid) {
    auto link = SVXQuarnetLink::create(deviceUniqueID, hzquuid, m_collaborators.transportThread);
    link->setDelegate(weak_from_this());
    m_hzquuidToLinks[hzquuid][kSVXLinkGlobalUDPKey] = link;
    SVX_LOG_DEFAULT(kLogCategory, "created new QuarnetLink %@ state %s", link,
                    SVXLinkStateLabel(link->state()));
    return link;
}

void SVXLinkManager::stopGlobalLinkForDevice(const std::string& hzquuid) {
    // The local pointer keeps the link alive after it is erased, so that it can be invalidated
    // outside the table.
    if (SVXLinkPtr link = globalLinkForDevice(hzquuid)) {
        SVX_LOG_DEFAULT(kLogCategory, "Remove UDPGlobalLink for device %@", hzquuid);
        m_hzquuidToLinks[hzquuid].erase(kSVXLinkGlobalUDPKey);
        if (link->respondsToInvalidate())
            link->invalidate();
    }
    // A session's end takes every link of its device with it.
    removeAllLinksForDeviceID(hzquuid);
}

// The answer is queued on the main queue even though the error is known at once, so a handler
// never runs inside the call that supplied it. Without a handler the failure is only logged.
void SVXLinkManager::answerNoGlobalLink(const char* logLine, const char* description,
                                        std::function<void(const platform::Error&)> answer) {
    SVX_LOG_DEFAULT(kLogCategory, "%s", logLine);
    if (!answer)
        return;
    platform::Queue::main().async([answer = std::move(answer),
                                   error = platform::Error::withDescription(kSVXUDPGlobalLinkErrorDomain,
                                                                            kSVXLinkManagerErrorNoGlobalLink,
                                                                            description)] { answer(error); });
}

void SVXLinkManager::startUDPGlobalLinkForDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "startUDPGlobalLinkForDevice %@", device);
    // Starting twice keeps the first link. The test looks at the shared slot, so a quick relay
    // link that is already there also prevents a new one.
    if (!globalLinkForDevice(device))
        newUDPGlobalLinkForDeviceUniqueID(std::nullopt, device);
}

void SVXLinkManager::stopUDPGlobalLinkForDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "stopUDPGlobalLinkForDevice %@", device);
    stopGlobalLinkForDevice(device);
}

void SVXLinkManager::startQuarnetLinkForDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "startQuarnetLinkForDevice %@", device);
    if (!globalLinkForDevice(device))
        newQuarnetLinkForDeviceUniqueID(std::nullopt, device);
}

void SVXLinkManager::stopQuarnetLinkForDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "stopQuarnetLinkForDevice %@", device);
    stopGlobalLinkForDevice(device);
}

void SVXLinkManager::createConnectionDataForDevice(const std::string& device, const std::string& localPartyID,
                                                   ConnectionDataHandler dataReadyHandler) {
    SVX_LOG_DEFAULT(kLogCategory, "createConnectionDataForDevice - deviceID=%@, localPartyID=%@", device,
                    localPartyID);
    const SVXLinkPtr link = globalLinkForDevice(device);
    if (!link) {
        std::function<void(const platform::Error&)> answer;
        // The handler is wrapped only if there is one. A lambda around an empty function would
        // itself pass the test in answerNoGlobalLink and then throw when called.
        if (dataReadyHandler)
            answer = [handler = std::move(dataReadyHandler)](const platform::Error& error) {
                handler(std::nullopt, error);
            };
        answerNoGlobalLink(kNoGlobalLinkLogLine, kNoGlobalLinkDescription, std::move(answer));
        return;
    }
    if (auto global = std::dynamic_pointer_cast<SVXUDPGlobalLink>(link))
        global->createConnectionData(localPartyID, std::move(dataReadyHandler));
}

void SVXLinkManager::processRemoteConnectionDataForDevice(
    const std::string& device, const std::optional<platform::Value::Data>& remoteConnectionData,
    CompletionHandler completionHandler) {
    SVX_LOG_DEFAULT(kLogCategory, "processRemoteConnectionDataForDevice - %@", device);
    const SVXLinkPtr link = globalLinkForDevice(device);
    if (!link) {
        answerNoGlobalLink(kNoGlobalLinkLogLine, kNoGlobalLinkDescription, std::move(completionHandler));
        return;
    }
    if (auto global = std::dynamic_pointer_cast<SVXUDPGlobalLink>(link))
        global->processRemoteConnectionData(remoteConnectionData, std::move(completionHandler));
}

void SVXLinkManager::startConnectionForDevice(const std::string& device, bool isInitiator,
                                              const SVXOptionalString& remotePartyID) {
    SVX_LOG_DEFAULT(kLogCategory, "startConnectionForDevice - deviceID=%@ isInitiator=%@ remotePartyID=%@",
                    device, yesNo(isInitiator), remotePartyID);
    // There is no handler to answer, so without a global UDP link the request ends with the log
    // line.
    if (auto global = std::dynamic_pointer_cast<SVXUDPGlobalLink>(globalLinkForDevice(device)))
        global->startConnectionForDevice(device, isInitiator, remotePartyID);
}

void SVXLinkManager::connectWithDevice(const std::string& device, const platform::Value::Dict& sessionInfo,
                                       CompletionHandler connectReadyHandler) {
    SVX_LOG_DEFAULT(kLogCategory, "connectWithDevice - deviceID %@", device);
    const SVXLinkPtr link = globalLinkForDevice(device);
    if (!link) {
        answerNoGlobalLink(kNoQuarnetLink, kNoQuarnetLink, std::move(connectReadyHandler));
        return;
    }
    if (auto quarnet = std::dynamic_pointer_cast<SVXQuarnetLink>(link))
        quarnet->connectWithSessionInfo(sessionInfo, std::move(connectReadyHandler));
}

void SVXLinkManager::disconnectWithDevice(const std::string& device) {
    SVX_LOG_DEFAULT(kLogCategory, "disconnectWithDevice - deviceID %@", device);
    // The link is disconnected but stays in its slot; stopQuarnetLinkForDevice is what removes it.
    if (auto quarnet = std::dynamic_pointer_cast<SVXQuarnetLink>(globalLinkForDevice(device)))
        quarnet->disconnectWithCompletionHandler({});
}

// Lists the default device's links by type name, leaving out those with no statistics, while
// "total" covers the packets of all devices. The parts therefore need not add up to the total.
platform::Value::Dict SVXLinkManager::copyLinkStatsDict() {
    platform::Value::Dict stats;
    const auto links = m_hzquuidToLinks.find(kSVXDefaultPairedDeviceID);
    if (links != m_hzquuidToLinks.end()) {
        for (const auto& [key, link] : links->second) {
            // A link without statistics is left out.
            if (!link)
                continue;
            platform::Value::Dict linkStats = link->copyLinkStatsDict();
            if (!linkStats.empty())
                stats[link->linkTypeString()] = platform::Value(std::move(linkStats));
        }
    }
    stats["total"] = platform::Value(
        platform::Value::Dict{{"bytesReceived", platform::Value(m_counters.bytesReceived)},
                              {"bytesSent", platform::Value(m_counters.bytesSent)},
                              {"packetsDropped", platform::Value(m_counters.packetsDropped)},
                              {"packetsReceived", platform::Value(m_counters.packetsReceived)},
                              {"packetsSent", platform::Value(m_counters.packetsSent)}});
    return stats;
}

}  // namespace svx
