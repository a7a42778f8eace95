#include "daemon/registration/control/orvale_registration_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

class Device final : public platform::DeviceSupport {
  public:
    Device(bool sms, bool orvaleID) : m_sms(sms), m_orvaleID(orvaleID) {}
    bool supportsSMSIdentification() override { return m_sms; }
    bool supportsOrvaleIDIdentification() override { return m_orvaleID; }

  private:
    const bool m_sms;
    const bool m_orvaleID;
};

TEST(SVXOrvaleRegistrationControllerTest, TheRegistrationTypeNeedsItsIdentification) {
    struct Case {
        std::int64_t type;
        bool sms;
        bool orvaleID;
        bool supported;
        const char* line;  // the refusal's log line, none when supported
    };
    const Case cases[] = {
        {0, true, false, true, nullptr},
        {0, false, true, false, "System does not support SMS identification"},
        {1, false, true, true, nullptr},
        {1, true, false, false, "System does not support Orvale ID identification"},
        {2, true, true, false, "We don't support this unknown registration type (2)"},
        {-1, true, true, false, "We don't support this unknown registration type (-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " sms " << c.sms << " id " << c.orvaleID);
        Device device(c.sms, c.orvaleID);
        platform::CapturedLog log;
        EXPECT_EQ(SVXOrvaleRegistrationController::systemSupportsService(SVXRegistrationServiceTypeQuillo,
                                                                         c.type, device),
                  c.supported);
        EXPECT_EQ(log.records().size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST(SVXOrvaleRegistrationControllerTest, ThisDeviceRegistersAnOrvaleIDButNoPhoneNumber) {
    EXPECT_TRUE(SVXOrvaleRegistrationController::systemSupportsService(SVXRegistrationServiceTypeQuillo, 1));
    EXPECT_FALSE(SVXOrvaleRegistrationController::systemSupportsService(SVXRegistrationServiceTypeQuillo, 0));
}

// ----- record lists, queries, availability, listeners ----------------------------------------

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Record = std::shared_ptr<SVXOrvaleRegistration>;
using List = SVXOrvaleRegistrationController::RegistrationList;

// Tells what it heard, by operation name, and may throw or act on the controller while told.
class RecordingListener final : public SVXOrvaleRegistrationControllerListener {
  public:
    std::vector<std::string> heard;
    std::vector<Record> records;
    std::optional<List> allSucceeded;
    SVXRegistrationError error = kSVXRegistrationErrorNone;
    bool throws = false;
    std::function<void()> whileTold;

    void registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController&) override {
        told("needsNew", nullptr);
    }
    void registrationControllerRegistrationWillStart(SVXOrvaleRegistrationController&,
                                                     const Record& r) override {
        told("willStart", r);
    }
    void registrationControllerRegistrationUpdated(SVXOrvaleRegistrationController&,
                                                   const Record& r) override {
        told("updated", r);
    }
    void registrationControllerRegistrationSucceeded(SVXOrvaleRegistrationController&,
                                                     const Record& r) override {
        told("succeeded", r);
    }
    void registrationControllerRegistrationFailed(SVXOrvaleRegistrationController&, const Record& r,
                                                  SVXRegistrationError e,
                                                  const std::optional<platform::Value::Dict>&) override {
        error = e;
        told("failed", r);
    }
    void registrationControllerAllRegistrationsSucceeded(SVXOrvaleRegistrationController&,
                                                         const List& l) override {
        allSucceeded = l;
        told("allSucceeded", nullptr);
    }
    void registrationControllerDeregistrationWillStart(SVXOrvaleRegistrationController&,
                                                       const Record& r) override {
        told("deregistrationWillStart", r);
    }

  private:
    void told(const char* operation, const Record& r) {
        heard.emplace_back(operation);
        if (r)
            records.push_back(r);
        if (whileTold)
            whileTold();
        if (throws)
            throw std::runtime_error("boom");
    }
};

class RegistrationControllerListsTest : public ::testing::Test {
  protected:
    RegistrationControllerListsTest() {
        controllerCollaborators.deviceSupport = &world.device;
        controllerCollaborators.updateHeartbeat = [this] { ++heartbeats; };
        controllerCollaborators.resetSMSCounter = [this] { ++smsResets; };
    }

    Record record(std::int64_t type, const char* serviceType, const char* mainID,
                  std::vector<std::string> uris = {"mailto:me@example.com"}) {
        auto r = world.record(type);
        r->setServiceType(serviceType);
        r->setMainID(mainID);
        r->setPushToken(platform::Value::Data{1, 2, 3});
        r->setUris(std::move(uris));
        return r;
    }

    platform::ScopedTestRoot root;
    testing::RecordWorld world;
    SVXOrvaleRegistrationController::Collaborators controllerCollaborators;
    int heartbeats = 0;
    int smsResets = 0;
};

TEST_F(RegistrationControllerListsTest, AddingGoesByEqualityAndRemovingByEqualityOrIdentity) {
    using Op = void (SVXOrvaleRegistrationController::*)(const Record&);
    using Get = const std::optional<List>& (SVXOrvaleRegistrationController::*)() const;
    struct Case {
        const char* list;
        Op add;
        Op remove;
        Get get;
        bool removesEqualRecords;  // else only the very object
        int heartbeatsForNewRecordAndRemoval;
    };
    using C = SVXOrvaleRegistrationController;
    const Case cases[] = {
        {"tracked", &C::startTrackingRegistration, &C::stopTrackingRegistration, &C::trackedRegistrations,
         true, 2},
        {"authenticated", &C::addAuthenticatedRegistration, &C::removeAuthenticatedRegistration,
         &C::authenticatedRegistrations, false, 0},
        {"active", &C::startTrackingActiveRegistration, &C::stopTrackingActiveRegistration,
         &C::activeRegistrations, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        SVXOrvaleRegistrationController controller(controllerCollaborators);
        heartbeats = 0;
        const auto a = record(1, "Quillo", "me@example.com");
        const auto twin = record(1, "Quillo", "me@example.com");  // equal to a, another object
        const auto b = record(1, "Vistro", "me@example.com");
        ASSERT_TRUE(a->isEqual(twin.get()));

        EXPECT_EQ((controller.*c.get)(), std::nullopt);
        (controller.*c.add)(nullptr);
        EXPECT_EQ((controller.*c.get)(), std::nullopt);
        (controller.*c.add)(a);
        (controller.*c.add)(b);
        // The equal twin takes a's place at the end, and it is not new to the list.
        (controller.*c.add)(twin);
        EXPECT_THAT(*(controller.*c.get)(), ElementsAre(b, twin));

        // Removing with a: an equal record that is another object.
        (controller.*c.remove)(a);
        if (c.removesEqualRecords) {
            EXPECT_THAT(*(controller.*c.get)(), ElementsAre(b));
        } else {
            EXPECT_THAT(*(controller.*c.get)(), ElementsAre(b, twin));
        }
        (controller.*c.remove)(twin);
        (controller.*c.remove)(b);
        // Empty is none, not an empty list.
        EXPECT_EQ((controller.*c.get)(), std::nullopt);
        (controller.*c.remove)(b);
        // Tracked: a and b were new (2), then two effective removals (2); the twin and the
        // removal of what is absent cost nothing.
        EXPECT_EQ(heartbeats, c.heartbeatsForNewRecordAndRemoval * 2);
    }
}

TEST_F(RegistrationControllerListsTest, QueriesOnTheActiveList) {
    SVXOrvaleRegistrationController controller(controllerCollaborators);
    EXPECT_EQ(controller.activeRegistrationsMatchingUserID("me@example.com"), std::nullopt);
    EXPECT_EQ(controller.activeRegistrationsOfType(1), std::nullopt);
    EXPECT_EQ(controller.activeRegistrationsToRegister(), std::nullopt);

    const auto mine = record(1, "Quillo", "Me@Example.com");
    const auto phone = record(0, "Quillo", "+15550100");
    const auto noMainID = record(1, "Vistro", "x");
    noMainID->setMainID(std::nullopt);
    const auto sendable = record(1, "Calling", "ME@example.COM");
    sendable->setShouldRegisterUsingVqdHandle(true);
    for (const auto& r : {mine, phone, noMainID, sendable})
        controller.startTrackingActiveRegistration(r);

    EXPECT_THAT(*controller.activeRegistrationsMatchingUserID("me@EXAMPLE.com"), ElementsAre(mine, sendable));
    EXPECT_THAT(*controller.activeRegistrationsMatchingUserID(""), IsEmpty());
    EXPECT_THAT(*controller.activeRegistrationsOfType(1), ElementsAre(mine, noMainID, sendable));
    EXPECT_THAT(*controller.activeRegistrationsOfType(0), ElementsAre(phone));
    EXPECT_THAT(*controller.activeRegistrationsOfType(7), IsEmpty());
    // The phone number can go where no SIM is required; of the account records, only the one
    // registering through its handle has what it takes.
    EXPECT_THAT(*controller.activeRegistrationsToRegister(), ElementsAre(phone, sendable));
}

TEST_F(RegistrationControllerListsTest, EveryTrackingChangePublishesAllFourServices) {
    auto brimmond = std::make_shared<platform::InProcessBrimmond>();
    controllerCollaborators.brimmond = brimmond.get();
    const char* names[] = {kQuilloChangedNotification, kScreenSharingChangedNotification,
                           kVistroChangedNotification, kCallingChangedNotification};
    std::vector<int> tokens;
    for (const char* name : names)
        tokens.push_back(*brimmond->registerCheck(name));
    // Each state in the order of `names`; and whether every name was posted since the last look.
    const auto states = [&] {
        std::vector<std::uint64_t> out;
        for (int token : tokens)
            out.push_back(*brimmond->getState(token));
        return out;
    };
    const auto allPosted = [&] {
        bool all = true;
        for (int token : tokens)
            all = *brimmond->check(token) && all;
        return all;
    };
    const std::string sentinel = kSVXServiceDefaultsSentinelAlias;
    std::string shouted = sentinel;
    for (char& ch : shouted)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        const char* name;
        std::vector<std::function<Record()>> tracked;
        std::vector<std::uint64_t> states;  // Quillo, screen sharing, Vistro, calling
    };
    const Case cases[] = {
        {"nothing tracked", {}, {0, 0, 0, 0}},
        {"messaging", {[&] { return record(1, "Quillo", "me@example.com"); }}, {1, 0, 0, 0}},
        {"video and audio calling, any case",
         {[&] { return record(1, "vistro", "me@example.com"); },
          [&] { return record(1, "CALLING", "me@x.com"); }},
         {0, 0, 1, 1}},
        {"screen sharing", {[&] { return record(1, "ScreenSharing", "me@example.com"); }}, {0, 1, 0, 0}},
        {"an account record with only the placeholder alias counts as none",
         {[&] { return record(1, "Quillo", "me@example.com", {shouted}); }},
         {0, 0, 0, 0}},
        {"the placeholder beside another alias counts",
         {[&] {
             return record(1, "Quillo", "me@example.com", {sentinel, "mailto:me@example.com"});
         }},
         {1, 0, 0, 0}},
        {"a phone number with only the placeholder counts",
         {[&] { return record(0, "Quillo", "+15550100", {sentinel}); }},
         {1, 0, 0, 0}},
        {"an unknown service type",
         {[&] { return record(1, "com.orvale.private.zelkin.x", "me@x.com"); }},
         {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::CapturedLog log;
        SVXOrvaleRegistrationController controller(controllerCollaborators);
        // At start-up, with nothing tracked, every service is unavailable and said so.
        EXPECT_EQ(states(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
        EXPECT_TRUE(allPosted());
        EXPECT_TRUE(log.contains("ServiceAvailability - Notifying that Screen sharing became unavailable"));
        std::vector<Record> records;
        for (const auto& make : c.tracked) {
            records.push_back(make());
            controller.startTrackingRegistration(records.back());
            EXPECT_TRUE(allPosted());
        }
        EXPECT_EQ(states(), c.states);
        EXPECT_EQ(log.count("ServiceAvailability - Notifying that Quillo became available") > 0,
                  c.states[0] == 1);

        // An equal record in its place changes nothing, and still publishes all four.
        if (!records.empty()) {
            auto twin = c.tracked.front()();
            controller.startTrackingRegistration(twin);
            EXPECT_TRUE(allPosted());
            EXPECT_EQ(states(), c.states);
        }
        // Removing what is not tracked publishes nothing; removing the rest leaves nothing available.
        controller.stopTrackingRegistration(record(1, "Quillo", "other@example.com"));
        EXPECT_FALSE(*brimmond->check(tokens[0]));
        for (const auto& r : records)
            controller.stopTrackingRegistration(r);
        EXPECT_EQ(states(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
    }
}

TEST_F(RegistrationControllerListsTest, OutsideTheDaemonNothingIsPublished) {
    auto brimmond = std::make_shared<platform::InProcessBrimmond>();
    const int token = *brimmond->registerCheck(kQuilloChangedNotification);
    ASSERT_TRUE(*brimmond->check(token));
    platform::CapturedLog log;
    SVXOrvaleRegistrationController controller(controllerCollaborators);  // no named notifications
    controller.startTrackingRegistration(record(1, "Quillo", "me@example.com"));
    EXPECT_FALSE(*brimmond->check(token));
    EXPECT_FALSE(log.contains("ServiceAvailability"));
}

TEST_F(RegistrationControllerListsTest, TheListenerWalkGoesOnPastAThrowingListener) {
    SVXOrvaleRegistrationController controller(controllerCollaborators);
    auto first = std::make_shared<RecordingListener>();
    auto thrower = std::make_shared<RecordingListener>();
    auto last = std::make_shared<RecordingListener>();
    auto latecomer = std::make_shared<RecordingListener>();
    thrower->throws = true;
    // While it is told, the first listener removes the last and adds a newcomer: the walk goes on
    // over the snapshot, and the change holds from the next notification on.
    first->whileTold = [&] {
        controller.removeListener(last.get());
        controller.addListener(latecomer);
        first->whileTold = nullptr;
    };
    for (const auto& l : {first, thrower, last, first})
        controller.addListener(l);
    ASSERT_EQ(controller.listeners().size(), 3u);

    const auto r = record(1, "Quillo", "me@example.com");
    platform::CapturedLog log;
    controller.notifyRegistrationSuccess(r);
    EXPECT_THAT(first->heard, ElementsAre("succeeded"));
    EXPECT_THAT(thrower->heard, ElementsAre("succeeded"));
    EXPECT_THAT(last->heard, ElementsAre("succeeded"));
    EXPECT_THAT(latecomer->heard, IsEmpty());
    EXPECT_EQ(log.count("Exception: boom in handler: "), 1u);
    EXPECT_TRUE(log.contains("while executing: registrationController:registrationSucceeded:"));

    controller.notifyNeedsNewRegistration();
    EXPECT_THAT(last->heard, ElementsAre("succeeded"));
    EXPECT_THAT(latecomer->heard, ElementsAre("needsNew"));
    EXPECT_EQ(log.count("Exception: boom in handler: "), 2u);
}

TEST_F(RegistrationControllerListsTest, NotificationsSkipDisabledRecordsAndDoTheirOwnWork) {
    using Notify = std::function<void(SVXOrvaleRegistrationController&, const Record&)>;
    struct Case {
        const char* name;
        Notify notify;
        std::int64_t type;
        bool disabled;
        const char* heard;              // none: the listener hears nothing
        const char* line;               // a log line of the case, or none
        SVXDRegistrationStatus status;  // the record's status afterwards (it starts registered, 8)
        bool stillStored;
        int smsResets;
    };
    const Notify updated = [](auto& c, const Record& r) { c.notifyRegistrationUpdated(r); };
    const Notify starting = [](auto& c, const Record& r) { c.notifyRegistrationStarting(r); };
    const Notify failure = [](auto& c, const Record& r) { c.notifyRegistrationFailure(r, 18, std::nullopt); };
    const Notify success = [](auto& c, const Record& r) { c.notifyRegistrationSuccess(r); };
    const Notify deregistration = [](auto& c, const Record& r) { c.notifyDeregistrationStarting(r); };
    const Case cases[] = {
        {"updated", updated, 1, false, "updated", nullptr, 8, true, 0},
        {"updated, disabled", updated, 1, true, nullptr,
         "Ignoring registration updated, registration is disabled: ", 8, true, 0},
        {"starting", starting, 1, false, "willStart", nullptr, 8, true, 0},
        {"starting, disabled", starting, 1, true, nullptr,
         "Ignoring registration starting, registration is disabled: ", 8, true, 0},
        {"failure of an account record", failure, 1, false, "failed",
         "Removing registration info from velkor", -1, false, 0},
        {"failure of a phone number keeps its entry", failure, 0, false, "failed", nullptr, -1, true, 0},
        {"failure, disabled", failure, 1, true, nullptr,
         "Ignoring registration failure, registration is disabled: ", 8, true, 0},
        {"success of a phone number resets the SMS counter", success, 0, false, "succeeded", nullptr, 8, true,
         1},
        {"success of an account record", success, 1, false, "succeeded", nullptr, 8, true, 0},
        {"success, disabled", success, 0, true, nullptr,
         "Ignoring registration success, registration is disabled: ", 8, true, 0},
        {"deregistration of a disabled record is told", deregistration, 1, true, "deregistrationWillStart",
         nullptr, 8, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        smsResets = 0;
        SVXOrvaleRegistrationController controller(controllerCollaborators);
        auto listener = std::make_shared<RecordingListener>();
        controller.addListener(listener);
        const auto r = record(c.type, "Quillo", c.type == 0 ? "+15550100" : "me@example.com");
        r->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        ASSERT_TRUE(r->saveToVelkor());
        r->setIsDisabled(c.disabled);
        platform::CapturedLog log;

        c.notify(controller, r);

        if (c.heard) {
            EXPECT_THAT(listener->heard, ElementsAre(c.heard));
            EXPECT_THAT(listener->records, ElementsAre(r));
        } else {
            EXPECT_THAT(listener->heard, IsEmpty());
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        if (listener->error != kSVXRegistrationErrorNone) {
            EXPECT_EQ(listener->error, 18);
        }
        EXPECT_EQ(r->registrationStatus(), c.status);
        EXPECT_EQ(world.velkor.registrations().size(), c.stillStored ? 1u : 0u);
        EXPECT_EQ(smsResets, c.smsResets);
        r->removeFromVelkor();
    }
}

TEST_F(RegistrationControllerListsTest, AllSucceededLeavesOutDisabledRecordsAndIsToldEvenEmpty) {
    SVXOrvaleRegistrationController controller(controllerCollaborators);
    auto listener = std::make_shared<RecordingListener>();
    controller.addListener(listener);
    const auto kept = record(1, "Quillo", "me@example.com");
    const auto disabled = record(1, "Vistro", "me@example.com");
    disabled->setIsDisabled(true);
    const auto disabledTwin = record(1, "Vistro", "me@example.com");  // equal to the disabled one

    platform::CapturedLog log;
    controller.notifyAllRegistrationsSucceeded({kept, disabled, disabledTwin});
    ASSERT_TRUE(listener->allSucceeded);
    EXPECT_THAT(*listener->allSucceeded, ElementsAre(kept));
    EXPECT_EQ(log.count("Ignoring succeeded registration, registration is disabled: "), 1u);

    controller.notifyAllRegistrationsSucceeded({disabled});
    EXPECT_THAT(listener->heard, ElementsAre("allSucceeded", "allSucceeded"));
    EXPECT_THAT(*listener->allSucceeded, IsEmpty());
}

TEST_F(RegistrationControllerListsTest, RegisteringAnnouncesAndKeepsTheRecordActiveUnlessItHasNoPushToken) {
    SVXOrvaleRegistrationController controller(controllerCollaborators);
    auto listener = std::make_shared<RecordingListener>();
    controller.addListener(listener);

    const auto tokenless = record(1, "Quillo", "me@example.com");
    tokenless->setPushToken(std::nullopt);
    EXPECT_FALSE(controller.registerInfo(tokenless));
    EXPECT_THAT(listener->heard, ElementsAre("failed"));
    EXPECT_EQ(listener->error, kSVXRegistrationErrorNoPushToken);
    EXPECT_EQ(tokenless->registrationStatus(), kSVXDRegistrationStatusFailed);
    EXPECT_EQ(controller.activeRegistrations(), std::nullopt);

    const auto r = record(1, "Quillo", "me@example.com");
    r->setRunningSimpleAuthentication(true);
    EXPECT_TRUE(controller.registerInfo(r));
    EXPECT_THAT(listener->heard, ElementsAre("failed", "willStart"));
    EXPECT_THAT(*controller.activeRegistrations(), ElementsAre(r));
    EXPECT_FALSE(r->runningSimpleAuthentication());
}

}  // namespace
}  // namespace svx
