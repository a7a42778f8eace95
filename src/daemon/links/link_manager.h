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
#include <vector>

#include "daemon/links/bt_link_manager.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/links/link.h"
#include "platform/log_limiter.h"
#include "platform/dynamic_store.h"
#include "platform/error.h"
#include "platform/metrics.h"
#include "platform/power_assertion.h"
#include "platform/sock_addr_wrapper.h"
#include "platform/timer.h"
#include "platform/transport_thread.h"
#include "platform/wifi_manager.h"

namespace svx {

class SVXUTunDeliveryController;
class SVXUDPLink;
class SVXUDPGlobalLink;
class SVXQuarnetLink;
class SVXQldLogging;

// The port of every fixed destination and of the fixed UDP link.
inline constexpr std::uint16_t kSVXLinkManagerFixedPort = 49888;
// How long a lost Bluetooth pipe link keeps the default device nearby for the delivery controller.
inline constexpr double kSVXLinkManagerNearbyDelay = 10.0;
inline constexpr double kSVXLinkManagerFixedConnectDelay = 3.0;
// A session's global UDP or quick relay request for a device that has neither link (domain
// "UDPGlobalLink", that of the global UDP link's own errors).
inline constexpr std::int64_t kSVXLinkManagerErrorNoGlobalLink = 8006;

// The link-manager commands between this device and the default paired device (a packet's first
// byte; 0x40 to 0x5F is the command range).
inline constexpr std::uint8_t kSVXLMCommandInterfaceAddress = 64;
inline constexpr std::uint8_t kSVXLMCommandInterfaceDown = 65;
inline constexpr std::uint8_t kSVXLMCommandInterfaceAddressReply = 66;
inline constexpr std::uint8_t kSVXLMCommandInterfaceDownReply = 67;
inline constexpr std::uint8_t kSVXLMCommandDataCorruption = 68;
inline constexpr std::uint8_t kSVXLMCommandInterfaceAddressPreferInfraWiFi = 69;
inline constexpr std::uint8_t kSVXLMCommandInterfaceAddressPreferInfraWiFiReply = 70;
// A prefer request this soon after this side rejected one is taken as a plain address.
inline constexpr double kSVXLinkManagerPreferRejectionHold = 8.0;
// How long an unanswered address is repeated: over Bluetooth, and otherwise.
inline constexpr double kSVXLinkManagerAddressGiveUpOverBT = 30.0;
inline constexpr double kSVXLinkManagerAddressGiveUp = 60.0;
// Wi-Fi bring-up: a handshake step that is not immediate waits (and holds the device awake) this
// long; an association is waited for under a longer assertion; brought-up Wi-Fi that got no use
// is taken down after the check time; a prefer request's association is tracked this long.
inline constexpr double kSVXLinkManagerHandshakeDelay = 10.0;
inline constexpr double kSVXLinkManagerAssociationAssertionTimeout = 60.0;
inline constexpr double kSVXLinkManagerWiFiBringUpCheckDelay = 60.0;
inline constexpr double kSVXLinkManagerAssociationTrackingDelay = 10.0;
inline constexpr const char* kSVXLinkManagerWiFiPowerAssertionName = "SVXLinkManagerWiFiPowerAssertion";
inline constexpr const char* kSVXLinkManagerWiFiClient = "SVXLinkManager_WiFi";
inline constexpr const char* kSVXLinkManagerNetworkInterfaceListenerName =
    "com.orvale.svxlinkmanager.networkinterfacelistener";
inline constexpr const char* kSVXLinkManagerNetworkInterfacePattern =
    "State:/Network/Interface/[^/]+/IPv[46]";
// The link report: its FIFO (the prefix and the process ID) in the per-user temporary directory,
// written every few seconds while a reader holds it open and logged at most this often.
inline constexpr const char* kSVXLinkReportFifoPrefix = "svx-report.";
inline constexpr double kSVXLinkReportTimerInterval = 5.0;
inline constexpr double kSVXLinkReportLogInterval = 30.0;

class SVXLinkManager final : public SVXLinkEventSource,
                             public SVXLinkDelegate,
                             public SVXBTLinkManagerDelegate,
                             public SVXHxqLinkManagerDelegate,
                             public std::enable_shared_from_this<SVXLinkManager> {
  public:
    // One service's traffic over the local link, as the link report reads it.
    struct ServiceTraffic {
        std::uint64_t packetsSent = 0, packetsReceived = 0, bytesSent = 0, bytesReceived = 0;
    };
    using ServiceTrafficMap = std::map<std::string, ServiceTraffic>;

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
        // The process's when none.
        std::shared_ptr<platform::WiFiManager> wifiManager;
        SVXQldLogging* qldLogging = nullptr;
        // The default paired device's traffic by service (the local-link controller's, read on the
        // transport thread); the report's table is empty without it.
        std::function<std::optional<ServiceTrafficMap>()> perServiceDataTransferred;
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
    // Writes the link report into the FIFO while a reader holds it (and into the log every 30 s);
    // the first call only records the time. Always none.
    std::optional<std::string> generateLinkReport(double time, bool forceReport);
    // The report's FIFO; empty when none was made (not an internal install).
    const std::string& reporterFile() const { return m_reporterFile; }
    bool hasReporterTimer() const { return m_reporterTimer != nullptr; }
    const Collaborators& collaborators() const { return m_collaborators; }

    // --- Wi-Fi bring-up and network changes (default device) ---
    // Brings Wi-Fi up (wantsWiFi) or down and, where the roles say so, advertises this side's
    // address, now or after the handshake delay; NO when it declined.
    bool startUDPLinkHandshakeForDefaultDevice(bool wantsWiFi, bool immediately);
    // Asks the Wi-Fi manager for auto-association and wake-on-wireless, or withdraws the request
    // (deferred while the default device is on a phone call).
    void bringUpWiFi(bool up);
    void handleWiFiAutoJoinStatusChange(std::int32_t status, const std::optional<std::string>& ssid);
    void startNetworkInterfaceListener(bool start);
    void handleNetworkChanges(const std::vector<std::string>& changedKeys);
    void handleGxrLinkRecommendation(SVXLinkType recommended);
    static std::uint32_t getSVXLinkTypeFromGxrLinkType(std::uint64_t gxrLinkType);
    static std::uint64_t getGxrLinkTypeFromSVXLinkType(std::uint32_t linkType);
    static const char* getSVXLinkTypeString(std::uint32_t linkType);
    // The log name of an auto-join status ("[Success]" ...).
    static const char* autoJoinStatusName(std::int32_t status);
    std::uint32_t handshakeCounter() const { return m_handshakeCounter; }
    bool shouldBringWiFiDown() const { return m_shouldBringWiFiDown; }
    bool isWiFiAssociated() const { return m_isWiFiAssociated; }
    std::int32_t currentWiFiAutoJoinStatus() const { return m_currentWiFiAutoJoinStatus; }
    const std::optional<std::string>& currentWiFiSSID() const { return m_currentWiFiSSID; }
    double wiFiAssociationStartTime() const { return m_wiFiAssociationStartTime; }
    const std::shared_ptr<platform::PowerAssertion>& wiFiPowerAssertion() const {
        return m_wiFiPowerAssertion;
    }
    bool hasNetworkInterfaceListener() const { return m_dynamicStore != nullptr; }
    // Set by the address exchange; tests stand in for it.
    void setMayBringUpWiFi(bool may) { m_mayBringUpWiFi = may; }

    // --- used by the address exchange and the Wi-Fi bring-up ---
    // The key under which a link of that class is filed ("SVXLinkNoneKey" for a link of no filed kind).
    static const char* linkKeyForLink(const SVXLink& link);
    void connectivityChangedForDefaultDevice(bool connected);
    void suspendBTLink(bool suspend, const std::string& hzquuid);
    // Advertises this side's Wi-Fi address (or the interface-down command) to the default device
    // over its current link. A fresh advertisement that is not a reply is repeated after 1, 2, 4,
    // 4 ... s until the peer's address arrives, the UDP link is invalidated, or the give-up time
    // passes (which takes Wi-Fi down).
    // The device's local UDP link, made (IP version 0 IPv4, 1 IPv6; port 0 any) when it has none.
    std::shared_ptr<SVXUDPLink> newUDPLinkForDeviceUniqueID(const SVXOptionalString& deviceUniqueID,
                                                            const std::string& hzquuid, int ipVersion,
                                                            std::uint16_t port);
    void sendUDPLinkInterfaceAddresses(const std::shared_ptr<SVXUDPLink>& udp, const std::string& hzquuid,
                                       bool isRetransmission, bool isReply);
    double addressRetransmissionInterval() const { return m_addressRetransmissionInterval; }
    // When this side last rejected a prefer-infrastructure-Wi-Fi request (platform::Clock monotonic
    // seconds; 0 never).
    void setRejectedPreferInfraWiFi(double time) { m_rejectedPreferInfraWiFi = time; }
    bool mayBringUpWiFi() const { return m_mayBringUpWiFi; }
    bool doesDefaultDevicePreferInfraWiFi() const { return m_doesDefaultDevicePreferInfraWiFi; }
    bool isWiFiBroughtUp() const { return m_isWiFiBroughtUp; }
    void setIsWiFiBroughtUp(bool up) { m_isWiFiBroughtUp = up; }
    bool shouldKeepWiFiUp() const { return m_shouldKeepWiFiUp; }
    const std::optional<platform::SVXSockAddrWrapper>& localWiFiAddressUsedForDefaultDevice() const {
        return m_localWiFiAddressUsedForDefaultDevice;
    }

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
    void startReporter();
    void closeReporter();
    // The per-service table against the previous report's snapshot, which it then updates.
    std::string perServiceTable(const std::optional<ServiceTrafficMap>& services);
    void generateReportWhenNoTimer();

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
    SVXQldLogging& qldLogging() const;
    // Runs `work` on the transport thread `delay` seconds from now (timed on the main queue),
    // holding the manager weakly. Never cancelled: work that may be stale checks a counter.
    void afterDelay(double delay, std::function<void(SVXLinkManager&)> work);
    void runHandshakeStep(std::uint32_t counter, bool wantsWiFi, bool send);
    void checkWiFiBringUp(std::uint32_t counter);
    void checkWiFiAssociation(std::uint32_t counter);
    void rejectPreferInfraWiFi();
    // Advertises this side's address to the default device, when it has a local UDP link.
    void advertiseToDefaultDevice();
    void createWiFiAssociationPowerAssertion(double timeout);
    void clearWiFiAssociationPowerAssertion();
    void createWiFiManagerClient();
    void subscribeToGxrForLinkRecommendation();
    void unsubscribeFromGxrForLinkRecommendation();
    bool processLMCommandPacket(platform::SVXLinkPacketBuffer& packet, SVXLinkEventSource& link,
                                const SVXOptionalString& deviceUniqueID, const std::string& hzquuid);
    void processInterfaceAddressCommand(const platform::SVXLinkPacketBuffer& packet, SVXLinkEventSource& link,
                                        const std::string& hzquuid);
    void processInterfaceDownCommand(std::uint8_t command, SVXLinkEventSource& link,
                                     const std::string& hzquuid);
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
    bool m_doesDefaultDevicePreferInfraWiFi = false;
    bool m_isDefaultDeviceUsingBTLink = false;
    bool m_isDefaultDeviceNearby = false;
    bool m_lastSentDefaultDeviceNearby = false;
    bool m_lastSentDefaultDeviceConnectivity = false;
    bool m_lastSentDefaultPeerConnectivity = false;
    bool m_isDefaultDeviceOnPhoneCall = false;
    bool m_hasDelayedNoConnectivityNotification = false;
    std::optional<platform::SVXSockAddrWrapper> m_localWiFiAddressUsedForDefaultDevice;
    double m_addressRetransmissionInterval = 0;
    // A fresh advertisement waits for the pending retransmission to send it: an answer to the
    // earlier one does not stop that one.
    bool m_hasSwallowedAdvertisement = false;
    double m_rejectedPreferInfraWiFi = 0;
    // Address commands that came over a link other than the Bluetooth pipe or the local UDP link.
    platform::LogLimiter m_foreignAddressCommandLog;
    bool m_shouldKeepWiFiUp = false;
    bool m_isWiFiBroughtUp = false;
    SVXLinkType m_currentDefaultDeviceLinkType = kSVXLinkTypeNone;
    std::uint32_t m_handshakeCounter = 0;
    std::uint32_t m_wiFiBringUpCounter = 0;
    std::uint32_t m_wiFiAssociationCounter = 0;
    bool m_isWiFiAssociated = false;
    std::int32_t m_currentWiFiAutoJoinStatus = 0;
    std::optional<std::string> m_currentWiFiSSID;
    std::shared_ptr<platform::PowerAssertion> m_wiFiPowerAssertion;
    double m_wiFiAssociationStartTime = 0;
    std::function<void()> m_wiFiAssociationFailureHandler;
    bool m_hasWiFiDevice = false;
    std::shared_ptr<platform::DynamicStore> m_dynamicStore;
    Counters m_previousCounters;
    double m_previousReportTime = 0;
    std::string m_reporterFile;
    int m_reporterFd = -1;
    std::shared_ptr<platform::Timer> m_reporterTimer;
    // The services' traffic at the last report; a service that went keeps its last entry.
    std::optional<ServiceTrafficMap> m_serviceSnapshot;
};

}  // namespace svx
