#include "platform/message_delivery.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/manual_dispatcher.h"

namespace svx::platform {
namespace {

class EmptyMessage : public VroSVXMessage {
  public:
    std::string bagKey() const override { return "id-test"; }
    std::shared_ptr<VroSVXMessage> copy() const override { return std::make_shared<EmptyMessage>(*this); }
};

TEST(MessageDeliveryTest, TheHTTPDeliveryFailsEveryRequestOnItsQueueNeverInsideTheCall) {
    ManualDispatcher dispatcher;
    auto delivery = MessageDelivery::createHTTP("test-agent", Queue::main());
    auto message = std::make_shared<EmptyMessage>();
    std::vector<std::optional<Error>> errors;
    message->setCompletionBlock(
        [&](const std::shared_ptr<VroSVXMessage>& sent, const std::optional<Error>& error) {
            EXPECT_EQ(sent.get(), message.get());
            errors.push_back(error);
        });

    EXPECT_FALSE(delivery->sendMessage(message));
    EXPECT_TRUE(errors.empty());
    dispatcher.runUntilIdle();
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0]);
    EXPECT_EQ(errors[0]->domain(), kMessageDeliveryErrorDomain);
    EXPECT_EQ(errors[0]->code(), kMessageDeliveryErrorNoServer);
}

}  // namespace
}  // namespace svx::platform
