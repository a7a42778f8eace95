#include "daemon/core/qld_logging.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;

// Numbers from callers become record integers; what does not fit (NaN, out of range) is clamped
// rather than left to an undefined conversion.
std::uint64_t unsignedOf(double d) {
    if (!(d > 0))
        return 0;
    if (d >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

std::int64_t signedOf(double d) {
    if (std::isnan(d))
        return 0;
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

// Rounded up to the next multiple of 10 seconds, so a call's length is only known roughly.
std::uint64_t roundedCallDuration(double seconds) {
    return unsignedOf(std::ceil(seconds / 10.0) * 10.0);
}

std::uint64_t disguisedDataRate(double rate) {
    return (unsignedOf(rate) + kSVXQldDataRateOffset) * kSVXQldDataRateFactor;
}

}  // namespace

SVXQldLogging::SVXQldLogging()
    : SVXQldLogging(platform::MetricsServerConnection::create(kSVXQldComponentId),
                    platform::GxrMetricExchange::sharedInstance()) {}

SVXQldLogging::SVXQldLogging(std::shared_ptr<platform::MetricsServerConnection> connection,
                             std::shared_ptr<platform::GxrMetricExchange> exchange)
    : m_connection(std::move(connection)),
      m_exchange(std::move(exchange)),
      m_queue(platform::Queue::createSerial("com.orvale.SVX.QldLogging", platform::QoS::Background)) {}

SVXQldLogging& SVXQldLogging::sharedInstance() {
    static SVXQldLogging* logging = new SVXQldLogging();
    return *logging;
}

void SVXQldLogging::messageSentForService(const std::string& service, bool isToDefaultPairedDevice,
                                          std::uint64_t messageSize, std::uint64_t linkType,
                                          std::uint64_t priority) {
    if (isToDefaultPairedDevice)
        submitGxrMetric({{"messageSentSize", Value(messageSize)}});
    submitLater(kSVXQldMetricMessageSent, "QldSVXLocalDeliveryMessageSent",
                {{"service", Value(service)},
                 {"isToDefaultPairedDevice", Value(isToDefaultPairedDevice)},
                 {"messageSize", Value(messageSize)},
                 {"linkType", Value(linkType)},
                 {"priority", Value(priority)}});
}

void SVXQldLogging::clientProcessReceivedMessage(const std::string& service, std::uint64_t messageSize,
                                                 std::uint64_t deltaTime, std::uint64_t priority) {
    submitLater(kSVXQldMetricClientProcessReceivedMessage, "QldSVXClientProcessReceivedMessage",
                {{"service", Value(service)},
                 {"payloadSize", Value(messageSize)},
                 {"deltaTime", Value(deltaTime)},
                 {"priority", Value(priority)}});
}

void SVXQldLogging::messageDeliveredForService(const std::string& service, bool isToDefaultPairedDevice,
                                               std::uint64_t messageSize, std::uint64_t linkType,
                                               std::uint64_t deliveryError, std::uint64_t RTT,
                                               std::uint64_t priority) {
    if (isToDefaultPairedDevice)
        submitGxrMetric({{"messageDeliveredSize", Value(messageSize)},
                         {"messageDeliveredDeliveryError", Value(deliveryError)},
                         {"messageDeliveredRTT", Value(RTT)}});
    submitLater(kSVXQldMetricMessageDelivered, "QldSVXLocalDeliveryMessageDelivered",
                {{"service", Value(service)},
                 {"isToDefaultPairedDevice", Value(isToDefaultPairedDevice)},
                 {"messageSize", Value(messageSize)},
                 {"linkType", Value(linkType)},
                 {"deliveryError", Value(deliveryError)},
                 {"RTT", Value(RTT)},
                 {"priority", Value(priority)}});
}

void SVXQldLogging::messageReceivedForService(const std::string& service, bool isFromDefaultPairedDevice,
                                              std::uint64_t messageSize, std::uint64_t linkType) {
    if (isFromDefaultPairedDevice)
        submitGxrMetric({{"messageReceivedSize", Value(messageSize)}});
    submitLater(kSVXQldMetricMessageReceived, "QldSVXLocalDeliveryMessageReceived",
                {{"service", Value(service)},
                 {"isFromDefaultPairedDevice", Value(isFromDefaultPairedDevice)},
                 {"messageSize", Value(messageSize)},
                 {"linkType", Value(linkType)}});
}

void SVXQldLogging::socketOpenedForService(const std::string& service, bool isToDefaultPairedDevice,
                                           std::uint64_t openError, std::uint64_t socketError) {
    submitLater(kSVXQldMetricSocketOpened, "QldSVXLocalDeliverySocketOpened",
                {{"service", Value(service)},
                 {"isToDefaultPairedDevice", Value(isToDefaultPairedDevice)},
                 {"openError", Value(openError)},
                 {"socketError", Value(socketError)}});
}

void SVXQldLogging::socketClosedForService(const std::string& service, bool isToDefaultPairedDevice,
                                           std::uint64_t closeError, std::uint64_t socketError,
                                           std::uint64_t bytesSent, std::uint64_t packetsSent,
                                           std::uint64_t bytesReceived, std::uint64_t packetsReceived) {
    if (isToDefaultPairedDevice)
        submitGxrMetric({{"streamBytesSent", Value(bytesSent)},
                         {"streamPacketsSent", Value(packetsSent)},
                         {"streamBytesReceived", Value(bytesReceived)},
                         {"streamPacketsReceived", Value(packetsReceived)}});
    submitLater(kSVXQldMetricSocketClosed, "QldSVXLocalDeliverySocketClosed",
                {{"service", Value(service)},
                 {"isToDefaultPairedDevice", Value(isToDefaultPairedDevice)},
                 {"closeError", Value(closeError)},
                 {"socketError", Value(socketError)},
                 {"bytesSent", Value(bytesSent)},
                 {"packetsSent", Value(packetsSent)},
                 {"bytesReceived", Value(bytesReceived)},
                 {"packetsReceived", Value(packetsReceived)}});
}

void SVXQldLogging::sessionEndedWithGuid(const SessionEnded& s) {
    submitLater(kSVXQldMetricSessionEnded, "QldSVXSessionEnded",
                {{"guid", Value(s.guid)},
                 {"endedReason", Value(s.endedReason)},
                 {"genericError", Value(s.genericError)},
                 {"lorvishError", Value(s.lorvishError)},
                 {"conferenceMiscError", Value(s.conferenceMiscError)},
                 {"callDuration", Value(roundedCallDuration(s.callDuration))},
                 {"isNetworkEnabled", Value(s.isNetworkEnabled)},
                 {"isNetworkActive", Value(s.isNetworkActive)},
                 {"isNetworkReachable", Value(s.isNetworkReachable)},
                 {"networkCheckResult", Value(s.networkCheckResult)},
                 {"dataRate", Value(disguisedDataRate(s.dataRate))},
                 {"lvqError", Value(unsignedOf(s.lvqError))},
                 {"connectDuration", Value(unsignedOf(s.connectDuration))},
                 {"remoteNetworkConnection", Value(s.remoteNetworkConnection)},
                 {"localNetworkConnection", Value(s.localNetworkConnection)},
                 {"connectionType", Value(s.connectionType)},
                 {"usesRelay", Value(s.usesRelay)},
                 {"currentNatType", Value(unsignedOf(s.currentNATType))},
                 {"remoteNatType", Value(unsignedOf(s.remoteNATType))},
                 {"relayConnectDuration", Value(unsignedOf(s.relayConnectDuration))},
                 {"isInitiator", Value(s.isInitiator)},
                 {"linkQuality", Value(signedOf(s.linkQuality))},
                 {"lvqReturnCode", Value(signedOf(s.lvqReturnCode))}});
}

void SVXQldLogging::wifiSetupAttemptType(std::uint64_t type, std::uint64_t duration, std::uint64_t result,
                                         const std::optional<std::string>& client) {
    Fields fields{{"type", Value(type)}, {"duration", Value(duration)}, {"result", Value(result)}};
    if (client)
        fields.emplace_back("client", Value(*client));
    submitLater(kSVXQldMetricWiFiSetupAttempt, "QldSVXWiFiSetupAttempt", std::move(fields));
}

void SVXQldLogging::OTRSessionNegotiation(const std::string& service, std::uint64_t priority,
                                          std::uint64_t duration, std::uint32_t result) {
    submitLater(kSVXQldMetricOTRSessionNegotiation, "QldSVXOTRSessionNegotiation",
                {{"service", Value(service)},
                 {"priority", Value(priority)},
                 {"duration", Value(duration)},
                 {"result", Value(result)}});
}

void SVXQldLogging::GxrLinkRecommendation(std::uint32_t recommendedLinkType, std::uint32_t primaryLinkType,
                                          std::uint32_t tarrowState, std::uint32_t infraWiFiState) {
    submitLater(kSVXQldMetricGxrLinkRecommendation, "QldSVXGxrLinkRecommendation",
                {{"recommendedLinkType", Value(recommendedLinkType)},
                 {"primaryLinkType", Value(primaryLinkType)},
                 {"tarrowState", Value(tarrowState)},
                 {"infraWiFiState", Value(infraWiFiState)}});
}

void SVXQldLogging::submitLater(std::uint32_t metricId, std::string className, Fields fields) {
    // The task holds the connection, not the instance, so it may outlive an instance in a test.
    m_queue->async(
        [connection = m_connection, metricId, className = std::move(className), fields = std::move(fields)] {
            auto container = metricContainerForMetricType(connection.get(), metricId);
            if (!container)
                return;
            std::optional<platform::MetricRecord> record = connection->newMetricRecord(className);
            if (record) {
                for (const auto& [name, value] : fields)
                    record->setField(name, value);
            }
            submitQldMetric(*connection, std::move(record), std::move(container));
        });
}

std::optional<platform::MetricContainer> SVXQldLogging::metricContainerForMetricType(
    platform::MetricsServerConnection* connection, std::uint32_t metricId) {
    if (!connection)
        return std::nullopt;
    return connection->newMetricContainerWithIdentifier(metricId);
}

void SVXQldLogging::submitQldMetric(platform::MetricsServerConnection& connection,
                                    std::optional<platform::MetricRecord> record,
                                    std::optional<platform::MetricContainer> container) {
    if (!record || !container)
        return;
    container->setMetric(std::move(*record));
    const bool succeeded = connection.submitMetric(*container);
    SVX_LOG_DEFAULT("QldLogging", "Submitted metric: 0x%x succeeded? %@", container->metricId(),
                    succeeded ? "YES" : "NO");
}

void SVXQldLogging::submitGxrMetric(Fields fields) {
    if (!m_exchange)
        return;
    platform::MetricRecord container("SVXGxrMetricContainer");
    for (auto& [name, value] : fields)
        container.setField(name, std::move(value));
    m_exchange->submitMetric(container);
}

}  // namespace svx
