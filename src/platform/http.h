// HTTP loading on behalf of a client: one YrxRemoteURLConnection per request, on libcurl.
//
// Only http and https are loaded, redirects included (at most kYrxMaxRedirects): a request or a
// redirect to any other scheme ("file:", "ftp:", ...) fails with kVroURLErrorUnsupportedURL. TLS is
// always verified. The body read is at most kYrxMaxResponseBodySize bytes. A transfer blocks a
// thread of the utility global queue; under a ManualDispatcher it runs inside runUntilIdle().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/url_request.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr long kYrxMaxRedirects = 10;
inline constexpr std::size_t kYrxMaxResponseBodySize = 16 * 1024 * 1024;

class YrxRemoteURLConnection : public std::enable_shared_from_this<YrxRemoteURLConnection> {
  public:
    // The response (none when the transfer got none), its status code (0 without one), the body
    // read and the error of a transfer that failed.
    using Completion =
        std::function<void(const std::optional<YrxHTTPURLResponse>& response, std::int64_t statusCode,
                           const Value::Data& data, const std::optional<Error>& error)>;

    struct Configuration {
        Queue* completionQueue = nullptr;  // the main queue when none
        // The bag whose server is the one host a request that requires it may go to: the
        // messaging bag when none.
        std::shared_ptr<const ServerBag> messagingBag;
        // For tests: a PEM file of the only certificate authorities to trust.
        std::optional<std::string> caCertificateFile;
    };

    YrxRemoteURLConnection(YrxURLRequest request, Completion completion, Configuration configuration);
    ~YrxRemoteURLConnection();
    YrxRemoteURLConnection(const YrxRemoteURLConnection&) = delete;
    YrxRemoteURLConnection& operator=(const YrxRemoteURLConnection&) = delete;

    // Settings, before load().
    void setShouldUsePipelining(bool use) { m_shouldUsePipelining = use; }
    void setConcurrentConnections(std::int64_t count) { m_concurrentConnections = count; }
    // No connection is kept for a later request.
    void setDisableKeepAlive(bool disable) { m_disableKeepAlive = disable; }
    // Idle time (milliseconds) before the connection's keep-alive probes start, per interface
    // kind; Linux tells no cellular from Wi-Fi here, so the Wi-Fi value applies (0: the system's).
    void setKeepAliveWifi(std::int64_t milliseconds) { m_keepAliveWifi = milliseconds; }
    void setKeepAliveCell(std::int64_t milliseconds) { m_keepAliveCell = milliseconds; }
    // Recorded: Linux keeps no data-usage accounts per bundle.
    void setBundleIdentifierForDataUsage(std::optional<std::string> identifier) {
        m_bundleIdentifierForDataUsage = std::move(identifier);
    }
    // Recorded: there is no cellular interface to force.
    void setForceCellularIfPossible(bool force) { m_forceCellularIfPossible = force; }
    // The request may go only to the messaging servers' host (the bag's URL host); otherwise it
    // fails with kVroURLErrorCannotLoadFromNetwork.
    void setRequireSVXHost(bool require) { m_requireSVXHost = require; }

    bool shouldUsePipelining() const { return m_shouldUsePipelining; }
    std::int64_t concurrentConnections() const { return m_concurrentConnections; }
    bool disableKeepAlive() const { return m_disableKeepAlive; }
    std::int64_t keepAliveWifi() const { return m_keepAliveWifi; }
    std::int64_t keepAliveCell() const { return m_keepAliveCell; }
    const std::optional<std::string>& bundleIdentifierForDataUsage() const {
        return m_bundleIdentifierForDataUsage;
    }
    bool forceCellularIfPossible() const { return m_forceCellularIfPossible; }
    bool requireSVXHost() const { return m_requireSVXHost; }
    const YrxURLRequest& request() const { return m_request; }

    // Starts the transfer; the completion runs once on the completion queue. A second call does
    // nothing.
    void load();
    // The completion is never called after this; a transfer on the wire is stopped.
    void cancel();

    struct Result;

  private:
    void finish(Result result);
    void finishOnQueue(Result result);

    const YrxURLRequest m_request;
    Completion m_completion;  // completion queue only
    Configuration m_configuration;
    bool m_shouldUsePipelining = false;
    std::int64_t m_concurrentConnections = 0;
    bool m_disableKeepAlive = false;
    std::int64_t m_keepAliveWifi = 0;
    std::int64_t m_keepAliveCell = 0;
    std::optional<std::string> m_bundleIdentifierForDataUsage;
    bool m_forceCellularIfPossible = false;
    bool m_requireSVXHost = false;
    bool m_started = false;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace svx::platform
