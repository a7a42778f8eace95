// What the account-profile center asks of the manager on a device that issues no tokens and has
// no prompt: kept items come back on the main queue, a token request brings none, a prompt is a
// cancel, and a typed password is kept aside in the temporary service.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/manual_dispatcher.h"
#include "platform/password_manager.h"
#include "platform/velkor.h"

namespace svx::platform {
namespace {

TEST(PasswordManagerRequestsTest, KeptItemsComeBackOnTheMainQueueAndNothingIsIssuedOrPrompted) {
    ManualDispatcher dispatcher;
    InMemoryCredentialStore store;
    PasswordManager manager(&store);
    EXPECT_FALSE(manager.supportsAuthTokenRequests());
    ASSERT_TRUE(manager.setPasswordForUsername("a@x", "Quillo", "pw"));
    ASSERT_TRUE(manager.setAuthTokenForUsername("a@x", "Quillo", "tok", "P:1", "mailto:a@x", 0));

    std::optional<PasswordManager::TokenReply> kept, issued;
    std::optional<PasswordManager::PasswordReply> password, typed;
    manager.fetchAuthTokenForUsername("a@x", "Quillo", std::optional<std::string_view>("P:1"),
                                      [&](const PasswordManager::TokenReply& r) { kept = r; });
    manager.requestAuthTokenForUsername("a@x", "Quillo", false, false,
                                        [&](const PasswordManager::TokenReply& r) { issued = r; });
    manager.fetchPasswordForUsername("a@x", "Quillo",
                                     [&](const PasswordManager::PasswordReply& r) { password = r; });
    manager.requestPasswordForUsername("a@x", "Quillo", false, false, true,
                                       [&](const PasswordManager::PasswordReply& r) { typed = r; });
    EXPECT_FALSE(kept || issued || password || typed);
    dispatcher.runUntilIdle();

    ASSERT_TRUE(kept && issued && password && typed);
    EXPECT_EQ(kept->username, "a@x");
    EXPECT_EQ(kept->authToken, "tok");
    EXPECT_EQ(kept->profileID, "P:1");
    EXPECT_EQ(kept->selfHandle, "mailto:a@x");
    EXPECT_EQ(kept->resultCode, std::nullopt);
    EXPECT_EQ(issued->authToken, std::nullopt);
    EXPECT_FALSE(issued->cancelled);
    EXPECT_EQ(password->password, "pw");
    EXPECT_TRUE(typed->cancelled);
    EXPECT_EQ(typed->password, std::nullopt);

    // A token kept for another profile is not handed out.
    std::optional<PasswordManager::TokenReply> other;
    manager.fetchAuthTokenForUsername("a@x", "Quillo", std::optional<std::string_view>("P:2"),
                                      [&](const PasswordManager::TokenReply& r) { other = r; });
    dispatcher.runUntilIdle();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->authToken, std::nullopt);
    EXPECT_EQ(other->username, "a@x");
}

TEST(PasswordManagerRequestsTest, ATypedPasswordIsKeptAsideForItsServiceAndUser) {
    InMemoryCredentialStore store;
    ASSERT_TRUE(YrxSetTemporaryVelkorPassword("first", "Quillo", "a@x", &store));
    ASSERT_TRUE(YrxSetTemporaryVelkorPassword("second", "Quillo", "a@x", &store));
    ASSERT_TRUE(YrxSetTemporaryVelkorPassword("other", "Vistro", "a@x", &store));
    const auto kept = store.copyItem(kTemporaryPasswordService, "Quillo:a@x");
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->begin(), kept->end()), "second");
    // The account's own password is not touched.
    PasswordManager manager(&store);
    EXPECT_EQ(manager.passwordForUsername("a@x", "Quillo"), std::nullopt);
}

}  // namespace
}  // namespace svx::platform
