/*
 * Exercises the file layer against a real filesystem: making directories, copying and walking
 * trees, protection classes, access lists and named semaphores, then the mapping between device
 * and host user numbers. The file tests share a fixture that gives each one a work directory
 * inside its own test root, and results are mostly read back through plain system calls such as
 * lstat, getxattr and libacl rather than through the layer itself. Checks that need root are
 * skipped or left out for other users. Tests that replace process-wide state, such as the umask,
 * the shared notifications or the shared user table, put a value back at their end.
 */
#include "platform/file_operations.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/brimmond.h"
#include "platform/device_users.h"
#include "platform/key_bag.h"
#include "platform/qlm_unique_fd.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::fileops {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is described itself and not its target. A failed call is recorded
// as a test failure, yet the caller goes on with a zeroed struct, so follow-up mismatches on the
// same path come from that first failure.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class FileOperationsTest : public ::testing::Test {
  protected:
    // Must stay declared before dir, whose initializer calls root.path(); members are initialized
    // in declaration order.
    ScopedTestRoot root;
    fs::path dir = root.path() / "work";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(FileOperationsTest, DirectoriesGetExactlyTheirModeWhateverTheUmask) {
    // A umask of 0777 strips every permission bit from a plain mkdir, so the modes below can only
    // appear if they are set apart from creation.
    const mode_t previous = ::umask(0777);
    ASSERT_TRUE(makePathWithModeByPath(dir / "a/b/c", 0751).ok());
    // An existing directory is an error here and keeps its mode: 0700 is asked for, and the check
    // after the umask is restored still finds 0751.
    EXPECT_EQ(makePathWithModeByPath(dir / "a/b/c", 0700).error().code(), EEXIST);
    ASSERT_TRUE(makeDirectoryWithModeByPath(dir / "d", 0705).ok());
    ::umask(previous);
    // The directories made on the way get the requested mode too, not just the last one.
    EXPECT_EQ(statOf(dir / "a").st_mode & 07777, 0751u);
    EXPECT_EQ(statOf(dir / "a/b/c").st_mode & 07777, 0751u);
    EXPECT_EQ(statOf(dir / "d").st_mode & 07777, 0705u);
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(makePathWithModeByPath(dir / "file/x", 0755).error().code(), ENOTDIR);
}

// Below a base another user fills, no link leads the work out, whatever its place on the way.
TEST_F(FileOperationsTest, DirectoriesMadeBeneathABaseGetTheirModeAndNeverPassALink) {
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, dir / "link");
    std::ofstream(dir / "file") << "x";
    const mode_t previous = ::umask(0777);
    ASSERT_TRUE(makeDirectoryBeneath(dir, "a/b", 0751, std::nullopt).ok());
    // Only the outcome is kept here; it is checked once the umask is back to normal.
    const bool onTheWay = makeDirectoryBeneath(dir, "link/b", 0755, std::nullopt).ok();
    ::umask(previous);
    EXPECT_EQ(statOf(dir / "a").st_mode & 07777, 0751u);
    EXPECT_EQ(statOf(dir / "a/b").st_mode & 07777, 0751u);
    EXPECT_FALSE(onTheWay);
    // A link is refused as the last component as well, with ENOTDIR, although its target is a
    // directory.
    EXPECT_EQ(makeDirectoryBeneath(dir, "link", 0755, std::nullopt).error().code(), ENOTDIR);
    EXPECT_EQ(makeDirectoryBeneath(dir, "file/x", 0755, std::nullopt).error().code(), ENOTDIR);
    // The ".." is refused as such with EINVAL, even though a/../b would still end up below the
    // base.
    EXPECT_EQ(makeDirectoryBeneath(dir, "a/../b", 0755, std::nullopt).error().code(), EINVAL);
    // Had a link been followed, "b" would now exist in its target.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (::geteuid() == 0) {
        // For a directory that already exists the call succeeds with true and hands over
        // ownership, but the mode stays: 0700 is asked for and 0751 remains. Giving a directory to
        // another user needs root, hence the guard.
        EXPECT_EQ(makeDirectoryBeneath(dir, "a/b", 0700, std::pair<uid_t, gid_t>{4321, 4321}).value(), true);
        EXPECT_EQ(statOf(dir / "a/b").st_uid, 4321u);
        EXPECT_EQ(statOf(dir / "a/b").st_mode & 07777, 0751u);
    }
}

TEST_F(FileOperationsTest, ACopyKeepsModesOwnersTimesLinksAndAttributes) {
    fs::create_directories(dir / "src/sub");
    std::ofstream(dir / "src/sub/file") << "content";
    ::chmod((dir / "src/sub/file").c_str(), 0604);
    ::chmod((dir / "src/sub").c_str(), 0711);
    fs::create_symlink("sub/file", dir / "src/link");
    // Hides the fixture's member of the same name for the rest of this test; paths are therefore
    // built from dir.
    const bool root = ::geteuid() == 0;
    const uid_t owner = DeviceUsers::shared().hostUid(DeviceUsers::kMobileId).value();
    if (root) {
        ASSERT_EQ(::lchown((dir / "src/sub/file").c_str(), owner, owner), 0);
        ASSERT_TRUE(setExtendedAclByPath(
                        dir / "src/sub/file",
                        Acl{{AclEntry{kAclTagExtendedAllow, groupUUID("systemusers").value(), 0x3FBE, 0x10}}})
                        .ok());
    }
    // Not every filesystem accepts user attributes, so the copy is checked for them only where the
    // source could take one.
    const bool userAttributes = ::setxattr((dir / "src/sub/file").c_str(), "user.kind", "k", 1, 0) == 0;
    // The first entry is the access time, the second the modification time. They are set after the
    // content is written, since a write would move the modification time again.
    const struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src/sub/file").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    ASSERT_TRUE(copyTree(dir / "src", dir / "dst").ok());
    const auto copied = statOf(dir / "dst/sub/file");
    // The group bits of an item with an access list are its mask (the list grants rwx): the copy
    // keeps the mode exactly as the source now has it.
    EXPECT_EQ(copied.st_mode & 07707, 0604u);
    EXPECT_EQ(copied.st_mode & 07777, statOf(dir / "src/sub/file").st_mode & 07777);
    EXPECT_EQ(statOf(dir / "dst/sub").st_mode & 07777, 0711u);
    EXPECT_EQ(copied.st_mtim.tv_sec, 2000000);
    // The link's text is copied unchanged, so the relative target now resolves inside the copy.
    EXPECT_EQ(readLink(dir / "dst/link").value(), "sub/file");
    if (root) {
        EXPECT_EQ(copied.st_uid, owner);
        EXPECT_EQ(extendedAcl(dir / "dst/sub/file").value(), extendedAcl(dir / "src/sub/file").value());
    }
    if (userAttributes) {
        char value[2] = {};
        // getxattr returns the length of the value, here the single byte "k".
        EXPECT_EQ(::getxattr((dir / "dst/sub/file").c_str(), "user.kind", value, sizeof value), 1);
    }
    // A link where the copy goes is replaced, never followed.
    fs::create_symlink(dir / "outside", dir / "dst2");
    // The link dangles, so following it would create "outside"; that file's absence shows the link
    // itself was replaced.
    ASSERT_TRUE(copyTree(dir / "src/sub/file", dir / "dst2").ok());
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

// While locked the keys of classes 1 and 2 are gone; the other classes can still be set.
TEST_F(FileOperationsTest, WhileLockedClassesOneAndTwoCanBeNeitherGivenNorLeft) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "trusted. attributes need root";
    }
    // The shared notifications are swapped for an in-process instance while the lock state
    // changes, and reset with nullptr at the end.
    auto notifications = std::make_shared<InProcessBrimmond>();
    Brimmond::setSharedForTesting(notifications);
    struct Case {
        std::int32_t locked;
        std::int32_t before;  // kNoProtectionClassRecorded: never set
        std::int32_t after;
        int errnum;  // 0: set
    };
    // Only lock state 1 refuses anything: in it, 1 to 4 fails because class 1 can't be left, and 3
    // to 2 because class 2 can't be given, while 4 to 0 passes. State 2 still lets 3 become 1.
    const Case cases[] = {
        {1, kNoProtectionClassRecorded, 1, EPERM},
        {1, kNoProtectionClassRecorded, 3, 0},
        {1, 4, 0, 0},
        {1, 1, 4, EPERM},
        {1, 3, 2, EPERM},
        {0, 1, 4, 0},
        {2, 3, 1, 0},
    };
    // Through an open descriptor, through an O_PATH one (the item never opened), and through that
    // only where no class is recorded (EEXIST where one is, whatever the lock state).
    enum class Way { Open, Path, PathWhereNone };
    for (const Case& c : cases) {
        for (Way way : {Way::Open, Way::Path, Way::PathWhereNone}) {
            SCOPED_TRACE(::testing::Message() << c.locked << ": " << c.before << " to " << c.after << " way "
                                              << static_cast<int>(way));
            // Each round needs a new file, because a class recorded in the previous round would
            // defeat the cases that start with none.
            fs::remove(dir / "f");
            std::ofstream(dir / "f") << "x";
            qlm::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
            auto start = openTrustedDirectory(dir);
            ASSERT_TRUE(start.ok());
            auto path = openItemPathBeneath(start->get(), "f");
            ASSERT_TRUE(path.ok());
            // The starting class is set while unlocked; under lock state 1, giving class 1 here
            // would itself be refused.
            ASSERT_TRUE(KeyBag::setDeviceLockStateForTesting(0));
            if (c.before != kNoProtectionClassRecorded) {
                ASSERT_TRUE(setProtectionClass(fd.get(), c.before).ok());
            }
            ASSERT_TRUE(KeyBag::setDeviceLockStateForTesting(c.locked));
            // The path-descriptor call is handed the lock state as an argument, whereas the call
            // on an open descriptor takes none.
            Result<void> set = way == Way::Open ? setProtectionClass(fd.get(), c.after)
                                                : setProtectionClassOfPathDescriptor(path->get(), c.after, c.locked,
                                                                                     way == Way::PathWhereNone);
            // A recorded class outranks the lock: for 1 to 4 in state 1, the third way expects
            // EEXIST where the other two expect EPERM. With none recorded, giving class 1 in that
            // state is still EPERM.
            const int expected =
                way == Way::PathWhereNone && c.before != kNoProtectionClassRecorded ? EEXIST : c.errnum;
            EXPECT_EQ(set.ok() ? 0 : set.error().code(), expected);
            // A refused change must leave the old class in place, and both descriptors must report
            // the same one.
            EXPECT_EQ(protectionClass(fd.get()).value(), expected ? c.before : c.after);
            EXPECT_EQ(protectionClassOfPathDescriptor(path->get()).value(), expected ? c.before : c.after);
        }
    }
    Brimmond::setSharedForTesting(nullptr);
}

TEST_F(FileOperationsTest, ProtectionClassesAndACLsReadBackExactlyAndMalformedOnesAreRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "trusted. attributes need root";
    }
    std::ofstream(dir / "f") << "x";
    qlm::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // A file without a recorded class reads as this constant, not as an error.
    EXPECT_EQ(protectionClass(fd.get()).value(), kNoProtectionClassRecorded);
    ASSERT_TRUE(setProtectionClass(fd.get(), 3).ok());
    EXPECT_EQ(protectionClass(fd.get()).value(), 3);

    EXPECT_EQ(extendedAcl(dir / "f").value(), std::nullopt);
    // Random groups have no host counterpart, yet the record must come back entry for entry.
    const Acl acl{{AclEntry{1, UUID::random(), 0x3FFE, 0x160}, AclEntry{1, UUID::random(), 0x624, 0}}};
    ASSERT_TRUE(setExtendedAclByPath(dir / "f", acl).ok());
    EXPECT_EQ(extendedAcl(dir / "f").value(), acl);
    // Overwrites the stored record directly with five bytes, bypassing the setter. Reading it must
    // then fail with EINVAL rather than pass for "no list", which is nullopt.
    ASSERT_EQ(::setxattr((dir / "f").c_str(), "trusted.svx.acl", "SACL\x05", 5, 0), 0);
    EXPECT_EQ(extendedAcl(dir / "f").error().code(), EINVAL);
    // Setting an empty list works over a malformed record too, and removes it.
    ASSERT_TRUE(setExtendedAclByPath(dir / "f", Acl{}).ok());
    EXPECT_EQ(extendedAcl(dir / "f").value(), std::nullopt);
}

// The text of an item's POSIX list ("u::rwx,g::r-x,…", numeric ids); empty when it has none.
std::string posixListText(const fs::path& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) {
        return "";
    }
    // Numeric ids keep the text independent of the group names this host knows.
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    // Copied before the library's buffer is released; text from acl_to_any_text is freed with
    // acl_free, like the list itself.
    std::string out = text ? text : "";
    acl_free(text);
    acl_free(acl);
    return out;
}

// The kernel enforces the device's ACLs: each record is also the item's POSIX access list (and a
// directory's default list for what it inherits), and a later mode change keeps what they grant.
TEST_F(FileOperationsTest, ExtendedACLsAreTheItemsPosixListsAndModeChangesKeepTheirGrants) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "trusted. attributes need root";
    }
    const UUID systemUsers = groupUUID("systemusers").value();
    const std::string g =
        std::to_string(DeviceUsers::shared().hostGid(DeviceUsers::kSystemUsersGroupId).value());
    // The default list comes from the mode at the time the ACL is set, 0755, plus the group's
    // grant. A later change to mode 000 leaves it alone, so both directory cases expect the same
    // text.
    const std::string inherited = "u::rwx,g::r-x,g:" + g + ":rwx,m::rwx,o::r-x";
    struct Case {
        const char* name;
        bool directory;
        mode_t mode;                    // when the ACL is set
        std::optional<mode_t> chmodTo;  // a mode change afterwards
        Acl acl;
        std::string access;  // empty: the mode alone
        std::string defaults;
        // With an access list present, stat shows the mask in the group bits: 0755 with m::rwx
        // reads as 0775, and mode 000 as 0070.
        mode_t shownMode;
    };
    // In the last case 0600 becomes 0604 while the group is granted reading: the owning group
    // keeps ---, the mask is r--, and stat shows 0644. An entry for a group unknown to the host
    // adds nothing to the POSIX list, so 0640 stays 0640.
    const Case cases[] = {
        {"a system container's root: adds and searches, its children inherit all", true, 0755, std::nullopt,
         Acl{{AclEntry{1, systemUsers, 0x3FFE, 0x160}, AclEntry{1, systemUsers, 0x624, 0}}},
         "u::rwx,g::r-x,g:" + g + ":rwx,m::rwx,o::r-x", inherited, 0775},
        {"a directory then made mode 000", true, 0755, 0, Acl{{AclEntry{1, systemUsers, 0x3FFE, 0x60}}},
         "u::---,g::---,g:" + g + ":rwx,m::rwx,o::---", inherited, 0070},
        {"a file then made mode 000", false, 0644, 0, Acl{{AclEntry{1, systemUsers, 0x3FBE, 0x10}}},
         "u::---,g::---,g:" + g + ":rwx,m::rwx,o::---", "", 0070},
        {"read only, for a group of no host", false, 0640, std::nullopt,
         Acl{{AclEntry{1, UUID::random(), 0x3FBE, 0}}}, "", "", 0640},
        {"reading alone", false, 0600, 0604, Acl{{AclEntry{1, systemUsers, 0x2, 0}}},
         "u::rw-,g::---,g:" + g + ":r--,m::r--,o::r--", "", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path item = dir / "item";
        fs::remove_all(item);
        if (c.directory) {
            fs::create_directory(item);
        } else {
            std::ofstream(item) << "x";
        }
        // Set explicitly because the mode at creation depends on the umask.
        ASSERT_EQ(::chmod(item.c_str(), c.mode), 0);
        ASSERT_TRUE(setExtendedAclByPath(item, c.acl).ok());
        if (c.chmodTo) {
            // A plain chmod would write the new group bits into the mask, so mode 000 would cut
            // off the named group; the expected m::rwx shows that its grant survives.
            ASSERT_TRUE(changeModeByPath(item, *c.chmodTo).ok());
        }
        EXPECT_EQ(extendedAcl(item).value(), c.acl);
        if (c.access.empty()) {
            // Absence can't be read from the text, since acl_get_file makes up a three-entry list
            // from the mode when none is stored. acl_extended_file returns 0 in that case.
            EXPECT_EQ(acl_extended_file(item.c_str()), 0) << posixListText(item, ACL_TYPE_ACCESS);
        } else {
            EXPECT_EQ(posixListText(item, ACL_TYPE_ACCESS), c.access);
        }
        if (c.directory) {
            EXPECT_EQ(posixListText(item, ACL_TYPE_DEFAULT), c.defaults);
        }
        EXPECT_EQ(statOf(item).st_mode & 07777, c.shownMode);
        // No entries: the item is left its mode alone.
        ASSERT_TRUE(setExtendedAclByPath(item, Acl{}).ok());
        // For a directory, 0 also means that the default list is gone.
        EXPECT_EQ(acl_extended_file(item.c_str()), 0);
    }
}

TEST_F(FileOperationsTest, AWalkVisitsDirectoriesTwiceAndDoesNotFollowLinks) {
    fs::create_directories(dir / "t/d");
    std::ofstream(dir / "t/d/f") << "x";
    // Following this link would lead the walk through the whole host filesystem.
    fs::create_symlink("/", dir / "t/up");
    std::vector<std::pair<std::string, WalkKind>> seen;
    auto walked = walkTree(dir / "t", [&](const WalkEntry& e) {
        seen.emplace_back(e.path.lexically_relative(dir).string(), e.kind);
        return true;
    });
    ASSERT_TRUE(walked.ok());
    EXPECT_TRUE(*walked);
    // Directory order isn't defined, so the entries are sorted before comparing; what is checked
    // is which visits happen, not their sequence.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, WalkKind>>{{"t", WalkKind::Directory},
                                                                   {"t", WalkKind::DirectoryPost},
                                                                   {"t/d", WalkKind::Directory},
                                                                   {"t/d", WalkKind::DirectoryPost},
                                                                   {"t/d/f", WalkKind::File},
                                                                   {"t/up", WalkKind::Symlink}}));
    // A callback that returns false ends the walk with a result of false, which is not an error.
    EXPECT_FALSE(*walkTree(dir / "t", [](const WalkEntry&) { return false; }));
}

TEST_F(FileOperationsTest, NamedSemaphoresLiveUnderTheRuntimeDirectorysName) {
    // The process id keeps test runs going on at the same time from meeting in one semaphore.
    const std::string name = "test.marker." + std::to_string(::getpid());
    EXPECT_NE(qualifiedSemaphoreName(name).find(name), std::string::npos);
    EXPECT_FALSE(namedSemaphoreExists(name).value());
    ASSERT_TRUE(createNamedSemaphore(name).ok());
    EXPECT_EQ(createNamedSemaphore(name).error().code(), EEXIST);
    EXPECT_TRUE(namedSemaphoreExists(name).value());
    {
        // Another runtime directory, another semaphore.
        ScopedTestRoot other;
        EXPECT_FALSE(namedSemaphoreExists(name).value());
    }
    // Runs after the inner block, when the fixture's runtime directory is current again; the name
    // would otherwise stand for a different semaphore.
    ASSERT_TRUE(removeNamedSemaphore(name).ok());
    EXPECT_EQ(removeNamedSemaphore(name).error().code(), ENOENT);
}

TEST(DeviceUsersTest, DeviceNumbersMapOnlyThroughTheTable) {
    // Installs a small table of its own and keeps the old one, which is put back before the checks
    // on default-built tables.
    const DeviceUsers previous = DeviceUsers::exchangeSharedForTesting(
        DeviceUsers({{501, 7001}, {33, 7002}}, {{DeviceUsers::kSystemUsersGroupId, 7100}}));
    const DeviceUsers& users = DeviceUsers::shared();
    EXPECT_EQ(users.hostUid(501), 7001u);
    EXPECT_EQ(users.hostUid(33), 7002u);
    EXPECT_EQ(users.hostUid(34), std::nullopt);  // no device number is a host number
    EXPECT_EQ(users.hostGid(DeviceUsers::kSystemUsersGroupId), 7100u);
    EXPECT_EQ(users.deviceUid(7001), 501u);
    EXPECT_EQ(DeviceUsers::deviceIdForName("mobile"), 501u);
    EXPECT_EQ(DeviceUsers::groupIdForName("systemusers"), DeviceUsers::kSystemUsersGroupId);
    EXPECT_EQ(DeviceUsers::homeDirectory(501), Roots::homeDirectory());
    EXPECT_EQ(DeviceUsers::homeDirectory(499), std::nullopt);
    DeviceUsers::exchangeSharedForTesting(previous);
    // Without the packaging's users on this host, the mapping still never lands on 33.
    EXPECT_NE(DeviceUsers().hostUid(33), 33u);
    // -2 owns what system containers hold: a user of its own, never the host's nobody.
    if (const struct passwd* nobody = ::getpwnam("nobody")) {
        EXPECT_NE(DeviceUsers().hostUid(DeviceUsers::kNobodyId), nobody->pw_uid);
        EXPECT_NE(DeviceUsers().hostGid(DeviceUsers::kNobodyId), nobody->pw_gid);
    }
}

}  // namespace
}  // namespace svx::platform::fileops
