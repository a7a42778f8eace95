/*
 * Sends client requests through the session request handler and checks what reaches the session
 * controller and the sessions. Each test adds clients with chosen entitlements, passes selectors
 * through call() and compares two lists: what the session factory was asked to make and what the
 * sessions were asked to do. The handler works on a real controller and account registry, while
 * the sessions are a subclass that notes its calls. Notes pile up across requests, so a test
 * clears them after its set-up before it makes an exact, ordered comparison. A refusal shows as a
 * missing note and, for most cases, a line in the captured log.
 */
#include "daemon/requests/session_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/requests/request_test_support.h"
#include "daemon/sessions/session.h"
#include "daemon/sessions/session_controller.h"
#include "platform/format.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"

namespace svx {
namespace {

using accounttest::makeService;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The service names double as entitlement values: access depends on the caller's list naming the
// service of the session's account.
constexpr const char* kCalls = "com.example.calls";
constexpr const char* kOther = "com.example.other";

// Absent data becomes "none", so a request that passes no data leaves a different note from one
// that passes some.
std::string describe(const SVXDSession::OptionalData& data) {
    return data ? Value(*data).description() : std::string("none");
}

// Notes every operation the handler calls on it, with its arguments.
class RecordingSession : public SVXDSession {
  public:
    // The base gets a fixed true as its last argument whatever the controller asked for; the
    // requested initiator flag is checked through the factory's own note instead. The list is held
    // by reference, so it must outlive the session.
    RecordingSession(std::vector<std::string>& calls, const std::string& accountID,
                     const std::set<std::string>& destinations, std::int32_t transportType,
                     const std::string& uniqueID)
        : SVXDSession(accountID, destinations, transportType, uniqueID, true), m_calls(calls) {}

    // This override also runs the base, because the tests read the owner back through clientID().
    // The note is taken first, since the string is moved away on the next line.
    void setClientID(std::string clientID) override {
        m_calls.push_back("setClientID " + clientID);
        SVXDSession::setClientID(std::move(clientID));
    }
    // Missing options are noted as "none" and the flag prints as 0 or 1, so a call without options
    // and with a false flag reads "sendInvitationWithOptions none 0".
    void sendInvitationWithOptions(const std::optional<Value::Dict>& options, bool declineOnError) override {
        m_calls.push_back(platform::format("sendInvitationWithOptions %@ %d",
                                           options ? Value(*options).description() : std::string("none"),
                                           declineOnError));
    }
    void sendInvitationWithData(const OptionalData& data, bool declineOnError) override {
        m_calls.push_back(platform::format("sendInvitationWithData %@ %d", describe(data), declineOnError));
    }
    // The plain form and the form with data leave differently named notes, so a request routed to
    // the wrong one fails the comparison. The base is not run, which lets one session be accepted,
    // cancelled, declined and ended in turn without any of these changing its state.
    void acceptInvitation() override { m_calls.push_back("acceptInvitation"); }
    void acceptInvitationWithData(const OptionalData& data) override {
        m_calls.push_back("acceptInvitationWithData " + describe(data));
    }
    void declineInvitation() override { m_calls.push_back("declineInvitation"); }
    void declineInvitationWithData(const OptionalData& data) override {
        m_calls.push_back("declineInvitationWithData " + describe(data));
    }
    void cancelInvitation() override { m_calls.push_back("cancelInvitation"); }
    void cancelInvitationWithData(const OptionalData& data) override {
        m_calls.push_back("cancelInvitationWithData " + describe(data));
    }
    void endSession() override { m_calls.push_back("endSession"); }
    void endSessionWithData(const OptionalData& data) override {
        m_calls.push_back("endSessionWithData " + describe(data));
    }
    void sendSessionMessage(const OptionalData& message) override {
        m_calls.push_back("sendSessionMessage " + describe(message));
    }
    void setAudioEnabled(bool enabled) override {
        m_calls.push_back(platform::format("setAudioEnabled %d", enabled));
    }
    void setMuted(bool muted) override { m_calls.push_back(platform::format("setMuted %d", muted)); }
    // Receives a value already narrowed to 32 bits. A timeout outside that range has to be stopped
    // before this call, so a refused one leaves no note.
    void setInviteTimeout(std::int32_t seconds) override {
        m_calls.push_back(platform::format("setInviteTimeout %d", seconds));
    }
    void cleanupSession() override { m_calls.push_back("cleanupSession"); }

  private:
    std::vector<std::string>& m_calls;
};

Value list(std::initializer_list<Value> items) {
    return Value(Value::Array(items));
}

// A daemon with rows built directly, a registry with one account on each service, and a session
// controller whose sessions note what they are asked.
class SessionRequestHandlerTest : public requesttest::RequestHandlerTest {
  protected:
    // The two accounts share their login and differ in ID and service, so a caller entitled for
    // one service is refused on the other account because of the service alone.
    SessionRequestHandlerTest() {
        clientPid = 4242;
        clientProcessName = "clientd";
        registry.loadStoredAccounts();
        for (const auto& [id, service] : {std::pair{"CALLS-1", calls}, std::pair{"OTHER-1", other}}) {
            auto account = SVXDAccount::createWithLoginID(std::string("user@example.com"), service, id, 1, {},
                                                          registry.accountEnvironment());
            registry.addAccount(account);
        }
    }

    // Arguments are positional and follow the parts of the selector: sendSessionMessage:toSession:
    // takes the data first and the session ID second, while endSession:withData: takes them the
    // other way round.
    void call(const platform::qlm::MessageContext& caller, const char* selector,
              std::vector<Value> arguments) {
        handle(handler, caller, selector, std::move(arguments));
    }

    // A complete configuration that the tests vary by erasing a key or naming another account. It
    // lists the telephone destination twice, so a set-up also shows that duplicates are dropped.
    Value::Dict configuration(const char* accountID, const char* uniqueID) {
        return {{SVXSessionAccountIDKey, Value(accountID)},
                {SVXSessionDestinationsKey, list({"tel:+15550100", "mailto:b@example.com", "tel:+15550100"})},
                {SVXSessionUniqueIDKey, Value(uniqueID)},
                {SVXSessionTransportTypeKey, Value(1)},
                {SVXSessionClientID, Value("client-A")}};
    }

    // Grants the service under both the plain and the private entitlement, which the requests
    // carrying client data need. A test of the plain one alone builds its own dictionary.
    static Value::Dict both(const char* service) {
        return {{kSVXSessionEntitlement, list({service})}, {kSVXSessionPrivateEntitlement, list({service})}};
    }

    // Both services are declared before the registry, whose callback reads them. Members are built
    // in declaration order, so they exist by the time the registry can ask for them.
    std::shared_ptr<SVXDService> calls = makeService(kCalls);
    std::shared_ptr<SVXDService> other = makeService(kOther);
    SVXDAccountController registry{observingRegistry([this] {
        return SVXDService::ServiceList{calls, other};
    })};

    // What the factory was asked to make, and what the sessions were asked to do.
    std::vector<std::string> created;
    // Must stay declared before the controller. Members are destroyed in reverse order, so the
    // list then outlives the sessions the controller holds, which refer to it.
    std::vector<std::string> sessionCalls;
    SVXDSessionController sessions{SVXDSessionController::Collaborators{
        .makeSession = [this](const SVXDSessionController::SessionParameters& p) {
            // Noted before the session is built, so the list counts every request to make one,
            // whatever the controller does with the result.
            created.push_back(
                platform::format("%@ %@ %d %@ %d", p.accountID,
                                 Value(Value::Array(p.destinations.begin(), p.destinations.end())),
                                 p.transportType, p.uniqueID, p.isInitiator));
            return std::make_shared<RecordingSession>(sessionCalls, p.accountID, p.destinations,
                                                      p.transportType, p.uniqueID);
        }}};
    // The return type is spelled out because a lambda without it would deduce a plain value and
    // try to return a copy of the registry rather than the registry itself.
    SVXSessionRequestHandler handler{*daemon, [this]() -> SVXDAccountController& { return registry; },
                                     sessions};
};

// Takes one session through a table of selectors and expects exactly one note for each, which
// checks the routing, the order of the arguments and their conversion together.
TEST_F(SessionRequestHandlerTest, AnEntitledCallerReachesEachOperationWithItsArguments) {
    const auto caller = addClient(both(kCalls));
    // Without a client ID named the caller owns the session, so it may hand it on below.
    auto owned = configuration("CALLS-1", "S-1");
    owned.erase(SVXSessionClientID);
    call(caller, "setupNewSessionWithConfiguration:", {Value(owned)});
    // The three configured destinations arrive as a sorted set: the second telephone entry is gone
    // and "mailto" comes before "tel". The numbers around S-1 in the note are the transport type,
    // 1, and the initiator flag, 1.
    const std::string destinations = Value(list({"mailto:b@example.com", "tel:+15550100"})).description();
    EXPECT_THAT(created, ElementsAre("CALLS-1 " + destinations + " 1 S-1 1"));
    ASSERT_NE(sessions.sessionWithUniqueID("S-1"), nullptr);

    const Value data(Value::Data{1, 2, 3});
    const std::string dataText = data.description();
    const Value::Dict options{{"video", Value(true)}};
    struct Case {
        const char* selector;
        std::vector<Value> arguments;
        std::string expected;
    };
    // The order matters at the end: cleanupSession: removes the session, so nothing can follow it.
    // The request before it hands the session to client-B, and the clean-up by the first caller
    // still works, because it depends on the entitlement and not on ownership.
    const std::vector<Case> cases = {
        {"sendInvitation:withOptions:",
         {Value("S-1"), Value(options)},
         "sendInvitationWithOptions " + Value(options).description() + " 0"},
        {"sendInvitation:withData:declineOnError:",
         {Value("S-1"), data, Value(true)},
         "sendInvitationWithData " + dataText + " 1"},
        {"acceptInvitation:", {Value("S-1")}, "acceptInvitation"},
        {"acceptInvitation:withData:", {Value("S-1"), data}, "acceptInvitationWithData " + dataText},
        {"cancelInvitation:", {Value("S-1")}, "cancelInvitation"},
        {"cancelInvitation:withData:", {Value("S-1"), data}, "cancelInvitationWithData " + dataText},
        {"declineInvitation:", {Value("S-1")}, "declineInvitation"},
        {"declineInvitation:withData:", {Value("S-1"), Value()}, "declineInvitationWithData none"},
        {"endSession:", {Value("S-1")}, "endSession"},
        {"endSession:withData:", {Value("S-1"), data}, "endSessionWithData " + dataText},
        {"sendSessionMessage:toSession:", {data, Value("S-1")}, "sendSessionMessage " + dataText},
        {"setAudioEnabled:forSessionWithUniqueID:", {Value(true), Value("S-1")}, "setAudioEnabled 1"},
        {"setMuted:forSessionWithUniqueID:", {Value(false), Value("S-1")}, "setMuted 0"},
        {"setInviteTimetout:forSessionWithUniqueID:", {Value(10), Value("S-1")}, "setInviteTimeout 10"},
        {"acknowledgeSessionID:clientID:", {Value("S-1"), Value("client-B")}, "setClientID client-B"},
        {"cleanupSession:", {Value("S-1")}, "cleanupSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        // The first round also drops the setClientID note that the set-up left behind.
        sessionCalls.clear();
        call(caller, c.selector, c.arguments);
        // The match is exact, so an accept that claimed this already owned session would fail here
        // through an extra setClientID note.
        EXPECT_THAT(sessionCalls, ElementsAre(c.expected));
    }
    // Clean-up goes through the controller, which forgets the session.
    EXPECT_EQ(sessions.sessionWithUniqueID("S-1"), nullptr);
    EXPECT_FALSE(harness.log.contains("Could not find session"));
}

// One set-up succeeds first. The five attempts after it must each fail for a different reason, so
// the totals stay at one.
TEST_F(SessionRequestHandlerTest, SetUpGivesTheSessionItsClientIDAndRefusalsCreateNothing) {
    const auto caller = addClient(both(kCalls));
    call(caller, "setupNewSessionWithConfiguration:", {Value(configuration("CALLS-1", "S-1"))});
    EXPECT_THAT(sessionCalls, ElementsAre("setClientID client-A"));

    // The controller refuses a unique ID in use and a configuration without destinations.
    auto noDestinations = configuration("CALLS-1", "S-2");
    noDestinations.erase(SVXSessionDestinationsKey);
    call(caller, "setupNewSessionWithConfiguration:", {Value(configuration("CALLS-1", "S-1"))});
    call(caller, "setupNewSessionWithConfiguration:", {Value(noDestinations)});
    // No entitlement for the other service's account; an account nobody knows.
    call(caller, "setupNewSessionWithConfiguration:", {Value(configuration("OTHER-1", "S-3"))});
    // The caller's entitlements don't help here: without an account there is no service to compare
    // them with.
    call(caller, "setupNewSessionWithConfiguration:", {Value(configuration("NOBODY", "S-4"))});
    // A caller that is no listener.
    call(makeLocalObject()->messageContext(),
         "setupNewSessionWithConfiguration:", {Value(configuration("CALLS-1", "S-5"))});

    // The two totals differ in meaning: the first would reveal a session that was made and then
    // thrown away, the second one that was kept.
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(sessions.sessionCount(), 1u);
    EXPECT_TRUE(harness.log.contains("Already have an existing session with uniqueID S-1, bailing..."));
    EXPECT_TRUE(harness.log.contains("Missing destinations for outgoing session, bailing..."));
    EXPECT_TRUE(harness.log.contains("No account found for ID: NOBODY"));
    EXPECT_TRUE(harness.log.contains("Service not found"));
}

// Each refusal is checked from both sides: the session notes nothing, and the log has the line of
// the request concerned.
TEST_F(SessionRequestHandlerTest, RefusedCallersAndUnknownSessionsReachNoSession) {
    const auto owner = addClient(both(kCalls));
    call(owner, "setupNewSessionWithConfiguration:", {Value(configuration("CALLS-1", "S-1"))});
    sessionCalls.clear();

    // Only the plain entitlement: the plain invitation goes, the one with data does not.
    const auto plainOnly = addClient({{kSVXSessionEntitlement, list({kCalls})}});
    // The null options value reaches the session as absent options, and this selector has no
    // decline flag, so the note ends in 0.
    call(plainOnly, "sendInvitation:withOptions:", {Value("S-1"), Value()});
    call(plainOnly,
         "sendInvitation:withData:declineOnError:", {Value("S-1"), Value(Value::Data{1}), Value(false)});
    call(plainOnly, "sendSessionMessage:toSession:", {Value(Value::Data{1}), Value("S-1")});
    EXPECT_THAT(sessionCalls, ElementsAre("sendInvitationWithOptions none 0"));
    // A caller without the needed entitlement gets the same log line as one naming an unknown
    // session, because the lookup yields no session in either case.
    EXPECT_TRUE(harness.log.contains(
        "SVXDaemon - Could not find session with uniqueID to send invitation with data to, ignoring..."));
    EXPECT_TRUE(harness.log.contains(
        "SVXDaemon - Could not find session with uniqueID to send message to, ignoring..."));

    // Entitled for another service only, or not a listener at all.
    sessionCalls.clear();
    const auto otherService = addClient(both(kOther));
    call(otherService, "endSession:", {Value("S-1")});
    call(makeLocalObject()->messageContext(), "cleanupSession:", {Value("S-1")});
    EXPECT_THAT(sessionCalls, IsEmpty());
    EXPECT_TRUE(
        harness.log.contains("SVXDaemon - Could not find session with uniqueID to end session, ignoring..."));
    EXPECT_TRUE(harness.log.contains("SVXDaemon - Could not find session with uniqueID S-1, ignoring..."));
    // The refused clean-up must stop before the controller. An empty list of notes alone would not
    // show that the session is still registered.
    EXPECT_NE(sessions.sessionWithUniqueID("S-1"), nullptr);

    // An unknown session, and an empty ID.
    call(owner, "acceptInvitation:", {Value("NOPE")});
    // The null value stands in the place of the session ID and is looked up as an empty one, which
    // the controller logs on its own.
    call(owner, "setMuted:forSessionWithUniqueID:", {Value(true), Value()});
    EXPECT_THAT(sessionCalls, IsEmpty());
    EXPECT_TRUE(harness.log.contains(
        "SVXDaemon - Could not find session with uniqueID to accept invitation, ignoring..."));
    EXPECT_TRUE(
        harness.log.contains("SessionController - No unique ID provided to lookup session, bailing..."));

    // A session whose account went away.
    registry.removeAccount(registry.accountWithUniqueID("CALLS-1"));
    call(owner, "declineInvitation:", {Value("S-1")});
    EXPECT_THAT(sessionCalls, IsEmpty());
    EXPECT_TRUE(harness.log.contains("No account found for ID: CALLS-1"));
    EXPECT_TRUE(harness.log.contains(
        "SVXDaemon - Could not find session with uniqueID to decline invitation, ignoring..."));
}

// A session that no client owns belongs to the client that accepts it; a later accept by
// another client changes nothing, and neither does one of an owned session.
TEST_F(SessionRequestHandlerTest, TheAcceptingClientOwnsASessionWithoutOwner) {
    const auto first = addClient(both(kCalls));   // listener-0
    const auto second = addClient(both(kCalls));  // listener-1
    // Set up through the controller and not by a client request, so no client ID is given and the
    // session starts without an owner.
    ASSERT_TRUE(sessions.setupNewIncomingSessionWithAccount("CALLS-1", {"mailto:b@example.com"}, 1, "S-1", 1,
                                                            std::nullopt));
    call(first, "setupNewSessionWithConfiguration:", {Value(configuration("CALLS-1", "S-2"))});
    sessionCalls.clear();

    // The claim has to come before the accept, and the ordered comparison below checks it:
    // "setClientID listener-1" is the first note.
    call(second, "acceptInvitation:withData:", {Value("S-1"), Value(Value::Data{1})});
    // Both of these accepts still reach their sessions. Ownership decides who is recorded as the
    // client, not who may accept.
    call(first, "acceptInvitation:", {Value("S-1")});
    call(second, "acceptInvitation:", {Value("S-2")});
    EXPECT_THAT(sessionCalls,
                ElementsAre("setClientID listener-1", "acceptInvitationWithData " + describe(Value::Data{1}),
                            "acceptInvitation", "acceptInvitation"));
    EXPECT_EQ(sessions.sessionWithUniqueID("S-1")->clientID(), "listener-1");
    EXPECT_EQ(sessions.sessionWithUniqueID("S-2")->clientID(), "client-A");
}

// A refused timeout must leave the session untouched instead of being cut down to something that
// fits.
TEST_F(SessionRequestHandlerTest, AnInviteTimeoutThatIsNoSigned32BitNumberIsIgnored) {
    const auto caller = addClient(both(kCalls));
    call(caller, "setupNewSessionWithConfiguration:", {Value(configuration("CALLS-1", "S-1"))});
    sessionCalls.clear();
    // 1LL << 40 is 1099511627776, far above the signed 32-bit limit of 2147483647. Its low 32 bits
    // are all zero, so a bare cast would have set a timeout of 0.
    call(caller, "setInviteTimetout:forSessionWithUniqueID:", {Value(1LL << 40), Value("S-1")});
    call(caller, "setInviteTimetout:forSessionWithUniqueID:", {Value(), Value("S-1")});
    EXPECT_THAT(sessionCalls, IsEmpty());
    // Two refused requests, each written to two logs, make four lines.
    EXPECT_EQ(harness.log.count("is not a 32-bit count of seconds"), 4u);  // daemon and transport log
}

// Only the owner hands a session on: the client that set it up (itself, without a client ID named),
// else the first to claim one without owner. Another client of the same service changes nothing.
TEST_F(SessionRequestHandlerTest, OnlyTheOwnerChangesTheOwner) {
    // Both clients hold the same entitlements, so only ownership can tell them apart in this test.
    const auto first = addClient(both(kCalls));   // listener-0
    const auto second = addClient(both(kCalls));  // listener-1
    auto unnamed = configuration("CALLS-1", "S-1");
    unnamed.erase(SVXSessionClientID);
    call(first, "setupNewSessionWithConfiguration:", {Value(unnamed)});
    ASSERT_TRUE(sessions.setupNewIncomingSessionWithAccount("CALLS-1", {"mailto:b@example.com"}, 1, "S-2", 1,
                                                            std::nullopt));
    EXPECT_EQ(sessions.sessionWithUniqueID("S-1")->clientID(), "listener-0");

    // The second client passes the entitlement check and is still turned down, since listener-0
    // owns the session.
    call(second, "acknowledgeSessionID:clientID:", {Value("S-1"), Value("listener-1")});
    EXPECT_EQ(sessions.sessionWithUniqueID("S-1")->clientID(), "listener-0");
    EXPECT_TRUE(
        harness.log.contains("Ignoring client listener-1 for session S-1, it is not the session's owner"));

    // The same request with the same arguments succeeds when the owner sends it.
    call(first, "acknowledgeSessionID:clientID:", {Value("S-1"), Value("listener-1")});
    EXPECT_EQ(sessions.sessionWithUniqueID("S-1")->clientID(), "listener-1");

    // The incoming session had no owner: the first to claim it has it, the next may not.
    call(second, "acknowledgeSessionID:clientID:", {Value("S-2"), Value("listener-1")});
    // The first client was added earlier and set up the other session, but neither counts here:
    // listener-1 claimed S-2 first and keeps it.
    call(first, "acknowledgeSessionID:clientID:", {Value("S-2"), Value("listener-0")});
    EXPECT_EQ(sessions.sessionWithUniqueID("S-2")->clientID(), "listener-1");
}

}  // namespace
}  // namespace svx
