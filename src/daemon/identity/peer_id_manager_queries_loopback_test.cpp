// An identity query through the real HTTP channel to the loopback identity server: the signed
// request goes out, and what comes back fills the cache and reaches the client-data callbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "platform/client_data_keys.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/message_wire.h"
#include "platform/plist.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::IdentityServer;
using platform::TestIdentity;
using platform::Value;

TEST(PeerIDQueryLoopbackTest, AQueryToTheIdentityServerFillsTheCacheAndReachesTheClientDataCallbacks) {
    platform::ManualDispatcher dispatcher;
    auto preferences = std::make_shared<platform::InMemoryPreferences>();
    IdentityServer server;
    ASSERT_TRUE(server.bound());
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-query", Value(server.url("/id/query")));
    const TestIdentity& identity = TestIdentity::shared();
    const Value::Data pushToken{0xA1, 0xA2};
    server.replyMap(IdentityServer::queryAnswer(
        {{"tel:+15550100", Value::Array{IdentityServer::queryIdentity(
                               pushToken, {0x5E, 0x55},
                               {{platform::SVXIdentityClientInfoName, Value(Value::Data{0x4B, 0x01})}})}}}));

    platform::MobileNetworkManager network;
    platform::RecordingRegistrationMetricsLogger metrics;
    SVXPeerIDManager manager(SVXPeerIDManager::Collaborators{
        .preferences = [preferences]() -> platform::Preferences& { return *preferences; },
        .messagingBag = std::make_shared<platform::InMemoryServerBag>(),
        .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
        .pushToken =
            [] {
                return Value::Data{0x70, 0x71};
            },
        .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
    });
    std::vector<std::string> updates;
    manager.addClientDataUpdateBlock(
        [&](const std::string& service, const Value::Data& token, const std::string& uri,
            const std::string& from, const Value::Dict& clientData) {
            updates.push_back(
                service + " " + uri + " " + from + " " + std::to_string(token.size()) + " " +
                (clientData.contains(platform::SVXIdentityClientInfoName) ? "identity" : "none"));
        },
        "test");
    manager.setQueryCollaborators(SVXPeerIDManager::QueryCollaborators{
        .makeQueryMessage = &SVXMakeIDQueryMessage,
        .responseIdentities = &SVXIDQueryMessageResponseIdentities,
        .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
        .makeQueryChannel =
            [bag] {
                platform::VroHTTPMessageDelivery::Configuration configuration;
                configuration.userAgent = SVXPeerIDManager::kQueryUserAgent;
                configuration.completionQueue = &platform::Queue::main();
                configuration.bag = bag;
                return std::make_shared<platform::VroHTTPMessageDelivery>(std::move(configuration));
            },
        .identityPrivateKey = [&identity] { return identity.privateKey; },
        .deviceCertificate = [&identity](const std::string&,
                                         const std::string&) { return identity.certificate; },
        .isTransientNetworkError =
            [](const platform::Error& error, bool* offline) {
                return SVXErrorIsTransientNetworkError(error, offline);
            },
        .isServerUnreachableError =
            [](const platform::Error& error) { return SVXErrorIsServerUnreachableError(error); },
        .metricsResponseCode = &SVXQldResponseCodeFromVroResponseCode,
        .noteQueryForService = [](const std::string&, const std::string&) { return true; },
        .serviceWithIdentifier = [](const std::string&) { return std::shared_ptr<SVXDService>(); },
        .forceSettingsBagLoad = [] {},
        .startMessagingBagLoadIfAvailable = [] {},
        .network = &network,
        .metrics = &metrics,
    });

    std::optional<bool> success;
    SVXPeerIDManager::QueryResults results;
    ASSERT_TRUE(manager.startQueryForURIs(
        {"tel:+15550100"}, identity.certificate, "mailto:me@example.com", "com.orvale.test", true, false,
        [&](const std::string&, const SVXPeerIDManager::QueryResults& answered, const std::string&, bool ok,
            const std::optional<SVXPeerIDManager::QueryErrors>&, bool) {
            success = ok;
            results = answered;
        }));
    // The transfer runs on the test's thread inside runUntilIdle(); the server answers from its own.
    for (int turn = 0; turn < 200 && !success; ++turn)
        dispatcher.runUntilIdle();

    ASSERT_EQ(success, true);
    EXPECT_EQ(results, (SVXPeerIDManager::QueryResults{{"tel:+15550100", true}}));
    EXPECT_TRUE(manager.hasPeerTokensForURI("tel:+15550100", "mailto:me@example.com", "com.orvale.test"));
    EXPECT_EQ(manager.peerTokensForURI("tel:+15550100", "mailto:me@example.com", "com.orvale.test"),
              std::vector<Value::Data>{pushToken});
    // The client-data callbacks hear of the stored device, with its public identity.
    EXPECT_THAT(updates,
                ::testing::ElementsAre("com.orvale.test tel:+15550100 mailto:me@example.com 2 identity"));
    ASSERT_EQ(server.seen().size(), 1u);
    const platform::SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.header("x-id-sub-service"), "com.orvale.test");
    EXPECT_EQ(*platform::plist::decode(Value::Data(seen.body.begin(), seen.body.end())),
              Value(Value::Dict{{"uris", Value(Value::Array{Value("tel:+15550100")})}}));
}

}  // namespace
}  // namespace svx
