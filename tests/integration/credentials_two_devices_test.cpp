// Two built daemons, a watch and a phone, each in a network namespace of its own over the relayed
// pipe, and a Kaskirel beside each: a client of the watch's agent fetches, through the paired link,
// a password that the phone's credential store holds and the accounts of the phone's daemon. As
// root (skipped otherwise).
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "local_service_client.h"
#include "namespaced_daemons.h"
#include "platform/agent_services.h"
#include "platform/password_manager.h"
#include "platform/qlm.h"
#include "platform/velkor.h"
#include "process_runner.h"

namespace svx {
namespace {

using platform::Value;
using testing::NamespacedDaemons;

constexpr double kTimeout = NamespacedDaemons::kTimeout;
constexpr const char* kCredentialsService = "com.orvale.private.zelkin.svxcredentials";
constexpr const char* kPassword = "it-two-devices-password";

// Runs `work` with the root of `side` as the process's.
template <class Work>
void inRoot(NamespacedDaemons& daemons, NamespacedDaemons::Side side, Work work) {
    const auto& root = daemons.root(side);
    const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
    work();
    platform::Roots::exchangeOverrideForTesting(previous);
}

TEST(CredentialsTwoDevicesTest, AWatchClientFetchesAPasswordThePhonesStoreHoldsAndThePhonesAccounts) {
    if (const std::string why = testing::namespacedDaemonsSkipReason(); !why.empty())
        GTEST_SKIP() << why;
    NamespacedDaemons daemons;
    // The agents run as this test's user: each root grants it what Kaskirel asks of its daemon and
    // what its client asks of Kaskirel.
    const Value::Dict agent{{kSVXMessagingEntitlement,
                             Value(Value::Array{Value(kCredentialsService), Value(testing::kLocalService)})},
                            {kSVXLocalPairingAPIEntitlement, Value(true)},
                            {kSVXEncryptionKeysEntitlement, Value(true)},
                            {kSVXAccountSyncEntitlement, Value(true)},
                            {platform::kSVXRemoteCredentialsEntitlement, Value(true)}};
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone})
        inRoot(daemons, side, [&] { daemontest::grantThisUser(agent); });
    ASSERT_EQ(testing::startWithLocalService(daemons), "") << daemons.output();

    inRoot(daemons, NamespacedDaemons::kPhone, [&] {
        platform::SQLiteCredentialStore store;
        platform::PasswordManager passwords(&store);
        ASSERT_TRUE(passwords.setPasswordForUsername("it@example.org", "com.orvale.svx", kPassword));
    });

    std::vector<std::unique_ptr<testing::ProcessRunner>> agents;
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        const auto& root = daemons.root(side);
        agents.push_back(std::make_unique<testing::ProcessRunner>(
            KASKIREL_PATH, std::vector<std::string>{},
            std::vector<std::string>{"SORVEX_ROOT=" + root.string(),
                                     "SORVEX_RUNTIME_DIR=" + (root / "run").string()}));
        ASSERT_TRUE(agents.back()->waitForOutput("Now accepting grants, setup complete", kTimeout))
            << agents.back()->output();
    }

    // One request of a client of the watch's agent: its reply, or none.
    auto ask = [&](const Value::Dict& request) {
        std::optional<Value::Dict> reply;
        inRoot(daemons, NamespacedDaemons::kWatch, [&] {
            auto queue = platform::Queue::createSerial("CredentialsClient");
            auto connection = platform::qlm::Connection::connect(
                platform::kSVXRemoteCredentialDaemonAuthGrantPortName, *queue);
            ASSERT_TRUE(connection);
            auto replied = std::make_shared<std::promise<std::optional<Value::Dict>>>();
            auto answer = replied->get_future();
            queue->sync([&] {
                (*connection)->setEventHandler([](const platform::qlm::Event&) {});
                (*connection)->resume();
                (*connection)
                    ->sendWithReply(
                        platform::qlm::Message(request), *queue,
                        [replied](platform::Result<platform::qlm::Message> message) {
                            replied->set_value(message ? std::optional(message->body()) : std::nullopt);
                        });
            });
            if (answer.wait_for(std::chrono::duration<double>(kTimeout)) == std::future_status::ready)
                reply = answer.get();
            queue->sync([&] { (*connection)->cancel(); });
        });
        return reply;
    };
    const std::optional<Value::Dict> reply = ask(
        {{"command", Value(1)}, {"username", Value("it@example.org")}, {"service", Value("com.orvale.svx")}});
    ASSERT_TRUE(reply) << agents[0]->output() << agents[1]->output() << daemons.output();
    EXPECT_EQ(Value(*reply)["passwordOrToken"], Value(kPassword))
        << agents[0]->output() << agents[1]->output();
    for (const auto& runner : agents)
        EXPECT_EQ(runner->output().find(kPassword), std::string::npos);

    // The phone's agent answers the accounts its daemon holds on the service, from what its
    // daemon connection already knows.
    const std::optional<Value::Dict> accounts =
        ask({{"command", Value(17)}, {"serviceTypes", Value(Value::Array{Value(kCredentialsService)})}});
    ASSERT_TRUE(accounts) << agents[0]->output() << agents[1]->output();
    const Value& infos = Value(*accounts)["accountMap"][kCredentialsService];
    ASSERT_TRUE(infos.asArray()) << agents[1]->output();
    ASSERT_FALSE(infos.asArray()->empty()) << agents[1]->output();
    for (const Value& info : *infos.asArray())
        EXPECT_EQ(info["ServiceName"], Value(kCredentialsService));

    for (auto& runner : agents) {
        runner->signal(SIGTERM);
        EXPECT_EQ(runner->waitForExit(kTimeout), 0);
    }
    EXPECT_EQ(testing::stopWithClients(daemons, {}), "") << daemons.output();
}

}  // namespace
}  // namespace svx
