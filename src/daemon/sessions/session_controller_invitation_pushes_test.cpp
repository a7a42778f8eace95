#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/network_support.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using Data = std::optional<Value::Data>;
using Text = std::optional<std::string>;
using Dict = std::optional<Value::Dict>;

constexpr const char* kTopic = "com.orvale.qev";
constexpr const char* kMyID = "P:me@example.com";
constexpr const char* kAccount = "ACCOUNT-1";
constexpr const char* kRemoteParty = "mailto:peer@example.com";
const Value::Data kConferenceToken{0x0a, 0x1b, 0x2c};

Value shown(const Data& data) {
    return data ? Value(*data) : Value();
}
Value shown(const Text& text) {
    return text ? Value(*text) : Value();
}
Value shown(const Dict& dict) {
    return dict ? Value(*dict) : Value();
}
Value shown(const std::string& text) {
    return Value(text);
}
Value shown(std::int32_t number) {
    return Value(number);
}
Value shown(const Value& value) {
    return value;
}

// The signalling that will handle the pushes is not there yet: this session notes each push it is
// handed, by kind, with its values after the handler.
class NotingInvitationSession : public SVXDInvitationSession {
  public:
    using SVXDInvitationSession::SVXDInvitationSession;

    struct Push {
        std::string kind;
        SVXInvitationPushHandler* handler;
        Value::Array values;
    };
    std::vector<Push> pushes;

    template <class... Args>
    void note(std::string kind, SVXInvitationPushHandler& handler, const Args&... values) {
        pushes.push_back({std::move(kind), &handler, Value::Array{shown(values)...}});
    }

    void processInitiatePushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                        const Text& c, const Text& d, const Text& e, const Text& f,
                                        const Data& g, std::int32_t i, const Data& j, const Data& k,
                                        const Dict& l, const Data& m) override {
        note("initiate", h, a, b, c, d, e, f, g, i, j, k, l, m);
    }
    void processAcceptPushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                      const Text& c, const Text& d, const Data& e, std::int32_t f,
                                      const Data& g, const Data& i, std::int32_t j, const Data& k,
                                      const Data& l, const Data& m, const Data& n, std::int32_t o,
                                      const Data& p, std::int32_t q, const Dict& r, const Data& s) override {
        note("accept", h, a, b, c, d, e, f, g, i, j, k, l, m, n, o, p, q, r, s);
    }
    void processRejectPushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                      const Text& c, const Data& d, std::int32_t e, const Dict& f,
                                      const Data& g) override {
        note("reject", h, a, b, c, d, e, f, g);
    }
    void processCancelPushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                      const Text& c, std::int32_t d, const Dict& e, const Data& f) override {
        note("cancel", h, a, b, c, d, e, f);
    }
    void processRelayInitiatePushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                             const Text& c, const Data& d, std::int32_t e, const Data& f,
                                             const Data& g, const Data& i, const Data& j, std::int32_t k,
                                             const Data& l, std::int32_t m, const Dict& n,
                                             const Data& o) override {
        note("relay initiate", h, a, b, c, d, e, f, g, i, j, k, l, m, n, o);
    }
    void processRelayUpdatePushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                           const Text& c, const Data& d, std::int32_t e, const Data& f,
                                           const Data& g, const Data& i, const Data& j, const Data& k,
                                           std::int32_t l, const Dict& m, const Data& n) override {
        note("relay update", h, a, b, c, d, e, f, g, i, j, k, l, m, n);
    }
    void processRelayCancelPushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                           const Text& c, std::int32_t d, const Data& e, const Data& f,
                                           const Data& g, const Data& i, std::int32_t j, const Data& k,
                                           std::int32_t l, const Value& m, const Dict& n,
                                           const Data& o) override {
        note("relay cancel", h, a, b, c, d, e, f, g, i, j, k, l, m, n, o);
    }
    void processSendPushWithHandler(SVXInvitationPushHandler& h, const Data& a, const std::string& b,
                                    const Text& c, std::int32_t d, const Dict& e, const Data& f) override {
        note("send", h, a, b, c, d, e, f);
    }
};

// The controller with the sessions it makes noted and one account, ACCOUNT-1, that answers to
// kMyID on kTopic.
class InvitationPushCallbacksTest : public ::testing::Test {
  protected:
    SVXDSessionController::Collaborators collaborators() {
        SVXDSessionController::Collaborators c;
        c.preferences = &preferences;
        c.networkSupport = &network;
        c.accountWithServiceNameMyID = [](std::string_view service,
                                          std::string_view myID) -> std::optional<std::string> {
            if (service == kTopic && myID == kMyID)
                return kAccount;
            return std::nullopt;
        };
        c.makeInvitationSession = [this](const std::string& conferenceID,
                                         const std::set<std::string>& destinations,
                                         const std::string& account, SVXDSessionController* controller,
                                         SVXDInvitationSession::Collaborators) {
            auto session =
                std::make_shared<NotingInvitationSession>(conferenceID, destinations, 0, account, controller);
            made.push_back(session);
            return session;
        };
        return c;
    }

    void setRemoteParty() {
        ASSERT_TRUE(preferences.setValue(kSVXInvitationRemotePartyKey, Value(kRemoteParty),
                                         kSVXSessionPreferencesDomain));
    }

    void initiate(const char* myID, const Value::Data& token = kConferenceToken) {
        controller.handlerSessionInitated(
            handler, token, kTopic, myID, "peer-id", "peer@example.com", "peer-cn", Value::Data{0x50}, 4,
            Value::Data{0xb1}, Value::Data{0xa1}, Value::Dict{{"s", Value("AQAAAA==")}}, std::nullopt);
    }

    const std::string conferenceID = platform::VroHexStringFromData(kConferenceToken);
    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    platform::NetworkSupport network;
    SVXInvitationPushHandler handler{{kTopic}};
    std::vector<std::shared_ptr<NotingInvitationSession>> made;
    SVXDSessionController controller{collaborators()};
};

TEST_F(InvitationPushCallbacksTest, TwoInitiatesOfAConferenceMakeOneSessionThatGetsBoth) {
    setRemoteParty();
    initiate(kMyID);
    initiate(kMyID);

    ASSERT_EQ(made.size(), 1u);
    const auto& session = made.front();
    EXPECT_EQ(controller.invitationSessionWithConferenceID(conferenceID), session);
    EXPECT_EQ(session->conferenceID(), conferenceID);
    EXPECT_EQ(session->uniqueID(), kAccount);
    EXPECT_THAT(session->destinations(), ElementsAre(kRemoteParty));
    ASSERT_EQ(session->pushes.size(), 2u);
    EXPECT_EQ(session->pushes[1].kind, "initiate");
    EXPECT_EQ(session->pushes[1].values[0], Value(kConferenceToken));
    EXPECT_EQ(log.count("SVXDAccount ACCOUNT-1 matches incoming InitiatePush topic com.orvale.qev myID "
                        "P:me@example.com"),
              2u);
    EXPECT_TRUE(log.contains("Received InitiatePush for Conference " + conferenceID +
                             ", topic com.orvale.qev myID P:me@example.com peerID peer@example.com."));
}

TEST_F(InvitationPushCallbacksTest, OnlyAnInitiateForAnAccountWithARemotePartyMakesASession) {
    // Without the remote-party setting there is no one to call back: no session.
    initiate(kMyID);
    EXPECT_EQ(controller.sessionCount(), 0u);
    EXPECT_TRUE(log.contains("Missing destinations for session, bailing..."));

    setRemoteParty();
    initiate("P:someone-else@example.com", Value::Data{0x99});
    EXPECT_EQ(controller.sessionCount(), 0u);
    EXPECT_TRUE(log.contains(
        "No SVXDAccount matches topic com.orvale.qev myID P:someone-else@example.com, bailing..."));

    // Nor does a session of the conference take an initiate meant for no account here.
    initiate(kMyID);
    initiate("P:someone-else@example.com");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made.front()->pushes.size(), 1u);
}

// Only the remote party's initiate makes a session, checked before one is made: a stranger's (by
// display ID, or by ID where the display ID is empty) leaves nothing behind.
TEST_F(InvitationPushCallbacksTest, AnInitiateFromAnyoneButTheRemotePartyMakesNoSession) {
    setRemoteParty();
    struct Case {
        Text displayID;
        Text peerID;
        bool made;
    };
    for (const Case& c :
         {Case{"stranger@example.com", "peer@example.com", false}, Case{"", "stranger@example.com", false},
          Case{std::nullopt, std::nullopt, false}, Case{"", "mailto:peer@example.com", true}}) {
        SCOPED_TRACE(c.displayID.value_or("(none)") + " / " + c.peerID.value_or("(none)"));
        controller.handlerSessionInitated(handler, kConferenceToken, kTopic, kMyID, c.peerID, c.displayID,
                                          "peer-cn", Value::Data{0x50}, 4, Value::Data{0xb1},
                                          Value::Data{0xa1}, Value::Dict{}, std::nullopt);
        EXPECT_EQ(controller.sessionCount(), c.made ? 1u : 0u);
        EXPECT_EQ(made.size(), c.made ? 1u : 0u);
    }
    EXPECT_TRUE(
        log.contains("Ignoring this invite, stranger@example.com is not the remote party of this session"));
}

// A session an initiate made and that never took the call goes at the invitation time-out; one
// that took it stays.
TEST_F(InvitationPushCallbacksTest, APushedSessionThatNeverTookTheCallIsReleasedAtTheTimeOut) {
    setRemoteParty();
    initiate(kMyID);
    ASSERT_EQ(controller.sessionCount(), 1u);
    dispatcher.advance(kSVXDSessionDefaultInviteTimeout - 1);
    EXPECT_EQ(controller.sessionCount(), 1u);
    dispatcher.advance(1);
    EXPECT_EQ(controller.sessionCount(), 0u);
    EXPECT_TRUE(log.contains("Releasing the session of conference " + conferenceID +
                             ": its initiate was never accepted"));

    initiate(kMyID);
    ASSERT_EQ(made.size(), 2u);
    made.back()->setCallerProperties(Value::Dict{{"taken", Value(true)}});
    dispatcher.advance(kSVXDSessionDefaultInviteTimeout * 2);
    EXPECT_EQ(controller.invitationSessionWithConferenceID(conferenceID), made.back());
}

TEST_F(InvitationPushCallbacksTest, OtherPushesReachOnlyTheSessionOfTheirConference) {
    const Value::Data unknown{0xee};
    using Call = std::function<void(const Value::Data& token)>;
    const Data none;
    struct Case {
        const char* kind;
        Call call;
        const char* dropped;
    };
    const Case cases[] = {
        {"accept",
         [&](const Value::Data& t) {
             controller.handlerSessionAccepted(handler, t, kTopic, "p", "cn", none, 0, none, none, 0, none,
                                               none, none, none, 0, none, 0, std::nullopt, none);
         },
         "No existing session found for ID [ee], bail..."},
        {"reject",
         [&](const Value::Data& t) {
             controller.handlerSessionRejected(handler, t, kTopic, "p", none, 2, std::nullopt, none);
         },
         "No existing session found for ID [ee], bail..."},
        {"cancel",
         [&](const Value::Data& t) {
             controller.handlerSessionCancelled(handler, t, kTopic, "p", 1, std::nullopt, none);
         },
         "No existing session found for ID [ee], bail..."},
        {"relay initiate",
         [&](const Value::Data& t) {
             controller.handlerRelayInitiated(handler, t, kTopic, "p", none, 1, none, none, none, none, 0,
                                              none, 0, std::nullopt, none);
         },
         "No existing session found for ID [ee], bail..."},
        {"relay update",
         [&](const Value::Data& t) {
             controller.handlerRelayUpdated(handler, t, kTopic, "p", none, 1, none, none, none, none, none, 0,
                                            std::nullopt, none);
         },
         "No existing session found for ID [ee], bail..."},
        {"relay cancel",
         [&](const Value::Data& t) {
             controller.handlerRelayCancelled(handler, t, kTopic, "p", 1, none, none, none, none, 0, none, 0,
                                              Value("why"), std::nullopt, none);
         },
         "No existing session found for ee, bail..."},
        {"send",
         [&](const Value::Data& t) {
             controller.handlerIncomingMessage(handler, t, kTopic, "p", 0, std::nullopt, none);
         },
         "No existing session found for ID [ee], bail..."},
    };
    setRemoteParty();
    initiate(kMyID);
    ASSERT_EQ(made.size(), 1u);
    auto& pushes = made.front()->pushes;
    for (const auto& c : cases) {
        log.clear();
        c.call(unknown);
        EXPECT_EQ(log.count(c.dropped), 1u) << c.kind;
        EXPECT_EQ(pushes.size(), 1u) << c.kind;
        c.call(kConferenceToken);
        ASSERT_EQ(pushes.size(), 2u) << c.kind;
        EXPECT_EQ(pushes.back().kind, c.kind);
        EXPECT_EQ(pushes.back().handler, &handler);
        pushes.pop_back();
    }
    // No push but an initiate makes a session.
    EXPECT_EQ(controller.sessionCount(), 1u);
}

TEST_F(InvitationPushCallbacksTest, AnAcceptIsHandedOnWithAllItsValuesInOrder) {
    setRemoteParty();
    initiate(kMyID);
    ASSERT_EQ(made.size(), 1u);
    auto bytes = [](std::uint8_t b) { return Value::Data{b}; };
    const Value::Dict clientInfo{{"s", Value(Value::Data{1, 0, 0, 0})}};
    controller.handlerSessionAccepted(handler, kConferenceToken, kTopic, "peer-id", "peer-cn", bytes(1), 2,
                                      bytes(3), bytes(4), 5, bytes(6), bytes(7), bytes(8), bytes(9), 10,
                                      bytes(11), 12, clientInfo, bytes(13));
    ASSERT_EQ(made.front()->pushes.size(), 2u);
    const auto& accept = made.front()->pushes.back();
    EXPECT_EQ(accept.handler, &handler);
    EXPECT_EQ(accept.values,
              (Value::Array{Value(kConferenceToken), Value(kTopic), Value("peer-id"), Value("peer-cn"),
                            Value(bytes(1)), Value(2), Value(bytes(3)), Value(bytes(4)), Value(5),
                            Value(bytes(6)), Value(bytes(7)), Value(bytes(8)), Value(bytes(9)), Value(10),
                            Value(bytes(11)), Value(12), Value(clientInfo), Value(bytes(13))}));
    EXPECT_TRUE(log.contains("Received AcceptPush for Conference " + conferenceID +
                             " topic com.orvale.qev peerID peer-id peerCN peer-cn."));
}

}  // namespace
}  // namespace svx
