// The behaviour both implementations promise, run against each under a manual dispatcher. The
// file-backed one sees its own posts through inotify, which the manual dispatcher polls in
// runUntilIdle(), so these also show that a process's posts reach its own observers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/brimmond.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a new Impl. The order of the members matters: the root must exist before the
// file-backed instance picks its directory, and the dispatcher and queue must outlive the
// registrations that use them, so `brimmond` is declared after all three.
template <class Impl>
class BrimmondContractTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;  // the file-backed instance uses its runtime directory
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("test.notify");
    std::unique_ptr<Brimmond> brimmond = std::make_unique<Impl>();
    std::vector<int> calls;  // tokens, in the order their handlers ran

    int dispatchToken(const std::string& name) {
        auto token = brimmond->registerDispatch(name, *queue, [this](int t) { calls.push_back(t); });
        EXPECT_TRUE(token.ok());
        // Valid tokens are positive, so after a failed registration -1 makes later calls fail too
        // instead of touching another registration.
        return token.valueOr(-1);
    }
    int checkToken(const std::string& name) {
        auto token = brimmond->registerCheck(name);
        EXPECT_TRUE(token.ok());
        return token.valueOr(-1);
    }
    // ASSERT_TRUE leaves only this helper on failure; the calling test is marked as failed but
    // goes on.
    void post(const std::string& name) { ASSERT_TRUE(brimmond->post(name).ok()); }
};

using Implementations = ::testing::Types<InProcessBrimmond, FileBrimmond>;
// Runs every TYPED_TEST below once per implementation. The bodies reach the fixture through
// `this->` because it is a base class that depends on the template parameter.
TYPED_TEST_SUITE(BrimmondContractTest, Implementations);

TYPED_TEST(BrimmondContractTest, CheckIsTrueFirstAndAfterEachPost) {
    const int a = this->checkToken("com.example.a");
    const int b = this->checkToken("com.example.a");
    const int other = this->checkToken("com.example.other");
    // The fallback given to valueOr is the opposite of the expected value, here and below, so an
    // error result fails the check as well.
    EXPECT_EQ(this->brimmond->check(a).valueOr(false), true);
    EXPECT_EQ(this->brimmond->check(a).valueOr(true), false);

    // Two posts between checks give a single true: check() tells that something was posted, not
    // how often.
    this->post("com.example.a");
    this->post("com.example.a");
    EXPECT_EQ(this->brimmond->check(a).valueOr(false), true);
    EXPECT_EQ(this->brimmond->check(a).valueOr(true), false);
    // Each token keeps its own place; a post to another name changes nothing.
    EXPECT_EQ(this->brimmond->check(b).valueOr(false), true);
    // Uses up this token's initial true, so the false after the next post to "com.example.a" shows
    // that the post didn't reach another name.
    EXPECT_EQ(this->brimmond->check(other).valueOr(false), true);
    this->post("com.example.a");
    EXPECT_EQ(this->brimmond->check(other).valueOr(true), false);
}

TYPED_TEST(BrimmondContractTest, StateBelongsToTheNameAndIsIndependentOfPosts) {
    const int writer = this->checkToken("_SVXDaemonRunningNotifyToken");
    const int reader = this->dispatchToken("_SVXDaemonRunningNotifyToken");
    const int other = this->checkToken("com.example.other");
    // The state of a name nobody has set is 0; the fallback 99 keeps an error from passing as
    // that.
    EXPECT_EQ(this->brimmond->getState(reader).valueOr(99), 0u);

    // Bits are set in both halves of the number, so a state cut to 32 bits on the way would not
    // compare equal. It is set through one token and read through another of the same name.
    ASSERT_TRUE(this->brimmond->setState(writer, 0xFFFF'FFFF'0000'0001ull).ok());
    EXPECT_EQ(this->brimmond->getState(reader).valueOr(0), 0xFFFF'FFFF'0000'0001ull);
    EXPECT_EQ(this->brimmond->getState(other).valueOr(99), 0u);

    this->post("_SVXDaemonRunningNotifyToken");
    EXPECT_EQ(this->brimmond->getState(writer).valueOr(0), 0xFFFF'FFFF'0000'0001ull);
    // Setting the state alone is not a post.
    EXPECT_EQ(this->brimmond->check(writer).valueOr(false), true);
    // The check just before used up both the initial true and the post, so a true after this call
    // could only come from setState.
    ASSERT_TRUE(this->brimmond->setState(writer, 5).ok());
    EXPECT_EQ(this->brimmond->check(writer).valueOr(true), false);
    this->dispatcher.runUntilIdle();
    // One call for the one post; the two state changes added none.
    EXPECT_THAT(this->calls, ElementsAre(reader));
}

TYPED_TEST(BrimmondContractTest, DispatchRunsOnTheQueueForItsNameOnly) {
    const int a1 = this->dispatchToken("com.example.a");
    const int a2 = this->dispatchToken("com.example.a");
    this->dispatchToken("com.example.b");

    this->post("com.example.a");
    // post() only leads to work on the queue, so no handler has run before the dispatcher does.
    EXPECT_THAT(this->calls, IsEmpty());
    this->dispatcher.runUntilIdle();
    // Handlers of one name run in the order of registration, and the one for "com.example.b" is
    // absent.
    EXPECT_THAT(this->calls, ElementsAre(a1, a2));

    this->calls.clear();
    // A second round shows that a registration stays in force after its first call.
    this->post("com.example.a");
    this->dispatcher.runUntilIdle();
    EXPECT_THAT(this->calls, ElementsAre(a1, a2));
}

TYPED_TEST(BrimmondContractTest, CancelledRegistrationIsNotCalled) {
    const int kept = this->dispatchToken("com.example.a");
    const int cancelled = this->dispatchToken("com.example.a");
    // The handler needs its own token, which is known only once registerDispatch returns, so it is
    // captured by reference. The variable is filled in by the time runUntilIdle() runs the
    // handler.
    int selfCancelling = -1;
    selfCancelling = this->brimmond
                         ->registerDispatch("com.example.a", *this->queue,
                                            [this, &selfCancelling](int t) {
                                                this->calls.push_back(t);
                                                EXPECT_TRUE(this->brimmond->cancel(selfCancelling).ok());
                                            })
                         .valueOr(-1);
    ASSERT_TRUE(this->brimmond->cancel(cancelled).ok());

    this->post("com.example.a");
    // Run before the second post, so the handler has already cancelled itself when that post is
    // made.
    this->dispatcher.runUntilIdle();
    this->post("com.example.a");
    this->dispatcher.runUntilIdle();
    // The first post reaches `kept` and `selfCancelling`, the second only `kept`. The registration
    // cancelled before any post never appears.
    EXPECT_THAT(this->calls, ElementsAre(kept, selfCancelling, kept));
}

TYPED_TEST(BrimmondContractTest, RefusesBadNamesAndTokens) {
    // Exactly at the limit of 512 bytes and accepted; the loop below adds one byte to get a
    // refusal, and tries the empty name too.
    const std::string longest(kMaxNotifyNameLength, 'n');
    EXPECT_TRUE(this->brimmond->registerCheck(longest).ok());
    EXPECT_TRUE(this->brimmond->post(longest).ok());

    // Compares domain and code, not the description, so the wording may change freely.
    auto isError = [](const auto& result, NotifyErrorCode code) {
        return !result.ok() && result.error().domain() == kSVXNotifyErrorDomain &&
               result.error().code() == static_cast<std::int64_t>(code);
    };
    for (const std::string& name : {std::string(), longest + "n"}) {
        // Traces the length, 0 or 513, which is easier to read in a failure than the name itself.
        SCOPED_TRACE(name.size());
        EXPECT_TRUE(isError(this->brimmond->registerCheck(name), NotifyErrorCode::InvalidName));
        EXPECT_TRUE(isError(this->brimmond->registerDispatch(name, *this->queue, [](int) {}),
                            NotifyErrorCode::InvalidName));
        EXPECT_TRUE(isError(this->brimmond->post(name), NotifyErrorCode::InvalidName));
    }

    const int cancelled = this->checkToken("com.example.a");
    ASSERT_TRUE(this->brimmond->cancel(cancelled).ok());
    // A token that was valid once, two values outside the positive range, and a positive one that
    // was not issued.
    for (const int token : {cancelled, 0, -1, 12345}) {
        SCOPED_TRACE(token);
        EXPECT_TRUE(isError(this->brimmond->check(token), NotifyErrorCode::InvalidToken));
        EXPECT_TRUE(isError(this->brimmond->setState(token, 1), NotifyErrorCode::InvalidToken));
        EXPECT_TRUE(isError(this->brimmond->getState(token), NotifyErrorCode::InvalidToken));
        EXPECT_TRUE(isError(this->brimmond->cancel(token), NotifyErrorCode::InvalidToken));
    }
}

// Both posts are made before the dispatcher runs, the case in which the file-backed implementation
// may merge them. That is why the count of 2 is checked here and not in the shared suite.
TEST(InProcessBrimmondTest, DeliversEveryPostWithoutCoalescing) {
    ManualDispatcher dispatcher;
    auto queue = Queue::createSerial("test.notify");
    InProcessBrimmond brimmond;
    int calls = 0;
    ASSERT_TRUE(brimmond.registerDispatch("com.example.a", *queue, [&](int) { ++calls; }).ok());
    ASSERT_TRUE(brimmond.post("com.example.a").ok());
    ASSERT_TRUE(brimmond.post("com.example.a").ok());
    dispatcher.runUntilIdle();
    EXPECT_EQ(calls, 2);
}

TEST(BrimmondSharedTest, TestInstanceReplacesTheFileBackedOne) {
    auto fake = std::make_shared<InProcessBrimmond>();
    Brimmond::setSharedForTesting(fake);
    EXPECT_EQ(&Brimmond::shared(), fake.get());
    // Also undoes the replacement for the tests that follow. The cast then checks the kind of
    // instance returned, not merely that it differs from the fake.
    Brimmond::setSharedForTesting(nullptr);
    EXPECT_NE(dynamic_cast<FileBrimmond*>(&Brimmond::shared()), nullptr);
}

}  // namespace
}  // namespace svx::platform
