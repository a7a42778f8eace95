#include "platform/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    for (const std::filesystem::path& path : {dir / "missing", notExecutable, std::filesystem::path("true")})
        EXPECT_FALSE(spawnDetachedProcess(path, {"-x"})) << path;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace svx::platform
