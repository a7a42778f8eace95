#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/manual_dispatcher.h"
#include "platform/password_manager.h"
#include "platform/velkor.h"

namespace svx::platform {
namespace {

struct Fetched {
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    std::optional<PasswordManager::AuthToken> token;
    std::string user;
    std::thread::id thread;

    PasswordManager::FetchCompletion completion() {
        return [this](const std::string& u, const std::string&,
                      const std::optional<PasswordManager::AuthToken>& t) {
            std::lock_guard lock(mutex);
            ++calls;
            user = u;
            token = t;
            thread = std::this_thread::get_id();
            done.notify_all();
        };
    }
    // Bounded: a manager that never answers fails the test rather than hanging it.
    bool waitForCall() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(10), [this] { return calls > 0; });
    }
};

// A blocking fetch completes on the manager's own thread, so the caller may wait for it; any other
// completes on the main queue only when that runs. A token kept for another profile is not handed out.
TEST(PasswordManagerFetchTest, BlockingFetchesCompleteOnTheirOwnThreadOthersOnTheMainQueue) {
    ManualDispatcher dispatcher;
    InMemoryCredentialStore store;
    PasswordManager manager(&store);
    ASSERT_TRUE(manager.setAuthTokenForUsername("a@x", SVXServiceKey, "tok", "P:1", "mailto:a@x", 0));

    struct Case {
        const char* name;
        std::optional<std::string_view> profileID;
        std::optional<std::string> expectedToken;
    };
    const Case cases[] = {
        {"no profile ID", std::nullopt, "tok"},
        {"its own profile ID", "P:1", "tok"},
        {"an empty profile ID", "", "tok"},
        {"another profile ID", "P:2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fetched fetched;
        manager.fetchAuthTokenForUsername("a@x", SVXServiceKey, c.profileID, true, fetched.completion());
        ASSERT_TRUE(fetched.waitForCall());
        EXPECT_NE(fetched.thread, std::this_thread::get_id());
        EXPECT_EQ(fetched.user, "a@x");
        EXPECT_EQ(fetched.token ? fetched.token->authToken : std::nullopt, c.expectedToken);
    }

    // Asked from the manager's own queue (a store's completion), it is answered there at once.
    Fetched fromOwnQueue;
    manager.setPasswordForUsername("a@x", SVXServiceKey, "pw", [&](auto&, auto&, bool) {
        manager.fetchAuthTokenForUsername("a@x", SVXServiceKey, std::nullopt, true,
                                          fromOwnQueue.completion());
        EXPECT_EQ(fromOwnQueue.calls, 1);
    });
    ASSERT_TRUE(fromOwnQueue.waitForCall());
    EXPECT_EQ(fromOwnQueue.token ? fromOwnQueue.token->authToken : std::nullopt, "tok");

    Fetched onMain;
    manager.fetchAuthTokenForUsername("a@x", SVXServiceKey, std::nullopt, false, onMain.completion());
    EXPECT_EQ(onMain.calls, 0);
    dispatcher.runUntilIdle();
    EXPECT_EQ(onMain.calls, 1);
    EXPECT_EQ(onMain.thread, std::this_thread::get_id());
    ASSERT_TRUE(onMain.token);
    EXPECT_EQ(onMain.token->selfHandle, "mailto:a@x");

    Fetched missing;
    manager.fetchAuthTokenForUsername("nobody@x", SVXServiceKey, std::nullopt, false, missing.completion());
    dispatcher.runUntilIdle();
    EXPECT_EQ(missing.calls, 1);
    EXPECT_EQ(missing.token, std::nullopt);
}

}  // namespace
}  // namespace svx::platform
