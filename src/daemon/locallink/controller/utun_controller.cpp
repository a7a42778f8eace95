#include "daemon/locallink/controller/utun_controller.h"

#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/identity/otr_controller.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTun";
}  // namespace

SVXUTunController::SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                                     SVXOTRController* otrController, LinkManager linkManager)
    : m_transportQueue(std::move(transportQueue)),
      m_otrController(otrController),
      m_linkManager(linkManager) {}

// --- paired devices ---
void SVXUTunController::addPairedDevice(const std::string& hzquuid) {
    m_transportQueue->async([this, hzquuid] {
        if (m_linkManager == LinkManager::Absent) {
            SVX_LOG_DEFAULT(kLogCategory, "addPairedDevice failed due to invalid linkManager");
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "addPairedDevice with hzquuid %@", hzquuid);
    });
}

void SVXUTunController::tearDownEncryptionForDeviceUniqueID(const std::string& uniqueID,
                                                            const std::optional<std::string>& hzquuid) {
    m_transportQueue->async([uniqueID, hzquuid] {
        // No connection records are kept before the link exists.
        SVX_LOG_DEFAULT(kLogCategory, "Couldn't find deviceConnection info");
        (void)uniqueID;
        (void)hzquuid;
    });
}

void SVXUTunController::obliterateConnectionInfoWithCompletionBlock(std::function<void()> completion,
                                                                    platform::Queue& completionQueue) {
    m_transportQueue->async([this, completion = std::move(completion), &completionQueue]() mutable {
        if (m_linkManager == LinkManager::Absent) {
            SVX_LOG_DEFAULT(kLogCategory, "obliterateConnectionInfo failed due to invalid linkManager");
            return;
        }
        // The control channel is all the connection state held so far.
        setOTRNegotiationSink(nullptr);
        if (completion)
            completionQueue.async(std::move(completion));
    });
}
// --- end paired devices ---

SVXOTRController& SVXUTunController::otrController() const {
    return m_otrController ? *m_otrController : SVXOTRController::sharedInstance();
}

void SVXUTunController::setOTRNegotiationSink(OTRNegotiationSink sink) {
    std::lock_guard lock(m_sinkLock);
    m_otrNegotiationSink = std::move(sink);
}

void SVXUTunController::sendOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                                  const platform::Value::Data& negotiationData) {
    m_transportQueue->async([this, token, negotiationCount, negotiationData] {
        OTRNegotiationSink sink;
        {
            std::lock_guard lock(m_sinkLock);
            sink = m_otrNegotiationSink;
        }
        if (!sink) {
            SVX_LOG_DEFAULT(kLogCategory, "Drop OTR negotiation message for %@, link is not connected.",
                            token);
            otrController().suspendSessionNegotiation(token);
            return;
        }
        sink(token, negotiationCount, negotiationData);
    });
}

void SVXUTunController::receiveOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                                     const platform::Value::Data& negotiationData) {
    otrController().processNegotiationData(negotiationData, kSVXDefaultPairedDeviceID, token,
                                           negotiationCount);
}

SVXUTunController& SVXUTunController::sharedInstance() {
    static SVXUTunController* instance = new SVXUTunController(
        platform::Queue::createSerial("SVXUTunController", platform::QoS::UserInitiated));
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

}  // namespace svx
