#include "daemon/accounts/orvale_id_notification_center.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

TEST(OrvaleIDNotificationCenterTest, AnAvailableHandleReportNeverCallsItsCompletionBlock) {
    platform::ManualDispatcher dispatcher;
    auto& center = SVXOrvaleIDNotificationCenter::sharedInstance();
    EXPECT_EQ(&center, &SVXOrvaleIDNotificationCenter::sharedInstance());

    int calls = 0;
    // Held only by the block: the center must let it go, not keep it for later.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    center.addAvailableNotificationForSession("account-1", "user@example.com", "mailto:other@example.com",
                                              "Kitchen Watch", "com.orvale.tesmor",
                                              [&calls, token = std::move(token)] { ++calls; });
    center.addAvailableNotificationForSession(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, [&calls] { ++calls; });
    center.addAvailableNotificationForSession("account-1", "", "", "", "", nullptr);
    center.addUsageNotificationForSession("account-1", "user@example.com", "tel:+15555550100", "New Watch",
                                          "W1,2", "com.orvale.qev");
    center.addUsageNotificationForSession(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
    // Nothing was scheduled to call the blocks later either.
    EXPECT_EQ(dispatcher.pendingCount(), 0u);
    dispatcher.runUntilIdle();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace svx
