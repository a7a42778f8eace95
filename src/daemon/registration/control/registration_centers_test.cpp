#include <gtest/gtest.h>

#include <stdexcept>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"

namespace svx {
namespace {

using platform::Value;

struct Recorder : SVXOrvaleSMSRegistrationCenterListener {
    void centerFailedIdentification(SVXOrvaleSMSRegistrationCenter&,
                                    const std::shared_ptr<SVXOrvaleRegistration>& registration,
                                    SVXRegistrationError error) override {
        failures.emplace_back(registration, error);
        if (onFailure)
            onFailure();
    }
    std::vector<std::pair<std::shared_ptr<SVXOrvaleRegistration>, SVXRegistrationError>> failures;
    std::function<void()> onFailure;
};

struct Thrower : SVXOrvaleSMSRegistrationCenterListener {
    void centerFailedIdentification(SVXOrvaleSMSRegistrationCenter&,
                                    const std::shared_ptr<SVXOrvaleRegistration>&,
                                    SVXRegistrationError) override {
        throw std::runtime_error("listener broke");
    }
};

class RegistrationCentersTest : public ::testing::Test {
  protected:
    SVXOrvaleSMSRegistrationCenter makeCenter() {
        return SVXOrvaleSMSRegistrationCenter({.deviceSupport = &world.device, .preferences = &preferences});
    }

    testing::RecordWorld world;
    platform::InMemoryPreferences preferences;
};

TEST_F(RegistrationCentersTest, ListenersAreHeldWeaklyOnceInOrderAndToldOverASnapshot) {
    SVXRegistrationListenerList<Recorder> list;
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    auto third = std::make_shared<Recorder>();
    list.add(first);
    list.add(second);
    list.add(first);
    list.add(nullptr);
    EXPECT_EQ(list.snapshot(), (std::vector<std::shared_ptr<Recorder>>{first, second}));

    // A listener that removes another and adds a third while it is told: the walk that is under
    // way still reaches the one removed and not the one added.
    std::vector<Recorder*> told;
    list.notify("test", [&](Recorder& r) {
        told.push_back(&r);
        if (&r == first.get()) {
            list.remove(second.get());
            list.add(third);
        }
    });
    EXPECT_EQ(told, (std::vector<Recorder*>{first.get(), second.get()}));
    EXPECT_EQ(list.snapshot(), (std::vector<std::shared_ptr<Recorder>>{first, third}));

    // The list does not keep a listener alive.
    third.reset();
    EXPECT_EQ(list.snapshot(), (std::vector<std::shared_ptr<Recorder>>{first}));
}

TEST_F(RegistrationCentersTest, AListenersExceptionIsLoggedAndTheNextListenerIsStillTold) {
    auto center = makeCenter();
    auto thrower = std::make_shared<Thrower>();
    auto recorder = std::make_shared<Recorder>();
    center.addListener(thrower);
    center.addListener(recorder);
    platform::CapturedLog log;
    auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    center.sendRegistration(record);
    center.cancelActionsForRegistrationInfo(record);
    EXPECT_TRUE(
        log.contains(platform::format("Exception: listener broke in handler: %p while executing: "
                                      "center:failedIdentification:error:",
                                      thrower.get())));
    EXPECT_EQ(recorder->failures.size(), 1u);
}

TEST_F(RegistrationCentersTest, WithoutSMSIdentificationARecordWaitsUntilCancelled) {
    auto pushHandler = std::make_shared<platform::PushHandler>();
    pushHandler->setPushToken(Value::Data{7, 7});
    SVXOrvaleSMSRegistrationCenter center(
        {.deviceSupport = &world.device, .preferences = &preferences, .pushHandler = pushHandler.get()});
    auto recorder = std::make_shared<Recorder>();
    center.addListener(recorder);
    auto record = world.record(kSVXOrvaleRegistrationTypePhoneNumber);

    center.sendRegistration(nullptr);
    EXPECT_TRUE(center.waitingRegistrations().empty());
    // Nothing can be sent on this device: the record waits (once), with the push token of when it
    // came, and nothing fails it.
    center.sendRegistration(record);
    pushHandler->setPushToken(Value::Data{8});
    center.sendRegistration(record);
    EXPECT_EQ(center.waitingRegistrations().size(), 1u);
    EXPECT_EQ(record->pushToken(), (Value::Data{7, 7}));
    EXPECT_TRUE(recorder->failures.empty());
    EXPECT_EQ(center.status(), SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);

    center.cancelActionsForRegistrationInfo(world.record(kSVXOrvaleRegistrationTypePhoneNumber));
    EXPECT_TRUE(recorder->failures.empty());
    center.cancelActionsForRegistrationInfo(record);
    ASSERT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->failures[0].first, record);
    EXPECT_EQ(recorder->failures[0].second, kSVXRegistrationErrorCancelled);
    EXPECT_EQ(record->registrationStatus(), kSVXDRegistrationStatusFailed);
    EXPECT_TRUE(center.waitingRegistrations().empty());
    EXPECT_EQ(center.status(), SVXSMSIdentificationStatusIdle);
}

TEST_F(RegistrationCentersTest, TheSMSCounterIsKeptInTheConferencePreferences) {
    ASSERT_TRUE(preferences.setValue("TotalSMSAttempts", Value(4), kSVXConferencePreferencesDomain));
    auto center = makeCenter();
    EXPECT_EQ(center.numberOfSMSSent(), 4u);
    center.resetSMSCounter();
    EXPECT_EQ(center.numberOfSMSSent(), 0u);
    EXPECT_EQ(preferences.copyValue("TotalSMSAttempts", kSVXConferencePreferencesDomain), Value(0));
    // A stored counter of the wrong kind or sign reads as none sent.
    ASSERT_TRUE(preferences.setValue("TotalSMSAttempts", Value(-3), kSVXConferencePreferencesDomain));
    EXPECT_EQ(makeCenter().numberOfSMSSent(), 0u);
    ASSERT_TRUE(preferences.setValue("TotalSMSAttempts", Value("many"), kSVXConferencePreferencesDomain));
    EXPECT_EQ(makeCenter().numberOfSMSSent(), 0u);
}

}  // namespace
}  // namespace svx
