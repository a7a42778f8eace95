#include "platform/remote_credential.h"

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

TEST(RemoteCredentialTest, WithoutAnAgentNothingIsFetchedAndSendsAndRequestsFail) {
    ManualDispatcher dispatcher;
    auto credential = RemoteCredential::create();
    ASSERT_TRUE(credential);
    bool fetched = false;
    credential->fetchRemoteAccountsOfServiceTypes({"topic"}, [&](const Value::Dict&) { fetched = true; });
    std::optional<std::pair<bool, std::string>> sent;
    credential->sendAccountSyncMessage({}, "M1",
                                       [&](bool ok, const std::string& id) { sent.emplace(ok, id); });
    int statusAnswers = 0;
    credential->requestIDStatusForURIs(
        {"tel:+15550100"}, "svc", true, true,
        [&](const Value::Dict& updates, const std::string&, const std::string& service, bool success,
            const std::optional<Error>& error) {
            ++statusAnswers;
            EXPECT_TRUE(updates.empty());
            EXPECT_EQ(service, "svc");
            EXPECT_FALSE(success);
            EXPECT_EQ(error, Error(kRemoteCredentialErrorDomain, kRemoteCredentialErrorNoAgent));
        });
    std::vector<std::optional<Error>> infoAnswers;
    credential->setWantsRetries(true);
    credential->sendSVXLocalDeviceInfoRequest(
        [&](const std::optional<Error>& error) { infoAnswers.push_back(error); });
    credential.reset();  // the answers come all the same
    EXPECT_FALSE(sent);  // never inside the call
    EXPECT_EQ(statusAnswers, 0);
    EXPECT_TRUE(infoAnswers.empty());
    dispatcher.runUntilIdle();
    EXPECT_FALSE(fetched);
    EXPECT_EQ(sent, (std::pair<bool, std::string>{false, "M1"}));
    EXPECT_EQ(statusAnswers, 1);
    EXPECT_EQ(infoAnswers, (std::vector<std::optional<Error>>{
                               Error(kRemoteCredentialErrorDomain, kRemoteCredentialErrorNoAgent)}));

    auto fake = std::make_shared<FakeRemoteCredential>();
    RemoteCredential::setFactory([fake] { return fake; });
    EXPECT_EQ(RemoteCredential::create(), fake);
    RemoteCredential::setFactory({});
    EXPECT_NE(RemoteCredential::create(), fake);
}

}  // namespace
}  // namespace svx::platform
