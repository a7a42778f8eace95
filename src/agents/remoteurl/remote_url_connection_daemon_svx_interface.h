// The remote URL agent's command protocol with its twin on the paired device, over the messaging
// service "com.orvale.private.zelkin.svxremoteurlconnection": as the requesting side it sends a
// proxied loader's load (1) and cancel (3) and completes the loader from the load response (2),
// a send failure (error 1) or 20 s without a response (error 2); as the performing side it loads
// what the twin asks and answers with the load response. Messages are binary property lists,
// gzipped. Only the default paired device or a device active on the service is listened to.
// Main queue only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "agents/frame/agent_messaging_service.h"
#include "platform/error.h"
#include "platform/url_request.h"
#include "platform/value.h"

namespace svx::agents {

class SVXRemoteURLConnectionDaemon;

class SVXRemoteURLConnectionDaemonSVXInterface
    : public SVXAgentMessagingServiceDelegate,
      public std::enable_shared_from_this<SVXRemoteURLConnectionDaemonSVXInterface> {
  public:
    static constexpr double kResponseTimeout = 20.0;
    // Loads of the twin's performed here at once; a load asked beyond them is dropped (the twin's
    // own time-out answers its client).
    static constexpr std::size_t kMaxPendingResponses = 64;

    // Registers itself as the delegate of the daemon's messaging service.
    static std::shared_ptr<SVXRemoteURLConnectionDaemonSVXInterface> create(
        const std::shared_ptr<SVXRemoteURLConnectionDaemon>& daemon);
    ~SVXRemoteURLConnectionDaemonSVXInterface() override;

    // Whether the first default paired device of the service's list is nearby.
    bool isNearby() const;
    // Sends a message to the default paired device; for a load (a loader's unique ID given), the
    // message's identifier is kept until the service reports on it.
    bool sendSVXMessage(const platform::Value::Dict& message,
                        const std::optional<std::string>& loaderUniqueID);

    // The wire form of a message, and back (gzipped or not; nothing for what is not a map).
    static std::optional<platform::Value::Data> encodeMessage(const platform::Value::Dict& message);
    static std::optional<platform::Value::Dict> decodeMessage(std::span<const std::uint8_t> bytes);
    // What a log line shows of a message: its command and unique ID.
    static std::string describeForLog(const platform::Value::Dict& message);

    // SVXAgentMessagingServiceDelegate
    void incomingData(const platform::Value::Data& data, const std::string& fromID,
                      const platform::Value::Dict& context) override;
    void didSendWithSuccess(const std::string& identifier, bool success,
                            const std::optional<platform::Error>& error) override;
    void didSwitchActivePairedDevice(const std::string& deviceID,
                                     std::function<void()> acknowledgement) override;

    std::size_t pendingResponseCount() const { return m_pendingResponseUniqueIDs.size(); }

  private:
    explicit SVXRemoteURLConnectionDaemonSVXInterface(std::weak_ptr<SVXRemoteURLConnectionDaemon> daemon);

    void handleLoadRequestMessage(const platform::Value::Dict& message);
    void handleLoadRequestResponseMessage(const platform::Value::Dict& message);
    void handleCancelMessage(const platform::Value::Dict& message);
    void sendLoadResponse(const std::string& uniqueID,
                          const std::optional<platform::YrxHTTPURLResponse>& response,
                          std::int64_t statusCode, const std::optional<platform::Value::Data>& data,
                          const std::optional<platform::Error>& error);
    void completeLoader(const std::string& loaderUniqueID, const std::string& identifier,
                        std::int64_t errorCode);
    std::string pendingDescription() const;

    std::weak_ptr<SVXRemoteURLConnectionDaemon> m_daemon;
    std::shared_ptr<SVXAgentMessagingService> m_service;
    std::map<std::string, std::string> m_messageIdentifierToLoaderID;
    std::set<std::string> m_pendingResponseUniqueIDs;
};

}  // namespace svx::agents
