#include "daemon/accounts/registration/account_registration_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "daemon/accounts/registration/account_registration_status.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;

class FakeOwner : public SVXDAccountRegistrationOwner {
  public:
    struct Published {
        std::int64_t status;
        std::int64_t error;
        Value::Dict alertInfo;
    };

    const std::string& registrationOwnerID() const override { return id; }
    std::shared_ptr<SVXOrvaleRegistration> ownRegistration() const override { return record; }
    bool ownerRegistrationActive() const override { return active; }
    bool takesEmailResults() const override { return true; }
    void publishRegistrationStatus(std::int64_t status, std::int64_t error,
                                   const Value::Dict& info) override {
        published.push_back({status, error, info});
    }
    SVXOrvaleRegistrationController* statusRegistrationController() const override { return controller; }
    SVXOrvaleHeartbeatCenter* statusHeartbeatCenter() const override { return heartbeat; }
    void registrationAccountsChanged() override { ++accountsChanged; }

    std::string id = "U1";
    std::shared_ptr<SVXOrvaleRegistration> record = std::make_shared<SVXOrvaleRegistration>();
    bool active = true;
    std::vector<Published> published;
    SVXOrvaleRegistrationController* controller = nullptr;
    SVXOrvaleHeartbeatCenter* heartbeat = nullptr;
    int accountsChanged = 0;
};

bool holds(const std::optional<std::vector<std::shared_ptr<SVXOrvaleRegistration>>>& list,
           const std::shared_ptr<SVXOrvaleRegistration>& record) {
    return list && std::find(list->begin(), list->end(), record) != list->end();
}

TEST(AccountRegistrationStatusTest, EachRecordStatusPublishesItsAccountStatusAndKeepsItsPlaces) {
    platform::ManualDispatcher dispatcher;
    const struct {
        SVXDRegistrationStatus record;
        std::optional<std::int64_t> account;
        const char* line;
        bool tracked, authenticated, beating;
    } cases[] = {
        {-1, -1, "Setting account: U1 to failed registration", false, false, false},
        {0, 1, "Setting account: U1 to unregistered", false, false, false},
        {1, 2, "Setting account: U1 to authenticating  (Reg status: 1) (Waiting for restore)", false, false,
         false},
        {2, 2, "Setting account: U1 to authenticating  (Reg status: 2) (Waiting for push token)", false,
         false, false},
        {3, 2, "Setting account: U1 to authenticating  (Reg status: 3)", false, false, false},
        {4, 2, "Setting account: U1 to authenticating  (Reg status: 4)", false, false, false},
        {5, 2, "Setting account: U1 to authenticating  (Reg status: 5)", false, false, false},
        {6, 3, "Setting account: U1 to authenticated  (Reg status: 6)", false, true, false},
        {7, 4, "Setting account: U1 to registering  (Reg status: 7)", false, false, false},
        {8, 5, "Setting account: U1 to registered", true, false, true},
        {9, std::nullopt, nullptr, false, false, false},
    };
    // Each row starts from a record that sits everywhere, so a row that leaves a place shows it.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.record);
        platform::CapturedLog log;
        SVXOrvaleRegistrationController controller;
        SVXOrvaleHeartbeatCenter heartbeat{SVXOrvaleHeartbeatCenter::Collaborators{}};
        FakeOwner owner;
        owner.controller = &controller;
        owner.heartbeat = &heartbeat;
        const bool untouched = !tc.account;
        controller.startTrackingRegistration(owner.record);
        controller.addAuthenticatedRegistration(owner.record);
        heartbeat.addRegistrationInfo(owner.record);
        owner.record->setRegistrationStatus(tc.record);

        SVXDAccountRegistrationListener::updateRegistrationStatus(owner, 16, Value::Dict{{"t", Value("x")}});
        EXPECT_EQ(SVXDAccountStatusForRegistrationStatus(tc.record), tc.account);
        EXPECT_EQ(holds(controller.trackedRegistrations(), owner.record), untouched || tc.tracked);
        EXPECT_EQ(holds(controller.authenticatedRegistrations(), owner.record),
                  untouched || tc.authenticated);
        EXPECT_EQ(holds(heartbeat.registrations(), owner.record), untouched || tc.beating);
        EXPECT_EQ(owner.accountsChanged, untouched ? 0 : 1);
        if (untouched) {
            EXPECT_TRUE(owner.published.empty());
            EXPECT_FALSE(log.contains("Setting account"));
            continue;
        }
        ASSERT_EQ(owner.published.size(), 1u);
        EXPECT_EQ(owner.published[0].status, *tc.account);
        // Only a failed record shows its error; the alert info goes along always.
        EXPECT_EQ(owner.published[0].error, tc.record == -1 ? 16 : -1);
        EXPECT_EQ(owner.published[0].alertInfo.size(), 1u);
        EXPECT_TRUE(log.contains(tc.line));
    }
    dispatcher.runUntilIdle();
}

// Through the center: only the account's own record (the same object) counts, and only while its
// registration is active.
TEST(AccountRegistrationListenerTest, HearsOnlyItsOwnRecordWhileActive) {
    platform::ManualDispatcher dispatcher;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
         .pushHandler = &pushHandler,
         .metrics = &metrics});
    auto owner = std::make_shared<FakeOwner>();
    auto listener = std::make_shared<SVXDAccountRegistrationListener>(owner);
    center->addListener(listener);

    center->notifyRegistrationSuccess(std::make_shared<SVXOrvaleRegistration>());  // another record
    EXPECT_TRUE(owner->published.empty());

    center->notifyRegistrationSuccess(owner->record);
    ASSERT_EQ(owner->published.size(), 1u);
    EXPECT_EQ(owner->published.back().status, 5);

    center->notifyRegistrationFailure(owner->record, 6001, 16, std::nullopt, std::nullopt);
    ASSERT_EQ(owner->published.size(), 2u);
    EXPECT_EQ(owner->published.back().status, -1);
    EXPECT_EQ(owner->published.back().error, 16);

    owner->active = false;
    center->notifyRegistrationSuccess(owner->record);
    EXPECT_EQ(owner->published.size(), 2u);
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
