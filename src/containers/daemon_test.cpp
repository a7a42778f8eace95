/*
 * Checks that the production collaborators are complete and belong together, then drives the
 * lock-state callback through a table of state sequences. A case puts a fresh queue and a starting
 * state into the daemon's globals, which has to happen before its first callback. For each state
 * it then sets the key bag, calls the callback and drains the dispatcher before looking at the
 * queue.
 */
#include "containers/daemon.h"

#include <gtest/gtest.h>

#include "containers/kernel_upcall_server.h"
#include "platform/brimmond.h"
#include "platform/key_bag.h"
#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

TEST(KqmDaemonWiringTest, NoProductionCollaboratorIsEmpty) {
    platform::ScopedTestRoot root;
    EXPECT_EQ(KqmDaemonCollaborators::production().emptyMembers(), std::vector<std::string>{});
}

TEST(KqmDaemonWiringTest, TheKernelUpcallIsServedThroughTheDaemonsOwnConnection) {
    platform::ScopedTestRoot root;
    KqmDaemonCollaborators made = KqmDaemonCollaborators::production();
    ASSERT_NE(made.upcallServer, nullptr);
    EXPECT_EQ(&made.upcallServer->connection(), made.ownConnection);
}

// The lock state comes from the key bag, which reads the lock-status name's state.
TEST(KqmDaemonLockStateTest, TheLockStateQueueIsSuspendedOnceAndResumedOnlyAfterASuspension) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> states;
        std::vector<bool> suspendedAfter;
    };
    const Case cases[] = {
        {"1, 1, 0, 0", {1, 1, 0, 0}, {true, true, false, false}},
        {"a first 0 resumes nothing", {0, 0}, {false, false}},
        {"2 changes nothing", {1, 2, 0, 2}, {true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualDispatcher dispatcher;
        auto notifications = std::make_shared<platform::InProcessBrimmond>();
        platform::Brimmond::setSharedForTesting(notifications);
        KqmDaemonCollaborators collaborators = KqmDaemonCollaborators::production();
        gLockStateQueue = platform::Queue::createSuspendable("com.orvale.kestrind.lockstate");
        // Equals none of the states in the table, and is set again for each case because the
        // global outlives it.
        gLastLockState = 3;
        int ran = 0;
        // Queued before the first state is set, to show that a held task runs once the queue is
        // free: with 1, 1, 0, 0 it waits through both 1s and runs after the first 0.
        gLockStateQueue->async([&] { ++ran; });
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            ASSERT_TRUE(platform::KeyBag::setDeviceLockStateForTesting(c.states[i]));
            // Resuming a queue that was not suspended ends the process: a second resume would show.
            crennetd_notification_callback();
            dispatcher.runUntilIdle();
            EXPECT_EQ(gLockStateQueue->isSuspended(), c.suspendedAfter[i]) << i;
        }
        EXPECT_EQ(ran, c.suspendedAfter.back() ? 0 : 1);
        gLockStateQueue.reset();
        platform::Brimmond::setSharedForTesting(nullptr);
    }
}

}  // namespace
}  // namespace svx::containers
