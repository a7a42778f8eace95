/*
 * Checks the file manager against a real file system instead of fakes: trees are built under the
 * fixture's work directory, an operation is run on them, and the result is read back, often with
 * plain system calls or std::filesystem. Cases that need root, a second device or the immutable
 * attribute probe for it first and skip themselves, so a run without root passes while leaving
 * those rules unchecked. Loops over a table name the current row in a trace, since a failed
 * expectation alone would not tell which row it was.
 */
#include "containers/core/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "containers/core/errors.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
namespace fileops = platform::fileops;

// Missing parents are made first and an existing file is truncated. The stream is a temporary,
// closed at the end of its statement, so the text has been handed to the file before the caller
// runs the operation under test.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the set-id
// and sticky bits along with the permissions. A missing path fails the test and yields 0 from the
// zeroed struct.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class KqmFileManagerTest : public ::testing::Test {
  protected:
    // Must stay declared before `dir`, whose initializer calls root.path(): members are built in
    // declaration order.
    platform::ScopedTestRoot root;
    KqmFileManager manager;
    fs::path dir = root.path() / "work";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(KqmFileManagerTest, ContainmentOfClientNamedPaths) {
    // base/          the directory the client's path must stay in
    //   a/b          a file
    //   up -> ../..  a relative link that climbs above the base (dangling is no excuse)
    //   abs -> /etc  an absolute link
    //   in -> a      a relative link that stays inside
    // basexy/        a sibling whose name begins with the base's
    const fs::path base = dir / "base";
    writeFile(base / "a/b", "x");
    fs::create_directories(dir / "basexy");
    // A link's target is resolved from the directory that holds the link. From base, the first
    // ".." gives dir and the second dir's parent, so `up` ends outside base even though nothing
    // exists there.
    fs::create_symlink("../../nowhere", base / "up");
    fs::create_symlink("/etc", base / "abs");
    fs::create_symlink("a", base / "in");
    struct Case {
        fs::path suspicious;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {base / "a/b", base / "a/b"},
        {base / "a/new/child", base / "a/new/child"},  // what does not exist yet
        {base / "in", base / "a"},
        {base / "a/../a/b", std::nullopt},  // a ".." component
        {base / "up", std::nullopt},
        {base / "abs", std::nullopt},
        {dir / "basexy", std::nullopt},  // a string prefix but another directory
        {dir / "elsewhere", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suspicious.string());
        // The expected paths are spelled from `base` while the call returns real paths, so the
        // rows match only when the test root has no link in its own path.
        EXPECT_EQ(manager.realPathForURLIfChildOfURL(c.suspicious, base), c.expected);
    }
    // An empty path yields nothing as well, rather than being taken for the base itself.
    EXPECT_EQ(manager.realPathForURLIfChildOfURL(fs::path(), base), std::nullopt);
}

TEST_F(KqmFileManagerTest, ThePrivatePrefixIsDroppedBeforeThePrefixTest) {
    // Only meaningful on a host whose /var exists: the device's /private/var is its /var.
    if (!fs::exists("/var/tmp")) {
        GTEST_SKIP() << "no /var/tmp";
    }
    const fs::path real = fileops::realPath("/var/tmp").value();
    // Without its /private the base reads /var/tmp, so /var/tmp/x/y lies inside it and comes back
    // as x/y below the real directory. The expectation goes through realPath because the host's
    // /var/tmp may itself be a link.
    EXPECT_EQ(manager.realPathForURLIfChildOfURL("/var/tmp/x/y", "/private/var/tmp"), real / "x/y");
}

TEST_F(KqmFileManagerTest, SymbolicLinkDepths) {
    struct Case {
        std::optional<std::string_view> path;
        std::uint32_t start;
        bool valid;
        std::uint32_t end;
    };
    // A name adds one to the depth and ".." takes one away; empty and "." components count for
    // nothing, and the depth must not fall below its start. From 3, a/../b goes 4, 3, 4 and is
    // valid with 4; a/../../b goes 4, 3, 2 and fails, although 2 is still above zero. From 0,
    // /x/y/../z goes 1, 2, 1, 2: the leading slash adds nothing.
    const Case cases[] = {
        {"a/../../b", 3, false, 0}, {"a/../b", 3, true, 4}, {"./a//b/", 0, true, 2},
        {"..", 1, false, 0},        {"", 5, true, 5},       {std::nullopt, 0, false, 0},
        {"/x/y/../z", 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? std::string(*c.path) : "nil");
        // A value that no row expects, so a call that succeeds without writing the depth is
        // caught. For rejected paths the depth is not compared, and their `end` column has no
        // effect.
        std::uint32_t end = 99;
        EXPECT_EQ(KqmFileManager::validateSymlink(c.path, c.start, &end), c.valid);
        if (c.valid) {
            EXPECT_EQ(end, c.end);
        }
    }
}

// Existence as the trusted part of a path and a resolution beneath it tell it, whether or not a
// link lies on the way: root's own link is followed, another user's is not, a final link is an item.
TEST_F(KqmFileManagerTest, ExistenceThroughLinksIsWhatTheTrustedWalkTells) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "links of another user need root";
    }
    fs::create_directories(dir / "real/sub");
    std::ofstream(dir / "real/sub/file") << "x";
    fs::create_directory_symlink(dir / "real", dir / "rootlink");
    fs::create_directories(dir / "other");
    // chown takes host ids, so the device user 501 is mapped first.
    const uid_t mobile = platform::DeviceUsers::shared().hostUid(501).value();
    ASSERT_EQ(::chown((dir / "other").c_str(), mobile, mobile), 0);
    fs::create_directory_symlink(dir / "real", dir / "other/userlink");
    // lchown changes the link itself; chown would follow it, give `real` to the user and leave the
    // link owned by root.
    ASSERT_EQ(::lchown((dir / "other/userlink").c_str(), mobile, mobile), 0);
    fs::create_symlink(dir / "real/sub/file", dir / "real/sub/final");
    // The two answers are separate columns because they are not opposites. Behind a link owned by
    // another user both are false, so a caller must not read "does not exist" out of a false
    // itemExistsAtURL.
    const struct {
        fs::path path;
        bool exists;
        bool missing;
    } cases[] = {
        {dir / "real/sub/file", true, false},
        {dir / "real/sub/none", false, true},
        {dir / "real/sub/final", true, false},
        {dir / "rootlink/sub/file", true, false},
        {dir / "other/userlink/sub/file", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native());
        EXPECT_EQ(manager.itemExistsAtURL(c.path), c.exists);
        EXPECT_EQ(manager.itemDoesNotExistAtURL(c.path), c.missing);
    }
}

TEST_F(KqmFileManagerTest, RemovingATreeClearsAnImmutableFileAndAMissingItemIsNoFailure) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting the immutable attribute needs root";
    }
    writeFile(dir / "tree/sub/locked", "x");
    writeFile(dir / "tree/other", "y");
    auto set = fileops::setImmutableByPath(dir / "tree/sub/locked", true);
    if (!set.ok()) {
        GTEST_SKIP() << "the file system has no immutable attribute: " << set.error().description();
    }
    // Capturing has to begin before the removal, whose log line is checked below.
    platform::CapturedLog log;
    ASSERT_TRUE(manager.removeItemAtURL(dir / "tree").ok());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(log.contains("Unset UF_IMMUTABLE on " + (dir / "tree/sub/locked").string()));
    // The tree is gone by now and removing it again still succeeds; an empty path, by contrast, is
    // an error.
    EXPECT_TRUE(manager.removeItemAtURL(dir / "tree").ok());
    auto nil = manager.removeItemAtURL(fs::path());
    ASSERT_FALSE(nil.ok());
    EXPECT_EQ(nil.error().code(), 14);
}

TEST_F(KqmFileManagerTest, AFailedRemovalReportsTheFirstError) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // An immutable directory: its entries cannot go, and the flag is on the directory, not them.
    writeFile(dir / "tree/sealed/inner", "x");
    if (!fileops::setImmutableByPath(dir / "tree/sealed", true).ok()) {
        GTEST_SKIP() << "no immutable attribute";
    }
    auto removed = manager.removeItemAtURL(dir / "tree");
    // The flag is cleared before the outcome is judged: a failing ASSERT returns at once, and a
    // directory left immutable could not be deleted with the test root.
    ASSERT_TRUE(fileops::setImmutableByPath(dir / "tree/sealed", false).ok());
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().domain(), KqmPOSIXErrorDomain);
    // EPERM comes from the sealed directory. Removing its parent, which still holds it, would give
    // ENOTEMPTY, so this code shows that the later failure did not replace the first.
    EXPECT_EQ(removed.error().code(), EPERM);
}

TEST_F(KqmFileManagerTest, AMoveAcrossDevicesCopiesThenRemovesTheSource) {
    const fs::path other = "/dev/shm";
    struct stat a {
    }, b{};
    // A rename works only within one device, so the copying path is reached only when the device
    // numbers differ. A failed stat of either directory skips the test as well.
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "/dev/shm is not another device here";
    }
    const fs::path source = fileops::makeTemporaryDirectoryByPath(other, "kqm-move.XXXXXX").value();
    writeFile(source / "d/f", "data");
    ::chmod((source / "d/f").c_str(), 0640);
    // Some file systems refuse user attributes, so the attribute is checked after the move only if
    // it could be set here. Its value is the single byte v without a terminator, hence the length
    // 1 expected from getxattr.
    const bool userAttributes = ::setxattr((source / "d/f").c_str(), "user.kqm", "v", 1, 0) == 0;
    ASSERT_TRUE(manager.moveItemAtURL(source, dir / "moved").ok());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(modeOf(dir / "moved/d/f"), 0640u);
    if (userAttributes) {
        char value[4] = {};
        EXPECT_EQ(::getxattr((dir / "moved/d/f").c_str(), "user.kqm", value, sizeof value), 1);
        EXPECT_EQ(value[0], 'v');
    }
    std::ifstream in(dir / "moved/d/f");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");

    // A failed copy leaves the source and reports the copy's error.
    const fs::path second = fileops::makeTemporaryDirectoryByPath(other, "kqm-move.XXXXXX").value();
    writeFile(second / "f", "x");
    writeFile(dir / "a-file", "in the way");
    // The source is a directory and the destination a regular file, which a directory cannot
    // replace, hence ENOTDIR.
    auto failed = manager.moveItemAtURL(second, dir / "a-file");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ENOTDIR);
    EXPECT_TRUE(fs::exists(second / "f"));
    // This directory lies in /dev/shm, outside the fixture's tree, so it is deleted by hand; the
    // first one went with the successful move.
    fs::remove_all(second);
}

TEST_F(KqmFileManagerTest, TheIfExistsFormsOfAMissingSourceSucceedDoingNothing) {
    EXPECT_TRUE(manager.moveItemIfExistsAtURL(dir / "none", dir / "to").ok());
    EXPECT_TRUE(manager.copyItemIfExistsAtURL(dir / "none", dir / "to").ok());
    EXPECT_FALSE(fs::exists(dir / "to"));
    // The plain forms treat the same missing source as an error, and the move reports it as
    // ENOENT.
    auto move = manager.moveItemAtURL(dir / "none", dir / "to");
    ASSERT_FALSE(move.ok());
    EXPECT_EQ(move.error().code(), ENOENT);
    EXPECT_FALSE(manager.copyItemAtURL(dir / "none", dir / "to").ok());
}

TEST_F(KqmFileManagerTest, DiskUsageCountsAHardLinkOnceAndEmptyDirectoriesAsNothing) {
    fs::create_directories(dir / "empty/a/b");
    // Directories add nothing to the sum, however deep they nest. The last comparison of `tree`
    // relies on this too, since `sub` is added there.
    EXPECT_EQ(manager.diskUsageForURL(dir / "empty"), 0u);
    writeFile(dir / "tree/one", std::string(10000, 'x'));
    const std::uint64_t single = manager.diskUsageForURL(dir / "tree");
    // The figure depends on how the file system allocates blocks, so it is not compared with
    // 10000. It must be above zero, or the equality below would also hold for a count stuck at
    // zero.
    ASSERT_GT(single, 0u);
    fs::create_directories(dir / "tree/sub");
    // Both names share one inode; counting by name would double the figure.
    fs::create_hard_link(dir / "tree/one", dir / "tree/sub/two");
    EXPECT_EQ(manager.diskUsageForURL(dir / "tree"), single);
    EXPECT_EQ(manager.diskUsageForURL(dir / "missing"), 0u);
}

TEST_F(KqmFileManagerTest, CreatingAnExistingDirectoryKeepsItsModeButAppliesClassAndOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "owners and protection classes need root";
    }
    const fs::path made = dir / "a/b/c";
    // With this umask a plain mkdir of 0755 would give 0700, so the modes below show that the
    // umask does not weaken the result. It is process-wide and has to be put back for later tests.
    const mode_t previousUmask = ::umask(077);
    ASSERT_TRUE(manager.createDirectoryAtURL(made, true, 0755).ok());
    EXPECT_EQ(modeOf(made), 0755u);
    EXPECT_EQ(modeOf(dir / "a"), 0755u);  // parents too, whatever the umask
    ::umask(previousUmask);
    // The directory exists now: the call succeeds without the intermediate flag and ignores 0700,
    // yet still applies the owner and class 4.
    ASSERT_TRUE(manager.createDirectoryAtURL(made, false, 0700, platform::DeviceUsers::kMobileId, 4).ok());
    EXPECT_EQ(modeOf(made), 0755u);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, platform::DeviceUsers::shared().hostUid(platform::DeviceUsers::kMobileId).value());
    EXPECT_EQ(manager.dataProtectionClassOfItemAtURL(made).value(), 4);
    writeFile(dir / "file", "x");
    // A regular file stands where the parent should be. Only the domain of the error is checked,
    // not its code.
    auto underFile = manager.createDirectoryAtURL(dir / "file/y", false, 0755);
    ASSERT_FALSE(underFile.ok());
    EXPECT_EQ(underFile.error().domain(), KqmPOSIXErrorDomain);
}

TEST_F(KqmFileManagerTest, ListingSkipsHiddenNamesAndAMissingDirectoryFailsWithCode2) {
    writeFile(dir / "list/.com.orvale.velmarosk.metadata.plist", "x");
    writeFile(dir / "list/.hidden", "x");
    writeFile(dir / "list/shown", "x");
    fs::create_directories(dir / "list/sub");
    auto items = manager.urlsForItemsInDirectoryAtURL(dir / "list");
    ASSERT_TRUE(items.ok());
    // The order of a listing is not promised, so it is sorted before the comparison.
    std::sort(items->begin(), items->end());
    EXPECT_EQ(*items, (std::vector<fs::path>{dir / "list/shown", dir / "list/sub"}));
    auto missing = manager.urlsForItemsInDirectoryAtURL(dir / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), 2);
}

TEST_F(KqmFileManagerTest, SystemContainerACLsAreStoredAndReadBackExactly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "trusted. attributes need root";
    }
    writeFile(dir / "system/Library/file", "x");
    writeFile(dir / "system/.com.orvale.velmarosk.metadata.plist", "m");
    ::chmod((dir / "system/.com.orvale.velmarosk.metadata.plist").c_str(), 0644);
    ASSERT_TRUE(manager.standardizeACLsForSystemContainerAtURL(dir / "system").ok());
    const auto group = fileops::groupUUID(kKqmSystemUsersGroupName).value();
    using fileops::AclEntry;
    // The numbers are written out instead of using the header's constants, so a changed constant
    // fails here. 0x160 is inherit-only 0x100 plus file-and-directory inheritance 0x60: the first
    // entry serves what is created below, and the second, without flags, applies to the container
    // directory itself.
    const fileops::Acl topLevel{{AclEntry{1, group, 0x3FFE, 0x160}, AclEntry{1, group, 0x624, 0}}};
    // Below the top level one entry does both jobs: without the inherit-only bit, 0x60 applies to
    // the directory and is passed on.
    const fileops::Acl directory{{AclEntry{1, group, 0x3FFE, 0x60}}};
    // A file passes nothing on, so it carries just the inherited mark 0x10. Its permissions 0x3FBE
    // are the directory's 0x3FFE without the bit 0x40.
    const fileops::Acl file{{AclEntry{1, group, 0x3FBE, 0x10}}};
    EXPECT_EQ(fileops::extendedAcl(dir / "system").value(), topLevel);
    EXPECT_EQ(fileops::extendedAcl(dir / "system/Library").value(), directory);
    EXPECT_EQ(fileops::extendedAcl(dir / "system/Library/file").value(), file);
    // Mode 000 for owner and others; the group bits show the mask of the access list that lets
    // the group in.
    EXPECT_EQ(modeOf(dir / "system/Library/file"), 0070u);
    // The metadata file is left as it was.
    EXPECT_EQ(fileops::extendedAcl(dir / "system/.com.orvale.velmarosk.metadata.plist").value(),
              std::nullopt);
    EXPECT_EQ(modeOf(dir / "system/.com.orvale.velmarosk.metadata.plist"), 0644u);
}

TEST_F(KqmFileManagerTest, OwnershipStandardisationSetsOwnersAndTheTwoModes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "owners need root";
    }
    writeFile(dir / "c/tool", "x");
    writeFile(dir / "c/data", "x");
    writeFile(dir / "c/.com.orvale.velmarosk.metadata.plist", "m");
    ::chmod((dir / "c/tool").c_str(), 0700);
    ::chmod((dir / "c/data").c_str(), 0600);
    const auto mobile = platform::DeviceUsers::kMobileId;
    ASSERT_TRUE(manager.standardizeOwnershipAtURL(dir / "c", mobile, mobile).ok());
    // The new mode depends on whether the file was executable: 0700 becomes 0755 and 0600 becomes
    // 0644.
    EXPECT_EQ(modeOf(dir / "c/tool"), 0755u);
    EXPECT_EQ(modeOf(dir / "c/data"), 0644u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "c/data").c_str(), &st), 0);
    // The call was given device ids, while stat shows the mapped host id.
    EXPECT_EQ(st.st_uid, platform::DeviceUsers::shared().hostUid(mobile).value());
    ASSERT_EQ(::stat((dir / "c/.com.orvale.velmarosk.metadata.plist").c_str(), &st), 0);
    // The metadata file keeps the owner it was created with, which is root because this test runs
    // as root.
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace svx::containers
