// Metrics of the daemon's events (local-link messages sent, delivered and received, a client taking
// a message, link sockets opened and closed, real-time sessions ended, Wi-Fi link set-up attempts,
// off-the-record negotiations, link recommendations), built into diagnostics records and submitted
// on a background queue of their own. Callers never wait for a submission. The link figures of
// events concerning the default paired device also go, at once, to the radio manager's exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/metrics.h"
#include "platform/queue.h"

namespace svx {

// Every metric identifier carries the component in its upper 16 bits.
inline constexpr std::uint32_t kSVXQldComponentId = 39;
inline constexpr std::uint32_t kSVXQldMetricMessageSent = 0x270004;
inline constexpr std::uint32_t kSVXQldMetricMessageDelivered = 0x270005;
inline constexpr std::uint32_t kSVXQldMetricMessageReceived = 0x270006;
inline constexpr std::uint32_t kSVXQldMetricSocketOpened = 0x270007;
inline constexpr std::uint32_t kSVXQldMetricSocketClosed = 0x270008;
inline constexpr std::uint32_t kSVXQldMetricClientProcessReceivedMessage = 0x278001;
inline constexpr std::uint32_t kSVXQldMetricWiFiSetupAttempt = 0x278005;
inline constexpr std::uint32_t kSVXQldMetricOTRSessionNegotiation = 0x278006;
inline constexpr std::uint32_t kSVXQldMetricSessionEnded = 0x278007;
inline constexpr std::uint32_t kSVXQldMetricGxrLinkRecommendation = 0x278008;

// The data rate of a session is not reported as measured: (rate + offset) * factor.
inline constexpr std::uint64_t kSVXQldDataRateOffset = 11;
inline constexpr std::uint64_t kSVXQldDataRateFactor = 3;

class SVXQldLogging {
  public:
    // What a real-time session reports as it ends, in the order of its record.
    struct SessionEnded {
        std::string guid;
        std::uint32_t endedReason = 0;
        std::uint32_t genericError = 0;
        std::uint32_t lorvishError = 0;  // game-network error
        std::uint32_t conferenceMiscError = 0;
        double callDuration = 0;  // seconds; reported rounded up to a multiple of 10
        bool isNetworkEnabled = false;
        bool isNetworkActive = false;
        bool isNetworkReachable = false;
        std::uint32_t networkCheckResult = 0;
        double dataRate = 0;
        double lvqError = 0;  // media-engine error
        double connectDuration = 0;
        std::uint32_t remoteNetworkConnection = 0;
        std::uint32_t localNetworkConnection = 0;
        std::uint32_t connectionType = 0;
        bool usesRelay = false;
        double currentNATType = 0;
        double remoteNATType = 0;
        double relayConnectDuration = 0;
        bool isInitiator = false;
        double linkQuality = 0;
        double lvqReturnCode = 0;  // media-engine return code
    };

    // The process's form: the diagnostics connection of component 39, the radio manager's exchange.
    SVXQldLogging();
    // A null connection stands for a diagnostics service that is not there: nothing is submitted.
    SVXQldLogging(std::shared_ptr<platform::MetricsServerConnection> connection,
                  std::shared_ptr<platform::GxrMetricExchange> exchange);
    SVXQldLogging(const SVXQldLogging&) = delete;
    SVXQldLogging& operator=(const SVXQldLogging&) = delete;

    static SVXQldLogging& sharedInstance();

    // Each returns at once; records are built and submitted on the logging queue, in call order.
    void messageSentForService(const std::string& service, bool isToDefaultPairedDevice,
                               std::uint64_t messageSize, std::uint64_t linkType, std::uint64_t priority);
    // deltaTime: the broadcast time the client reports with its acknowledgement, in milliseconds.
    void clientProcessReceivedMessage(const std::string& service, std::uint64_t messageSize,
                                      std::uint64_t deltaTime, std::uint64_t priority);
    void messageDeliveredForService(const std::string& service, bool isToDefaultPairedDevice,
                                    std::uint64_t messageSize, std::uint64_t linkType,
                                    std::uint64_t deliveryError, std::uint64_t RTT, std::uint64_t priority);
    void messageReceivedForService(const std::string& service, bool isFromDefaultPairedDevice,
                                   std::uint64_t messageSize, std::uint64_t linkType);
    void socketOpenedForService(const std::string& service, bool isToDefaultPairedDevice,
                                std::uint64_t openError, std::uint64_t socketError);
    void socketClosedForService(const std::string& service, bool isToDefaultPairedDevice,
                                std::uint64_t closeError, std::uint64_t socketError, std::uint64_t bytesSent,
                                std::uint64_t packetsSent, std::uint64_t bytesReceived,
                                std::uint64_t packetsReceived);
    void sessionEndedWithGuid(const SessionEnded& session);
    void wifiSetupAttemptType(std::uint64_t type, std::uint64_t duration, std::uint64_t result,
                              const std::optional<std::string>& client);
    void OTRSessionNegotiation(const std::string& service, std::uint64_t priority, std::uint64_t duration,
                               std::uint32_t result);
    void GxrLinkRecommendation(std::uint32_t recommendedLinkType, std::uint32_t primaryLinkType,
                               std::uint32_t tarrowState, std::uint32_t infraWiFiState);

    // The logging queue, for callers that must wait for what was handed to it (tests, shutdown).
    platform::Queue& queue() { return *m_queue; }

  private:
    using Fields = platform::MetricRecord::Fields;

    // Hands one record to the queue: the container for `metricId`, the record of `className` with
    // `fields` in order, then the submission.
    void submitLater(std::uint32_t metricId, std::string className, Fields fields);
    static std::optional<platform::MetricContainer> metricContainerForMetricType(
        platform::MetricsServerConnection* connection, std::uint32_t metricId);
    // With both present, puts the record into the container, submits it and logs the outcome.
    static void submitQldMetric(platform::MetricsServerConnection& connection,
                                std::optional<platform::MetricRecord> record,
                                std::optional<platform::MetricContainer> container);
    void submitGxrMetric(Fields fields);

    std::shared_ptr<platform::MetricsServerConnection> m_connection;
    std::shared_ptr<platform::GxrMetricExchange> m_exchange;
    std::shared_ptr<platform::Queue> m_queue;
};

}  // namespace svx
