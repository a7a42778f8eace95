/*
 * Checks the answers of a plain Linux host with no test functions installed: the services it lacks
 * refuse or come back empty, while counters, names, version and clock give real values.
 */
#include "platform/kernel_diagnostics.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace svx::platform {
namespace {

TEST(KernelDiagnosticsTest, LinuxAnswersWhatItHasAndRefusesWhatItLacks) {
    EXPECT_EQ(KernelDiagnostics::captureStackshot(0x10000).error, ENOTSUP);
    EXPECT_EQ(KernelDiagnostics::memorystatusControl(1, nullptr, 0), -1);
    EXPECT_TRUE(KernelDiagnostics::sharedCacheLibraries({}).empty());
    const auto stats = KernelDiagnostics::vmStatistics();
    // Ends the test here when there are no statistics, since the next lines dereference them.
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->count("free_count"));
    EXPECT_TRUE(stats->count("pageins"));
    EXPECT_FALSE(KernelDiagnostics::processName(::getpid()).empty());
    EXPECT_EQ(KernelDiagnostics::processName(-1), "");
    EXPECT_NE(KernelDiagnostics::kernelVersionDescription().find(" Kernel Version "), std::string::npos);
    const auto first = KernelDiagnostics::absoluteTime();
    // Equal is allowed: both reads may give the same clock value.
    EXPECT_GE(KernelDiagnostics::absoluteTime(), first);
}

}  // namespace
}  // namespace svx::platform
