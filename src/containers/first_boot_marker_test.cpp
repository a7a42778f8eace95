/*
 * Plants different things under the marker's name in a temporary directory, then checks whether
 * exists() believes them and whether create() puts a proper marker in their place. The second test
 * keeps the marker valid and loosens the directory instead, so both calls must refuse. The boot id
 * is the running kernel's, read once for each fixture.
 */
#include "containers/first_boot_marker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;

class KqmFirstBootMarkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "markers of other owners need root";
        }
        // The chmod fixes the mode whatever the umask is: a group-writable directory would be
        // refused, and every case would fail for the wrong reason.
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
    }
    void write(const fs::path& path, const std::string& content, mode_t mode) {
        std::ofstream(path) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    platform::ScopedTestRoot root;
    const fs::path dir = root.path() / "run";
    const fs::path marker = dir / "kestrind.fb_check";
    // The newline belongs to the expected content, because exists() compares the whole file with
    // the id plus a newline.
    const std::string thisBoot = KqmFirstBootMarker::currentBootId() + "\n";
};

// Only root's own file of this boot counts; whatever else has the name is absent (one line) and
// is replaced by root's file, without anything reached through it changing.
TEST_F(KqmFirstBootMarkerTest, OnlyRootsFileOfThisBootCountsAndAnythingElseIsReplaced) {
    const fs::path outside = root.path() / "outside";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool present;
        bool logged;
    };
    // A marker of an earlier boot is absent without a log line, as it passes the file checks and
    // differs only in content. The logged cases fail on owner, mode, link count or type before
    // anything is read.
    const Case cases[] = {
        {"nothing", [] {}, false, false},
        {"root's file of this boot", [&] { write(marker, thisBoot, 0400); }, true, false},
        {"root's file of an earlier boot", [&] { write(marker, "another-boot\n", 0400); }, false, false},
        {"a file of another user",
         [&] {
             // Content and mode are right, so only the owner can be what makes this one absent.
             write(marker, thisBoot, 0400);
             ASSERT_EQ(::chown(marker.c_str(), 61901, 61901), 0);
         },
         false, true},
        {"root's file that others may write", [&] { write(marker, thisBoot, 0666); }, false, true},
        {"a second name of another file",
         [&] {
             // The second name raises the link count to 2, while every other check would pass.
             write(outside, thisBoot, 0400);
             ASSERT_EQ(::link(outside.c_str(), marker.c_str()), 0);
         },
         false, true},
        {"a link to root's file",
         [&] {
             write(outside, thisBoot, 0400);
             fs::create_symlink(outside, marker);
         },
         false, true},
        {"a directory with something in it",
         [&] {
             fs::create_directories(marker / "sub");
             write(marker / "sub/file", "x", 0644);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes away a link itself and not its target, so the outside file needs its
        // own removal. A leftover of either would make the next link() or create_symlink() fail.
        fs::remove_all(marker);
        fs::remove_all(outside);
        c.plant();
        const KqmFirstBootMarker first(dir, "kestrind.fb_check");
        platform::CapturedLog log;
        EXPECT_EQ(first.exists(), c.present);
        EXPECT_EQ(log.count("Ignoring first boot marker"), c.logged ? 1u : 0u);
        if (c.present) {
            continue;
        }
        ASSERT_TRUE(first.create().ok());
        struct stat st {};
        // lstat looks at the name itself, so a link left in place would not pass as a regular
        // file.
        ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        EXPECT_EQ(st.st_nlink, 1u);
        // As the next start of the daemon sees it.
        EXPECT_TRUE(KqmFirstBootMarker(dir, "kestrind.fb_check").exists());
        // Only the two link cases have this file. Its content must be as planted: replacing the
        // marker removes a name and never writes through it.
        if (fs::exists(fs::symlink_status(outside))) {
            std::ifstream in(outside);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), thisBoot);
        }
    }
}

// In a directory that others may write, no marker is believed and none is made.
TEST_F(KqmFirstBootMarkerTest, ADirectoryOthersCanWriteHoldsNoMarker) {
    // This marker would count in a directory with mode 0755, so the refusals below come from the
    // directory alone.
    write(marker, thisBoot, 0400);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const KqmFirstBootMarker first(dir, "kestrind.fb_check");
    EXPECT_FALSE(first.exists());
    auto created = first.create();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().code(), EACCES);
}

}  // namespace
}  // namespace svx::containers
