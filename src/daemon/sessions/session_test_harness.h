// For the session tests: a manual clock and queues, and session collaborators that record what a
// session asks of the clients, the local-link controller and the metrics. The local-link
// controller answers an open with one end of a datagram socket pair (the test keeps the other).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/entitlements.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx::testing {

inline constexpr const char* kSessionPeer = "tel:+15550100";
inline constexpr const char* kSessionOwner = "owner-client";

class SessionHarness {
  public:
    struct Notice {
        std::string entitlement;
        std::string selector;
        std::vector<platform::Value> arguments;
    };
    struct HandOver {
        std::string clientID;
        std::string entitlement;
        platform::qlm::Message message;
    };

    // The media engine answers every invite and start (a test may put another in its place).
    SessionHarness() {
        platform::Sendrik::setEngineClassForTesting(
            [] { return std::make_shared<testing_support::AnsweringEngine>(); });
    }
    ~SessionHarness() { platform::Sendrik::setEngineClassForTesting(std::nullopt); }
    SessionHarness(const SessionHarness&) = delete;
    SessionHarness& operator=(const SessionHarness&) = delete;

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::vector<Notice> notices;
    std::vector<SVXQldLogging::SessionEnded> metrics;
    std::vector<platform::Value::Dict> opened;
    std::vector<platform::Value::Dict> closed;
    std::vector<std::string> stoppedLinks;
    std::vector<HandOver> handedOver;
    // Clients that hold the private entitlement for the service.
    std::set<std::string> entitledClients{kSessionOwner};
    // What an open answers: an error, or (without one) a socket; nothing while opens are held.
    std::optional<platform::Error> openError;
    bool holdOpens = false;
    // The test's ends of the sockets opened so far.
    std::vector<platform::qlm::UniqueFd> peerEnds;
    // The local-link controller's connection data and the answer to the peer's.
    std::optional<platform::Value::Data> localConnectionData = platform::Value::Data{0x10, 0x20};
    std::optional<platform::Error> remoteDataError;

    SVXDSession::Collaborators collaborators() {
        SVXDSession::Collaborators e;
        e.updateCriticalReliabilityState = [] {};
        e.notifyClients = [this](const std::string&, const std::string& entitlement,
                                 const std::string& selector, std::vector<platform::Value> arguments) {
            // What reaches a client must be a call its protocol takes.
            EXPECT_TRUE(platform::qlm::Invocation::make(SVXDaemonListenerProtocol(), selector, arguments))
                << selector;
            notices.push_back({std::string(entitlement), selector, std::move(arguments)});
        };
        e.sendObjectToClient = [this](const std::string& clientID, std::string_view entitlement,
                                      const std::string&, const platform::qlm::Message& message) {
            if (!entitledClients.contains(clientID) || entitlement != kSVXSessionPrivateEntitlement)
                return false;
            handedOver.push_back({clientID, std::string(entitlement), message});
            return true;
        };
        e.isDefaultPairedDeviceFromID = [](std::string_view destination, std::string_view, std::string_view) {
            return destination == SVXDefaultPairedDevice;
        };
        e.makeConnection = [](std::shared_ptr<platform::Queue> queue) {
            return SVXSessionConnection::create(std::move(queue));
        };
        e.deviceIDForPushToken = [](const platform::Value::Data&) {
            return std::optional<std::string>("peer-device");
        };
        e.openSocketWithOptions =
            [this](const platform::Value::Dict& options,
                   std::function<void(platform::qlm::UniqueFd, const std::optional<platform::Error>&)>
                       completion) {
                opened.push_back(options);
                if (holdOpens)
                    return;
                platform::qlm::UniqueFd ours;
                if (!openError) {
                    int fds[2];
                    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
                    ours.reset(fds[0]);
                    peerEnds.emplace_back(fds[1]);
                }
                // As the controller does: later, on the main queue.
                platform::Queue::main().async(
                    [completion, socket = std::make_shared<platform::qlm::UniqueFd>(std::move(ours)),
                     error = openError]() mutable { completion(std::move(*socket), error); });
            };
        e.closeSocketWithOptions = [this](const platform::Value::Dict& options) {
            closed.push_back(options);
        };
        e.createConnectionDataForDevice =
            [this](
                const std::string&, const std::string&,
                std::function<void(const SVXDSession::OptionalData&, const std::optional<platform::Error>&)>
                    handler) {
                platform::Queue::main().async(
                    [handler, data = localConnectionData] { handler(data, std::nullopt); });
            };
        e.processRemoteConnectionDataForDevice =
            [this](const std::string&, const SVXDSession::OptionalData&,
                   std::function<void(const std::optional<platform::Error>&)> completion) {
                platform::Queue::main().async([completion, error = remoteDataError] { completion(error); });
            };
        e.stopUDPGlobalLinkForDevice = [this](const std::string& device) { stoppedLinks.push_back(device); };
        e.isNetworkEnabled = [] { return true; };
        e.isNetworkActive = [] { return true; };
        e.isNetworkReachable = [] { return false; };
        e.submitSessionEnded = [this](const SVXQldLogging::SessionEnded& metric) {
            metrics.push_back(metric);
        };
        return e;
    }

    // A session of the service (legacy unless `tunnel`), with the recording collaborators.
    std::shared_ptr<SVXDSession> makeSession(bool isInitiator, bool tunnel,
                                             std::set<std::string> destinations = {kSessionPeer},
                                             std::string uniqueID = "S1") {
        auto session = std::make_shared<SVXDSession>(
            "A", std::move(destinations), 0, std::move(uniqueID), isInitiator, kSVXDSessionProtocolVersion,
            tunnel ? kSVXDSessionTunnelServiceIdentifier : "com.orvale.ids.test", collaborators());
        dispatcher.runUntilIdle();
        return session;
    }

    // The reasons the clients were told in sessionEnded:withReason:error:, in order.
    std::vector<std::uint64_t> endedReasonsHeard() const {
        std::vector<std::uint64_t> reasons;
        for (const auto& notice : notices)
            if (notice.selector == "sessionEnded:withReason:error:")
                reasons.push_back(notice.arguments.at(1).asIntegral().value_or(-1));
        return reasons;
    }
    std::size_t noticesOf(std::string_view selector) const {
        std::size_t count = 0;
        for (const auto& notice : notices)
            count += notice.selector == selector;
        return count;
    }
};

}  // namespace svx::testing
