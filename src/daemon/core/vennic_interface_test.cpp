#include "daemon/core/vennic_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"
#include "platform/vennic.h"

namespace svx {
namespace {

using platform::FakeVennicAttribute;
using platform::FakeVennicSession;
using platform::Value;
using platform::VennicDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecordingDelegate final : public SVXVennicInterfaceDelegate {
  public:
    void vennicInterfaceResourceAvailabilityChangedForIdentifiers(
        SVXVennicInterface&, const std::optional<std::vector<std::string>>& identifiers) override {
        calls.push_back(identifiers);
    }
    std::vector<std::optional<std::vector<std::string>>> calls;
};

Value::Dict validFor(double seconds) {
    return {{platform::kVnqAttributeAdmissionValidity, Value(seconds)}};
}

class VennicInterfaceTest : public ::testing::Test {
  protected:
    // One check, issued from the test's priority queue.
    struct Check {
        std::optional<bool> canSend;
        int completions = 0;
        bool beforeReturn = false;
    };

    VennicInterfaceTest() { session->setDevices({VennicDevice{std::nullopt}, VennicDevice{"paired-1"}}); }

    SVXVennicInterface& make() {
        vennic = std::make_unique<SVXVennicInterface>(
            session, SVXVennicInterfaceNeighbours{
                         .isQuickSwitching = [this] { return quickSwitching; },
                         .packetsSentPerService = [this] { return packetsSent; },
                     });
        dispatcher.runUntilIdle();  // the first metering report
        return *vennic;
    }

    FakeVennicAttribute& attribute() { return *session->fakeAttribute(); }

    std::shared_ptr<Check> check(std::vector<std::string> values, std::int64_t priority, bool force = false,
                                 SVXVennicInterface* on = nullptr) {
        auto result = std::make_shared<Check>();
        SVXVennicInterface& target = on ? *on : *vennic;
        queue->async([&target, values = std::move(values), priority, force, result, q = queue.get()] {
            auto returned = std::make_shared<bool>(false);
            auto completion = [result, returned](bool canSend) {
                result->canSend = canSend;
                ++result->completions;
                result->beforeReturn = !*returned;
            };
            if (force) {
                target.forceCheckAvailabilityForValues(values, priority, "test", *q, completion);
            } else {
                target.checkAvailabilityForValues(values, priority, "test", *q, completion);
            }
            *returned = true;
        });
        dispatcher.runUntilIdle();
        return result;
    }

    // Answers the oldest held check and lets the answer reach the caller's queue.
    void answer(long code, Value::Dict response = {}) {
        ASSERT_TRUE(attribute().answerNext(code, std::move(response)));
        dispatcher.runUntilIdle();
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    std::shared_ptr<platform::Queue> queue = platform::Queue::createSerial("test.priority");
    std::shared_ptr<FakeVennicSession> session = std::make_shared<FakeVennicSession>();
    bool quickSwitching = false;
    std::optional<std::map<std::string, std::uint64_t>> packetsSent;
    std::unique_ptr<SVXVennicInterface> vennic;
};

TEST_F(VennicInterfaceTest, RegistersTheAttributeAndBothBudgets) {
    make();
    EXPECT_THAT(session->attributeRequests(), ElementsAre(std::pair<std::string, std::int64_t>(
                                                  "com.orvale.corevennic.attribute.bundleId", 2)));
    EXPECT_THAT(attribute().associatedBudgets(), ElementsAre("com.orvale.corevennic.budget.ratelimit.low",
                                                             "com.orvale.corevennic.budget.ratelimit.high"));
    EXPECT_FALSE(log.contains("did not successfully"));
}

TEST_F(VennicInterfaceTest, FailedRegistrationsAreLoggedAndTheRestGoesOn) {
    attribute().failAssociationWithBudget(kSVXVennicBudgetRateLimitLow);
    attribute().setResourceAvailabilityRegistrationFails(true);
    attribute().setSupportsAdmissionRevocationHandlers(false);
    make();
    EXPECT_THAT(attribute().associatedBudgets(), IsEmpty());  // the high budget waits for the low one
    EXPECT_EQ(session->budgetRequests().size(), 1u);
    EXPECT_TRUE(log.contains("did not successfully associate attribute to budget"));
    EXPECT_TRUE(
        log.contains("did not successfully register with vennic for resource availability callbacks"));
    EXPECT_FALSE(attribute().fireAdmissionRevocation(Value()));  // never registered

    // Checks still run against the session.
    auto first = check({"a"}, 200);
    answer(1);
    EXPECT_EQ(first->canSend, true);
}

TEST_F(VennicInterfaceTest, APositiveAnswerIsCachedForItsValidityOnly) {
    make();
    auto first = check({"a", "b"}, 200);
    EXPECT_FALSE(first->canSend);
    answer(1, validFor(60));
    EXPECT_EQ(first->canSend, true);
    EXPECT_FALSE(first->beforeReturn);

    // The same key, also when the values are split differently: answered before returning.
    for (const auto& values : {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"ab"}}) {
        auto again = check(values, 200);
        EXPECT_EQ(again->canSend, true);
        EXPECT_TRUE(again->beforeReturn);
    }
    EXPECT_EQ(attribute().checks().size(), 1u);

    // Another priority is another key.
    check({"a", "b"}, 100);
    EXPECT_EQ(attribute().checks().size(), 2u);
    answer(2);

    dispatcher.advance(60);
    auto expired = check({"a", "b"}, 200);
    EXPECT_FALSE(expired->canSend);
    EXPECT_EQ(attribute().checks().size(), 3u);
    answer(1);
    EXPECT_EQ(expired->canSend, true);
}

TEST_F(VennicInterfaceTest, ResultCodesDecideAndOnlyUrgentRefusalsAreOverridden) {
    make();
    struct Case {
        long code;
        std::int64_t priority;
        bool canSend;
    } cases[] = {{1, 200, true}, {2, 200, false}, {0, 100, false}, {2, 300, true}, {1, 300, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " priority " << c.priority);
        const std::string value = "svc" + std::to_string(n++);
        auto result = check({value}, c.priority);
        answer(c.code, validFor(600));
        EXPECT_EQ(result->canSend, c.canSend);
        EXPECT_EQ(result->completions, 1);
        // Only a real admission is cached; an overridden refusal asks again.
        auto repeat = check({value}, c.priority);
        EXPECT_EQ(repeat->beforeReturn, c.code == 1);
        if (!repeat->canSend) {
            answer(1);
        }
    }
    EXPECT_EQ(log.count("Vennic refused to send a high priority message, overriding!"), 1u);
}

TEST_F(VennicInterfaceTest, ExemptValuesAndDefaultValue) {
    make();
    auto exempt = check({"com.orvale.private.zelkin.logs"}, 200);
    EXPECT_EQ(exempt->canSend, true);
    EXPECT_TRUE(exempt->beforeReturn);
    EXPECT_THAT(attribute().checks(), IsEmpty());

    check({"com.orvale.private.zelkin.proxiedcrashcopier"}, 200);
    check({"com.orvale.private.zelkin.logs", "other"}, 200);
    check({}, 200);
    // The forced check knows no exemption.
    check({"com.orvale.private.zelkin.logs"}, 200, /*force=*/true);
    std::vector<std::vector<std::string>> asked;
    for (const auto& c : attribute().checks()) {
        asked.push_back(c.values);
    }
    EXPECT_THAT(asked, ElementsAre(ElementsAre("com.orvale.private.zelkin.proxiedcrashcopier"),
                                   ElementsAre("com.orvale.private.zelkin.logs", "other"),
                                   ElementsAre("com.orvale.svx.vennic.unknown"),
                                   ElementsAre("com.orvale.private.zelkin.logs")));
    EXPECT_TRUE(log.contains("No vennic values specified, using a default value"));
}

TEST_F(VennicInterfaceTest, TheForcedCheckAlwaysAsks) {
    make();
    check({"a"}, 200);
    answer(1, validFor(600));
    auto forced = check({"a"}, 200, /*force=*/true);
    EXPECT_FALSE(forced->canSend);
    EXPECT_EQ(attribute().checks().size(), 2u);
    answer(2);
    EXPECT_EQ(forced->canSend, false);
}

TEST_F(VennicInterfaceTest, OptionsCarryPriorityDeviceAndSyncTags) {
    make();
    auto& admission = *vennic;
    for (std::int64_t priority : {300, 200, 100, 7}) {
        check({"p"}, priority, true);
    }
    admission.setInitialSyncInProgress(true);
    admission.setInitialSyncInProgress(true);
    admission.setDembriskSyncInProgress(true);
    check({"p"}, 200, true);
    admission.setInitialSyncInProgress(false);
    admission.setDembriskSyncInProgress(false);
    session->setDevices({VennicDevice{"paired-2"}, VennicDevice{std::nullopt}, VennicDevice{"paired-3"}});
    check({"p"}, 200, true);
    session->setDevices({VennicDevice{std::nullopt}});
    check({"p"}, 200, true);

    const auto checks = attribute().checks();
    ASSERT_EQ(checks.size(), 7u);
    std::vector<std::int64_t> priorities;
    for (const auto& c : checks) {
        EXPECT_EQ(c.type, 0);
        priorities.push_back(c.options.at(platform::kVnqAttributeAdmissionPriority).asInt().value_or(-1));
    }
    EXPECT_THAT(priorities, ElementsAre(0, 1, 2, 1, 1, 1, 1));
    EXPECT_EQ(checks[0].options.at(platform::kVnqDeviceKey), VennicDevice{"paired-1"}.toValue());
    EXPECT_FALSE(checks[0].options.contains(platform::kVnqAttributeAdmissionInitialSync));
    EXPECT_EQ(checks[4].options.at(platform::kVnqAttributeAdmissionInitialSync), Value(2));
    EXPECT_EQ(checks[4].options.at(platform::kVnqAttributeAdmissionDembriskSync), Value(2));
    EXPECT_FALSE(checks[5].options.contains(platform::kVnqAttributeAdmissionDembriskSync));
    EXPECT_EQ(checks[5].options.at(platform::kVnqDeviceKey), VennicDevice{"paired-2"}.toValue());
    EXPECT_EQ(checks[6].options.at(platform::kVnqDeviceKey), VennicDevice{std::nullopt}.toValue());

    EXPECT_EQ(log.count("Setting initialSyncInProgress to YES. Callstack "), 1u);
    EXPECT_EQ(log.count("Setting initialSyncInProgress to NO. Callstack "), 1u);
    EXPECT_EQ(log.count("Tagging admission check with InitialSync"), 1u);
}

TEST_F(VennicInterfaceTest, NoDeviceOrNoServiceAdmitsAtOnce) {
    constexpr const char* kWarning =
        "SVXVennic: VnqDevice instance is NULL. Bailing Vennic check. Message Send Will Continue!";
    make();
    session->setDevices({});
    // A service without a device may gain one: every check warns.
    for (int i = 0; i < 2; ++i) {
        auto noDevice = check({"a"}, 200);
        EXPECT_EQ(noDevice->canSend, true);
        EXPECT_TRUE(noDevice->beforeReturn);
    }
    EXPECT_THAT(attribute().checks(), IsEmpty());
    EXPECT_EQ(log.count(kWarning), 2u);

    // Where the platform has no budget service, every send goes ahead and nothing is metered; as
    // that cannot change, the warning comes with the first check only.
    SVXVennicInterface absent;
    EXPECT_EQ(dispatcher.runUntilIdle(), 0u);
    for (bool force : {false, true, false, true}) {
        auto result = check({"a"}, 100, force, &absent);
        EXPECT_EQ(result->canSend, true);
        EXPECT_TRUE(result->beforeReturn);
    }
    EXPECT_EQ(log.count(kWarning), 3u);
}

TEST_F(VennicInterfaceTest, RevocationClearsTheCacheAndDropsAnswersAskedBefore) {
    make();
    check({"a"}, 200);
    answer(1, validFor(600));
    auto inFlight = check({"b"}, 200);

    ASSERT_TRUE(attribute().fireAdmissionRevocation(Value("revoked")));
    EXPECT_TRUE(log.contains("Vennic admission revocation revoked"));
    EXPECT_TRUE(log.contains("clearAdmissionCheckCache clearing admission check cache"));
    answer(1, validFor(600));  // given before the revocation reached us
    EXPECT_EQ(inFlight->canSend, true);

    for (const char* value : {"a", "b"}) {
        auto after = check({value}, 200);
        EXPECT_FALSE(after->canSend) << value;
        answer(1, validFor(600));
    }
    EXPECT_EQ(attribute().checks().size(), 4u);

    vennic->clearAdmissionCheckCache();
    check({"a"}, 200);
    EXPECT_EQ(attribute().checks().size(), 5u);
}

TEST_F(VennicInterfaceTest, AnAnswerBeforeReturningStillCompletesOnTheCallersQueueOnce) {
    make();
    attribute().setAutoAnswer(FakeVennicAttribute::Answer{1, validFor(10)});
    auto result = check({"a"}, 200);
    EXPECT_EQ(result->canSend, true);
    EXPECT_EQ(result->completions, 1);
    EXPECT_FALSE(result->beforeReturn);  // posted, not called inside the service's answer
}

TEST_F(VennicInterfaceTest, MeteringReportsNewPacketsEvery600Seconds) {
    packetsSent = std::map<std::string, std::uint64_t>{{"a", 10}};
    make();  // reports at once
    auto updates = attribute().meteringUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(Value(updates[0].costDictionary),
              Value(Value::Dict{{kSVXVennicBudgetRateLimitLow, Value(10)}}));
    EXPECT_FALSE(updates[0].value);
    EXPECT_EQ(updates[0].meteringToken, 0u);
    EXPECT_EQ(updates[0].date, dispatcher.now());

    packetsSent = std::map<std::string, std::uint64_t>{{"a", 12}, {"b", 5}};
    dispatcher.advance(599);
    EXPECT_EQ(attribute().meteringUpdates().size(), 1u);
    dispatcher.advance(1);
    updates = attribute().meteringUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].costDictionary.at(kSVXVennicBudgetRateLimitLow), Value(7));

    // A counter that went back reports nothing but becomes the new baseline.
    packetsSent = std::map<std::string, std::uint64_t>{{"a", 3}};
    dispatcher.advance(600);
    EXPECT_EQ(attribute().meteringUpdates().size(), 2u);
    EXPECT_TRUE(log.contains("previous: 12 current: 3 delta: -9"));
    packetsSent.reset();  // no records: nothing sent
    dispatcher.advance(600);
    packetsSent = std::map<std::string, std::uint64_t>{{"a", 4}};
    dispatcher.advance(600);
    updates = attribute().meteringUpdates();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[2].costDictionary.at(kSVXVennicBudgetRateLimitLow), Value(4));

    vennic.reset();  // the timer goes with the interface
    dispatcher.advance(600);
}

TEST_F(VennicInterfaceTest, ResourceChangesReachTheDelegateOnMainExceptDuringAQuickSwitch) {
    make();
    auto delegate = std::make_shared<RecordingDelegate>();
    vennic->setDelegate(delegate);

    // The service calls from its own thread; the delegate hears on the main queue.
    std::thread service([this] { attribute().fireResourceAvailability(Value("more")); });
    service.join();
    EXPECT_THAT(delegate->calls, IsEmpty());
    dispatcher.runUntilIdle();
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_FALSE(delegate->calls[0]);
    EXPECT_TRUE(log.contains("Vennic resources changed more"));

    quickSwitching = true;
    attribute().fireResourceAvailability(Value());
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate->calls.size(), 1u);
    EXPECT_TRUE(log.contains("Ignoring resource changed during QuickSwitch"));

    // A notice that arrives after the interface is gone does nothing.
    quickSwitching = false;
    attribute().fireResourceAvailability(Value());
    vennic.reset();
    dispatcher.runUntilIdle();
    EXPECT_EQ(delegate->calls.size(), 1u);
}

TEST_F(VennicInterfaceTest, ConcurrentAnswersRevocationsAndFlagsCompleteEveryCheckOnce) {
    make();
    constexpr int kChecks = 200;
    std::vector<std::shared_ptr<Check>> results;
    for (int i = 0; i < kChecks; ++i) {
        results.push_back(check({"v" + std::to_string(i % 7)}, 200));
    }
    ASSERT_EQ(attribute().heldCheckCount(), std::size_t{kChecks});  // nothing answered, nothing cached

    std::thread answering([this] {
        while (attribute().answerNext(1, validFor(30))) {
        }
    });
    std::thread revoking([this] {
        for (int i = 0; i < 100; ++i) {
            attribute().fireAdmissionRevocation(Value());
            vennic->setInitialSyncInProgress(i % 2 == 0);
        }
    });
    // Checks from the caller's queue meanwhile.
    for (int i = 0; i < 50; ++i) {
        results.push_back(check({"v" + std::to_string(i % 7)}, 200));
    }
    revoking.join();
    answering.join();
    while (attribute().answerNext(1)) {
    }
    dispatcher.runUntilIdle();
    for (const auto& result : results) {
        EXPECT_EQ(result->completions, 1);
        EXPECT_EQ(result->canSend, true);
    }
}

}  // namespace
}  // namespace svx
