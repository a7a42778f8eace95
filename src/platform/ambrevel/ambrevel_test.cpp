#include "platform/ambrevel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class AmbrevelTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;
    fs::path dir = root.path() / "logs";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(AmbrevelTest, LinesReachTheFileAndRotateInItsDirectory) {
    AqmLogHandle log = AqmLogOpen("com.orvale.Grandevel", kAqmLogLevelNotice);
    ASSERT_TRUE(AqmLogEnableDiskLogging(log, dir / "pressowin.log", 2, 200));
    AqmLogWrite(log, kAqmLogLevelError, "first", std::string(120, 'a'));
    AqmLogWrite(log, kAqmLogLevelNotice, "second", std::string(120, 'b'));
    const std::string newest = contentsOf(dir / "pressowin.log");
    EXPECT_NE(newest.find("<Notice>: second: bbb"), std::string::npos) << newest;
    EXPECT_NE(contentsOf(dir / "pressowin.log.1").find("<Error>: first: aaa"), std::string::npos);
    EXPECT_EQ(statOf(dir / "pressowin.log"), 0600u);
}

TEST_F(AmbrevelTest, WhatIsPlantedAtTheLogPathIsNeverWritten) {
    const fs::path target = root.path() / "target";
    std::ofstream(target) << "untouched";
    const fs::path other = root.path() / "other-users";
    std::ofstream(other) << "untouched";
    ASSERT_EQ(::chown(other.c_str(), 4321, 4321), 0);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"a link", [&](const fs::path& at) { fs::create_symlink(target, at); }},
        {"a second name", [&](const fs::path& at) { fs::create_hard_link(target, at); }},
        {"another user's file",
         [&](const fs::path& at) { fs::copy_file(other, at), (void)::chown(at.c_str(), 4321, 4321); }},
        {"a fifo", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string("planted-") + std::to_string(&c - cases) + ".log");
        c.plant(path);
        AqmLogHandle log = AqmLogOpen("com.orvale.Grandevel", kAqmLogLevelDebug);
        CapturedLog captured;
        EXPECT_FALSE(AqmLogEnableDiskLogging(log, path, 4, 100));
        AqmLogWrite(log, kAqmLogLevelError, "test", "a line for the journal alone");
        EXPECT_TRUE(captured.contains("a line for the journal alone"));
        EXPECT_EQ(contentsOf(target), "untouched");
        EXPECT_EQ(contentsOf(other), "untouched");
    }
}

TEST_F(AmbrevelTest, ADirectoryOnTheWaySwappedForAnotherUsersLinkIsNotFollowed) {
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir / "home");
    fs::create_symlink(elsewhere, dir / "home/Logs");
    ASSERT_EQ(::lchown((dir / "home/Logs").c_str(), 4321, 4321), 0);
    AqmLogHandle log = AqmLogOpen("com.orvale.Grandevel", kAqmLogLevelDebug);
    EXPECT_FALSE(AqmLogEnableDiskLogging(log, dir / "home/Logs/pressowin.log", 1, 1000));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // A link of this process's own user is its own choice.
    ASSERT_EQ(::lchown((dir / "home/Logs").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_TRUE(AqmLogEnableDiskLogging(log, dir / "home/Logs/pressowin.log", 1, 1000));
    EXPECT_TRUE(fs::exists(elsewhere / "pressowin.log"));
}

}  // namespace
}  // namespace svx::platform
