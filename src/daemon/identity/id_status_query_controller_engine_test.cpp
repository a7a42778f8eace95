// Status requests through the real peer ID manager, wired as the program wires it, with a recording
// channel standing in for the identity servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/identity/id_status_query_controller.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/control/registration_metrics_codes.h"
#include "daemon/registration/server/id_query_message.h"
#include "daemon/registration/server/request_error_classifiers.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/mobile_network_manager.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"
#include "platform/remote_credential.h"
#include "platform/scoped_test_root.h"
#include "platform/server_bag.h"

namespace svx {
namespace {

using platform::Error;
using platform::Value;
using ::testing::ElementsAre;

constexpr const char* kFrom = "mailto:me@example.com";
constexpr const char* kService = "com.orvale.test";
const Value::Data kIdentity{0xC1, 0xC2};

class GoodNetwork final : public platform::MobileNetworkManager {
  public:
    int linkQualityForInterfaceType(int) override { return platform::kYrxLinkQualityGood; }
};

class IDStatusThroughTheQueryEngineTest : public ::testing::Test {
  protected:
    IDStatusThroughTheQueryEngineTest() {
        manager.setQueryCollaborators(SVXPeerIDManager::QueryCollaborators{
            .makeQueryMessage = &SVXMakeIDQueryMessage,
            .responseIdentities = &SVXIDQueryMessageResponseIdentities,
            .clearResponseIdentities = &SVXIDQueryMessageClearResponseIdentities,
            .makeQueryChannel = [this] { return channel; },
            .identityPrivateKey = [] { return Value::Data{0x4B}; },
            .deviceCertificate = [](const std::string&,
                                    const std::string&) { return std::optional<Value::Data>(kIdentity); },
            .isTransientNetworkError =
                [](const Error& error, bool* offline) {
                    return SVXErrorIsTransientNetworkError(error, offline);
                },
            .isServerUnreachableError =
                [](const Error& error) { return SVXErrorIsServerUnreachableError(error); },
            .metricsResponseCode = &SVXQldResponseCodeFromVroResponseCode,
            .noteQueryForService = [](const std::string&, const std::string&) { return true; },
            .serviceWithIdentifier = [](const std::string&) { return std::shared_ptr<SVXDService>(); },
            .forceSettingsBagLoad = [] {},
            .startMessagingBagLoadIfAvailable = [] {},
            .network = &network,
            .metrics = &metrics,
        });
        SVXIDStatusQueryController::Collaborators c;
        SVXIDStatusQueryController::usePeerIDManager(c, manager, messagingBag);
        c.noteQueryRequestForService = [](const std::string&, const std::string&) {};
        c.serverBag = messagingBag;
        c.makeRemoteCredential = [] { return platform::RemoteCredential::create(); };
        controller = std::make_unique<SVXIDStatusQueryController>(std::move(c));
        controller->addCompletionBlock(
            [this](const Value& statuses, const std::string&, const std::string&, bool,
                   const std::optional<Error>&) { heard.push_back(statuses); },
            "SVXDaemon");
    }

    std::vector<Value> request(const std::vector<std::string>& ids) {
        auto answers = std::make_shared<std::vector<Value>>();
        controller->requestIDStatusForIDs(
            ids, kIdentity, kFrom, kService, true, true,
            [answers](const Value& statuses, const std::string&, const std::string&, bool,
                      const std::optional<Error>&) { answers->push_back(statuses); });
        dispatcher.runUntilIdle();
        pending.push_back(answers);
        return *answers;
    }

    static Value statuses(Value::Dict uris) { return Value(Value::Dict{{kService, Value(std::move(uris))}}); }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<platform::InMemoryServerBag> messagingBag =
        std::make_shared<platform::InMemoryServerBag>();
    std::shared_ptr<platform::RecordingMessageDelivery> channel =
        std::make_shared<platform::RecordingMessageDelivery>();
    GoodNetwork network;
    platform::RecordingRegistrationMetricsLogger metrics;
    SVXPeerIDManager manager{SVXPeerIDManager::Collaborators{
        .preferences = [this]() -> platform::Preferences& { return *preferences; },
        .messagingBag = messagingBag,
        .videoCallBag = std::make_shared<platform::InMemoryServerBag>(),
        .pushToken = [] { return Value::Data{0x70}; },
        .postRegistrationAlert = [](bool, std::string_view, std::string_view, std::int64_t) {},
    }};
    std::unique_ptr<SVXIDStatusQueryController> controller;
    std::vector<Value> heard;
    std::vector<std::shared_ptr<std::vector<Value>>> pending;
};

TEST_F(IDStatusThroughTheQueryEngineTest, AnsweredQueriesReachTheRequestAndTwiceTheListeners) {
    EXPECT_TRUE(request({"tel:+15550100", "friend@example.com"}).empty());
    ASSERT_EQ(channel->messageCount(), 1u);
    const auto sent = std::static_pointer_cast<SVXIDQueryMessage>(channel->messages().at(0));
    EXPECT_EQ(sent->IDCertificate(), kIdentity);
    EXPECT_EQ(sent->selfURI(), kFrom);

    // The directory knows one device of the phone number and nothing of the address.
    const Value device(Value::Dict{{"push-token", Value(Value::Data{1})},
                                   {"session-token", Value(Value::Data{0x5E, 1})},
                                   {"session-token-expires-seconds", Value(3600)},
                                   {"session-token-refresh-seconds", Value(1800)},
                                   {"client-data", Value(Value::Dict{})}});
    const Value::Dict reply{
        {"status", Value(0)},
        {"results", Value(Value::Dict{{"tel:+15550100",
                                       Value(Value::Dict{{"identities", Value(Value::Array{device})}})}})}};
    ASSERT_TRUE(channel->complete(0, reply, std::nullopt));
    dispatcher.runUntilIdle();

    const Value expected = statuses({{"tel:+15550100", 1}, {"mailto:friend@example.com", 2}});
    EXPECT_THAT(*pending[0], ElementsAre(expected));
    // Once from the manager's callback after every query, once for the request.
    EXPECT_THAT(heard, ElementsAre(expected, expected));

    // Valid now, and the address is fresh: answered from the cache without a request.
    EXPECT_THAT(request({"tel:+15550100", "friend@example.com"}), ElementsAre(expected));
    EXPECT_EQ(channel->messageCount(), 1u);
    EXPECT_EQ(controller->numQueriesThisHour(), 2);
}

}  // namespace
}  // namespace svx
