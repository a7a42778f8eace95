// The identity-query pieces of the peer ID manager's tests: a recording query channel standing in
// for the identity servers, the query collaborators around it, and the replies a test answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/service.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/server_bag.h"

namespace svx::testing_support {

class FakeNetwork final : public platform::MobileNetworkManager {
  public:
    int linkQualityForInterfaceType(int) override { return linkQuality; }
    int linkQuality = platform::kYrxLinkQualityGood;
};

// One device of a reply: its push token, a session token of its own and client data.
inline platform::Value queryIdentity(const platform::Value::Data& token,
                                     platform::Value::Dict clientData = {}) {
    using platform::Value;
    Value::Data sessionToken{0x5E};
    sessionToken.insert(sessionToken.end(), token.begin(), token.end());
    return Value(Value::Dict{
        {"push-token", Value(token)},
        {"session-token", Value(std::move(sessionToken))},
        {"session-token-expires-seconds", Value(3600)},
        {"session-token-refresh-seconds", Value(1800)},
        {"client-data", Value(std::move(clientData))},
    });
}
inline platform::Value queryIdentity(std::uint8_t token, platform::Value::Dict clientData = {}) {
    return queryIdentity(platform::Value::Data{token}, std::move(clientData));
}

// A reply with status `status` and one device for each of `found`, numbered from 1.
inline platform::Value::Dict queryReply(const std::vector<std::string>& found, std::int64_t status = 0) {
    using platform::Value;
    Value::Dict results;
    std::uint8_t token = 1;
    for (const std::string& uri : found)
        results[uri] = Value(Value::Dict{{"identities", Value(Value::Array{queryIdentity(token++)})}});
    return {{"status", Value(status)}, {"results", Value(std::move(results))}};
}

// What the queries of one manager go through, on the manual dispatcher (made first, so that all
// the rest runs on it); the members are the test's to change.
struct QueryHarness {
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<platform::RecordingMessageDelivery> channel =
        std::make_shared<platform::RecordingMessageDelivery>();
    std::shared_ptr<platform::InMemoryServerBag> bag = std::make_shared<platform::InMemoryServerBag>();
    FakeNetwork network;
    platform::RecordingRegistrationMetricsLogger metrics;
    std::optional<platform::Value::Data> currentCertificate;
    bool withinBudget = true;
    std::shared_ptr<SVXDService> service;
    int bagReloads = 0;

    SVXPeerIDManager::Collaborators managerCollaborators() {
        return {
            .preferences = [this]() -> platform::Preferences& { return *preferences; },
            .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
            .videoCallBag = bag,
            .pushToken = [] { return platform::Value::Data{0x70}; },
            .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
        };
    }
    SVXPeerIDManager::QueryCollaborators queryCollaborators() {
        return {
            .makeQueryMessage = &SVXMakeIDQueryMessage,
            .responseIdentities = &SVXIDQueryMessageResponseIdentities,
            .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
            .makeQueryChannel = [this] { return channel; },
            .identityPrivateKey = [] { return platform::Value::Data{0x4B}; },
            .deviceCertificate = [this](const std::string&,
                                        const std::string&) { return currentCertificate; },
            .isTransientNetworkError =
                [](const platform::Error& error, bool* offline) {
                    return SVXErrorIsTransientNetworkError(error, offline);
                },
            .isServerUnreachableError =
                [](const platform::Error& error) { return SVXErrorIsServerUnreachableError(error); },
            .metricsResponseCode = &SVXQldResponseCodeFromVroResponseCode,
            .noteQueryForService = [this](const std::string&, const std::string&) { return withinBudget; },
            .serviceWithIdentifier = [this](const std::string&) { return service; },
            .forceSettingsBagLoad = [this] { ++bagReloads; },
            .startMessagingBagLoadIfAvailable = [] {},
            .network = &network,
            .metrics = &metrics,
        };
    }
};

}  // namespace svx::testing_support
