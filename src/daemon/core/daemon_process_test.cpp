#include "daemon/core/daemon_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/log.h"
#include "platform/queue.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

// An exception that escapes a main-queue task must end the daemon with a failure status and a
// crash report, never look like a clean exit.
TEST(DaemonProcessTest, AnExceptionOnTheMainQueueIsAFailureWithACrashReport) {
    platform::ScopedTestRoot root;
    platform::CapturedLog log;
    platform::Queue::main().async([] { throw std::runtime_error("broken invariant"); });

    EXPECT_EQ(SVXDaemonProcess::runMainLoopReportingExceptions(), EXIT_FAILURE);
    EXPECT_TRUE(log.contains("SVXAgent exception caught on main thread: broken invariant"));

    const auto reports = platform::Roots::devicePath("/var/mobile/Library/Logs/CrashReporter");
    ASSERT_TRUE(reports);
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(*reports)) {
        std::ifstream in(entry.path());
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find("broken invariant"), std::string::npos);
}

}  // namespace
}  // namespace svx
