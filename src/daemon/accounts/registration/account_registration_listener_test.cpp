#include "daemon/accounts/registration/account_registration_listener.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daemon/accounts/registration/account_registration_status.h"
#include "daemon/registration/control/orvale_registration.h"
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

    std::string id = "U1";
    std::shared_ptr<SVXOrvaleRegistration> record = std::make_shared<SVXOrvaleRegistration>();
    bool active = true;
    std::vector<Published> published;
};

TEST(AccountRegistrationStatusTest, EachRecordStatusPublishesItsAccountStatus) {
    const struct {
        SVXDRegistrationStatus record;
        std::optional<std::int64_t> account;
        const char* line;
    } cases[] = {
        {-1, -1, "Setting account: U1 to failed registration"},
        {0, 1, "Setting account: U1 to unregistered"},
        {1, 2, "Setting account: U1 to authenticating  (Reg status: 1) (Waiting for restore)"},
        {2, 2, "Setting account: U1 to authenticating  (Reg status: 2) (Waiting for push token)"},
        {3, 2, "Setting account: U1 to authenticating  (Reg status: 3)"},
        {5, 2, "Setting account: U1 to authenticating  (Reg status: 5)"},
        {6, 3, "Setting account: U1 to authenticated  (Reg status: 6)"},
        {7, 4, "Setting account: U1 to registering  (Reg status: 7)"},
        {8, 5, "Setting account: U1 to registered"},
        {9, std::nullopt, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.record);
        platform::CapturedLog log;
        FakeOwner owner;
        owner.record->setRegistrationStatus(tc.record);
        SVXDAccountRegistrationListener::updateRegistrationStatus(owner, 16, Value::Dict{{"t", Value("x")}});
        EXPECT_EQ(SVXDAccountStatusForRegistrationStatus(tc.record), tc.account);
        if (!tc.account) {
            EXPECT_TRUE(owner.published.empty());
            continue;
        }
        ASSERT_EQ(owner.published.size(), 1u);
        EXPECT_EQ(owner.published[0].status, *tc.account);
        // Only a failed record shows its error; the alert info goes along always.
        EXPECT_EQ(owner.published[0].error, tc.record == -1 ? 16 : -1);
        EXPECT_EQ(owner.published[0].alertInfo.size(), 1u);
        EXPECT_TRUE(log.contains(tc.line));
    }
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
