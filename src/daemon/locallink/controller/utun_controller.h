// The local-link controller: the link to the paired device and the client sockets over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/links/link_delegate.h"
#include "daemon/links/link_manager.h"
#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

class SVXOTRController;
class SVXPairingManager;
class SVXUTunControlChannel;
class SVXPairingManagerDelegate;

// Errors of the client socket requests.
inline constexpr const char* kSVXUTunControllerErrorDomain = "SVXUTunControllerErrorDomain";
enum SVXUTunControllerError : std::int64_t {
    // This device has no local link to a paired device: no socket can be opened over it.
    kSVXUTunControllerErrorNoLocalLink = 1,
};

class SVXUTunController : public SVXLinkDelegate {
  public:
    // The open socket (owned by the receiver; invalid on failure) and the error (none on success).
    using OpenSocketCompletionHandler =
        std::function<void(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error)>;
    // The closed socket's traffic, in this order.
    using CloseSocketCompletionHandler =
        std::function<void(std::uint64_t packetsSent, std::uint64_t bytesSent, std::uint64_t packetsReceived,
                           std::uint64_t bytesReceived)>;

    // `transportQueue` is the serial queue the link's work runs on; negotiations are suspended on
    // and received packets handed to `otrController` (none: the shared one).
    explicit SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                               SVXOTRController* otrController = nullptr);
    ~SVXUTunController() override;
    SVXUTunController(const SVXUTunController&) = delete;
    SVXUTunController& operator=(const SVXUTunController&) = delete;

    // Runs its link work on its own serial queue, "SVXUTunController", which is the transport
    // thread of every link.
    static SVXUTunController& sharedInstance();

    // --- link manager ---
    // Creates and starts the link manager (and through it the Bluetooth pipe link manager) in a
    // waited transport-thread block and becomes its delegate. Once; not from the transport queue.
    void startLinkManager(SVXLinkManager::Collaborators collaborators = {});
    const std::shared_ptr<platform::TransportThread>& transportThread() const { return m_transportThread; }
    // The link manager, none before startLinkManager(). Transport thread only.
    const std::shared_ptr<SVXLinkManager>& linkManager() const { return m_linkManager; }
    // Queues the work on the transport thread for the link manager; nothing without one.
    void performWithLinkManager(std::function<void(SVXLinkManager&)> work);
    // The pairing manager's paired-device operations, handed to the link manager.
    void addPairedDevice(const std::string& bluetoothIdentifier);
    void connectPairedDevice(const std::string& bluetoothIdentifier);
    void deletePairedDevice(const std::optional<std::string>& bluetoothIdentifier);
    void startLocalSetup();
    void obliterateConnectionInfo();
    // The devices whose link the link manager reported connected. Transport thread only.
    const std::set<std::string>& connectedDevices() const { return m_connectedDevices; }

    // SVXLinkDelegate: the link manager's reports, on the transport thread.
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource& link, const SVXOptionalString& deviceUniqueID,
                                         const std::string& hzquuid) override;
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource& link, const SVXOptionalString& deviceUniqueID,
                                            const std::string& hzquuid) override;
    bool linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString& fromDeviceUniqueID,
                              const std::string& hzquuid) override;
    // --- end link manager ---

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
    // The default paired device's control channel while its link is connected; none while the link
    // is down. Any thread.
    void setDefaultPairedDeviceControlChannel(std::shared_ptr<SVXUTunControlChannel> channel);
    // Sends an OTR negotiation message (type 10: version 1, token, count, packet, possibly empty)
    // over that control channel, on the transport queue; returns at once. With the link down the
    // message is dropped and the token's negotiation suspended. What the peer's channel receives
    // reaches its OTR controller through SVXUTunControlChannel::processOTRNegotiationMessage.
    void sendOTRNegotiationMessage(const std::string& token, std::uint32_t negotiationCount,
                                   const platform::Value::Data& negotiationData);

    // --- pairing ---
    // What the paired device's Hello control message reported: handed to the pairing manager on
    // the main queue. Any thread.
    struct PairedDeviceHello {
        std::string buildVersion;
        std::string productVersion;
        std::string productName;
        std::uint32_t pairingProtocolVersion = 0;
        std::uint32_t minCompatibilityVersion = 0;
        std::uint32_t maxCompatibilityVersion = 0;
        std::uint64_t capabilityFlags = 0;
        std::string deviceUniqueID;
    };
    void pairedDeviceHelloReceived(PairedDeviceHello hello);
    // The pairing protocol versions our own Hello announces (pairing protocol, minimum and maximum
    // compatibility).
    static std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> helloProtocolVersions();
    // Becomes a delegate of the pairing manager, which the Hellos are handed to; the shared
    // controller does so with the shared manager when it is made.
    void registerWithPairingManager(SVXPairingManager& manager);
    // --- end pairing ---

    // --- paired devices ---
    // On the transport thread; each returns at once. The device's control-channel encryption is
    // torn down. All connection state of the default paired device is cleared, then `completion`
    // runs on `completionQueue`; without a link manager nothing is cleared and the completion
    // never runs.
    void tearDownEncryptionForDeviceUniqueID(const std::string& uniqueID,
                                             const std::optional<std::string>& hzquuid);
    void obliterateConnectionInfoWithCompletionBlock(std::function<void()> completion,
                                                     platform::Queue& completionQueue);
    // --- end paired devices ---

  private:
    SVXOTRController& otrController() const;

    const std::shared_ptr<platform::Queue> m_transportQueue;
    SVXOTRController* const m_otrController;
    // --- link manager ---
    const std::shared_ptr<platform::TransportThread> m_transportThread;
    // Lends the link manager a weak reference to this controller: no ownership, gone with it.
    std::shared_ptr<SVXUTunController> m_linkDelegateHandle;
    std::shared_ptr<SVXLinkManager> m_linkManager;  // transport thread
    std::set<std::string> m_connectedDevices;       // transport thread
    // --- end link manager ---
    mutable std::mutex m_channelLock;
    std::shared_ptr<SVXUTunControlChannel> m_defaultPairedDeviceControlChannel;  // m_channelLock
    // --- pairing ---
    std::atomic<SVXPairingManager*> m_pairingManager{nullptr};
    std::shared_ptr<SVXPairingManagerDelegate> m_pairingDelegate;
    // --- end pairing ---
};

}  // namespace svx
