#include "daemon/locallink/controller/utun_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/monotonic_time.h"
#include "daemon/identity/current_device.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_segment.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_logging_delegate.h"
#include "platform/crypto.h"
#include "platform/device_support.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTun";
constexpr const char* kTransportLogCategory = "Transport";
constexpr const char* kSettingsDomain = "com.orvale.svx";
constexpr int kDeviceTableCapacity = 32;
constexpr std::uint32_t kInterfaceMTU = 1500;
constexpr std::uint32_t kDefaultMaxPendingPackets = 16;
constexpr std::uint32_t kMaxPendingPacketsLimit = 64;
constexpr std::uint16_t kControlChannelPort = 1024;
constexpr std::uint32_t kControlChannelPortKey = 0x04000400;
constexpr int kControlChannelTrafficClass = 900;
constexpr std::int32_t kInitialControlChannelRetryDelay = 4;
constexpr std::int32_t kControlChannelRetryDelayGrowthLimit = 60;
constexpr const char* kHelloControlChannelVersion = "3";
constexpr std::uint64_t kHelloCapabilityFlags = 0x3F;
constexpr std::uint16_t kHelloServiceMinCompatibilityVersion = 2;
constexpr std::int32_t kRemoveCodeResetAll = 5031;
constexpr const char* kRemoveReasonResetAll = "resetting all connections";

// Failures of a device's set-up go to the transport log as well, where the link is followed.
#define SVX_UTUN_LOG_BOTH(fmt, ...)                                                       \
    do {                                                                                  \
        SVX_LOG_DEFAULT(kLogCategory, fmt __VA_OPT__(, ) __VA_ARGS__);                    \
        SVX_LOG_WITH("SVXFoundation", kTransportLogCategory, platform::LogLevel::Default, \
                     fmt __VA_OPT__(, ) __VA_ARGS__);                                     \
    } while (0)

// The error number of a call that answered false, else 0, for the configuration log lines.
int errorOf(bool result) {
    return result ? 0 : errno;
}

// A link-local IPv6 socket address: fe80::/64 with 8 random bytes, port 0 and the given scope.
platform::SVXSockAddrWrapper makeLinkLocalAddress(std::uint32_t scope) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr.s6_addr[0] = 0xFE;
    address.sin6_addr.s6_addr[1] = 0x80;
    for (int i = 8; i < 16; i += 4) {
        const std::uint32_t word = platform::secureRandomUInt32();
        std::memcpy(address.sin6_addr.s6_addr + i, &word, 4);
    }
    address.sin6_scope_id = scope;
    return *platform::SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&address),
                                                    sizeof address);
}

}  // namespace

SVXUTunController::SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                                     SVXOTRController* otrController)
    : SVXUTunController(std::move(transportQueue), otrController, Collaborators{}) {}

SVXUTunController::SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                                     SVXOTRController* otrController, Collaborators collaborators)
    : m_transportQueue(std::move(transportQueue)),
      m_otrController(otrController),
      m_transportThread(std::make_shared<platform::TransportThread>(m_transportQueue)),
      m_linkDelegateHandle(this, [](SVXUTunController*) {}),
      m_collaborators(std::move(collaborators)) {
    SimpleStringToObjectTable_Init(&m_deviceConnectionInfoTableByHzquuid, kDeviceTableCapacity);
    loadSettings();
}

SVXUTunController::~SVXUTunController() {
    m_alive.reset();
    m_linkDelegateHandle.reset();
    m_transportThread->addSyncBlock([this] {
        SimpleStringToObjectTable_EnumerateAndRemove(
            &m_deviceConnectionInfoTableByHzquuid,
            [this](const std::string&, SVXDeviceConnectionInfo* record, bool*, bool* remove) {
                invalidateDeviceConnectionInfo(*record);
                *remove = true;
            });
        SimpleStringToObjectTable_Free(&m_deviceConnectionInfoTableByHzquuid);
    });
    if (m_linkManager)
        m_transportThread->addSyncBlock([this] { m_linkManager.reset(); });
    m_transportThread->cancel();
}

// --- link manager ---
void SVXUTunController::startLinkManager(SVXLinkManager::Collaborators collaborators) {
    collaborators.transportThread = m_transportThread;
    // The link report's per-service table: the default paired device's connections, read on the
    // transport thread where the report runs.
    if (!collaborators.perServiceDataTransferred)
        collaborators.perServiceDataTransferred =
            [this]() -> std::optional<SVXLinkManager::ServiceTrafficMap> {
            const auto statistics =
                unsafePerServiceDataTransferredForDevice(platform::kSVXDefaultPairedDeviceID, {});
            if (!statistics)
                return std::nullopt;
            SVXLinkManager::ServiceTrafficMap traffic;
            for (const auto& [service, entry] : *statistics)
                traffic[service] = {entry.packetsSent(), entry.packetsReceived(), entry.bytesSent(),
                                    entry.bytesReceived()};
            return traffic;
        };
    m_transportThread->addSyncBlock([&] {
        if (m_linkManager)
            return;
        m_linkManager = SVXLinkManager::initWithDelegate(m_linkDelegateHandle, std::move(collaborators));
        if (m_linkManager)
            m_linkManager->start();
    });
}

void SVXUTunController::performWithLinkManager(std::function<void(SVXLinkManager&)> work) {
    m_transportThread->addBlock([this, work = std::move(work)](bool cancelled) {
        if (!cancelled && m_linkManager)
            work(*m_linkManager);
    });
}

void SVXUTunController::startLocalSetup() {
    performWithLinkManager([](SVXLinkManager& manager) { manager.startLocalSetup(); });
}

void SVXUTunController::obliterateConnectionInfo() {
    performWithLinkManager([](SVXLinkManager& manager) { manager.obliterateConnectionInfo(); });
}

// --- end link manager ---

SVXOTRController& SVXUTunController::otrController() const {
    return m_otrController ? *m_otrController : SVXOTRController::sharedInstance();
}

void SVXUTunController::setDefaultPairedDeviceControlChannel(std::shared_ptr<SVXUTunControlChannel> channel) {
    std::lock_guard lock(m_channelLock);
    m_defaultPairedDeviceControlChannel = std::move(channel);
}

void SVXUTunController::sendOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                                  const platform::Value::Data& negotiationData) {
    m_transportQueue->async([this, token, negotiationCount, negotiationData] {
        std::shared_ptr<SVXUTunControlChannel> channel;
        {
            std::lock_guard lock(m_channelLock);
            channel = m_defaultPairedDeviceControlChannel;
        }
        // Otherwise the default paired device's record carries it while its link is up.
        if (!channel) {
            const SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(kSVXDefaultPairedDeviceID);
            if (record && record->linkManagerConnected())
                channel = record->controlChannel();
        }
        if (!channel) {
            SVX_LOG_DEFAULT(kLogCategory, "Drop OTR negotiation message for %@, link is not connected.",
                            token);
            otrController().suspendSessionNegotiation(token);
            return;
        }
        channel->sendOTRNegotiationMessage(token, negotiationCount, negotiationData);
    });
}

SVXUTunController& SVXUTunController::sharedInstance() {
    static SVXUTunController* instance = [] {
        // The delivery controller decides which of the peers sharing a Bluetooth UUID is the one.
        Collaborators collaborators;
        collaborators.lockLurvanePeer = [](const std::string& peerID, const std::string& hzquuid) {
            SVXUTunDeliveryController::sharedInstance().lockLurvanePeer(peerID, hzquuid);
        };
        collaborators.pendingLurvanePeerID = [](const std::string& hzquuid) {
            return SVXUTunDeliveryController::sharedInstance().pendingLurvanePeerID(hzquuid);
        };
        collaborators.tryNextLurvanePeer = [](const std::string& hzquuid) {
            SVXUTunDeliveryController::sharedInstance().tryNextLurvanePeer(hzquuid);
        };
        collaborators.enableConnectionForDefaultPairedDevice = [](bool enable) {
            SVXUTunDeliveryController::sharedInstance().enableConnectionForDefaultPairedDevice(enable);
        };
        auto* controller = new SVXUTunController(
            platform::Queue::createSerial("SVXUTunController", platform::QoS::UserInitiated), nullptr,
            std::move(collaborators));
        controller->registerWithPairingManager(SVXPairingManager::sharedInstance());
        return controller;
    }();
    return *instance;
}

void SVXUTunController::reloadSettings() {
    // The settings belong to the transport thread; nothing is read on the caller's.
    m_transportThread->addBlock([this](bool cancelled) {
        if (cancelled)
            return;
        loadSettings();
        runCustomTest();
    });
}

// --- local link records ---

bool SVXUTunController::isInternalInstall() const {
    return m_collaborators.isInternalInstall ? m_collaborators.isInternalInstall()
                                             : platform::DeviceSupport::shared().isInternalInstall();
}

platform::Preferences& SVXUTunController::preferences() const {
    return m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
}

void SVXUTunController::loadSettings() {
    auto& store = preferences();
    auto boolSetting = [&store](const char* key) { return store.copyValue(key, kSettingsDomain).asBool(); };
    // Every switch here can weaken the link's protection or flood the log with client data (and,
    // while the control channel is clear, key material): none counts outside internal installs.
    if (isInternalInstall()) {
        m_logPackets = boolSetting("utunLogPackets").value_or(false);
        const bool encrypt = boolSetting("utunEncrypt").value_or(true);
        m_encryptionEnabled = !boolSetting("DisableUTunDataChannelEncryption").value_or(!encrypt);
        m_controlChannelEncryptionDisabled =
            boolSetting("DisableUTunControlChannelEncryption").value_or(false);
        m_vifShouldReadMultiple = boolSetting("utunReadMultiple").value_or(false);
        const auto maxPackets = store.copyValue("utunReadMultipleMaxPackets", kSettingsDomain).asIntegral();
        std::int64_t batch = maxPackets.value_or(0);
        if (batch <= 0)
            batch = kDefaultMaxPendingPackets;
        m_vifMaxPendingPackets =
            static_cast<std::uint32_t>(std::min<std::int64_t>(batch, kMaxPendingPacketsLimit));
    } else {
        m_logPackets = false;
        m_encryptionEnabled = true;
        m_controlChannelEncryptionDisabled = false;
        m_vifShouldReadMultiple = false;
        m_vifMaxPendingPackets = 0;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Loaded settings: utunLogPackets:%d dataChannelEncryptionEnabled:%d "
                    "controlChannelEncryptionDisabled:%d readmultiple:%d/%d (devices:%d)",
                    m_logPackets, m_encryptionEnabled, m_controlChannelEncryptionDisabled,
                    m_vifShouldReadMultiple, m_vifMaxPendingPackets, deviceConnectionInfoCount());
    auto* table = &m_deviceConnectionInfoTableByHzquuid;
    for (int i = 0; i < table->elementCount; ++i) {
        SVXDeviceConnectionInfo& record = *table->elements[i].object;
        if (record.controlChannel())
            record.controlChannel()->setDisableEncryption(m_controlChannelEncryptionDisabled);
        if (!record.vifRef())
            continue;
        const bool result = record.vifRef()->setMaxPendingPackets(m_vifMaxPendingPackets);
        SVX_LOG_DEFAULT(kLogCategory, "%s: SetMaxPendingPackets %d (%d)", record.hzquuid(), result,
                        errorOf(result));
    }
}

void SVXUTunController::runCustomTest() {
    const std::int64_t test = preferences().copyValue("customTest", kSettingsDomain).asIntegral().value_or(0);
    if (test == 0)
        return;
    SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(kSVXDefaultPairedDeviceID);
    switch (test) {
        case 1:
            SVX_LOG_DEFAULT(kLogCategory, "Custom Test 1 - simple control channel internal fail");
            if (record)
                simulateControlChannelFailure(*record, false);
            break;
        case 2:
            SVX_LOG_DEFAULT(kLogCategory, "Custom Test 2 - reset before control channel internal fail");
            if (record)
                simulateControlChannelFailure(*record, true);
            break;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "Custom Test - unsupported %d", test);
            break;
    }
}

SVXDeviceConnectionInfo* SVXUTunController::deviceConnectionInfoForHzquuid(const std::string& hzquuid) const {
    return SimpleStringToObjectTable_ObjectForKey_NoRetain(&m_deviceConnectionInfoTableByHzquuid, hzquuid);
}

std::size_t SVXUTunController::deviceConnectionInfoCount() const {
    return static_cast<std::size_t>(m_deviceConnectionInfoTableByHzquuid.elementCount);
}

SVXDeviceConnectionInfo* SVXUTunController::setupNewDeviceConnectionInfoForHzquuid(
    const std::string& hzquuid, const std::optional<std::string>& deviceUniqueID,
    const std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions>& defaultPairedDeviceOptions) {
    auto record = std::make_shared<SVXDeviceConnectionInfo>();
    record->setHzquuid(hzquuid);
    record->setDeviceUniqueID(deviceUniqueID);
    record->setLinkManagerConnected(m_linkManager && m_linkManager->isConnectedToDeviceID(hzquuid));

    auto vif = m_collaborators.makeVirtualInterface
                   ? m_collaborators.makeVirtualInterface()
                   : platform::OqnVirtualInterface::create(platform::kOqnVirtualInterfaceTypeIP);
    if (!vif) {
        SVX_UTUN_LOG_BOTH("OqnVICreate failed for %s!", hzquuid);
        return nullptr;
    }
    record->setVifName(vif->copyName());
    const std::string& vifName = record->vifName();

    // This side's address; its scope comes with the numeric resolution below.
    const platform::SVXSockAddrWrapper generated = makeLinkLocalAddress(0);
    const std::string addressText = generated.addressString() + "%" + vifName;
    SVX_LOG_DEFAULT(kLogCategory, "%@: generated [%@] => [%@]", vifName, generated.description(),
                    addressText);

    const int socket = vif->dupSocket();
    if (socket < 0) {
        const int error = errno;  // the first log line must not change what the second says
        SVX_UTUN_LOG_BOTH("OqnVirtualInterfaceDupSocket failed with error(%d)", error);
        vif->invalidate();
        return nullptr;
    }
    record->setUtunSocket(socket);
    record->setVifRef(vif);
    SVX_LOG_DEFAULT(kLogCategory, "Get raw socket %d for device %s", socket, hzquuid);

    vif->setReadAutomatically(false);
    SVXDeviceConnectionInfo* recordPointer = record.get();  // the record owns the interface and its handlers
    if (m_vifShouldReadMultiple) {
        bool result = vif->setReadMultipleIPPayloadsHandler(
            [this, recordPointer](const platform::OqnIPPayload* payloads, std::uint32_t count) {
                handleReadMultiple(payloads, count, *recordPointer);
            });
        SVX_LOG_DEFAULT(kLogCategory, "%s: SetReadMultipleIPPayloadHandler %d (%d)", hzquuid, result,
                        errorOf(result));
        result = vif->setMaxPendingPackets(m_vifMaxPendingPackets);
        SVX_LOG_DEFAULT(kLogCategory, "%s: SetMaxPendingPackets %d (%d)", hzquuid, result, errorOf(result));
    } else {
        const bool result =
            vif->setReadIPPayloadHandler([this, recordPointer](const platform::OqnIPPayload& payload) {
                handleIPPayload(payload, *recordPointer);
            });
        SVX_LOG_DEFAULT(kLogCategory, "%s: SetReadIPPayloadHandler %d (%d)", hzquuid, result,
                        errorOf(result));
    }
    bool result = vif->setMTU(kInterfaceMTU);
    SVX_LOG_DEFAULT(kLogCategory, "%s: set mtu=%d %d (%d)", vifName, kInterfaceMTU, result, errorOf(result));
    result = vif->addAddress(addressText);
    SVX_LOG_DEFAULT(kLogCategory, "%s: addaddress [%s] %d (%d)", vifName, addressText, result,
                    errorOf(result));
    result = vif->updateAdHocService();
    SVX_LOG_DEFAULT(kLogCategory, "%s: update adhoc service %d (%d)", vifName, result, errorOf(result));

    // The numeric resolution gives the address the interface's scope (by its index, which a
    // descriptor-pair interface does not have: 0 there).
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* resolved = nullptr;
    const std::string scopedText = generated.addressString() + "%" + std::to_string(vif->interfaceIndex());
    std::optional<platform::SVXSockAddrWrapper> localSA;
    if (::getaddrinfo(scopedText.c_str(), nullptr, &hints, &resolved) == 0 && resolved) {
        localSA = platform::SVXSockAddrWrapper::fromLinux(resolved->ai_addr, resolved->ai_addrlen);
        ::freeaddrinfo(resolved);
    }
    if (!localSA) {
        SVX_UTUN_LOG_BOTH("%s: getaddrinfo failed!!", vifName);
        record->invalidate();
        record->setVifRef(nullptr);
        return nullptr;
    }
    record->setLocalSA(*localSA);
    sockaddr_storage linuxLocal{};
    localSA->toLinux(linuxLocal);
    const std::uint32_t scope = reinterpret_cast<const sockaddr_in6&>(linuxLocal).sin6_scope_id;
    SVX_LOG_DEFAULT(kLogCategory, "%s: result localSA: [%s @ %u]", vifName, localSA->description(), scope);
    record->setRemoteSA(makeLinkLocalAddress(scope));

    {
        std::lock_guard lock(m_deviceConnectionInfoTableByHzquuidLock);
        SimpleStringToObjectTable_SetObjectForKey(&m_deviceConnectionInfoTableByHzquuid, hzquuid, record);
    }
    SVX_UTUN_LOG_BOTH("%@: created mapping [%@ / %@] <=> [%@] (selfInstanceID[%s] %@)", vifName, hzquuid,
                      deviceUniqueID.value_or("(null)"), record->remoteSA().description(),
                      platform::UUID(record->selfInstanceID()).string(), record->description());

    makeControlChannel(record, defaultPairedDeviceOptions);
    if (record->linkManagerConnected() && hzquuid == kSVXDefaultPairedDeviceID)
        setDefaultPairedDeviceControlChannel(record->controlChannel());
    if (record->linkManagerConnected()) {
        startControlChannelWithDevice(*record);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Add a block for initial control channel setup on link connects.");
        record->addBlocksOnLinkConnect(restartControlChannelBlock(*record));
    }

    m_transportThread->addSocket(
        socket, [this, recordPointer] { interfaceSocketReadable(*recordPointer); }, nullptr);
    return recordPointer;
}

void SVXUTunController::tearDownDeviceConnectionInfo(SVXDeviceConnectionInfo& record) {
    const std::string hzquuid = record.hzquuid();  // the record may go with its table entry
    if (hzquuid == kSVXDefaultPairedDeviceID)
        setDefaultPairedDeviceControlChannel(nullptr);
    invalidateDeviceConnectionInfo(record);
    SimpleStringToObjectTable_RemoveObjectForKey(&m_deviceConnectionInfoTableByHzquuid, hzquuid);
}

void SVXUTunController::invalidateDeviceConnectionInfo(SVXDeviceConnectionInfo& record) {
    resetAllConnectionsForDevice(record);
    if (const auto& channel = record.controlChannel()) {
        channel->clearChannel();
        channel->invalidate();
    }
    if (record.utunSocket() != -1)
        m_transportThread->removeSocket(record.utunSocket());
    record.cancelBlocksOnLinkConnect();
    record.invalidate();
}

void SVXUTunController::interfaceSocketReadable(SVXDeviceConnectionInfo& record) {
    const auto& vif = record.vifRef();
    if (!vif)
        return;
    if (m_vifShouldReadMultiple) {
        // The saved packets point into the interface's read buffers: none is read over them.
        if (!flushPendingPackets(record))
            vif->readyToReadMultiple(m_vifMaxPendingPackets);
    } else
        vif->readyToRead();
}

SVXUTunControlChannel::Collaborators SVXUTunController::controlChannelCollaborators() const {
    if (!m_collaborators.controlChannel)
        return SVXUTunControlChannel::sharedCollaborators(m_transportThread);
    auto collaborators = *m_collaborators.controlChannel;
    // The channels live on this controller's transport thread unless a test names another.
    if (!collaborators.transportThread)
        collaborators.transportThread = m_transportThread;
    return collaborators;
}

std::shared_ptr<SVXDeviceConnectionInfo> SVXUTunController::sharedDeviceConnectionInfo(
    const SVXDeviceConnectionInfo& record) const {
    const auto* table = &m_deviceConnectionInfoTableByHzquuid;
    for (int i = 0; i < table->elementCount; ++i)
        if (table->elements[i].object.get() == &record)
            return table->elements[i].object;
    return nullptr;
}

void SVXUTunController::makeControlChannel(
    const std::shared_ptr<SVXDeviceConnectionInfo>& record,
    const std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions>& options) {
    const std::string hzquuid = record->hzquuid();
    const std::optional<std::string> deviceUniqueID = record->deviceUniqueID();
    const bool isDefaultPairedDevice = hzquuid == kSVXDefaultPairedDeviceID;
    std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = record;
    auto channel = SVXUTunControlChannel::initWithDeviceUniqueID(
        deviceUniqueID, hzquuid,
        [this, weakRecord, hzquuid, deviceUniqueID, isDefaultPairedDevice](
            const std::optional<platform::Value::Data>& message, bool reset, bool decryptionFailure) {
            controlChannelDidReceive(weakRecord, message, reset, decryptionFailure, hzquuid, deviceUniqueID,
                                     isDefaultPairedDevice);
        },
        controlChannelCollaborators());
    channel->setDisableEncryption(m_controlChannelEncryptionDisabled);
    if (options) {
        channel->setDefaultPairedDeviceOptions(options);
        channel->encryptControlChannelForDefaultPairedDevice();
    }
    record->setControlChannel(std::move(channel));
}

SVXLinkConnectBlock SVXUTunController::restartControlChannelBlock(SVXDeviceConnectionInfo& record) {
    std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(record);
    return [this, weakRecord](bool cancel, const std::string* identifier, bool*) {
        if (cancel || identifier)
            return;  // only a run restarts the channel; it owns no identifier
        if (auto record = weakRecord.lock())
            startControlChannelWithDevice(*record);
    };
}

void SVXUTunController::startControlChannelWithDevice(SVXDeviceConnectionInfo& record) {
    const auto localSA =
        platform::SVXSockAddrWrapper::wrapperWithWrapper(record.localSA(), kControlChannelPort);
    const auto remoteSA =
        platform::SVXSockAddrWrapper::wrapperWithWrapper(record.remoteSA(), kControlChannelPort);
    auto connection = SVXGenericConnection::initWithAddressPair(
        SVXSockAddrWrapperPair::wrapperPairWithLocalAddress(localSA, remoteSA), platform::kOqnProtocolTCP);
    connection->setUint32Key(kControlChannelPortKey);
    SimpleUInt32ToObjectTable_SetObjectForKey(record.connectionsTableByLocalRemotePortKey(),
                                              kControlChannelPortKey, connection);

    std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(record);
    internalOpenSocketWithDestination(
        record.hzquuid(), localSA, remoteSA, platform::kOqnProtocolTCP, kControlChannelTrafficClass,
        [this, weakRecord, connection](const std::optional<std::string>&, std::uint64_t, const std::uint8_t*,
                                       std::uint16_t, int socket,
                                       const std::optional<platform::Error>& error) {
            controlChannelSocketDidOpen(weakRecord, connection, socket, error);
        });

    // A SYN of the peer that arrived before the channel existed is replayed now that a socket
    // listens for it.
    if (const auto& syn = record.controlChannelCachedSYN(); syn && record.vifRef()) {
        const bool result = record.vifRef()->writeIPPayload(
            record.remoteSA(), record.localSA(), platform::kOqnProtocolTCP, syn->data(), syn->size());
        SVX_LOG_DEFAULT(kLogCategory, "%s: write cached control channel syn neRet=%d\n\t\t<= data[%s]",
                        record.vifName(), result, platform::format("%zu bytes", syn->size()));
        // Taken as the live SYN would be: without the next sequence number the channel's later
        // resets would lie outside the peer's window and never end this side's socket.
        if (const auto segment = UTunSegment::read(platform::kOqnProtocolTCP, syn->data(),
                                                   static_cast<std::uint32_t>(syn->size()))) {
            connection->setFirstIncomingSYNSequenceNumber(segment->sequenceNumber);
            connection->setExpectedNextIncomingSequenceNumber(segment->nextSequenceNumber());
        }
        record.setControlChannelCachedSYN(std::nullopt);
        connection->setStateFlags(kSVXGenericConnectionReceivedPacket);
    }
}

void SVXUTunController::controlChannelSocketDidOpen(const std::weak_ptr<SVXDeviceConnectionInfo>& weakRecord,
                                                    const std::shared_ptr<SVXGenericConnection>& connection,
                                                    int socket, const std::optional<platform::Error>& error) {
    auto record = weakRecord.lock();
    if (error || socket < 0 || !record) {
        const std::string hzquuid = record ? record->hzquuid() : std::string("(null)");
        const std::string text = error ? error->description() : std::string("(null)");
        SVX_LOG_DEFAULT(kLogCategory,
                        "startControlChannelWithDevice: error creating control channel with [%s] [%s]",
                        hzquuid, text);
        SVX_LOG_WITH("SVXFoundation", kTransportLogCategory, platform::LogLevel::Default,
                     "UTunController control channel for [%s] creation failed: %s", hzquuid, text);
        if (socket >= 0)
            ::close(socket);
        std::weak_ptr<bool> alive = m_alive;
        platform::Queue::main().asyncAfter(m_controlChannelRetryDelay, [this, alive, weakRecord] {
            if (alive.expired())
                return;
            m_transportThread->addBlock([this, alive, weakRecord](bool cancelled) {
                if (cancelled || alive.expired())
                    return;
                // Only a record still in the table is tried again: a torn-down one is not.
                auto retried = weakRecord.lock();
                if (retried && sharedDeviceConnectionInfo(*retried) == retried)
                    startControlChannelWithDevice(*retried);
            });
        });
        if (m_controlChannelRetryDelay < kControlChannelRetryDelayGrowthLimit)
            m_controlChannelRetryDelay += m_controlChannelRetryDelay / 2;
        return;
    }
    m_controlChannelRetryDelay = kInitialControlChannelRetryDelay;
    SVX_LOG_DEFAULT(kLogCategory, "startControlChannelWithDevice: finished with sd=%d [%s]", socket,
                    connection->description());
    connection->setSdCopy(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    const auto hello = createHelloMessage(*record);
    if (record->controlChannel())
        record->controlChannel()->useSocket(socket, hello);
    else
        ::close(socket);
}

std::optional<platform::Value::Data> SVXUTunController::createHelloMessage(
    const SVXDeviceConnectionInfo& record) {
    auto& device = platform::DeviceSupport::shared();
    const auto [protocolVersion, minCompatibilityVersion, maxCompatibilityVersion] = helloProtocolVersions();
    const std::string identifier = m_collaborators.deviceIdentifier
                                       ? m_collaborators.deviceIdentifier()
                                       : SVXCurrentDevice::sharedInstance().deviceIdentifier();
    SVXUTunHelloMessage hello;
    hello.controlChannelVersion = kHelloControlChannelVersion;
    hello.productName = device.productName();
    hello.productVersion = device.productVersion();
    hello.productBuildVersion = device.productBuildVersion();
    hello.model = device.model();
    hello.protocolVersion = protocolVersion;
    hello.minCompatibilityVersion = minCompatibilityVersion;
    hello.maxCompatibilityVersion = maxCompatibilityVersion;
    hello.instanceID = record.selfInstanceID();
    if (const auto uuid = platform::UUID::parse(identifier))
        hello.deviceUniqueID = uuid->bytes();
    hello.capabilityFlags = kHelloCapabilityFlags;
    hello.serviceMinCompatibilityVersion = kHelloServiceMinCompatibilityVersion;
    return writeHelloMessage(hello);
}

void SVXUTunController::controlChannelDidReceive(const std::weak_ptr<SVXDeviceConnectionInfo>& weakRecord,
                                                 const std::optional<platform::Value::Data>& message,
                                                 bool reset, bool decryptionFailure,
                                                 const std::string& hzquuid,
                                                 const std::optional<std::string>& deviceUniqueID,
                                                 bool isDefaultPairedDevice) {
    auto record = weakRecord.lock();
    if (!record || !record->controlChannel())
        return;
    SVXUTunControlChannel& channel = *record->controlChannel();
    if (message) {
        if (!isDefaultPairedDevice && channel.deviceUniqueID()) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Successfully decrypted control message, lock peer %s for hzquuid %s.",
                            *channel.deviceUniqueID(), hzquuid);
            if (m_collaborators.lockLurvanePeer)
                m_collaborators.lockLurvanePeer(*channel.deviceUniqueID(), hzquuid);
        }
        SVX_LOG_DEBUG(kLogCategory, "%p: control channel got message %s device conn info:%s",
                      static_cast<const void*>(&channel), SVXUTunControlMessageSummary(*message),
                      record->description());
        receiveControlChannelMessage(*message, hzquuid, deviceUniqueID);
        return;
    }
    resetTCPConnection(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
                           record->connectionsTableByLocalRemotePortKey(), kControlChannelPortKey),
                       *record);
    if (reset) {
        resetAllConnectionsForDevice(*record);
        channel.clearChannel();
    }
    // A peer that started again resets the channel: negotiation packets the old one still carried
    // are gone, and a negotiation waiting for an answer to them would wait out its time-out.
    if (isDefaultPairedDevice)
        otrController().suspendSessionNegotiationsInProgress();
    if (record->linkManagerConnected()) {
        startControlChannelWithDevice(*record);
        // They queue on the channel until its new socket is open.
        if (isDefaultPairedDevice)
            otrController().resumeSessionNegotiation();
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Add a block for control channel reestablishment on link connects.");
        record->addBlocksOnLinkConnect(restartControlChannelBlock(*record));
    }
    if (isDefaultPairedDevice || !decryptionFailure)
        return;
    const std::optional<std::string> pending =
        m_collaborators.pendingLurvanePeerID ? m_collaborators.pendingLurvanePeerID(hzquuid) : std::nullopt;
    if (channel.deviceUniqueID() && pending == channel.deviceUniqueID()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Failed to decrypt control message with deviceUniqueID %s, try different peer for %s.",
            deviceUniqueID.value_or("(null)"), hzquuid);
        if (m_collaborators.tryNextLurvanePeer)
            m_collaborators.tryNextLurvanePeer(hzquuid);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "deviceUniqueID mismatch (%s!=%s), ignore decryption error.",
                        channel.deviceUniqueID().value_or("(null)"), pending.value_or("(null)"));
    }
}

void SVXUTunController::removeConnection(const std::shared_ptr<SVXGenericConnection>& connectionToRemove,
                                         SVXDeviceConnectionInfo& record, std::int32_t removeCode,
                                         const std::string& removeReason) {
    if (!connectionToRemove)
        return;
    const std::shared_ptr<SVXGenericConnection> connection = connectionToRemove;  // alive to the end
    SVX_LOG_DEFAULT(kLogCategory, "%s: closing connection %s", removeReason, connection->description());
    if (connection->protocol() == platform::kOqnProtocolTCP)
        resetTCPConnection(connection.get(), record);
    if (connection->priority() == 300)
        record.highPriorityConnectionSendingSet().erase(connection->localConnectionGUID());
    // Answered or not: a CID whose request the peer never answered goes back as well.
    releaseCompressionForConnection(*connection, record);
    if (connection->connectionID())
        record.connectionsByID().erase(*connection->connectionID());
    if (!(connection->stateFlags() & kSVXGenericConnectionHandlerCalled) &&
        connection->openSocketCompletionHandler()) {
        connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionHandlerCalled);
        SVXOpenSocketCompletionHandler handler = connection->openSocketCompletionHandler();
        connection->setOpenSocketCompletionHandler(nullptr);
        const platform::Error error =
            platform::Error::withDescription(kSVXUTunErrorDomain, removeCode, removeReason);
        connection->completionQueue().async(
            [handler = std::move(handler), error] { handler(std::nullopt, 0, nullptr, 0, -1, error); });
    }
    if (connection->addressPair()) {
        SimpleUInt32ToObjectTable_RemoveObjectForKey(record.connectionsTableByLocalRemotePortKey(),
                                                     connection->uint32Key());
        // A port this side drew for the connection is free for the next one.
        SVXPortMap_ReleaseConnectionPort(record.portMap(), connection->addressPair()->localAddress().port());
    }
    if (connection->encryptionEnabled()) {
        SimpleUInt32ToObjectTable_RemoveObjectForKey(record.outgoingEncryptionTableBySSRC(),
                                                     connection->SSRCSend());
        SimpleUInt32ToObjectTable_RemoveObjectForKey(record.incomingEncryptionTableBySSRC(),
                                                     connection->SSRCRecv());
    }
}

void SVXUTunController::resetAllConnectionsForDevice(SVXDeviceConnectionInfo& record) {
    std::vector<std::shared_ptr<SVXGenericConnection>> connections;
    for (const auto& [id, connection] : record.connectionsByID())
        connections.push_back(connection);
    for (const auto& connection : connections)
        removeConnection(connection, record, kRemoveCodeResetAll, kRemoveReasonResetAll);
    checkSuspendTrafficForDevice(record, true);
}

void SVXUTunController::simulateControlChannelFailure(SVXDeviceConnectionInfo& record, bool resetFirst) {
    if (resetFirst)
        resetTCPConnection(SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(
                               record.connectionsTableByLocalRemotePortKey(), kControlChannelPortKey),
                           record);
    if (record.controlChannel())
        record.controlChannel()->simulateDecryptionFailure();
}

// --- end local link records ---

// --- pairing ---

void SVXUTunController::registerWithPairingManager(SVXPairingManager& manager) {
    m_pairingManager = &manager;
    m_pairingDelegate = std::make_shared<SVXPairingManagerLoggingDelegate>(kLogCategory);
    manager.addDelegate(m_pairingDelegate);
}

void SVXUTunController::pairedDeviceHelloReceived(PairedDeviceHello hello) {
    SVXPairingManager* manager = m_pairingManager.load();
    if (!manager)
        return;
    platform::Queue::main().async([manager, hello = std::move(hello)] {
        (void)manager->updatePairedDeviceBuildVersion(
            hello.buildVersion, hello.productVersion, hello.productName, hello.pairingProtocolVersion,
            hello.minCompatibilityVersion, hello.maxCompatibilityVersion, hello.capabilityFlags,
            hello.deviceUniqueID);
    });
}

std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> SVXUTunController::helloProtocolVersions() {
    std::uint32_t pairingProtocolVersion = 0, minCompatibilityVersion = 0, maxCompatibilityVersion = 0;
    SVXPairingManager::devicePairingProtocolVersion(&pairingProtocolVersion, &minCompatibilityVersion,
                                                    &maxCompatibilityVersion);
    return {pairingProtocolVersion, minCompatibilityVersion, maxCompatibilityVersion};
}

// --- end pairing ---

}  // namespace svx
