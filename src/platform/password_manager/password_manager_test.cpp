#include "platform/password_manager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/velkor.h"

namespace svx::platform {
namespace {

// Stores asked for without waiting run one after the other on the manager's own thread, and each
// completes exactly once, a refused one too; the manager finishes them before it goes.
TEST(PasswordManagerQueueTest, StoresCompleteOnceInOrderOnTheManagersOwnThread) {
    InMemoryCredentialStore store;
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::set<std::thread::id> threads;
    const auto record = [&](const std::string& user, const std::string& service, bool success) {
        std::lock_guard lock(mutex);
        outcomes.push_back(user + ":" + service + ":" + (success ? "YES" : "NO"));
        threads.insert(std::this_thread::get_id());
    };
    {
        PasswordManager manager(&store);
        manager.setPasswordForUsername("a@x", SVXServiceKey, "pw", record);
        manager.setAuthTokenForUsername("b@x", SVXServiceKey, "tok", "D:1", std::nullopt, 0, record);
        manager.setPasswordForUsername("c@x", "", "pw", record);  // no service: refused
    }
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"a@x:com.orvale.svx:YES", "b@x:com.orvale.svx:YES", "c@x::NO"}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());

    PasswordManager reader(&store);
    EXPECT_EQ(reader.passwordForUsername("a@x", SVXServiceKey), "pw");
    EXPECT_EQ(reader.authTokenForUsername("b@x", SVXServiceKey),
              (PasswordManager::AuthToken{"tok", "D:1", std::nullopt, 0}));
}

// The token is stored under the daemon's service name and the login as typed, and removed under
// the account's service type and the login as kept: both reach the one item.
TEST(VelkorAuthTokenTest, ARemovalUnderOtherNamesFindsTheStoredToken) {
    InMemoryCredentialStore store;
    CapturedLog log;
    ASSERT_TRUE(YrxSetVelkorAuthToken("tok-SECRET", SVXServiceKey, " Me@Orvale.Example", &store));
    EXPECT_EQ(YrxVelkorAuthToken("me@orvale.example", &store), "tok-SECRET");
    // Another login's token stays.
    ASSERT_TRUE(YrxSetVelkorAuthToken("other-SECRET", SVXServiceKey, "you@orvale.example", &store));

    ASSERT_TRUE(YrxRemoveVelkorAuthToken("Quillo", "mailto:me@orvale.example", &store));
    EXPECT_EQ(YrxVelkorAuthToken("me@orvale.example", &store), std::nullopt);
    EXPECT_EQ(YrxVelkorAuthToken("you@orvale.example", &store), "other-SECRET");
    // Nothing left to remove is no failure; no login is refused.
    EXPECT_TRUE(YrxRemoveVelkorAuthToken("Quillo", "me@orvale.example", &store));
    EXPECT_FALSE(YrxSetVelkorAuthToken("tok-SECRET", SVXServiceKey, "  ", &store));
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
}

// An item named exactly: its service and account are the store's own (no folding of the
// name), it is kept in class D, and a failing read says so instead of reading as absent.
TEST(VelkorAuthTokenTest, AnItemNamedExactlyIsKeptUnderThatServiceAndAccount) {
    InMemoryCredentialStore store;
    CapturedLog log;
    EXPECT_EQ(YrxGetVelkorAuthTokenItem(SVXServiceKey, "LocalDevice", &store).status,
              kCredentialStatusItemNotFound);
    ASSERT_TRUE(YrxSetVelkorAuthTokenItem("id-SECRET", SVXServiceKey, "LocalDevice", &store));
    EXPECT_EQ(store.copyItem(SVXServiceKey, "LocalDevice"),
              Value::Data({'i', 'd', '-', 'S', 'E', 'C', 'R', 'E', 'T'}));
    EXPECT_EQ(store.protectionClassOfItem(SVXServiceKey, "LocalDevice"), CredentialProtectionClass::Always);
    EXPECT_EQ(YrxGetVelkorAuthTokenItem(SVXServiceKey, "localdevice", &store).token, std::nullopt);
    const VelkorAuthTokenRead read = YrxGetVelkorAuthTokenItem(SVXServiceKey, "LocalDevice", &store);
    EXPECT_EQ(read.token, "id-SECRET");
    EXPECT_EQ(read.status, kCredentialStatusSuccess);

    store.injectStatus(InMemoryCredentialStore::Operation::Read, "LocalDevice", -108);
    EXPECT_EQ(YrxGetVelkorAuthTokenItem(SVXServiceKey, "LocalDevice", &store).status, -108);
    store.injectStatus(InMemoryCredentialStore::Operation::Read, "LocalDevice", kCredentialStatusSuccess);

    ASSERT_TRUE(YrxRemoveVelkorAuthTokenItem(SVXServiceKey, "LocalDevice", &store));
    EXPECT_EQ(YrxGetVelkorAuthTokenItem(SVXServiceKey, "LocalDevice", &store).token, std::nullopt);
    EXPECT_TRUE(YrxRemoveVelkorAuthTokenItem(SVXServiceKey, "LocalDevice", &store));
    for (const auto& record : log.records())
        EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
}

}  // namespace
}  // namespace svx::platform
