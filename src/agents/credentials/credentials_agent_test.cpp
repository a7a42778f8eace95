// Kaskirel's start-up builds every collaborator its process object and services call, and its
// client service answers an entitled client through the messaging interface it opens.
#include "agents/credentials/credentials_agent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents/frame/agent_test_support.h"
#include "platform/agent_services.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"
#include "platform/remote_credential.h"
#include "platform/scoped_test_root.h"

namespace svx::agents {
namespace {

using platform::Value;

// The daemon's messaging service with an account and no paired device: what a watch that was never
// paired has.
class UnpairedService final : public SVXAgentMessagingService {
  public:
    const std::string& serviceName() const override { return m_name; }
    std::vector<SVXAgentDevice> devices() const override { return {}; }
    bool hasAccounts() const override { return true; }
    std::optional<std::string> sendData(const Value::Data&, const std::vector<std::string>&, std::int64_t,
                                        const Value::Dict&) override {
        return std::nullopt;
    }
    void setDelegate(std::weak_ptr<SVXAgentMessagingServiceDelegate>) override {}

  private:
    std::string m_name = "com.orvale.private.zelkin.svxcredentials";
};

TEST(CredentialsAgentWiringTest, ProductionStartUpLeavesNoCollaboratorEmpty) {
    SVXCredentialsAgent::Wiring wiring = SVXCredentialsAgent::productionWiring();
    EXPECT_EQ(wiring.missingCollaborators(), std::vector<std::string>{});
    EXPECT_EQ(wiring.wakeServiceNames,
              std::vector<std::string>{"com.orvale.private.zelkin.svxcredentials.launch"});
    EXPECT_EQ(SVXCredentialsAgent::program().serviceNames, SVXCredentialsAgent::serviceNames(wiring));

    wiring.serving.refreshIDStatus = nullptr;
    wiring.messagingService = nullptr;
    EXPECT_EQ(wiring.missingCollaborators(),
              (std::vector<std::string>{"messagingService", "refreshIDStatus"}));
}

TEST(CredentialsAgentWiringTest, AnEntitledClientIsAnsweredWithoutKeysWhenNoDeviceCanBeReached) {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    testing::RecordingEnvironment recording;
    testing::grantThisUser({{platform::kSVXRemoteCredentialsEntitlement, Value(true)}});
    SVXCredentialsAgent::Wiring wiring = SVXCredentialsAgent::productionWiring();
    wiring.environment = recording.environment();
    wiring.messagingService = std::make_shared<UnpairedService>();
    auto daemon = SVXCredentialsAgent::createDaemon(wiring, platform::Transactions::sharedInstance());
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(SVXCredentialsAgent::messagingInterface());

    auto client = platform::qlm::Connection::connect(platform::kSVXRemoteCredentialDaemonAuthGrantPortName,
                                                     platform::Queue::main());
    ASSERT_TRUE(client);
    (*client)->setEventHandler([](const platform::qlm::Event&) {});
    (*client)->resume();
    std::optional<Value::Dict> reply;
    (*client)->sendWithReply(
        platform::qlm::Message(Value::Dict{{"command", Value(1)}, {"username", Value("u")}}),
        platform::Queue::main(), [&](platform::Result<platform::qlm::Message> answer) {
            ASSERT_TRUE(answer);
            reply = answer->body();
        });
    dispatcher.advance(1);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->empty());
    EXPECT_FALSE(recording.exitStatus);
    (*client)->cancel();

    // The daemon's side of the same service: its credential asks this agent, which cannot reach
    // the paired device, so the requests fail.
    platform::CapturedLog log;
    auto credential = platform::RemoteCredential::create();
    std::optional<bool> synced;
    credential->sendAccountSyncMessage({{"k", Value(1)}}, "M1", [&](bool ok, const std::string& id) {
        EXPECT_EQ(id, "M1");
        synced = ok;
    });
    std::optional<bool> statusSucceeded;
    credential->requestIDStatusForURIs({"tel:+15550100"}, "svc", false, true,
                                       [&](const Value::Dict&, const std::string&, const std::string& service,
                                           bool success, const std::optional<platform::Error>&) {
                                           EXPECT_EQ(service, "svc");
                                           statusSucceeded = success;
                                       });
    dispatcher.advance(1);
    EXPECT_EQ(synced, false);
    EXPECT_EQ(statusSucceeded, false);
    EXPECT_FALSE(log.contains("Cannot reach the credentials agent"));
    EXPECT_EQ(log.count("received message from peer("), 2u);
    SVXCredentialsDaemon::setSharedInstance(nullptr);
}

}  // namespace
}  // namespace svx::agents
