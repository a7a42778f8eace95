// An identity query through the real HTTP channel to the loopback identity server: the signed
// request goes out, and what comes back fills the cache.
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

TEST(PeerIDQueryLoopbackTest, AQueryToTheIdentityServerFillsTheCache) {
    platform::ManualDispatcher dispatcher;
    auto preferences = std::make_shared<platform::InMemoryPreferences>();
    platform::Preferences::setSharedForTesting(preferences);
    IdentityServer server;
    ASSERT_TRUE(server.bound());
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-query", Value(server.url("/id/query")));
    const TestIdentity& identity = TestIdentity::shared();
    const Value::Data pushToken{0xA1, 0xA2};
    server.replyMap(IdentityServer::queryAnswer(
        {{"tel:+15550100", Value::Array{IdentityServer::queryIdentity(pushToken, {0x5E, 0x55}, {})}}}));

    platform::MobileNetworkManager network;
    platform::RecordingRegistrationMetricsLogger metrics;
    SVXPeerIDManager manager;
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
        .pushToken =
            [] {
                return Value::Data{0x70, 0x71};
            },
        .serviceWithIdentifier = [](const std::string&) { return std::shared_ptr<SVXDService>(); },
        .settingsBag = std::make_shared<platform::InMemoryServerBag>(),
        .forceSettingsBagLoad = [] {},
        .startMessagingBagLoadIfAvailable = [] {},
        .preferences = [preferences] { return preferences.get(); },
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
    ASSERT_EQ(server.seen().size(), 1u);
    const platform::SeenRequest seen = server.seen()[0];
    EXPECT_EQ(seen.header("x-id-sub-service"), "com.orvale.test");
    EXPECT_EQ(*platform::plist::decode(Value::Data(seen.body.begin(), seen.body.end())),
              Value(Value::Dict{{"uris", Value(Value::Array{Value("tel:+15550100")})}}));
    platform::Preferences::setSharedForTesting(nullptr);
}

}  // namespace
}  // namespace svx
