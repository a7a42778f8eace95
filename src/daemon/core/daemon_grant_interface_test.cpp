#include "daemon/core/daemon_grant_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_test_support.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool hasServiceSocket(const char* serviceName) {
    auto path = platform::qlm::serviceSocketPath(serviceName);
    return path && std::filesystem::exists(path.value());
}

class GrantInterfaceTest : public ::testing::Test {
  protected:
    GrantInterfaceTest() { platform::Brimmond::setSharedForTesting(brimmond); }
    ~GrantInterfaceTest() override { platform::Brimmond::setSharedForTesting(nullptr); }

    std::uint64_t runningState() {
        auto token = brimmond->registerCheck(kSVXDaemonRunningNotifyToken);
        return brimmond->getState(token.value()).valueOr(99);
    }

    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    std::shared_ptr<platform::InProcessBrimmond> brimmond = std::make_shared<platform::InProcessBrimmond>();
    platform::ManualDispatcher dispatcher;
    std::vector<int> exitStatuses;
    std::function<void(int)> recordExit = [this](int status) { exitStatuses.push_back(status); };
};

TEST_F(GrantInterfaceTest, WithoutADelegateAGrantIsAnsweredButNoRequestIsTaken) {
    SVXDaemonGrantInterface interface(kSVXDaemonAuthGrantPortName, recordExit);
    interface.acceptIncomingGrantRequests();
    EXPECT_TRUE(hasServiceSocket(kSVXDaemonAuthGrantPortName));
    EXPECT_EQ(runningState(), 1u);

    auto client = daemontest::TestClient::connect(platform::Queue::main());
    ASSERT_TRUE(client);
    client->requestGrant("client-1");
    ASSERT_TRUE(client->call("startLocalSetup", {}));
    for (int i = 0; i < 100 && client->replies().empty(); ++i) {
        dispatcher.runUntilIdle();
    }
    ASSERT_THAT(client->events(), ElementsAre("reply"));
    ASSERT_TRUE(client->replies()[0]);
    EXPECT_THAT(client->replies()[0].value().body(), IsEmpty());
    EXPECT_TRUE(log.contains("Incoming peer auth grant request"));
    EXPECT_TRUE(log.contains("Port name request for: client-1 from pid: "));
    EXPECT_TRUE(log.contains("granted: YES"));

    // The client going away is seen and the connection let go.
    client.reset();
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("received QLM_ERROR_CONNECTION_INVALID"));
    EXPECT_THAT(exitStatuses, IsEmpty());
}

TEST_F(GrantInterfaceTest, AServiceThatCannotBeCreatedEndsTheProcessWithMinusOne) {
    // Someone else holds both names.
    auto grantHolder =
        platform::qlm::Listener::create(kSVXDaemonAuthGrantPortName, platform::Queue::main(), {});
    auto queryHolder =
        platform::qlm::Listener::create(kSVXDaemonQueryAuthGrantPortName, platform::Queue::main(), {});
    ASSERT_TRUE(grantHolder && queryHolder);

    SVXDaemonGrantInterface grant(kSVXDaemonAuthGrantPortName, recordExit);
    grant.acceptIncomingGrantRequests();
    SVXDaemonGrantQueryInterface query(kSVXDaemonQueryAuthGrantPortName, recordExit);
    query.acceptIncomingGrantRequests();

    EXPECT_THAT(exitStatuses, ElementsAre(-1, -1));
    EXPECT_TRUE(log.contains(
        "SVXDaemonGrantInterface: Could not create server with name: com.orvale.svx.daemon.auth"));
    EXPECT_TRUE(log.contains(
        "SVXDaemonGrantQueryInterface: Could not create server with name: com.orvale.svx.daemon.query"));
}

}  // namespace
}  // namespace svx
