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
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/links/link_delegate.h"
#include "daemon/links/link_manager.h"
#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/generic_connection.h"
#include "platform/log_limiter.h"
#include "daemon/locallink/controller/service_statistics.h"
#include "daemon/locallink/controller/simple_object_table.h"
#include "daemon/locallink/controller/utun_control_channel.h"
#include "daemon/locallink/controller/utun_timing_logger.h"
#include "platform/error.h"
#include "platform/ostravel.h"
#include "platform/preferences.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

class SVXOTRController;
struct UTunOutgoingPacketContext;
struct UTunSegment;
class SVXPairingManager;
class SVXUTunControlChannel;
class SVXPairingManagerDelegate;

class SVXUTunController : public SVXLinkDelegate {
  public:
    // The open socket (owned by the receiver; invalid on failure) and the error (none on success).
    using OpenSocketCompletionHandler =
        std::function<void(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error)>;
    // The closed socket's traffic, in this order.
    using CloseSocketCompletionHandler =
        std::function<void(std::uint64_t packetsSent, std::uint64_t bytesSent, std::uint64_t packetsReceived,
                           std::uint64_t bytesReceived)>;

    // --- local link records ---
    struct Collaborators {
        // Whether this is an internal install, where the debug switches count (the shared device
        // support's answer when none).
        std::function<bool()> isInternalInstall;
        // Where the settings are read (the shared store when none).
        platform::Preferences* preferences = nullptr;
        // Makes a device's virtual interface (a TUN interface when none).
        std::function<std::shared_ptr<platform::OqnVirtualInterface>()> makeVirtualInterface;
        // What the control channels use (the process's when none).
        std::optional<SVXUTunControlChannel::Collaborators> controlChannel;
        // This device's unique ID, which the Hello carries (the shared current device's when none).
        std::function<std::string()> deviceIdentifier;
        // The delivery controller's choice among the peers that share one Bluetooth identifier:
        // lock the peer whose control message opened, the peer being tried, try the next one.
        // Without them a device other than the default paired device keeps the peer it has.
        std::function<void(const std::string& peerID, const std::string& hzquuid)> lockLurvanePeer;
        std::function<std::optional<std::string>(const std::string& hzquuid)> pendingLurvanePeerID;
        std::function<void(const std::string& hzquuid)> tryNextLurvanePeer;
        // The delivery controller's switch of the default paired device's connection; obliteration
        // turns it off on the main queue. None: nothing is switched.
        std::function<void(bool enable)> enableConnectionForDefaultPairedDevice;
    };
    // --- end local link records ---

    // `transportQueue` is the serial queue the link's work runs on; negotiations are suspended on
    // and received packets handed to `otrController` (none: the shared one). Reads the settings.
    explicit SVXUTunController(std::shared_ptr<platform::Queue> transportQueue,
                               SVXOTRController* otrController = nullptr);
    SVXUTunController(std::shared_ptr<platform::Queue> transportQueue, SVXOTRController* otrController,
                      Collaborators collaborators);
    ~SVXUTunController() override;
    SVXUTunController(const SVXUTunController&) = delete;
    SVXUTunController& operator=(const SVXUTunController&) = delete;

    // Runs its link work on its own serial queue, "SVXUTunController", which is the transport
    // thread of every link.
    static SVXUTunController& sharedInstance();
    const Collaborators& collaborators() const { return m_collaborators; }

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
    // Reading of the device's interface stops while the link cannot take more packets and
    // starts again (saved packets first) once it can.
    void linkHasSpaceAvailable(SVXLinkEventSource& link, bool available,
                               const SVXOptionalString& deviceUniqueID, const std::string& hzquuid) override;
    // --- end link manager ---

    // Re-reads the controller's settings on the transport queue, applies them to every device
    // record and runs the "customTest" failure test; returns at once.
    void reloadSettings();

    // --- local link records ---
    // The settings, as last read (transport thread). The switches count on internal installs only;
    // elsewhere data and control channel are encrypted and every interface is read per packet.
    bool logPackets() const { return m_logPackets; }
    bool vifShouldReadMultiple() const { return m_vifShouldReadMultiple; }
    std::uint32_t vifMaxPendingPackets() const { return m_vifMaxPendingPackets; }
    bool encryptionEnabled() const { return m_encryptionEnabled; }
    bool controlChannelEncryptionDisabled() const { return m_controlChannelEncryptionDisabled; }

    // Makes the device's record with its virtual interface (MTU 1500, a fresh fe80:: address for
    // each side, read on demand through its packet socket on the transport thread), enters it in
    // the device table and starts its control channel now or once the link connects. None when
    // the interface cannot be made or configured. Transport thread.
    SVXDeviceConnectionInfo* setupNewDeviceConnectionInfoForHzquuid(
        const std::string& hzquuid, const std::optional<std::string>& deviceUniqueID,
        const std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions>& defaultPairedDeviceOptions);
    // The record of the device, or none. Transport thread.
    SVXDeviceConnectionInfo* deviceConnectionInfoForHzquuid(const std::string& hzquuid) const;
    std::size_t deviceConnectionInfoCount() const;
    // The seconds the next failed control-channel open waits before it is tried again: 4, growing
    // by half with every failure of any device up to 63, and 4 again after a success.
    std::int32_t controlChannelRetryDelay() const { return m_controlChannelRetryDelay; }

    // (Re)starts the device's control channel: a TCP connection between port 1024 of both
    // link-local addresses, opened with a Hello. A failed open is tried again after
    // controlChannelRetryDelay() seconds while the record is still in the table.
    void startControlChannelWithDevice(SVXDeviceConnectionInfo& record);
    // Drops a device: everything its record holds comes down (its connections, channel, socket
    // watch, waiting callbacks, which are cancelled, and interface), then the record leaves the
    // table. A pending retry of its control channel then finds it gone. Transport thread.
    void tearDownDeviceConnectionInfo(SVXDeviceConnectionInfo& record);
    // The Hello that opens every control-channel socket of the record.
    std::optional<platform::Value::Data> createHelloMessage(const SVXDeviceConnectionInfo& record);
    // Removes the connection from every table of the record; a client still waiting for its socket
    // gets a "SVXUTun" error of `removeCode` with `removeReason`, once. None is ignored.
    void removeConnection(const std::shared_ptr<SVXGenericConnection>& connection,
                          SVXDeviceConnectionInfo& record, std::int32_t removeCode,
                          const std::string& removeReason);
    // Removes every client connection of the record (5031); the control channel's stays.
    void resetAllConnectionsForDevice(SVXDeviceConnectionInfo& record);
    // Acts on a message of a device's control channel (the device found by its HzqUUID; the
    // device unique ID is not used). Transport thread.
    void receiveControlChannelMessage(const platform::Value::Data& message, const std::string& hzquuid,
                                      const std::optional<std::string>& deviceUniqueID);
    // The control-channel version of the last Hello accepted from the device, or none. Any thread.
    std::optional<std::string> controlChannelVersionForHzquuid(const std::string& hzquuid) const;
    // --- end local link records ---

    // --- client sockets ---
    // Each request copies its options (utun_socket_options.h) and queues its work on the transport
    // thread; it may be called from any thread and returns at once.
    // Closes every connection of the client (letter case ignored) whose set-up the peer answered,
    // telling the peer, and cancels one open of it that waits for the link (5205). Empty: none.
    void cleanupSocketsForClient(const std::string& clientID);
    // Opens a client socket to the device the options name, making the device's record when
    // needed; while the link is down the open waits for it. The completion (none: nothing is
    // called) runs once, on `queue` (the main queue when none), with the descriptor or -1 and a
    // "SVXUTun" error: 5201 no record or no free port, 5204 the device went while the open
    // waited, 5205 a close, newer open or clean-up cancelled it.
    void openSocketWithOptions(const platform::Value::Dict& options, std::shared_ptr<platform::Queue> queue,
                               SVXOpenSocketCompletionHandler completion);
    // The daemon's form: the descriptor handed over as owned, on `queue` (which must outlive the call).
    void openSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                               OpenSocketCompletionHandler completion);
    // Closes the socket the options name and tells the peer; the completion (none: nothing is
    // called) gets its traffic, zeros when there was none, on `queue` (a background global queue
    // when none). A close that cancels an open still waiting for the link, or that names a device
    // other than the default one whose unique ID does not match, calls nothing.
    void closeSocketWithOptions(const platform::Value::Dict& options, std::shared_ptr<platform::Queue> queue,
                                CloseSocketCompletionHandler completion);
    void closeSocketWithOptions(const platform::Value::Dict& options, platform::Queue& queue,
                                CloseSocketCompletionHandler completion);
    void closeSocketWithOptions(const platform::Value::Dict& options);
    // Marks the connection suspended and checks the device's traffic (after 10 s with
    // "suspendWait"); resuming asks for the device's link and checks at once. Nothing is sent to
    // the peer.
    void suspendSocketWithOptions(const platform::Value::Dict& options);
    void resumeSocketWithOptions(const platform::Value::Dict& options);
    // The traffic-class level of a socket: its priority, except for three services.
    static std::int32_t socketTrafficClassLevel(const std::string& service, std::int32_t priority);
    // The identities that protect the default paired device's control channel: this device's
    // (data-protection class D) and the paired device's public one; none without either.
    std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions> defaultPairdDeviceOptions();
    // Suspends the device's interface reads and stops its links when every connection is
    // suspended (none counts). Without wait at once; with wait 10 s after the last such call,
    // checked by a timer 10.5 s after the first. Transport thread.
    void checkSuspendTrafficForDevice(SVXDeviceConnectionInfo& record, bool wait);
    void doCheckSuspendTrafficForDevice(SVXDeviceConnectionInfo& record);
    // --- end client sockets ---

    // --- link forwarding and statistics ---
    // Each queues its call of the link manager's operation of the same name on the transport
    // thread and returns; without a link manager nothing is called (handlers neither). Stopping a
    // device's global UDP or quick relay link first tears its device record down, link manager or
    // not.
    void startUDPGlobalLinkForDevice(const std::string& device);
    void stopUDPGlobalLinkForDevice(const std::string& device);
    void createConnectionDataForDevice(const std::string& device, const std::string& localPartyID,
                                       SVXLinkManager::ConnectionDataHandler dataReadyHandler);
    void processRemoteConnectionDataForDevice(
        const std::string& device, const std::optional<platform::Value::Data>& remoteConnectionData,
        SVXLinkManager::CompletionHandler completionHandler);
    void startConnectionForDevice(const std::string& device, bool isInitiator,
                                  const SVXOptionalString& remotePartyID);
    void startQuarnetLinkForDevice(const std::string& device);
    void stopQuarnetLinkForDevice(const std::string& device);
    void connectWithDevice(const std::string& device, const platform::Value::Dict& sessionInfo,
                           SVXLinkManager::CompletionHandler connectReadyHandler);
    void disconnectWithDevice(const std::string& device);
    void setPreferInfraWiFi(bool prefer);
    // The service name is only for the caller's bookkeeping: the link manager gets the map.
    void setLinkPreferences(const platform::Value::Dict& preferences, const std::string& serviceName);

    // The link manager's counters, a new map; none without a link manager. Waits for the
    // transport thread.
    std::optional<platform::Value::Dict> copyLinkStatsDict();

    // The traffic of the device's connections by service, with the retired counters of each
    // service reported added once; only the services named (every one when the set is empty).
    // None for an empty or unknown device or when no connection matched. Waits for the transport
    // thread; the unsafe one runs on the caller's thread, which must be the transport thread.
    using ServiceStatisticsMap = std::map<std::string, SVXServiceStatistics>;
    std::optional<ServiceStatisticsMap> perServiceDataTransferredForDevice(
        const std::string& hzquuid, const std::set<std::string>& services);
    std::optional<ServiceStatisticsMap> unsafePerServiceDataTransferredForDevice(
        const std::string& hzquuid, const std::set<std::string>& services);
    // Per service, "localDeliveryQueueStatMessageCount" and "localDeliveryQueueStatBytes" of the live
    // connections sent (received); none for an empty or unknown device. Waits for the transport
    // thread.
    std::optional<platform::Value::Dict> perServiceDataSentForDevice(const std::string& hzquuid,
                                                                     const std::set<std::string>& services);
    std::optional<platform::Value::Dict> perServiceDataReceivedForDevice(
        const std::string& hzquuid, const std::set<std::string>& services);
    // Packets of the live connections of the services named (an empty set names none); 0 for an
    // unknown device. Wait for the transport thread.
    std::uint64_t totalPacketsSentForDevice(const std::string& hzquuid,
                                            const std::set<std::string>& services);
    std::uint64_t totalPacketsReceivedForDevice(const std::string& hzquuid,
                                                const std::set<std::string>& services);
    // Zeroes the retired counters of every service; live connections keep theirs.
    static void clearStats();
    // The packet paths' timing tables while packet logging is on. Transport thread only.
    SVXUTunTimingLogger& timingLogger() { return m_timingLogger; }
    // --- end link forwarding and statistics ---

    // --- OTR negotiation ---
    // A control channel that carries the OTR negotiation in place of the default paired device's
    // record's (a test joins two controllers so); none goes back to the record's. Any thread.
    void setDefaultPairedDeviceControlChannel(std::shared_ptr<SVXUTunControlChannel> channel);
    // Sends an OTR negotiation message (type 10: version 1, token, count, packet, possibly empty)
    // over that control channel, or the default paired device's record's while its link is
    // connected, on the transport queue; returns at once. Otherwise the message is dropped and the
    // token's negotiation suspended. What the peer's channel receives reaches its OTR controller
    // through the dispatcher.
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
    // Asks the pairing manager (on the main queue) to report added and updated paired devices to
    // `pairedDeviceDidUpdate`: an open found the default paired device not yet paired. Any thread.
    void listenForPairingUpdates();
    // Hands the default paired device's identities to its control channel, marks the channel
    // paired locally and sends the encryption handshake ahead of queued messages; once the
    // channel is paired locally the controller stops listening. Called on the main queue.
    void pairedDeviceDidUpdate();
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

    // --- connections ---
    // Makes a connection's socket on a device's virtual interface: IPv6, non-blocking, address and
    // port reusable (the peer's channels all bind the same local port), bound to `localSA` and
    // connecting to `remoteSA`. TCP sockets of traffic classes 500 to 900 send without delay. The
    // completion runs once, before this returns: with the socket, whose connect may still be in
    // progress (the caller waits for it to become writable), or with -1 and a "SVXUTun" error
    // (5001 no socket, 5002 bind, 5003 connect). `destination` names the device in messages.
    static void internalOpenSocketWithDestination(const std::string& destination,
                                                  const platform::SVXSockAddrWrapper& localSA,
                                                  const platform::SVXSockAddrWrapper& remoteSA, int protocol,
                                                  int trafficClass,
                                                  const SVXOpenSocketCompletionHandler& completionHandler);
    // --- end connections ---

    // --- header compression ---
    // Negotiates the compression of a connection's sending direction: takes a local CID of the
    // device (giving back that of an earlier request that was never answered) and sends a
    // CompressionRequest on the device's control channel. Nothing waits for the answer; a device
    // without a free CID leaves the connection uncompressed.
    static void startCompressionForConnection(SVXGenericConnection* connection,
                                              SVXDeviceConnectionInfo* device);
    // The peer's request: its CID and a decompression context for the connection it names, then a
    // CompressionResponse. False (nothing changed, nothing answered) for a message refused.
    static bool processCompressionRequest(std::span<const std::uint8_t> message,
                                          SVXDeviceConnectionInfo& device);
    // The peer's answer: this side's compression context; packets are compressed from then on.
    // False (nothing changed) for a message refused.
    static bool processCompressionResponse(std::span<const std::uint8_t> message,
                                           SVXDeviceConnectionInfo& device);
    // A connection leaves its device: its local CID goes back, answered or not.
    static void releaseCompressionForConnection(SVXGenericConnection& connection,
                                                SVXDeviceConnectionInfo& device);
    // --- end header compression ---

  private:
    SVXOTRController& otrController() const;

    // --- local link records ---
    // Reads the settings and applies them to every record.
    void loadSettings();
    // Runs the failure test the "customTest" setting names.
    void runCustomTest();
    bool isInternalInstall() const;
    platform::Preferences& preferences() const;
    // The segments the interface read; the outgoing packet path takes them from here.
    void handleIPPayload(const platform::OqnIPPayload& payload, SVXDeviceConnectionInfo& record);
    void handleReadMultiple(const platform::OqnIPPayload* payloads, std::uint32_t count,
                            SVXDeviceConnectionInfo& record);
    // The interface socket is readable.
    void interfaceSocketReadable(SVXDeviceConnectionInfo& record);
    // Brings down what a record holds: its connections, channel, socket watch, waiting callbacks
    // (cancelled) and interface.
    void invalidateDeviceConnectionInfo(SVXDeviceConnectionInfo& record);
    // The record's channel, with its receive handler.
    void makeControlChannel(const std::shared_ptr<SVXDeviceConnectionInfo>& record,
                            const std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions>& options);
    SVXUTunControlChannel::Collaborators controlChannelCollaborators() const;
    // A link-connect callback that restarts the record's control channel when called to run.
    SVXLinkConnectBlock restartControlChannelBlock(SVXDeviceConnectionInfo& record);
    // The completion of the channel's socket: hands it and the Hello to the channel, or tries again
    // later.
    void controlChannelSocketDidOpen(const std::weak_ptr<SVXDeviceConnectionInfo>& record,
                                     const std::shared_ptr<SVXGenericConnection>& connection, int socket,
                                     const std::optional<platform::Error>& error);
    // The receive handler of a record's channel.
    void controlChannelDidReceive(const std::weak_ptr<SVXDeviceConnectionInfo>& record,
                                  const std::optional<platform::Value::Data>& message, bool reset,
                                  bool decryptionFailure, const std::string& hzquuid,
                                  const std::optional<std::string>& deviceUniqueID,
                                  bool isDefaultPairedDevice);
    // The record as kept in the table (none once it left).
    std::shared_ptr<SVXDeviceConnectionInfo> sharedDeviceConnectionInfo(
        const SVXDeviceConnectionInfo& record) const;
    // The "customTest" failures: the channel reports a decryption failure, optionally after its
    // connection was reset.
    void simulateControlChannelFailure(SVXDeviceConnectionInfo& record, bool resetFirst);
    // Makes the TCP connection's local socket see a reset.
    void resetTCPConnection(SVXGenericConnection* connection, SVXDeviceConnectionInfo& record);
    // --- packet paths ---
    // A link packet of the device: decoded and written into its interface. NO when it did not
    // decode.
    bool handleIncomingPacket(platform::SVXLinkPacketBuffer& packet, const std::string& hzquuid);
    // Writes a 20-byte reset into the record's interface as coming from the peer; the write's result.
    bool writeResetIntoInterface(SVXDeviceConnectionInfo& record, const std::uint8_t* reset);
    // What sending a segment of the record needs of this controller.
    UTunOutgoingPacketContext outgoingPacketContext(SVXDeviceConnectionInfo& record,
                                                    const std::shared_ptr<SVXGenericConnection>& connection);
    // A segment without connection: logged, and a TCP one answered with a reset.
    void answerSegmentWithoutConnection(SVXDeviceConnectionInfo& record, const UTunSegment& segment);
    // Whether an outgoing segment comes from the local address of the connection its ports name
    // and goes to its remote one (the link's two addresses for a segment without a connection);
    // a segment that does not is logged (at most once a minute) and is to be dropped.
    bool outgoingSegmentHasItsAddresses(SVXDeviceConnectionInfo& record,
                                        const platform::OqnIPPayload& payload, const UTunSegment& segment,
                                        const SVXGenericConnection* connection);
    // Sends the saved packets, urgent list first; true (reading suspended) when the link stopped them.
    bool flushPendingPackets(SVXDeviceConnectionInfo& record);
    // Sends one list from its next packet; true when the link stopped it.
    bool sendPacketList(SVXDeviceConnectionInfo& record, SVXDCI_OutgoingPacketList& list);
    // --- end packet paths ---
    // --- client sockets ---
    // A socket request: its options, and an open's completion with its queue.
    struct SocketRequest {
        platform::Value::Dict options;
        SVXOpenSocketCompletionHandler completion;
        std::shared_ptr<platform::Queue> queue;
    };
    void openSocketOnTransportThread(const SocketRequest& request, const std::string& hzquuid,
                                     const std::optional<std::string>& deviceUniqueID);
    void closeSocketOnTransportThread(const platform::Value::Dict& options,
                                      const std::shared_ptr<platform::Queue>& queue,
                                      const CloseSocketCompletionHandler& completion);
    void setupDataConnectionWithDeviceConnectionInfo(SVXDeviceConnectionInfo& record,
                                                     const SocketRequest& request);
    void closeDataConnectionWithDeviceConnectionInfo(SVXDeviceConnectionInfo& record,
                                                     const platform::Value::Dict& options);
    // The waiting open of the request on the record's link-connect queue.
    SVXLinkConnectBlock waitingOpenBlock(SVXDeviceConnectionInfo& record, const SocketRequest& request,
                                         const std::string& hzquuid);
    // A check of the record on the transport thread `delay` seconds from now (timed on the main queue).
    void scheduleSuspendTrafficCheck(SVXDeviceConnectionInfo& record, double delay);
    // --- end client sockets ---
    // --- link forwarding and statistics ---
    // Drops the device's record, if any, as a stop of its global UDP or quick relay link does.
    void removeDeviceConnectionInfoForDevice(const std::string& hzquuid);
    // The sent or received counters of the live connections, by service, as a map of two counts.
    std::optional<platform::Value::Dict> perServiceDataForDevice(const std::string& hzquuid,
                                                                 const std::set<std::string>& services,
                                                                 const char* operation, bool sent);
    std::uint64_t totalPacketsForDevice(const std::string& hzquuid, const std::set<std::string>& services,
                                        bool sent);
    // --- end link forwarding and statistics ---
    // --- control-message dispatcher ---
    void receiveHello(std::span<const std::uint8_t> message, SVXDeviceConnectionInfo& record);
    void receiveSetupChannel(std::span<const std::uint8_t> message, SVXDeviceConnectionInfo& record);
    void receiveCloseChannel(std::span<const std::uint8_t> message, SVXDeviceConnectionInfo& record);
    void receiveEncryptControlChannel(std::span<const std::uint8_t> message, SVXDeviceConnectionInfo& record);
    // Opens the connection's internal socket once its set-up is complete; a waiting client gets it
    // when it is connect-ready.
    // Closes a connection the peer set up when no client has claimed it by the time-out.
    void closeIfUnclaimedAfterTimeout(const std::shared_ptr<SVXGenericConnection>& connection,
                                      SVXDeviceConnectionInfo& record);
    void openInternalSocketForConnection(const std::shared_ptr<SVXGenericConnection>& connection,
                                         SVXDeviceConnectionInfo& record, bool encrypted);
    void internalSocketConnectReady(const std::shared_ptr<SVXGenericConnection>& connection,
                                    const std::weak_ptr<SVXDeviceConnectionInfo>& record, int socket);
    // --- end control-message dispatcher ---
    // --- end local link records ---

    const std::shared_ptr<platform::Queue> m_transportQueue;
    SVXOTRController* const m_otrController;
    // --- link manager ---
    const std::shared_ptr<platform::TransportThread> m_transportThread;
    // Lends the link manager a weak reference to this controller: no ownership, gone with it.
    std::shared_ptr<SVXUTunController> m_linkDelegateHandle;
    std::shared_ptr<SVXLinkManager> m_linkManager;  // transport thread
    std::set<std::string> m_connectedDevices;       // transport thread
    SVXUTunTimingLogger m_timingLogger;             // transport thread
    // --- end link manager ---
    mutable std::mutex m_channelLock;
    std::shared_ptr<SVXUTunControlChannel> m_defaultPairedDeviceControlChannel;  // m_channelLock
    // --- pairing ---
    std::atomic<SVXPairingManager*> m_pairingManager{nullptr};
    std::shared_ptr<SVXPairingManagerDelegate> m_pairingDelegate;
    std::shared_ptr<SVXPairingManagerDelegate> m_pairingUpdates;  // main queue
    // --- end pairing ---
    // --- local link records ---
    const Collaborators m_collaborators;
    SimpleStringToObjectTable<SVXDeviceConnectionInfo> m_deviceConnectionInfoTableByHzquuid;
    // Taken around the insertion of a record; lookups and removals are the transport thread's.
    std::mutex m_deviceConnectionInfoTableByHzquuidLock;
    // The settings (transport thread, and the constructor).
    bool m_logPackets = false;
    bool m_vifShouldReadMultiple = false;
    std::uint32_t m_vifMaxPendingPackets = 0;
    bool m_encryptionEnabled = true;
    bool m_controlChannelEncryptionDisabled = false;
    std::int32_t m_controlChannelRetryDelay = 4;  // transport thread
    // Refusals a local stranger or the peer can repeat (transport thread).
    platform::LogLimiter m_foreignSegmentLog;
    platform::LogLimiter m_refusedSetupLog;
    // Lets the delayed retries tell that the controller is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The peers' control-channel versions from their last Hello, by HzqUUID; never removed.
    mutable std::mutex m_controlChannelVersionCacheLock;
    std::map<std::string, std::string> m_controlChannelVersionCache;  // m_controlChannelVersionCacheLock
    // --- end local link records ---
};

}  // namespace svx
