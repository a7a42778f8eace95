#include "daemon/locallink/controller/utun_controller.h"

#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_logging_delegate.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTun";
}  // namespace

SVXUTunController::SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                                     SVXOTRController* otrController)
    : m_transportQueue(std::move(transportQueue)),
      m_otrController(otrController),
      m_transportThread(std::make_shared<platform::TransportThread>(m_transportQueue)),
      m_linkDelegateHandle(this, [](SVXUTunController*) {}) {}

SVXUTunController::~SVXUTunController() {
    m_linkDelegateHandle.reset();
    if (m_linkManager)
        m_transportThread->addSyncBlock([this] { m_linkManager.reset(); });
    m_transportThread->cancel();
}

// --- link manager ---
void SVXUTunController::startLinkManager(SVXLinkManager::Collaborators collaborators) {
    collaborators.transportThread = m_transportThread;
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

void SVXUTunController::addPairedDevice(const std::string& bluetoothIdentifier) {
    performWithLinkManager(
        [bluetoothIdentifier](SVXLinkManager& manager) { manager.addPairedDevice(bluetoothIdentifier); });
}

void SVXUTunController::connectPairedDevice(const std::string& bluetoothIdentifier) {
    performWithLinkManager(
        [bluetoothIdentifier](SVXLinkManager& manager) { manager.connectPairedDevice(bluetoothIdentifier); });
}

void SVXUTunController::deletePairedDevice(const std::optional<std::string>& bluetoothIdentifier) {
    performWithLinkManager(
        [bluetoothIdentifier](SVXLinkManager& manager) { manager.deletePairedDevice(bluetoothIdentifier); });
}

void SVXUTunController::startLocalSetup() {
    performWithLinkManager([](SVXLinkManager& manager) { manager.startLocalSetup(); });
}

void SVXUTunController::obliterateConnectionInfo() {
    performWithLinkManager([](SVXLinkManager& manager) { manager.obliterateConnectionInfo(); });
}

void SVXUTunController::linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                                        const std::string& hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "link connected for device %@", hzquuid);
    m_connectedDevices.insert(hzquuid);
}

void SVXUTunController::linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                                           const std::string& hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "link disconnected for device %@", hzquuid);
    m_connectedDevices.erase(hzquuid);
}

bool SVXUTunController::linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                                             const SVXOptionalString&, const std::string& hzquuid) {
    // No virtual interface carries the packets yet: they are taken and dropped, not refused, so
    // that the Bluetooth pipe does not take them for corruption.
    SVX_LOG_DEBUG(kLogCategory, "dropping %dB packet from %@: no virtual interface", packet.length, hzquuid);
    return true;
}

void SVXUTunController::tearDownEncryptionForDeviceUniqueID(const std::string& uniqueID,
                                                            const std::optional<std::string>& hzquuid) {
    m_transportThread->addBlock([uniqueID, hzquuid](bool) {
        // No connection records are kept before the virtual interfaces exist.
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't find deviceConnection info");
        (void)uniqueID;
        (void)hzquuid;
    });
}

void SVXUTunController::obliterateConnectionInfoWithCompletionBlock(std::function<void()> completion,
                                                                    platform::Queue& completionQueue) {
    m_transportThread->addBlock(
        [this, completion = std::move(completion), &completionQueue](bool cancelled) mutable {
            if (cancelled)
                return;
            if (!m_linkManager) {
                SVX_LOG_DEFAULT(kLogCategory, "obliterateConnectionInfo failed due to invalid linkManager");
                return;
            }
            m_linkManager->obliterateConnectionInfo();
            // The control channel is the rest of the connection state held so far.
            setDefaultPairedDeviceControlChannel(nullptr);
            if (completion)
                completionQueue.async(std::move(completion));
        });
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
        auto* controller = new SVXUTunController(
            platform::Queue::createSerial("SVXUTunController", platform::QoS::UserInitiated));
        controller->registerWithPairingManager(SVXPairingManager::sharedInstance());
        return controller;
    }();
    return *instance;
}

void SVXUTunController::reloadSettings() {
    // The settings belong to the transport queue; nothing is read on the caller's thread.
    m_transportQueue->async([] { SVX_LOG_DEFAULT(kLogCategory, "Reloading settings"); });
}

void SVXUTunController::cleanupSocketsForClient(const std::string&) {
    // No client socket is opened over the link yet, so there is nothing to close.
}

void SVXUTunController::openSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                              OpenSocketCompletionHandler completion) {
    if (!completion)
        return;
    platform::Queue* target = &queue;
    m_transportQueue->async([options, target, completion = std::move(completion)]() mutable {
        // No virtual interface to a paired device exists on this platform: the client must hear of
        // the failure, never of a socket that leads nowhere.
        SVX_LOG_DEFAULT(kLogCategory, "Cannot open socket %@: no local link", platform::Value(options));
        target->async([completion = std::move(completion)] {
            completion(platform::qlm::UniqueFd(),
                       platform::Error::withDescription(kSVXUTunControllerErrorDomain,
                                                        kSVXUTunControllerErrorNoLocalLink,
                                                        "There is no local link to a paired device"));
        });
    });
}

void SVXUTunController::closeSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                               CloseSocketCompletionHandler completion) {
    if (!completion)
        return;
    platform::Queue* target = &queue;
    m_transportQueue->async([options, target, completion = std::move(completion)]() mutable {
        SVX_LOG_DEFAULT(kLogCategory, "No socket to close for %@: no local link", platform::Value(options));
        target->async([completion = std::move(completion)] { completion(0, 0, 0, 0); });
    });
}

std::optional<platform::Value::Dict> SVXUTunController::copyLinkStatsDict() {
    return std::nullopt;
}

std::optional<std::map<std::string, SVXUTunController::ServiceTransferRecord>>
SVXUTunController::perServiceDataTransferredForDevice(
    const std::string& deviceID, const std::optional<std::vector<std::string>>& services) {
    if (deviceID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: invalid arguments", "perServiceDataTransferredForDevice");
        return std::nullopt;
    }
    (void)services;
    std::map<std::string, ServiceTransferRecord> records;
    // Without a link nothing was transferred: the transport queue has no records to give.
    m_transportQueue->sync([&] { records.clear(); });
    return records;
}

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
