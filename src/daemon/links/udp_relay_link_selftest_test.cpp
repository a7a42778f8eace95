#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/links/udp_relay_link.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"
#include "platform/transport_thread.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kRemote = "mailto:remote@example.com";

// A session controller as the self-test sees it: what it was asked, and a conference that the
// server renames once the invitation went out.
struct RecordingSessions {
    SVXUDPRelayLink::RelayTestHooks hooks() {
        SVXUDPRelayLink::RelayTestHooks h;
        h.firstRegisteredVideoAccount = [this] { return account; };
        h.setupNewInvitationSession = [this](const std::set<std::string>& destinations,
                                             const std::string& accountID) -> std::optional<std::string> {
            setUp.push_back({destinations, accountID});
            return refuse ? std::nullopt : std::optional<std::string>("CONF-1");
        };
        h.sendInvitation = [this](const std::string& conferenceID,
                                  const std::shared_ptr<SVXUDPRelayLink>& link,
                                  const Value::Dict& invitation) {
            sent.push_back({conferenceID, invitation});
            attached = link;
            return true;
        };
        h.endInvitationSession = [this](const std::string& conferenceID) {
            ended.push_back(conferenceID);
            return true;
        };
        h.removeInvitationSession = [this](const std::string& conferenceID) {
            removed.push_back(conferenceID);
        };
        return h;
    }
    struct SetUp {
        std::set<std::string> destinations;
        std::string account;
    };
    struct Sent {
        std::string conferenceID;
        Value::Dict invitation;
    };
    std::optional<std::string> account = "ACCOUNT-1";
    bool refuse = false;
    std::vector<SetUp> setUp;
    std::vector<Sent> sent;
    std::shared_ptr<SVXUDPRelayLink> attached;
    std::vector<std::string> ended;
    std::vector<std::string> removed;
};

class RelaySelfTest : public ::testing::Test {
  protected:
    RelaySelfTest() {
        thread = platform::TransportThread::init("test.relay.selftest");
        link = SVXUDPRelayLink::create("device-1", "peer", thread);
    }
    ~RelaySelfTest() override {
        sessions.attached.reset();
        link->invalidate();
        link.reset();
        dispatcher.runUntilIdle();
        thread->cancel();
    }
    static void set(const char* key, const std::optional<std::string>& value) {
        if (value)
            (void)platform::Preferences::shared().setValue(key, Value(*value), "com.orvale.svx");
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::TransportThread> thread;
    std::shared_ptr<SVXUDPRelayLink> link;
    RecordingSessions sessions;
};

// Only the calling side, with a remote party and a registered account, sets a session up; it is
// this link's, and the invitation names the remote party.
TEST_F(RelaySelfTest, OnlyTheCallingSideInvitesTheRemotePartyFromItsFirstVideoAccount) {
    struct Case {
        const char* name;
        std::optional<std::string> role;
        std::optional<std::string> remoteParty;
        std::optional<std::string> account;
        bool refuse;
        bool invites;
    };
    const Case cases[] = {
        {"calling side", "caller", kRemote, "ACCOUNT-1", false, true},
        {"role in other case", "Caller", kRemote, "ACCOUNT-1", false, true},
        {"called side", "callee", kRemote, "ACCOUNT-1", false, false},
        {"no role", std::nullopt, kRemote, "ACCOUNT-1", false, false},
        {"unknown role", "observer", kRemote, "ACCOUNT-1", false, false},
        {"no remote party", "caller", std::nullopt, "ACCOUNT-1", false, false},
        {"empty remote party", "caller", "", "ACCOUNT-1", false, false},
        {"no registered account", "caller", kRemote, std::nullopt, false, false},
        {"controller refuses", "caller", kRemote, "ACCOUNT-1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedTestRoot caseRoot;
        set(kSVXInvitationRoleKey, c.role);
        set("SVXInvitationRemoteParty", c.remoteParty);
        auto caseLink = SVXUDPRelayLink::create("device-1", "peer", thread);
        RecordingSessions recorded;
        recorded.account = c.account;
        recorded.refuse = c.refuse;
        EXPECT_EQ(caseLink->startRelayTest(recorded.hooks()), c.invites);
        EXPECT_EQ(caseLink->relayTestStarted(), c.invites);
        const bool asksController = c.role && c.remoteParty && !c.remoteParty->empty() && c.account &&
                                    (*c.role == "caller" || *c.role == "Caller");
        ASSERT_EQ(recorded.setUp.size(), asksController ? 1u : 0u);
        if (asksController) {
            EXPECT_EQ(recorded.setUp[0].destinations, std::set<std::string>{kRemote});
            EXPECT_EQ(recorded.setUp[0].account, *c.account);
        }
        ASSERT_EQ(recorded.sent.size(), c.invites ? 1u : 0u);
        if (c.invites) {
            EXPECT_EQ(recorded.sent[0].conferenceID, "CONF-1");
            EXPECT_EQ(recorded.sent[0].invitation,
                      (Value::Dict{{"SVXInvitationRemoteParty", Value(kRemote)}}));
            EXPECT_EQ(recorded.attached, caseLink);
            EXPECT_EQ(caseLink->conferenceID(), "CONF-1");
        }
        recorded.attached.reset();
        caseLink->invalidate();
    }
}

// A running test is not started twice; stopping ends and removes the session under the
// conference ID the link has by then, once.
TEST_F(RelaySelfTest, StoppingEndsAndRemovesTheSessionUnderTheLinksCurrentConference) {
    set(kSVXInvitationRoleKey, std::string(kSVXInvitationRoleCaller));
    set("SVXInvitationRemoteParty", std::string(kRemote));
    ASSERT_TRUE(link->startRelayTest(sessions.hooks()));
    EXPECT_FALSE(link->startRelayTest(sessions.hooks()));
    EXPECT_EQ(sessions.setUp.size(), 1u);
    // The server's answer renamed the conference.
    link->setConferenceID("5E55A0");
    link->stopRelayTest(sessions.hooks());
    link->stopRelayTest(sessions.hooks());
    EXPECT_EQ(sessions.ended, std::vector<std::string>{"5E55A0"});
    EXPECT_EQ(sessions.removed, std::vector<std::string>{"5E55A0"});
    EXPECT_FALSE(link->relayTestStarted());
}

}  // namespace
}  // namespace svx
