#include "daemon/registration/server/orvale_svx_registration_center.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

TEST(RegistrationCenterTest, HardDeregistrationCompletesOnceLaterOnTheMainQueue) {
    platform::ManualDispatcher dispatcher;
    platform::CapturedLog log;
    SVXOrvaleSVXRegistrationCenter center;
    int completions = 0;
    bool onMain = false;
    center.sendHardDeregisterCompletionBlock([&] {
        ++completions;
        onMain = platform::Queue::main().isCurrent();
    });
    EXPECT_EQ(completions, 0);  // never inside the call
    dispatcher.runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(log.contains("Sending hard deregistration now..."));
}

}  // namespace
}  // namespace svx
