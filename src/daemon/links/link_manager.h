// The link manager: owns every link to the paired devices, files them per device, chooses each
// device's current link (the connected one with the smallest header overhead), sends through it,
// and turns the default paired device's link changes into connectivity, nearby and link-type
// events for its delegate (the local-link controller) and the local delivery controller.
//
// Every operation runs on the transport thread; the Bluetooth pipe link manager reports on its own
// queue and the proximity link manager on the main queue, and both reports are moved to the
// transport thread. Calls into the delivery controller are queued to the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/links/bt_link_manager.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/links/link.h"
#include "platform/error.h"
#include "platform/metrics.h"
#include "platform/sock_addr_wrapper.h"
#include "platform/transport_thread.h"

namespace svx {

class SVXUTunDeliveryController;
class SVXUDPLink;
class SVXUDPGlobalLink;
class SVXQuarnetLink;

// The port of every fixed destination and of the fixed UDP link.
inline constexpr std::uint16_t kSVXLinkManagerFixedPort = 49888;
// How long a lost Bluetooth pipe link keeps the default device nearby for the delivery controller.
inline constexpr double kSVXLinkManagerNearbyDelay = 10.0;
inline constexpr double kSVXLinkManagerFixedConnectDelay = 3.0;
// A session's global UDP or quick relay request for a device that has neither link (domain
// "UDPGlobalLink", that of the global UDP link's own errors).
inline constexpr std::int64_t kSVXLinkManagerErrorNoGlobalLink = 8006;

class SVXLinkManager final : public SVXLinkEventSource,
                             public SVXLinkDelegate,
                             public SVXBTLinkManagerDelegate,
                             public SVXHxqLinkManagerDelegate,
                             public std::enable_shared_from_this<SVXLinkManager> {
  public:
    struct Collaborators {
        // Required: the thread everything runs on.
        std::shared_ptr<platform::TransportThread> transportThread;
        // The process's own when none.
        SVXUTunDeliveryController* deliveryController = nullptr;
        SVXHxqLinkManager* hxqLinkManager = nullptr;
        std::shared_ptr<platform::GxrMetricExchange> gxrExchange;
        std::function<bool()> isInternalInstall;
        // The Bluetooth pipe link manager's (its transport thread is this one).
        SVXBTLinkManager::Collaborators btLinkManager;
        // Brings Wi-Fi up or down for the default device and sends the address handshake; answers
        // whether it went on. Until Wi-Fi bring-up exists it starts nothing and answers NO.
        std::function<bool(bool wantsWiFi, bool immediately)> startUDPLinkHandshake;
    };

    // Reads the settings and makes the Bluetooth pipe link manager (outside fixed-destination
    // mode). On the transport thread.
    static std::shared_ptr<SVXLinkManager> initWithDelegate(std::weak_ptr<SVXLinkDelegate> delegate,
                                                            Collaborators collaborators);
    ~SVXLinkManager() override;
    SVXLinkManager(const SVXLinkManager&) = delete;
    SVXLinkManager& operator=(const SVXLinkManager&) = delete;

    // Answers of the global UDP and quick relay requests, on the main queue.
    using ConnectionDataHandler =
        std::function<void(std::optional<platform::Value::Data>, std::optional<platform::Error>)>;
    using CompletionHandler = std::function<void(std::optional<platform::Error>)>;

    void start();
    // Takes the buffer as a link does.
    SVXLinkSendResult sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                       const SVXOptionalString& toDeviceUniqueID, const std::string& hzquuid);
    // Whether the device has a current link, whatever its state.
    bool isConnectedToDeviceID(const std::string& hzquuid) const;
    SVXLinkType currentDefaultDeviceLinkType() const { return m_currentDefaultDeviceLinkType; }

    // --- requests of the controller ---
    void startLocalSetup();
    void obliterateConnectionInfo();
    void addPairedDevice(const std::string& bluetoothIdentifier);
    void connectPairedDevice(const std::optional<std::string>& bluetoothIdentifier);
    void deletePairedDevice(const std::optional<std::string>& bluetoothIdentifier);
    void setPreferInfraWiFi(bool prefer);
    void setLinkPreferences(const platform::Value::Dict& preferences);
    void startLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                    const std::optional<std::string>& hzquuid);
    void stopLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                   const std::optional<std::string>& hzquuid, bool disconnectHxq);
    void setIsOnPhoneCall(bool onPhoneCall, const std::string& forDeviceID);
    // The global UDP and quick relay links of real-time sessions. A device has at most one of the
    // two (they share one key); a request the device's link does not serve does nothing, and one
    // for a device without either link answers its handler (when given) with 8006.
    void startUDPGlobalLinkForDevice(const std::string& device);
    void stopUDPGlobalLinkForDevice(const std::string& device);
    void createConnectionDataForDevice(const std::string& device, const std::string& localPartyID,
                                       ConnectionDataHandler dataReadyHandler);
    void processRemoteConnectionDataForDevice(
        const std::string& device, const std::optional<platform::Value::Data>& remoteConnectionData,
        CompletionHandler completionHandler);
    void startConnectionForDevice(const std::string& device, bool isInitiator,
                                  const SVXOptionalString& remotePartyID);
    void startQuarnetLinkForDevice(const std::string& device);
    void stopQuarnetLinkForDevice(const std::string& device);
    void connectWithDevice(const std::string& device, const platform::Value::Dict& sessionInfo,
                           CompletionHandler connectReadyHandler);
    void disconnectWithDevice(const std::string& device);
    platform::Value::Dict copyLinkStatsDict();
    std::optional<std::string> generateLinkReport(double time, bool forceReport);

    // --- used by the address exchange and the Wi-Fi bring-up ---
    // The key under which a link of that class is filed ("SVXLinkNoneKey" for a link of no filed kind).
    static const char* linkKeyForLink(const SVXLink& link);
    void connectivityChangedForDefaultDevice(bool connected);
    void suspendBTLink(bool suspend, const std::string& hzquuid);

    // --- what it holds (transport thread) ---
    struct Counters {
        std::uint64_t bytesSent = 0, packetsSent = 0, bytesReceived = 0, packetsReceived = 0,
                      packetsDropped = 0;
    };
    const Counters& counters() const { return m_counters; }
    SVXLinkPtr currentLinkForDevice(const std::string& hzquuid) const;
    std::map<std::string, SVXLinkPtr> linksForDevice(const std::string& hzquuid) const;
    bool hasLinkTableForDevice(const std::string& hzquuid) const {
        return m_hzquuidToLinks.count(hzquuid) != 0;
    }
    bool isDefaultDeviceNearby() const { return m_isDefaultDeviceNearby; }
    bool isDefaultDeviceOnPhoneCall() const { return m_isDefaultDeviceOnPhoneCall; }
    bool hasDelayedNoConnectivityNotification() const { return m_hasDelayedNoConnectivityNotification; }
    bool lastSentDefaultDeviceConnectivity() const { return m_lastSentDefaultDeviceConnectivity; }
    bool hasFixedDestination() const { return m_hasFixedDestination; }
    bool isCentral() const { return m_isCentral; }
    bool demoMode() const { return m_demoMode; }
    const std::shared_ptr<SVXBTLinkManager>& btLinkManager() const { return m_btLinkManager; }
    platform::TransportThread& transportThread() const { return *m_collaborators.transportThread; }
    std::string description() const;
    std::shared_ptr<SVXLinkDelegate> delegate() const { return m_delegate.lock(); }

    // --- SVXLinkDelegate: from the links it holds ---
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource& link, const SVXOptionalString& deviceUniqueID,
                                         const std::string& hzquuid) override;
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource& link, const SVXOptionalString& deviceUniqueID,
                                            const std::string& hzquuid) override;
    bool linkDidReceivePacket(SVXLinkEventSource& link, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString& fromDeviceUniqueID,
                              const std::string& hzquuid) override;
    bool respondsToHostAwake() const override { return true; }
    void linkHostAwakeDidChange(SVXLinkEventSource& link, bool awake, const SVXOptionalString& deviceUniqueID,
                                const std::string& hzquuid) override;
    void linkHasSpaceAvailable(SVXLinkEventSource& link, bool available,
                               const SVXOptionalString& deviceUniqueID, const std::string& hzquuid) override;

    // --- SVXBTLinkManagerDelegate (its queue) and SVXHxqLinkManagerDelegate (main queue) ---
    void managerDidPowerStateChange(SVXBTLinkManager& manager, bool on) override;
    void managerLinkDidConnect(SVXBTLinkManager& manager, const std::shared_ptr<SVXBTLink>& link) override;
    void managerLinkDidDisconnect(SVXBTLinkManager& manager, const std::shared_ptr<SVXBTLink>& link) override;
    void managerDidPowerStateChange(SVXHxqLinkManager& manager, bool on) override;
    void managerLinkDidConnect(SVXHxqLinkManager& manager, const SVXLinkPtr& link) override;
    void managerLinkDidDisconnect(SVXHxqLinkManager& manager, const SVXLinkPtr& link) override;

  private:
    SVXLinkManager(std::weak_ptr<SVXLinkDelegate> delegate, Collaborators collaborators);
    void readSettings();
    SVXUTunDeliveryController& deliveryController() const;
    SVXHxqLinkManager& hxqLinkManager() const;
    // Queues the work on the transport thread, holding the manager weakly.
    void onTransportThread(std::function<void(SVXLinkManager&)> work);
    void onMainQueue(std::function<void(SVXUTunDeliveryController&)> call);

    void setUpFixedDestination();
    SVXLinkSendResult sendFixed(platform::SVXLinkPacketBuffer* packet,
                                const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                                bool trace);
    SVXLinkSendResult sendOnLink(SVXLink& link, platform::SVXLinkPacketBuffer* packet,
                                 const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                                 bool trace);
    void count(std::uint32_t result, std::int32_t length);
    void generateReportWhenNoTimer();

    std::shared_ptr<SVXUDPLink> newUDPLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                                            const std::string& hzquuid, int ipVersion,
                                                            std::uint16_t port);
    std::shared_ptr<SVXUDPGlobalLink> newUDPGlobalLinkForDeviceUniqueID(
        const SVXOptionalString& deviceUniqueID, const std::string& hzquuid);
    std::shared_ptr<SVXQuarnetLink> newQuarnetLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                                                    const std::string& hzquuid);
    // The link filed under the global UDP key for the device, of either class.
    SVXLinkPtr globalLinkForDevice(const std::string& hzquuid) const;
    void stopGlobalLinkForDevice(const std::string& hzquuid);
    // Logs that the device has no global link and gives the 8006 error to `answer` (when there is
    // one) on the main queue.
    static void answerNoGlobalLink(const char* logLine, const char* description,
                                   std::function<void(const platform::Error&)> answer);
    void fileLink(const SVXLinkPtr& link);
    static SVXLinkPtr selectBestLink(const std::map<std::string, SVXLinkPtr>& table);
    void setBestLinkToCurrent(const std::string& hzquuid);
    void processLinkChangeForDefaultDevice(const SVXLinkPtr& from, const SVXLinkPtr& to);
    void nearbyChangedForDefaultDevice();
    void startNearbyTimer();
    void removeLinkForDeviceID(const std::string& hzquuid, const std::string& linkKey,
                               const SVXLinkPtr& verifyWith);
    void removeAllLinksForDeviceID(const std::string& hzquuid);
    void powerOff(const std::string& linkKey, bool bluetoothPipe);
    // The Wi-Fi bring-up's: until it exists there is no Wi-Fi request to withdraw and no network
    // interface to listen to, so both do nothing.
    void bringUpWiFi(bool up);
    void startNetworkInterfaceListener(bool start);
    bool processLMCommandPacket(platform::SVXLinkPacketBuffer& packet, SVXLinkEventSource& link,
                                const SVXOptionalString& deviceUniqueID, const std::string& hzquuid);
    SVXLinkPtr linkPtr(SVXLinkEventSource& source) const;

    const std::weak_ptr<SVXLinkDelegate> m_delegate;
    Collaborators m_collaborators;
    std::map<std::string, std::map<std::string, SVXLinkPtr>> m_hzquuidToLinks;
    std::map<std::string, SVXLinkPtr> m_deviceIDToCurrentLink;
    std::map<std::string, platform::SVXSockAddrWrapper> m_deviceIDToUDPDestinations;
    std::shared_ptr<SVXBTLinkManager> m_btLinkManager;
    bool m_hxqDelegateSet = false;
    bool m_isCentral = false;
    bool m_mayBringUpWiFi = false;
    bool m_shouldBringWiFiDown = false;
    Counters m_counters;
    bool m_isInternalInstall = false;
    bool m_demoMode = false;
    std::optional<std::string> m_fixedInterface;
    std::optional<std::string> m_fixedInterfaceDestination;
    bool m_hasFixedDestination = false;
    bool m_reporterTimerRunning = false;
    bool m_doesDefaultDevicePreferInfraWiFi = false;
    bool m_isDefaultDeviceUsingBTLink = false;
    bool m_isDefaultDeviceNearby = false;
    bool m_lastSentDefaultDeviceNearby = false;
    bool m_lastSentDefaultDeviceConnectivity = false;
    bool m_lastSentDefaultPeerConnectivity = false;
    bool m_isDefaultDeviceOnPhoneCall = false;
    bool m_hasDelayedNoConnectivityNotification = false;
    std::optional<platform::SVXSockAddrWrapper> m_localWiFiAddressUsedForDefaultDevice;
    SVXLinkType m_currentDefaultDeviceLinkType = kSVXLinkTypeNone;
};

}  // namespace svx
