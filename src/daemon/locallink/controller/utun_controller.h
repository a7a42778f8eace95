// The local-link controller: the link to the paired device and the client sockets over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {

class SVXOTRController;

// Errors of the client socket requests.
inline constexpr const char* kSVXUTunControllerErrorDomain = "SVXUTunControllerErrorDomain";
enum SVXUTunControllerError : std::int64_t {
    // This device has no local link to a paired device: no socket can be opened over it.
    kSVXUTunControllerErrorNoLocalLink = 1,
};

class SVXUTunController {
  public:
    // The open socket (owned by the receiver; invalid on failure) and the error (none on success).
    using OpenSocketCompletionHandler =
        std::function<void(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error)>;
    // The closed socket's traffic, in this order.
    using CloseSocketCompletionHandler =
        std::function<void(std::uint64_t packetsSent, std::uint64_t bytesSent, std::uint64_t packetsReceived,
                           std::uint64_t bytesReceived)>;

    // Where a connected control channel puts an OTR negotiation message (token, count, packet).
    using OTRNegotiationSink = std::function<void(const std::string& token, std::uint32_t negotiationCount,
                                                  const platform::Value::Data& packet)>;

    // Whether the controller has a link manager to hand paired devices to. The link manager
    // comes with the links; until then the program's controller behaves as if it had one.
    enum class LinkManager { Present, Absent };

    // `transportQueue` is the serial queue the link's work runs on; negotiations are suspended on
    // and received packets handed to `otrController` (none: the shared one).
    explicit SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                               SVXOTRController* otrController = nullptr,
                               LinkManager linkManager = LinkManager::Present);
    SVXUTunController(const SVXUTunController&) = delete;
    SVXUTunController& operator=(const SVXUTunController&) = delete;

    // Runs its link work on its own serial queue, "SVXUTunController".
    static SVXUTunController& sharedInstance();

    // Re-reads the controller's settings on the transport queue; returns at once.
    void reloadSettings();

    // Closes every client socket that belongs to the client with that listener ID.
    void cleanupSocketsForClient(const std::string& listenerID);

    // Opens a client socket to the device the options name; returns at once. The completion runs
    // once, on `queue` (which must outlive the call). Without a local link it always fails with
    // kSVXUTunControllerErrorNoLocalLink.
    void openSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                               OpenSocketCompletionHandler completion);
    // Closes that socket; the completion runs once, on `queue`, with its traffic (none without a
    // local link, where no socket was ever opened).
    void closeSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                CloseSocketCompletionHandler completion);

    // The link's counters; none while there is no link.
    std::optional<platform::Value::Dict> copyLinkStatsDict();

    // What one service has sent to a device over the link so far.
    struct ServiceTransferRecord {
        std::uint64_t packetsSent = 0;
    };
    // The transfer records of the services named (all when none) for the device; none for an
    // empty device ID. Runs on the transport queue and waits for it; not from that queue.
    std::optional<std::map<std::string, ServiceTransferRecord>> perServiceDataTransferredForDevice(
        const std::string& deviceID, const std::optional<std::vector<std::string>>& services);

    // --- OTR negotiation ---
    // The control channel of the active paired device's link while it is connected (a test wires
    // it to a second device); none while the link is down. Any thread.
    void setOTRNegotiationSink(OTRNegotiationSink sink);
    // Sends an OTR negotiation message (type 10: version 1, token, count, packet, possibly empty)
    // over the control channel, on the transport queue; returns at once. With the link down the
    // message is dropped and the token's negotiation suspended.
    void sendOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                   const platform::Value::Data& negotiationData);
    // A negotiation message the control channel received from the paired device: handed to the
    // OTR controller as the default paired device's.
    void receiveOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                      const platform::Value::Data& negotiationData);

    // --- paired devices ---
    // On the transport queue; each returns at once. The link manager is told of a paired device
    // (logged only without one). The device's control-channel encryption is torn down. All
    // connection state of the default paired device is cleared, then `completion` runs on
    // `completionQueue`; without a link manager nothing is cleared and the completion never runs.
    void addPairedDevice(const std::string& hzquuid);
    void tearDownEncryptionForDeviceUniqueID(const std::string& uniqueID,
                                             const std::optional<std::string>& hzquuid);
    void obliterateConnectionInfoWithCompletionBlock(std::function<void()> completion,
                                                     platform::Queue& completionQueue);
    // --- end paired devices ---

  private:
    SVXOTRController& otrController() const;

    const std::shared_ptr<platform::Queue> m_transportQueue;
    SVXOTRController* const m_otrController;
    const LinkManager m_linkManager;
    mutable std::mutex m_sinkLock;
    OTRNegotiationSink m_otrNegotiationSink;  // m_sinkLock
};

}  // namespace svx
