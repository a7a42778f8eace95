// The SMS center's identification on the manual clock, against the scripted telephony service.
#include "daemon/registration/control/orvale_sms_registration_center.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/dunmara.h"
#include "platform/entitlement_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/push_handler.h"
#include "platform/user_notification_fake.h"

namespace svx {
namespace {

using platform::Value;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;

constexpr const char* kNumber = "+15550001";
const Value::Data kSignature{'s', 'e', 'c', 'r', 'e', 't', '-', 's', 'i', 'g'};

class FakeEntitlements final : public platform::EntitlementSupport {
  public:
    Value::Dict registrationState() override { return state; }
    Value::Dict state{{platform::VroDqtRegistrationStatusCanRegisterKey, Value(1)}};
};

class FakeNetwork final : public platform::MobileNetworkManager {
  public:
    bool isAirplaneModeEnabled() override { return airplaneMode; }
    bool airplaneMode = false;
};

struct Recorder : SVXOrvaleSMSRegistrationCenterListener {
    struct Success {
        Registration registration;
        std::string number;
        std::string token;
    };
    void centerSucceededIdentification(SVXOrvaleSMSRegistrationCenter&, const Registration& registration,
                                       const std::string& phoneNumber, const std::string& token) override {
        successes.push_back({registration, phoneNumber, token});
    }
    void centerFailedIdentification(SVXOrvaleSMSRegistrationCenter&, const Registration& registration,
                                    SVXRegistrationError error) override {
        failures.emplace_back(registration, error);
    }
    void centerNeedsNewIdentification(SVXOrvaleSMSRegistrationCenter&) override { ++needsNew; }

    std::vector<Success> successes;
    std::vector<std::pair<Registration, SVXRegistrationError>> failures;
    int needsNew = 0;
};

// One center with its fakes, on its own manual clock (one rig at a time).
struct Rig {
    Rig() {
        world.device.smsIdentification = true;
        world.device.simInserted = true;
        push.setPushToken(Value::Data{0xaa, 0xbb});
    }

    SVXOrvaleSMSRegistrationCenter& makeCenter() {
        center =
            std::make_unique<SVXOrvaleSMSRegistrationCenter>(SVXOrvaleSMSRegistrationCenter::Collaborators{
                .deviceSupport = &world.device,
                .preferences = &preferences,
                .pushHandler = &push,
                .dunmara = &dunmara,
                .entitlementSupport = &entitlements,
                .mobileNetworkManager = &network,
                .systemMonitor = &world.monitor,
                .notificationCenter = &notifications,
                .brimmond = &world.brimmond,
                .userNotifications = &userNotifications,
                .trackedRegistrations = [this] { return tracked; },
                .activeRegistrations = [this] { return active; },
                .requiresVelkorMigration = [this] { return velkorPending; },
                .checkHeartbeat = [this] { ++heartbeatChecks; },
            });
        center->addListener(recorder);
        return *center;
    }

    Registration phoneRecord(std::string serviceType = SVXRegistrationServiceTypeQuillo) {
        auto r = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
        r->setServiceType(std::move(serviceType));
        return r;
    }

    // Starts identification of `record` and has the SMS go out and be confirmed: status 3.
    void sendAndConfirm(const Registration& record, std::optional<double> responseTimeout = std::nullopt) {
        center->sendRegistration(record);
        ASSERT_EQ(center->status(), SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery);
        dunmara.postRequestFinished(true, responseTimeout);
        ASSERT_EQ(center->status(), SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse);
    }

    // The status lines logged so far, in order.
    std::vector<std::string> statusLines() const {
        std::vector<std::string> out;
        for (const auto& record : log.records())
            if (record.message.find(". Setting SMS status to: ") != std::string::npos)
                out.push_back(record.message);
        return out;
    }
    // The delay of the last heartbeat scheduled since the log was cleared; empty when none was.
    std::string lastScheduledHeartbeat() const {
        std::string out;
        for (const auto& record : log.records())
            if (record.message.starts_with("Scheduling heartbeat in "))
                out = record.message.substr(std::string("Scheduling heartbeat in ").size());
        return out;
    }

    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    testing::RecordWorld world;
    platform::InMemoryPreferences preferences;
    platform::PushHandler push;
    platform::FakeDunmara dunmara;
    FakeEntitlements entitlements;
    FakeNetwork network;
    platform::NotificationCenter notifications;
    platform::RecordingUserNotificationCenter userNotifications;
    std::optional<SVXOrvaleSMSRegistrationCenter::RegistrationList> tracked;
    std::optional<SVXOrvaleSMSRegistrationCenter::RegistrationList> active;
    bool velkorPending = false;
    int heartbeatChecks = 0;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<SVXOrvaleSMSRegistrationCenter> center;
};

class SMSCenterTest : public ::testing::Test, public Rig {};

TEST_F(SMSCenterTest, ARoundTripIdentifiesEveryWaitingRecordWithItsStatusLines) {
    makeCenter();
    auto first = phoneRecord();
    auto second = phoneRecord();
    auto registered = phoneRecord();
    registered->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    center->sendRegistration(first);
    center->sendRegistration(second);
    center->sendRegistration(registered);
    // One request went out, with the push token and the count so far; the others wait with it.
    ASSERT_EQ(dunmara.sentRequests().size(), 1u);
    EXPECT_EQ(dunmara.sentRequests()[0],
              (Value::Dict{{platform::kDqtPhoneNumberRegistrationTokenKey, Value(Value::Data{0xaa, 0xbb})},
                           {platform::kDqtPhoneNumberRegistrationAttemptCountKey, Value(0)}}));
    EXPECT_EQ(center->waitingRegistrations().size(), 3u);
    EXPECT_TRUE(center->hasDeliveryHold());
    EXPECT_EQ(center->pendingResponseWatches(), 1u);

    dunmara.postRequestFinished(true);
    EXPECT_EQ(center->numberOfSMSSent(), 1u);
    EXPECT_EQ(preferences.copyValue("TotalSMSAttempts", kSVXConferencePreferencesDomain), Value(1));

    dunmara.postResponse(Value(kNumber), Value(kSignature),
                         Value(platform::FakeDunmara::kResponseStatusSuccessValue));
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusIdle);
    EXPECT_TRUE(recorder->successes.empty());  // the records are updated on the next turn
    dispatcher.runUntilIdle();

    const std::string token = platform::VroStringFromBaseData(kSignature);
    ASSERT_EQ(recorder->successes.size(), 3u);
    const std::vector<Registration> records{first, second, registered};
    for (std::size_t i = 0; i < 3; ++i) {
        const Registration& record = records[i];
        EXPECT_EQ(recorder->successes[i].registration, record);
        EXPECT_EQ(recorder->successes[i].number, kNumber);
        EXPECT_EQ(recorder->successes[i].token, token);
        EXPECT_EQ(record->mainID(), kNumber);
    }
    EXPECT_EQ(first->registrationStatus(), kSVXDRegistrationStatusAuthenticated);
    EXPECT_EQ(registered->registrationStatus(), kSVXDRegistrationStatusRegistered);
    EXPECT_TRUE(center->waitingRegistrations().empty());
    EXPECT_EQ(center->pendingResponseWatches(), 0u);
    // A success does not lower the count, and the hold outlives the result.
    EXPECT_EQ(center->numberOfSMSSent(), 1u);
    EXPECT_TRUE(center->hasDeliveryHold());

    EXPECT_EQ(statusLines(), (std::vector<std::string>{
                                 "1. Setting SMS status to: SVXSMSIdentificationStatusIdle",
                                 "7. Setting SMS status to: "
                                 "SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification",
                                 "8. Setting SMS status to: "
                                 "SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery",
                                 "6. Setting SMS status to: "
                                 "SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery",
                                 "11. Setting SMS status to: "
                                 "SVXSMSIdentificationStatusWaitingSMSIdentityVerificationResponse",
                                 "12. Setting SMS status to: SVXSMSIdentificationStatusIdle",
                                 "3. Setting SMS status to: SVXSMSIdentificationStatusIdle",
                             }));
    // The signature never reaches a log line, in any form.
    const std::string raw(kSignature.begin(), kSignature.end());
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find(raw), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
    }
}

TEST_F(SMSCenterTest, RepliesOutOfTurnAndResultsForDisabledOrNoRecords) {
    makeCenter();
    auto disabled = phoneRecord();
    disabled->setIsDisabled(true);
    auto enabled = phoneRecord();
    center->sendRegistration(disabled);
    center->sendRegistration(enabled);
    // Before the delivery is confirmed a reply is dropped after its alert.
    dunmara.postResponse(Value(kNumber), Value(kSignature));
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Registration SMS - Received registration SMS"));
    EXPECT_TRUE(log.contains("Discarding registration request response"));
    EXPECT_TRUE(recorder->successes.empty());
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery);

    // A disabled record is neither raised nor reported; the others are.
    dunmara.postRequestFinished(true);
    dunmara.postResponse(Value(kNumber), Value(kSignature));
    dispatcher.runUntilIdle();
    ASSERT_EQ(recorder->successes.size(), 1u);
    EXPECT_EQ(recorder->successes[0].registration, enabled);
    EXPECT_NE(disabled->registrationStatus(), kSVXDRegistrationStatusAuthenticated);
    EXPECT_TRUE(log.contains("Not reflecting back succeeded identification, registration is disabled"));

    // With nothing waiting, a confirmation fails no record and resets the count.
    dispatcher.advance(360);
    center->sendRegistration(enabled);
    ASSERT_EQ(dunmara.sentRequests().size(), 2u);
    center->cancelActionsForRegistrationInfo(enabled);
    dunmara.postRequestFinished(true);
    EXPECT_EQ(center->numberOfSMSSent(), 0u);
    EXPECT_EQ(recorder->failures.size(), 1u);  // the cancel; the confirmation fails no record
}

TEST_F(SMSCenterTest, TheDeliveryHoldBlocksTheNextSMSFor360sThenTheHeartbeatFollowsIn5s) {
    makeCenter();
    auto record = phoneRecord();
    // A passing error: back to waiting to begin, but the hold and the watch are armed.
    dunmara.queueSendResult({platform::kDqtErrorDomainService, 7});
    center->sendRegistration(record);
    ASSERT_EQ(dunmara.sentRequests().size(), 1u);
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
    EXPECT_TRUE(
        log.contains("5. Setting SMS status to: "
                     "SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification"));
    EXPECT_TRUE(log.contains("Error sending phone number registration request: (1:7)"));

    center->sendRegistration(phoneRecord());
    EXPECT_TRUE(
        log.contains("Can't send Phone Number Validation requests right now, need to wait for timeout"));
    EXPECT_EQ(dunmara.sentRequests().size(), 1u);

    dispatcher.advance(359);
    EXPECT_TRUE(center->hasDeliveryHold());
    EXPECT_FALSE(center->hasPendingHeartbeat());
    log.clear();
    dispatcher.advance(1);
    EXPECT_FALSE(center->hasDeliveryHold());
    EXPECT_EQ(lastScheduledHeartbeat(), "5.000000 seconds");
    dispatcher.advance(4.9);
    EXPECT_EQ(dunmara.sentRequests().size(), 1u);
    dispatcher.advance(0.1);
    EXPECT_EQ(dunmara.sentRequests().size(), 2u);
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery);
}

TEST_F(SMSCenterTest, AnExpiredResponseWatchCountsAsOneFailedDelivery) {
    makeCenter();
    auto record = phoneRecord();
    sendAndConfirm(record, 100);
    EXPECT_TRUE(
        log.contains("    ** kDqtPhoneNumberRegistrationResponseTimeout was present and defined as: 100"));
    dispatcher.advance(99);
    EXPECT_EQ(center->smsRetries(), 0u);
    dispatcher.advance(1);
    EXPECT_TRUE(log.contains("Timed out waiting for Phone Number Validation response"));
    EXPECT_EQ(center->smsRetries(), 1u);
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
    EXPECT_TRUE(recorder->failures.empty());
    // The 20 s retry heartbeat meets the hold of the first send; once it clears, the next SMS goes.
    dispatcher.advance(20);
    EXPECT_EQ(dunmara.sentRequests().size(), 1u);
    dispatcher.advance(360 - 120 + 5);
    EXPECT_EQ(dunmara.sentRequests().size(), 2u);
    ASSERT_EQ(dunmara.sentRequests()[1].at(platform::kDqtPhoneNumberRegistrationAttemptCountKey), Value(1));
    // The watch of the first send was cancelled by its confirmation: only the new one is pending.
    EXPECT_EQ(center->pendingResponseWatches(), 1u);
}

TEST_F(SMSCenterTest, TwentyFailedDeliveriesAreRetriedAndTheTwentyFirstFailsEveryRecord) {
    makeCenter();
    auto first = phoneRecord();
    auto second = phoneRecord();
    center->sendRegistration(first);
    center->sendRegistration(second);
    for (int i = 0; i < 20; ++i) {
        dunmara.postRequestFinished(false);
        ASSERT_TRUE(recorder->failures.empty()) << i;
        EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
    }
    EXPECT_EQ(center->smsRetries(), 20u);
    dunmara.postRequestFinished(false);
    ASSERT_EQ(recorder->failures.size(), 2u);
    EXPECT_EQ(recorder->failures[0], std::pair(first, kSVXRegistrationErrorTooManySMSDeliveryFailures));
    EXPECT_EQ(recorder->failures[1], std::pair(second, kSVXRegistrationErrorTooManySMSDeliveryFailures));
    EXPECT_EQ(center->smsRetries(), 0u);
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusIdle);
    EXPECT_TRUE(log.contains("10. Setting SMS status to: SVXSMSIdentificationStatusIdle"));
}

// Every way identification gives up: the error, every waiting record failed at -1, the center idle
// with no heartbeat.
TEST(SMSCenterTables, FailureTable) {
    struct Case {
        const char* name;
        SVXRegistrationError error;
        std::function<void(Rig&)> before;  // before the center is made
        std::function<void(Rig&, const Registration&)> act;
        std::function<void(Rig&)> after;
    };
    const auto none = [](Rig&) {};
    const std::vector<Case> cases{
        {"cancelled", kSVXRegistrationErrorCancelled, none,
         [](Rig& t, const Registration& r) {
             t.center->sendRegistration(r);
             t.center->cancelActionsForRegistrationInfo(r);
         },
         [](Rig& t) { EXPECT_TRUE(t.log.contains("13. Setting SMS status to: ")); }},
        {"user refused the carrier-charge warning", kSVXRegistrationErrorDeniedByUser,
         [](Rig& t) {
             ASSERT_TRUE(
                 t.preferences.setValue("RegistrationOptInRequired", Value(true), "com.orvale.carrier"));
         },
         [](Rig& t, const Registration& r) {
             t.center->sendRegistration(r);
             t.userNotifications.respond(0, platform::UserNoticeResponse::Alternate);
         },
         [](Rig& t) { EXPECT_TRUE(t.dunmara.sentRequests().empty()); }},
        {"20 SMS already delivered", kSVXRegistrationErrorDeliveredTooManySMS,
         [](Rig& t) {
             ASSERT_TRUE(
                 t.preferences.setValue("TotalSMSAttempts", Value(20), kSVXConferencePreferencesDomain));
         },
         [](Rig& t, const Registration& r) { t.center->sendRegistration(r); },
         [](Rig& t) {
             EXPECT_TRUE(t.dunmara.sentRequests().empty());
             EXPECT_EQ(t.dunmara.signalQueries(), 0u);
             EXPECT_EQ(t.preferences.copyValue("TotalSMSAttempts", kSVXConferencePreferencesDomain),
                       Value(0));
         }},
        {"telephony says stop", kSVXRegistrationErrorDeliveredTooManySMS,
         [](Rig& t) {
             ASSERT_TRUE(
                 t.preferences.setValue("TotalSMSAttempts", Value(4), kSVXConferencePreferencesDomain));
             t.dunmara.queueSendResult(
                 {platform::kDqtErrorDomainService, platform::kDqtErrorNoMoreRegistrationRequests});
         },
         [](Rig& t, const Registration& r) { t.center->sendRegistration(r); },
         [](Rig& t) {
             EXPECT_EQ(t.center->numberOfSMSSent(), 0u);
             EXPECT_FALSE(t.center->hasDeliveryHold());
         }},
        {"21st failed delivery", kSVXRegistrationErrorTooManySMSDeliveryFailures, none,
         [](Rig& t, const Registration& r) {
             t.center->sendRegistration(r);
             for (int i = 0; i < 21; ++i)
                 t.dunmara.postRequestFinished(false);
         },
         none},
        {"signature not a byte buffer", kSVXRegistrationErrorGarbageSignature, none,
         [](Rig& t, const Registration& r) {
             t.sendAndConfirm(r);
             t.dunmara.postResponse(Value(kNumber), Value("not bytes"));
             t.dispatcher.runUntilIdle();
         },
         none},
        {"number not a string (signature bad too)", kSVXRegistrationErrorGarbagePhoneNumber, none,
         [](Rig& t, const Registration& r) {
             t.sendAndConfirm(r);
             t.dunmara.postResponse(Value(15550001), Value(12));
             t.dispatcher.runUntilIdle();
         },
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        c.before(t);
        t.makeCenter();
        auto first = t.phoneRecord();
        c.act(t, first);
        ASSERT_EQ(t.recorder->failures.size(), 1u);
        EXPECT_EQ(t.recorder->failures[0], std::pair(first, c.error));
        EXPECT_EQ(first->registrationStatus(), kSVXDRegistrationStatusFailed);
        EXPECT_TRUE(t.center->waitingRegistrations().empty());
        EXPECT_EQ(t.center->status(), SVXSMSIdentificationStatusIdle);
        EXPECT_FALSE(t.center->hasPendingHeartbeat());
        c.after(t);
    }
}

TEST_F(SMSCenterTest, TheCarrierChargeWarningAnsweredOKSendsAndIsNotAskedAgainUntilAResult) {
    ASSERT_TRUE(preferences.setValue("RegistrationOptInRequired", Value(true), "com.orvale.carrier"));
    makeCenter();
    center->sendRegistration(phoneRecord(SVXRegistrationServiceTypeVistro));
    center->sendRegistration(phoneRecord(SVXRegistrationServiceTypeVistro));
    ASSERT_EQ(userNotifications.posted().size(), 1u);
    EXPECT_TRUE(log.contains("Phone Number Validation Request Notification request is up"));
    const platform::UserNotice notice = userNotifications.posted()[0];
    EXPECT_EQ(notice.identifier, "Registration");
    EXPECT_EQ(notice.title, "Vistro");
    EXPECT_EQ(notice.message, "Your carrier may charge for SMS messages used to activate Vistro.");
    EXPECT_EQ(notice.defaultButton, "OK");
    EXPECT_EQ(notice.alternateButton, "Cancel");
    EXPECT_TRUE(dunmara.sentRequests().empty());

    userNotifications.respond(0, platform::UserNoticeResponse::Default);
    EXPECT_EQ(dunmara.sentRequests().size(), 1u);
    // A failed delivery and its retry: the accepted warning is not shown again.
    dunmara.postRequestFinished(false);
    dispatcher.advance(360 + 5);
    EXPECT_EQ(dunmara.sentRequests().size(), 2u);
    EXPECT_EQ(userNotifications.posted().size(), 1u);
    EXPECT_TRUE(recorder->failures.empty());
}

TEST_F(SMSCenterTest, IdentificationGoesOnAfterTheTelephonyDaemonDiesAndComesBack) {
    makeCenter();
    EXPECT_EQ(dunmara.connectionsMade(), 1u);
    auto record = phoneRecord();
    dunmara.queueSendResult({platform::kDqtErrorDomainDaemonGone, 0});
    center->sendRegistration(record);
    ASSERT_EQ(dunmara.sentRequests().size(), 1u);
    // Nothing went out: no hold, no watch, and back to waiting to begin.
    EXPECT_FALSE(center->hasDeliveryHold());
    EXPECT_EQ(center->pendingResponseWatches(), 0u);
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
    EXPECT_TRUE(
        log.contains("5. Setting SMS status to: "
                     "SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification"));
    // While it is gone, attempts wait.
    dunmara.setDaemonAlive(false);
    center->sendRegistration(phoneRecord());
    EXPECT_TRUE(log.contains("     ==> Ballisk is dead, waiting..."));
    dispatcher.advance(600);
    EXPECT_EQ(dunmara.sentRequests().size(), 1u);

    log.clear();
    dunmara.restartDaemon(world.brimmond);
    dispatcher.runUntilIdle();
    EXPECT_EQ(dunmara.connectionsMade(), 2u);
    EXPECT_EQ(lastScheduledHeartbeat(), "20.000000 seconds");
    dispatcher.advance(20);
    ASSERT_EQ(dunmara.sentRequests().size(), 2u);
    EXPECT_EQ(center->status(), SVXSMSIdentificationStatusWaitingSMSIdentityVerificationDelivery);
    dunmara.postRequestFinished(true);
    dunmara.postResponse(Value(kNumber), Value(kSignature));
    dispatcher.runUntilIdle();
    EXPECT_EQ(recorder->successes.size(), 2u);
}

TEST(SMSCenterTables, TheReplyStatusFailsTheDeliveryTwoSecondsLaterOnlyWhenBothNamesExist) {
    struct Case {
        bool statusKey;
        bool successValue;
        bool failed;
    };
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        SCOPED_TRACE(::testing::Message() << c.statusKey << c.successValue);
        Rig t;
        t.dunmara.setWeakLinkedNames(c.statusKey, c.successValue);
        t.makeCenter();
        t.sendAndConfirm(t.phoneRecord());
        t.dunmara.postResponse(Value(kNumber), Value(kSignature),
                               Value(platform::FakeDunmara::kResponseStatusFailedValue));
        t.dispatcher.runUntilIdle();
        if (c.failed) {
            EXPECT_TRUE(t.recorder->successes.empty());
            EXPECT_EQ(t.center->smsRetries(), 0u);
            t.dispatcher.advance(2);
            EXPECT_EQ(t.center->smsRetries(), 1u);
            EXPECT_EQ(t.center->status(), SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
        } else {
            EXPECT_EQ(t.recorder->successes.size(), 1u);
        }
    }
}

// The phone-number check: a tracked phone-number record's number against the SIM's.
TEST_F(SMSCenterTest, PhoneNumberCheckTable) {
    struct Case {
        std::optional<std::string> oldNumber;
        std::optional<std::string> newNumber;
        bool newIdentification;
    };
    const std::vector<Case> cases{
        {"+15550001", "+15550001", false},
        {"15550001", "+15550001", false},  // the SIM's "+" goes
        {"+15550001", "15550001", false},  // and the record's
        {"tel:+15550001", "15550001", false},
        {"15550001", "5550001", false},   // the old contains the new
        {"5550001", "+15550001", false},  // the new contains the old
        {"15550001", "15550002", true},
        {"", "15550001", true},
        {"15550001", "", true},
        {std::nullopt, "15550001", true},
        {"15550001", std::nullopt, true},
        {"+", "+", true},  // nothing left of the SIM's number
    };
    makeCenter();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.oldNumber.value_or("(none)") << " / " << c.newNumber.value_or("(none)"));
        auto record = phoneRecord();
        record->setPhoneNumber(c.oldNumber);
        tracked = SVXOrvaleSMSRegistrationCenter::RegistrationList{record, world.record()};
        entitlements.state.erase(platform::VroDqtRegistrationStatusPhoneNumberKey);
        if (c.newNumber)
            entitlements.state[platform::VroDqtRegistrationStatusPhoneNumberKey] = Value(*c.newNumber);
        const int before = recorder->needsNew;
        const int checksBefore = heartbeatChecks;
        dunmara.postPhoneNumberChanged();
        EXPECT_EQ(recorder->needsNew - before, c.newIdentification ? 1 : 0);
        EXPECT_EQ(heartbeatChecks - checksBefore, 1);
    }

    // With no tracked phone-number record the active ones count; with neither, nothing is checked.
    auto activeRecord = phoneRecord();
    activeRecord->setPhoneNumber(std::string("19990000"));
    tracked = SVXOrvaleSMSRegistrationCenter::RegistrationList{world.record()};
    active = SVXOrvaleSMSRegistrationCenter::RegistrationList{activeRecord};
    entitlements.state[platform::VroDqtRegistrationStatusPhoneNumberKey] = Value("15550001");
    const int before = recorder->needsNew;
    dunmara.postPhoneNumberRegistrationStateChanged();
    EXPECT_EQ(recorder->needsNew, before + 1);
    active.reset();
    dunmara.postPhoneNumberRegistrationStateChanged();
    EXPECT_EQ(recorder->needsNew, before + 1);
    EXPECT_TRUE(log.contains("** Found no tracked Phone Number registration"));
    // A disabled record asks for nothing.
    activeRecord->setIsDisabled(true);
    active = SVXOrvaleSMSRegistrationCenter::RegistrationList{activeRecord};
    dunmara.postPhoneNumberChanged();
    EXPECT_EQ(recorder->needsNew, before + 1);
}

TEST_F(SMSCenterTest, ThePhoneNumberCheckIsOwedUntilItsGatesPass) {
    makeCenter();
    auto record = phoneRecord();
    record->setPhoneNumber(std::string("15550001"));
    tracked = SVXOrvaleSMSRegistrationCenter::RegistrationList{record};
    entitlements.state[platform::VroDqtRegistrationStatusPhoneNumberKey] = Value("15550002");
    velkorPending = true;
    dunmara.postPhoneNumberChanged();
    EXPECT_TRUE(log.contains("****** Under first lock and velkor upgrade pending, bailing"));
    EXPECT_EQ(recorder->needsNew, 0);
    // The owed check lets the migration's heartbeat run while idle, and it runs the check.
    velkorPending = false;
    notifications.post(SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete);
    dispatcher.advance(20);
    EXPECT_EQ(recorder->needsNew, 1);
    EXPECT_TRUE(log.contains("     ==> Checking phone number state of affairs"));
}

// What each notice asks of the heartbeat, for a center waiting to begin its next attempt (a send
// that met a passing error) and for an idle one.
TEST(SMSCenterTables, NoticeTable) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> post;
        const char* waiting;  // the heartbeat asked for while identification is under way
        const char* idle;     // and while idle
    };
    const auto local = [](const char* name) { return [name](Rig& t) { t.notifications.post(name); }; };
    const std::vector<Case> cases{
        {"airplane mode off", local(platform::YrxMobileNetworkManagerAirplaneModeChangedNotification),
         "5.000000 seconds", ""},
        {"airplane mode on",
         [](Rig& t) {
             t.network.airplaneMode = true;
             t.notifications.post(platform::YrxMobileNetworkManagerAirplaneModeChangedNotification);
         },
         "", ""},
        {"registration state", local(platform::VroDqtRegistrationStatusChangedNotification),
         "5.000000 seconds", ""},
        {"device ID", local(platform::VistroDeviceRegistrationStateChangedNotification), "5.000000 seconds",
         ""},
        {"registration state, SIM cannot register",
         [](Rig& t) {
             t.entitlements.state.clear();
             t.notifications.post(platform::VroDqtRegistrationStatusChangedNotification);
         },
         "", ""},
        {"velkor migration complete", local(SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete),
         "20.000000 seconds", ""},
        {"velkor migration still pending",
         [](Rig& t) {
             t.velkorPending = true;
             t.notifications.post(SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete);
         },
         "", ""},
        {"telephony daemon ready",
         [](Rig& t) { (void)t.world.brimmond.post(platform::kDqtDaemonReadyNotification); },
         "20.000000 seconds", ""},
        {"restored from backup",
         [](Rig& t) {
             ASSERT_TRUE(
                 t.preferences.setValue("restoredFromBackup", Value(true), kSVXConferencePreferencesDomain));
             t.world.monitor.simulateDataMigrationFinishedForTesting();
         },
         "20.000000 seconds", ""},
        {"migration without restore",
         [](Rig& t) { t.world.monitor.simulateDataMigrationFinishedForTesting(); }, "", ""},
        {"backup stopped", [](Rig& t) { t.center->systemDidStopBackup(); }, "5.000000 seconds", ""},
        {"carrier changed", [](Rig& t) { (void)t.world.brimmond.post("NewCarrierNotification"); }, "", ""},
        {"daemon shutting down", local(SVXDaemonShutdownNotification), "", ""},
    };
    for (bool underWay : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (underWay ? " (under way)" : " (idle)"));
            Rig t;
            t.world.monitor.setDataMigrationFinishedForTesting(false);
            t.makeCenter();
            if (underWay) {
                t.dunmara.queueSendResult({platform::kDqtErrorDomainService, 1});
                t.center->sendRegistration(t.phoneRecord());
                ASSERT_EQ(t.center->status(),
                          SVXSMSIdentificationStatusWaitingToBeginSMSIdentityVerification);
            }
            ASSERT_FALSE(t.center->hasPendingHeartbeat());
            t.log.clear();
            c.post(t);
            t.dispatcher.runUntilIdle();
            EXPECT_EQ(t.lastScheduledHeartbeat(), underWay ? c.waiting : c.idle);
            EXPECT_EQ(t.center->hasPendingHeartbeat(), !t.lastScheduledHeartbeat().empty());
        }
    }
}

TEST_F(SMSCenterTest, ACarrierChangeResetsTheCarrierCacheAndStartsPendingRecords) {
    makeCenter();
    EXPECT_TRUE(center->carrierSupportsShortCode());
    ASSERT_TRUE(preferences.setValue("RegistrationOptInRequired", Value(true), "com.orvale.carrier"));
    EXPECT_TRUE(center->carrierSupportsShortCode());  // cached
    (void)world.brimmond.post("NewOperatorNotification");
    dispatcher.runUntilIdle();
    EXPECT_TRUE(log.contains("Operator Changed"));
    EXPECT_TRUE(log.contains("   Registration is supported, but we're idle..."));
    EXPECT_FALSE(center->carrierSupportsShortCode());
}

TEST_F(SMSCenterTest, WithoutSMSIdentificationNoConnectionIsMadeAndTheReadyNoticeCancelsTheHeartbeat) {
    world.device.smsIdentification = false;
    makeCenter();
    EXPECT_EQ(dunmara.connectionsMade(), 0u);
    center->sendRegistration(phoneRecord());
    EXPECT_TRUE(dunmara.sentRequests().empty());
    // Nothing observes the ready notice on such a device; were it heard, it would still make no
    // connection and leave no heartbeat.
    center->balliskAlive();
    EXPECT_EQ(dunmara.connectionsMade(), 0u);
    EXPECT_FALSE(center->hasPendingHeartbeat());
}

}  // namespace
}  // namespace svx
