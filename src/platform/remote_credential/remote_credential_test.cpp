#include "platform/remote_credential.h"

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

TEST(RemoteCredentialTest, WithoutAnAgentNothingIsFetchedAndSendsFail) {
    ManualDispatcher dispatcher;
    auto credential = RemoteCredential::create();
    ASSERT_TRUE(credential);
    bool fetched = false;
    credential->fetchRemoteAccountsOfServiceTypes({"topic"}, [&](const Value::Dict&) { fetched = true; });
    std::optional<std::pair<bool, std::string>> sent;
    credential->sendAccountSyncMessage({}, "M1",
                                       [&](bool ok, const std::string& id) { sent.emplace(ok, id); });
    EXPECT_FALSE(sent);  // never inside the call
    dispatcher.runUntilIdle();
    EXPECT_FALSE(fetched);
    EXPECT_EQ(sent, (std::pair<bool, std::string>{false, "M1"}));

    auto fake = std::make_shared<FakeRemoteCredential>();
    RemoteCredential::setFactory([fake] { return fake; });
    EXPECT_EQ(RemoteCredential::create(), fake);
    RemoteCredential::setFactory({});
    EXPECT_NE(RemoteCredential::create(), fake);
}

}  // namespace
}  // namespace svx::platform
