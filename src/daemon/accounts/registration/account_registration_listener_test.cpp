#include "daemon/accounts/registration/account_registration_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/registration_metrics.h"

namespace svx {
namespace {

using platform::Value;

class FakeOwner : public SVXDAccountRegistrationOwner {
  public:
    struct Update {
        std::int64_t error;
        std::optional<Value::Dict> info;
    };

    const std::string& registrationOwnerID() const override { return id; }
    std::shared_ptr<SVXOrvaleRegistration> ownRegistration() const override { return record; }
    bool ownerRegistrationActive() const override { return active; }
    bool takesEmailResults() const override { return true; }
    void updateRegistrationStatusWithError(std::int64_t error,
                                           const std::optional<Value::Dict>& info) override {
        updates.push_back({error, info});
    }

    std::string id = "U1";
    std::shared_ptr<SVXOrvaleRegistration> record = std::make_shared<SVXOrvaleRegistration>();
    bool active = true;
    std::vector<Update> updates;
};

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
    EXPECT_TRUE(owner->updates.empty());

    // The account publishes; the listener only hands on the error and the alert info.
    center->notifyRegistrationSuccess(owner->record);
    ASSERT_EQ(owner->updates.size(), 1u);
    EXPECT_EQ(owner->updates.back().error, -1);

    center->notifyRegistrationFailure(owner->record, 6001, 16, std::nullopt, std::nullopt);
    ASSERT_EQ(owner->updates.size(), 2u);
    EXPECT_EQ(owner->updates.back().error, 16);
    EXPECT_EQ(owner->record->registrationStatus(), kSVXDRegistrationStatusFailed);

    owner->active = false;
    center->notifyRegistrationSuccess(owner->record);
    EXPECT_EQ(owner->updates.size(), 2u);
    dispatcher.runUntilIdle();
}

}  // namespace
}  // namespace svx
