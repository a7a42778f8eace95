// One HTTP request of a local client or of the paired device: sent to the paired device to be
// performed there while it is nearby (with the bag's HTTP settings), loaded directly otherwise.
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/url_request.h"
#include "platform/value.h"

namespace svx::agents {

class SVXRemoteURLConnectionDaemon;

class SVXRemoteAgentURLLoader : public std::enable_shared_from_this<SVXRemoteAgentURLLoader> {
  public:
    // (response, status code, result data, error); called at most once.
    using Completion = std::function<void(
        const std::optional<platform::YrxHTTPURLResponse>& response, std::int64_t statusCode,
        const std::optional<platform::Value::Data>& data, const std::optional<platform::Error>& error)>;

    // A loader of `daemon`'s, with a fresh unique ID.
    static std::shared_ptr<SVXRemoteAgentURLLoader> create(
        const std::shared_ptr<SVXRemoteURLConnectionDaemon>& daemon, platform::YrxURLRequest request,
        Completion completion);

    const std::string& uniqueID() const { return m_uniqueID; }
    const Completion& block() const { return m_completion; }
    const platform::YrxURLRequest& request() const { return m_request; }

    bool forceCellularIfPossible() const { return m_forceCellularIfPossible; }
    void setForceCellularIfPossible(bool value) { m_forceCellularIfPossible = value; }
    const std::optional<std::string>& bundleIdentifierForDataUsage() const {
        return m_bundleIdentifierForDataUsage;
    }
    void setBundleIdentifierForDataUsage(std::optional<std::string> value) {
        m_bundleIdentifierForDataUsage = std::move(value);
    }
    bool requireSVXHost() const { return m_requireSVXHost; }
    void setRequireSVXHost(bool value) { m_requireSVXHost = value; }
    bool shouldUsePipelining() const { return m_shouldUsePipelining; }
    void setShouldUsePipelining(bool value) { m_shouldUsePipelining = value; }
    std::int64_t concurrentConnections() const { return m_concurrentConnections; }
    void setConcurrentConnections(std::int64_t value) { m_concurrentConnections = value; }
    bool disableKeepAlive() const { return m_disableKeepAlive; }
    void setDisableKeepAlive(bool value) { m_disableKeepAlive = value; }
    std::int64_t keepAliveWifi() const { return m_keepAliveWifi; }
    void setKeepAliveWifi(std::int64_t value) { m_keepAliveWifi = value; }
    std::int64_t keepAliveCell() const { return m_keepAliveCell; }
    void setKeepAliveCell(std::int64_t value) { m_keepAliveCell = value; }
    // A load this device performs for the paired device: always loaded here, since the device
    // that asked is the one a proxied load would go to.
    bool performedForPairedDevice() const { return m_performedForPairedDevice; }
    void setPerformedForPairedDevice(bool value) { m_performedForPairedDevice = value; }

    // Starts the load; the answer comes through the completion.
    void load();
    // The completion is never called after this; a direct load is stopped, a proxied one is
    // cancelled on the paired device. The loader stays in the loader map.
    void cancel();

    // The direct connection of a direct load, for tests.
    const std::shared_ptr<platform::YrxRemoteURLConnection>& directConnection() const { return m_connection; }

  private:
    SVXRemoteAgentURLLoader(std::weak_ptr<SVXRemoteURLConnectionDaemon> daemon,
                            platform::YrxURLRequest request, Completion completion);
    void loadDirectly();

    std::weak_ptr<SVXRemoteURLConnectionDaemon> m_daemon;
    platform::YrxURLRequest m_request;
    Completion m_completion;
    const std::string m_uniqueID;
    std::shared_ptr<platform::YrxRemoteURLConnection> m_connection;
    bool m_forceCellularIfPossible = false;
    std::optional<std::string> m_bundleIdentifierForDataUsage;
    bool m_requireSVXHost = false;
    bool m_shouldUsePipelining = false;
    std::int64_t m_concurrentConnections = 0;
    bool m_disableKeepAlive = false;
    std::int64_t m_keepAliveWifi = 0;
    std::int64_t m_keepAliveCell = 0;
    bool m_performedForPairedDevice = false;
};

}  // namespace svx::agents
