#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace svx::platform {
namespace {

TEST(ProcessTest, AProgramThatCannotBeStartedIsAnError) {
    std::string pattern = ::testing::TempDir() + "/spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir(pattern);
    const std::filesystem::path notExecutable = dir / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    std::filesystem::permissions(notExecutable, std::filesystem::perms::owner_read);
    // A bare name is not looked up on the search path.
    for (const std::filesystem::path& path :
         {dir / "missing", notExecutable, std::filesystem::path("true")}) {
        EXPECT_FALSE(spawnDetachedProcess(path, {"-x"})) << path;
        EXPECT_FALSE(spawnDetachedTrustedProgram(path, {"-x"})) << path;
    }
    // The checked program's failure to start comes back from the child as the reason.
    const auto refused = spawnDetachedTrustedProgram(notExecutable, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), EACCES);
    EXPECT_NE(refused.error().localizedDescription().find("Could not start"), std::string::npos);
    EXPECT_EQ(spawnDetachedTrustedProgram(dir / "missing", {}).error().code(), ENOENT);
    // A compiled program (no script) starts from its descriptor alone.
    std::filesystem::copy_file("/bin/true", dir / "true");
    std::filesystem::permissions(dir / "true", std::filesystem::perms::owner_all);
    EXPECT_TRUE(spawnDetachedTrustedProgram(dir / "true", {"-x"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace svx::platform
