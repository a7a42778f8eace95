#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/sessions/session.h"
#include "daemon/sessions/session_test_harness.h"
#include "platform/message_constants.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SessionHarness;

// Each waiting phase ends on its time-out, not a moment before, with its reason; the clients hear
// the first end only.
TEST(SessionTimersTest, TimeOutsEndTheSessionWithTheirReasons) {
    struct Case {
        const char* name;
        bool isInitiator;
        bool tunnel;
        std::function<void(SVXDSession&)> start;
        double timeout;
        std::uint32_t reason;
        std::vector<std::uint64_t> heard;
    };
    // As the controller does, the connectivity check (which makes a tunnel's local data) comes first.
    auto accept = [](SVXDSession& s) {
        s.setRemoteBlob(Value::Data{1});
        s.runConnectivityCheckWithCompletionBlock([&s](bool connected) {
            EXPECT_TRUE(connected);
            s.acceptInvitation();
        });
    };
    const std::vector<Case> cases = {
        // The receiver declines on its way out: the DECLINE's end is the one the client hears.
        {"invitation, receiver",
         false,
         false,
         [](SVXDSession&) {},
         30.0,
         kSVXDSessionEndReasonInviteTimedOutOnReceiver,
         {kSVXDSessionEndReasonDeclined}},
        {"invitation set to 10 s, initiator",
         true,
         false,
         [](SVXDSession& s) { s.setInviteTimeout(10); },
         10.0,
         kSVXDSessionEndReasonInviteTimedOutOnInitiator,
         {kSVXDSessionEndReasonCancelled}},
        // Accepting clears the invitation timer that would fire at the same moment.
        {"connection, legacy",
         false,
         false,
         accept,
         30.0,
         kSVXDSessionEndReasonConnectionTimedOut,
         {kSVXDSessionEndReasonConnectionTimedOut}},
        {"connection, tunnel",
         false,
         true,
         accept,
         5.0,
         kSVXDSessionEndReasonConnectionTimedOut,
         {kSVXDSessionEndReasonConnectionTimedOut}},
        // A tunnel the client ended itself ends for good later, and the client is not told.
        {"end with data, tunnel initiator",
         true,
         true,
         [](SVXDSession& s) { s.endSessionWithData(Value::Data{7}); },
         2.0,
         kSVXDSessionEndReasonEndedByInitiator,
         {}},
        {"end with data, tunnel receiver",
         false,
         true,
         [](SVXDSession& s) { s.endSessionWithData(std::nullopt); },
         2.0,
         kSVXDSessionEndReasonEndedByReceiver,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        // A tunnel connects once its device socket is open: here it never opens.
        h.holdOpens = true;
        auto session = h.makeSession(c.isInitiator, c.tunnel);
        c.start(*session);
        h.dispatcher.advance(c.timeout - 0.01);
        EXPECT_EQ(session->reason(), kSVXDSessionEndReasonNone);
        h.dispatcher.advance(0.01);
        EXPECT_EQ(session->reason(), c.reason);
        EXPECT_EQ(session->state(), kSVXDSessionStateEnded);
        EXPECT_EQ(h.endedReasonsHeard(), c.heard);
        ASSERT_FALSE(h.metrics.empty());
        EXPECT_EQ(h.metrics.back().endedReason, c.reason);
        // Nothing is left to fire.
        h.dispatcher.advance(120);
        EXPECT_EQ(session->reason(), c.reason);
        if (c.tunnel) {
            // Both possible device sockets are closed and the global link stopped.
            ASSERT_GE(h.closed.size(), 2u);
            EXPECT_EQ(h.closed[0].at("SVXOpenSocketOptionHzqUUIDKey"), Value("S1"));
            EXPECT_EQ(h.closed[1].at("SVXOpenSocketOptionHzqUUIDKey"),
                      Value(platform::kSVXDefaultPairedDeviceID));
            EXPECT_THAT(h.stoppedLinks, ::testing::Contains("S1"));
        }
    }
}

// The new duration counts from the call, in whatever state: the old timer is gone.
TEST(SessionTimersTest, SetInviteTimeoutRestartsTheInvitationTimer) {
    {
        SessionHarness h;
        auto session = h.makeSession(false, false);
        h.dispatcher.advance(25);
        session->setInviteTimeout(10);
        h.dispatcher.advance(9.99);
        EXPECT_EQ(session->reason(), kSVXDSessionEndReasonNone);
        EXPECT_TRUE(h.log.contains("Setting invite timeout to 10.000000 seconds"));
        h.dispatcher.advance(0.01);
        EXPECT_EQ(session->reason(), kSVXDSessionEndReasonInviteTimedOutOnReceiver);
    }
    // Also once the session is connecting.
    SessionHarness h2;
    auto connecting = h2.makeSession(false, false);
    connecting->setRemoteBlob(Value::Data{1});
    connecting->acceptInvitation();
    connecting->setInviteTimeout(3);
    h2.dispatcher.advance(3);
    EXPECT_EQ(connecting->reason(), kSVXDSessionEndReasonInviteTimedOutOnReceiver);
}

// A legacy session ends with data at once and tells nobody: the client ended it.
TEST(SessionTimersTest, LegacyEndWithDataEndsAtOnceWithoutTellingTheClient) {
    SessionHarness h;
    auto session = h.makeSession(false, false);
    session->endSessionWithData(Value::Data{1, 2});
    EXPECT_EQ(session->reason(), kSVXDSessionEndReasonEndedByInitiator);
    EXPECT_EQ(session->state(), kSVXDSessionStateEnded);
    h.dispatcher.advance(60);
    EXPECT_THAT(h.endedReasonsHeard(), IsEmpty());
    EXPECT_EQ(h.metrics.size(), 1u);
}

// Forgetting a session tells nobody, submits nothing and leaves no timer.
TEST(SessionTimersTest, CleanupTellsNobodyAndSubmitsNothing) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "legacy");
        SessionHarness h;
        auto session = h.makeSession(false, tunnel);
        session->cleanupSession();
        h.dispatcher.advance(60);
        EXPECT_EQ(session->state(), kSVXDSessionStateEnded);
        EXPECT_EQ(session->reason(), kSVXDSessionEndReasonNone);
        EXPECT_THAT(h.notices, IsEmpty());
        EXPECT_THAT(h.metrics, IsEmpty());
        EXPECT_EQ(h.closed.size(), tunnel ? 2u : 0u);
        EXPECT_EQ(h.stoppedLinks.size(), tunnel ? 1u : 0u);
    }
}

// The media connection's start and stop: the clients hear the start, the stop ends with 12, and
// the durations and metric follow the dates.
TEST(SessionTimersTest, MediaConnectionStartAndStopDriveStateDurationsAndMetric) {
    SessionHarness h;
    auto session = h.makeSession(false, false);
    auto connection = SVXSessionConnection::create();
    session->setRemoteBlob(Value::Data{1});
    session->acceptInvitation();
    h.dispatcher.advance(4);
    EXPECT_DOUBLE_EQ(session->connectDuration(), 4.0);
    EXPECT_DOUBLE_EQ(session->sessionDuration(), 0.0);

    session->connectionDidStart(*connection, true, std::nullopt);
    EXPECT_EQ(session->state(), kSVXDSessionStateStarted);
    EXPECT_EQ(h.noticesOf("sessionStarted:"), 1u);
    // The connection timer is gone: nothing ends the session at its 30 s.
    h.dispatcher.advance(40);
    EXPECT_EQ(session->reason(), kSVXDSessionEndReasonNone);
    EXPECT_DOUBLE_EQ(session->connectDuration(), 4.0);
    EXPECT_DOUBLE_EQ(session->sessionDuration(), 40.0);

    session->connectionDidStop(*connection, platform::Error("SendrikErrorDomain", 3));
    h.dispatcher.advance(10);
    EXPECT_EQ(session->reason(), kSVXDSessionEndReasonEndedByReceiver);
    EXPECT_THAT(h.endedReasonsHeard(), ElementsAre(kSVXDSessionEndReasonEndedByReceiver));
    EXPECT_DOUBLE_EQ(session->sessionDuration(), 40.0);

    ASSERT_EQ(h.metrics.size(), 1u);
    const auto& m = h.metrics[0];
    EXPECT_EQ(m.endedReason, kSVXDSessionEndReasonEndedByReceiver);
    EXPECT_EQ(m.genericError, 0u);
    EXPECT_DOUBLE_EQ(m.callDuration, 40.0);
    EXPECT_DOUBLE_EQ(m.connectDuration, 4.0);
    EXPECT_TRUE(m.isNetworkEnabled);
    EXPECT_FALSE(m.isNetworkReachable);
    EXPECT_EQ(m.remoteNetworkConnection, 2u);
    EXPECT_EQ(m.localNetworkConnection, 2u);
    EXPECT_FALSE(m.isInitiator);
    EXPECT_DOUBLE_EQ(m.linkQuality, 100);
    // No conferencing framework here: its two values are -1.
    EXPECT_DOUBLE_EQ(m.lvqError, -1);
    EXPECT_DOUBLE_EQ(m.lvqReturnCode, -1);
}

// Ending has no guard: a stop the media connection reports after an end ends again with 12,
// submitting again; the clients heard the first end only.
TEST(SessionTimersTest, AStopAfterAnEndIsASecondPassWithReason12) {
    SessionHarness h;
    auto session = h.makeSession(true, false);
    session->endSession();
    auto connection = SVXSessionConnection::create();
    session->connectionDidStop(*connection, std::nullopt);
    EXPECT_EQ(session->reason(), kSVXDSessionEndReasonEndedByReceiver);
    ASSERT_EQ(h.metrics.size(), 2u);
    EXPECT_EQ(h.metrics[0].endedReason, kSVXDSessionEndReasonEndedByInitiator);
    EXPECT_EQ(h.metrics[1].endedReason, kSVXDSessionEndReasonEndedByReceiver);
    EXPECT_THAT(h.endedReasonsHeard(), ElementsAre(kSVXDSessionEndReasonEndedByInitiator));
}

// A start that fails tells the clients the current reason and ends nothing else.
TEST(SessionTimersTest, AFailedStartTellsTheClientsTheCurrentReason) {
    SessionHarness h;
    auto session = h.makeSession(true, false);
    auto connection = SVXSessionConnection::create();
    session->connectionDidStart(*connection, false, platform::Error("SendrikErrorDomain", 1));
    EXPECT_EQ(session->state(), kSVXDSessionStateEnded);
    EXPECT_THAT(h.endedReasonsHeard(), ElementsAre(kSVXDSessionEndReasonNone));
    EXPECT_THAT(h.metrics, IsEmpty());
}

// With the conferencing keys present, the metric carries the error's values under them.
TEST(SessionTimersTest, MetricReadsTheConferencingKeysWhenTheyExist) {
    platform::setWeakLinkSymbolsForTesting(std::map<std::string, std::map<std::string, std::string>>{
        {"LorvishServices", {{"LvqErrorDetailedError", "detail"}, {"LvqErrorReturnCode", "code"}}}});
    SessionHarness h;
    auto session = h.makeSession(true, false);
    session->endSession();
    platform::setWeakLinkSymbolsForTesting(std::nullopt);
    ASSERT_EQ(h.metrics.size(), 1u);
    // The session keeps no error of its own: both values are absent, so 0.
    EXPECT_DOUBLE_EQ(h.metrics[0].lvqError, 0);
    EXPECT_DOUBLE_EQ(h.metrics[0].lvqReturnCode, 0);
    EXPECT_TRUE(h.metrics[0].isInitiator);
}

// Audio and mute report the media connection's resulting state; a tunnel session has none.
TEST(SessionTimersTest, AudioAndMuteReportTheMediaConnectionsStateOnLegacySessionsOnly) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "legacy");
        SessionHarness h;
        auto session = h.makeSession(true, tunnel);
        session->setAudioEnabled(true);
        session->setMuted(true);
        if (tunnel) {
            EXPECT_THAT(h.notices, IsEmpty());
            continue;
        }
        ASSERT_EQ(h.notices.size(), 2u);
        EXPECT_EQ(h.notices[0].selector, "session:audioEnabled:");
        EXPECT_EQ(h.notices[1].selector, "session:muted:");
        // The media engine here has no audio: it reports both off.
        EXPECT_EQ(h.notices[0].arguments[1], Value(false));
        EXPECT_EQ(h.notices[1].arguments[1], Value(false));
        EXPECT_EQ(h.notices[0].entitlement, kSVXSessionEntitlement);
    }
}

// The connectivity check: at once for a legacy session or the paired device; otherwise the
// local-link controller's two steps decide.
TEST(SessionTimersTest, ConnectivityCheckAnswers) {
    struct Case {
        const char* name;
        bool tunnel;
        const char* destination;
        std::optional<Value::Data> localData;
        std::optional<platform::Error> remoteError;
        bool answer;
    };
    const Case cases[] = {
        {"legacy", false, testing::kSessionPeer, std::nullopt, std::nullopt, true},
        {"tunnel to the paired device", true, SVXDefaultPairedDevice, std::nullopt, std::nullopt, true},
        {"no local data", true, testing::kSessionPeer, std::nullopt, std::nullopt, false},
        {"empty local data", true, testing::kSessionPeer, Value::Data{}, std::nullopt, false},
        {"peer data refused", true, testing::kSessionPeer, Value::Data{1}, platform::Error("SVXUTun", 1),
         false},
        {"both steps pass", true, testing::kSessionPeer, Value::Data{1}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        h.localConnectionData = c.localData;
        h.remoteDataError = c.remoteError;
        auto session = h.makeSession(false, c.tunnel, {c.destination});
        std::vector<bool> answers;
        session->runConnectivityCheckWithCompletionBlock([&](bool ok) { answers.push_back(ok); });
        h.dispatcher.runUntilIdle();
        EXPECT_THAT(answers, ElementsAre(c.answer));
        EXPECT_EQ(session->state(), kSVXDSessionStateCreatedAsReceiver);
    }
}

}  // namespace
}  // namespace svx
