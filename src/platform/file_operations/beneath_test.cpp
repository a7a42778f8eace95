#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/contained_paths.h"
#include "platform/file_operations.h"
#include "platform/path_race_test_tool.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::fileops {
namespace {

namespace fs = std::filesystem;
using qlm::UniqueFd;

struct stat lstatOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A trusted base holding a tree another user could have filled with links, and a directory
// outside it that nothing below the base may reach.
class BeneathTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;
    fs::path base = root.path() / "base";
    fs::path outside = root.path() / "outside";
    void SetUp() override {
        fs::create_directories(base / "real/dir");
        fs::create_directories(outside / "dir");
        std::ofstream(outside / "secret") << "secret";
        std::ofstream(base / "real/file") << "file";
        fs::create_directory_symlink(outside, base / "link");
        fs::create_directory_symlink("real", base / "relative");
        fs::create_symlink(outside / "secret", base / "real/filelink");
        ASSERT_EQ(::mkfifo((base / "real/fifo").c_str(), 0600), 0);
    }
};

TEST_F(BeneathTest, NoLinkDotDotOrAbsolutePathLeadsOutOfTheBase) {
    auto start = openTrustedDirectory(base);
    ASSERT_TRUE(start.ok());
    // A final link opened as a directory is "not a directory"; anywhere else on the way a link.
    const struct {
        const char* relative;
        int directoryError;
        int itemError;
    } cases[] = {
        {"link", ENOTDIR, ELOOP},
        {"link/dir", ELOOP, ELOOP},
        {"relative/dir", ELOOP, ELOOP},
        {"real/../link", EXDEV, EXDEV},
        {"../outside", EXDEV, EXDEV},
        {"/tmp", EXDEV, EXDEV},
        {"real/filelink", ENOTDIR, ELOOP},
        {"real/file/x", ENOTDIR, ENOTDIR},
        {"real/missing", ENOENT, ENOENT},
    };
    for (const auto& c : cases) {
        auto dir = openDirectoryBeneath(start->get(), c.relative);
        ASSERT_FALSE(dir.ok()) << c.relative;
        EXPECT_EQ(dir.error().code(), c.directoryError) << c.relative;
        auto item = openItemBeneath(start->get(), c.relative);
        ASSERT_FALSE(item.ok()) << c.relative;
        EXPECT_EQ(item.error().code(), c.itemError) << c.relative;
    }
    // The parent of a name may be no link either; the name itself is the caller's to act on.
    EXPECT_EQ(openParentBeneath(start->get(), "link/secret").error().code(), ENOTDIR);
    auto entry = openParentBeneath(start->get(), "real/filelink");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->name, "filelink");
    EXPECT_EQ(openParentBeneath(start->get(), "real/..").error().code(), EXDEV);
    EXPECT_EQ(openParentBeneath(base, base).error().code(), EINVAL);
    EXPECT_EQ(openParentBeneath(base, outside / "secret").error().code(), EXDEV);
    EXPECT_TRUE(openDirectoryBeneath(base, base / "real/dir").ok());
    EXPECT_TRUE(openDirectoryBeneath(base, base).ok());
    EXPECT_EQ(openTrustedDirectory(base / "link").error().code(), ENOTDIR);
}

// Without a directory to name, a path is trusted as far as nobody else can change it: root's own
// directories and links, not another user's directory or link.
TEST_F(BeneathTest, ThePartOfAPathNobodyElseCanChangeIsOpenedByNameAndTheRestBeneathIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give items to another user";
    }
    constexpr uid_t kUser = 4321;
    fs::create_directories(base / "home/dir");
    ASSERT_EQ(::chown((base / "home").c_str(), kUser, kUser), 0);
    fs::create_directory_symlink(base / "real", base / "rootlink");
    fs::create_directory_symlink(base / "real", base / "userlink");
    ASSERT_EQ(::lchown((base / "userlink").c_str(), kUser, kUser), 0);
    fs::create_directories(base / "open");
    ::chmod((base / "open").c_str(), 0777);
    const struct {
        fs::path path;
        fs::path rest;
    } cases[] = {
        {base / "real/dir", "."},
        {base / "rootlink/dir", "."},
        {base / "home/dir", "home/dir"},
        {base / "userlink/dir", "userlink/dir"},
        {base / "open/x", "open/x"},
        {base / "real/missing/x", "missing/x"},
    };
    for (const auto& c : cases) {
        auto part = openTrustedPart(c.path);
        ASSERT_TRUE(part.ok()) << c.path;
        EXPECT_EQ(part->rest, c.rest) << c.path;
    }
    EXPECT_TRUE(openDirectoryByTrustedPart(base / "home/dir").ok());
    EXPECT_EQ(openDirectoryByTrustedPart(base / "userlink/dir").error().code(), ELOOP);
    auto made = makeDirectoriesByTrustedPart(base / "home/dir/a/b", 0700);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->made);
    EXPECT_TRUE(fs::is_directory(base / "home/dir/a/b"));
}

TEST_F(BeneathTest, OnlyRegularFilesAndDirectoriesAreOpenedAsItems) {
    auto start = openTrustedDirectory(base);
    ASSERT_TRUE(start.ok());
    auto file = openItemBeneath(start->get(), "real/file", O_RDWR);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(S_ISREG(statOf(file->get()).value().st_mode));
    EXPECT_TRUE(openItemBeneath(start->get(), "real/dir").ok());
    EXPECT_EQ(openItemBeneath(start->get(), "real/dir", O_WRONLY).error().code(), EISDIR);
    // A fifo would block the open (or a device wake its driver): never opened.
    EXPECT_EQ(openItemBeneath(start->get(), "real/fifo").error().code(), ENOTSUP);
    EXPECT_EQ(openItemBeneath(start->get(), "real/filelink").error().code(), ELOOP);
    // Existence without a link on the way: a final link is the item; one before it is refused.
    EXPECT_EQ(itemExistsWithoutLinks(base / "real/file").value(), true);
    EXPECT_EQ(itemExistsWithoutLinks(base / "real/missing").value(), false);
    EXPECT_EQ(itemExistsWithoutLinks(base / "real/filelink").value(), true);
    EXPECT_EQ(itemExistsWithoutLinks(base / "link/secret").error().code(), ELOOP);
    EXPECT_EQ(itemExistsWithoutLinks(base / "real/../real/file").error().code(), EXDEV);
    // Named by an O_PATH descriptor alone: checked alike, nothing opened.
    EXPECT_TRUE(S_ISREG(statOf(openItemPathBeneath(start->get(), "real/file").value().get()).value().st_mode));
    EXPECT_TRUE(openItemPathBeneath(start->get(), "real/dir").ok());
    EXPECT_EQ(openItemPathBeneath(start->get(), "real/fifo").error().code(), ENOTSUP);
    EXPECT_EQ(openItemPathBeneath(start->get(), "real/filelink").error().code(), ELOOP);
    // With O_PATH a final link is the link itself, for the caller to recognise.
    auto link = openBeneath(start->get(), "real/filelink", O_PATH);
    ASSERT_TRUE(link.ok());
    EXPECT_TRUE(S_ISLNK(statOf(link->get()).value().st_mode));
}

TEST_F(BeneathTest, AMountPointIsRefusedWhereTheWorkMustStayOnOneFileSystem) {
    struct stat rootStat = lstatOf("/");
    struct stat proc {};
    if (::lstat("/proc", &proc) != 0 || proc.st_dev == rootStat.st_dev) {
        GTEST_SKIP() << "/proc is no mount point here";
    }
    auto slash = openTrustedDirectory("/");
    ASSERT_TRUE(slash.ok());
    EXPECT_EQ(openDirectoryBeneath(slash->get(), "proc", true).error().code(), EXDEV);
    EXPECT_TRUE(openDirectoryBeneath(slash->get(), "proc", false).ok());
}

TEST_F(BeneathTest, DirectoriesAreMadeWithTheirModeAndActedOnThroughTheirDescriptor) {
    auto start = openTrustedDirectory(base);
    ASSERT_TRUE(start.ok());
    const mode_t previous = ::umask(0777);
    auto made = makeDirectoriesBeneath(start->get(), "real/a/b", 0751);
    auto again = makeDirectoriesBeneath(start->get(), "real/a/b", 0700);
    auto temporary = makeTemporaryDirectoryAt(made->fd.get(), "kept.XXXXXX");
    ::umask(previous);
    ASSERT_TRUE(made.ok() && again.ok() && temporary.ok());
    EXPECT_TRUE(made->made);
    EXPECT_FALSE(again->made);
    EXPECT_EQ(lstatOf(base / "real/a").st_mode & 07777, 0751u);
    EXPECT_EQ(lstatOf(base / "real/a/b").st_mode & 07777, 0751u);
    EXPECT_EQ(temporary->name.rfind("kept.", 0), 0u);
    EXPECT_EQ(lstatOf(base / "real/a/b" / temporary->name).st_mode & 07777, 0700u);
    EXPECT_EQ(makeDirectoriesBeneath(start->get(), "link/x", 0700).error().code(), ENOTDIR);
    EXPECT_EQ(makeDirectoriesBeneath(start->get(), "real/file/x", 0700).error().code(), ENOTDIR);
    EXPECT_EQ(makeDirectoriesBeneath(start->get(), "real/../x", 0700).error().code(), EXDEV);
    EXPECT_TRUE(fs::is_empty(outside / "dir"));

    ASSERT_TRUE(changeModeOf(again->fd.get(), 0705).ok());
    EXPECT_EQ(lstatOf(base / "real/a/b").st_mode & 07777, 0705u);
    const std::uint8_t value[] = {1, 2, 3};
    ASSERT_TRUE(setAttributeOf(again->fd.get(), "user.svx.test", value).ok());
    EXPECT_EQ(attributeOf(again->fd.get(), "user.svx.test", 16).value(), Value::Data({1, 2, 3}));
    ASSERT_TRUE(removeAttributeOf(again->fd.get(), "user.svx.test").ok());
    ASSERT_TRUE(removeAttributeOf(again->fd.get(), "user.svx.test").ok());
    EXPECT_EQ(attributeOf(again->fd.get(), "user.svx.test", 16).error().code(), ENODATA);

    auto parent = openParentBeneath(base, base / "real/a/b");
    ASSERT_TRUE(parent.ok());
    ASSERT_TRUE(renameAt(parent->parent.get(), "b", parent->parent.get(), "c", RENAME_NOREPLACE).ok());
    EXPECT_TRUE(fs::is_directory(base / "real/a/c"));
    ASSERT_TRUE(removeAt(made->fd.get(), temporary->name, true).ok());
    ASSERT_TRUE(removeAt(parent->parent.get(), "c", true).ok());
    EXPECT_FALSE(fs::exists(base / "real/a/c"));
}

// The owner of a directory exchanges it, as fast as it can, with a link to a place it may not
// touch, while root acts on a path through it: never does root's act land outside.
TEST_F(BeneathTest, ALinkSwappedInDuringTheRequestNeverLeadsOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    constexpr uid_t kUser = 4321;
    const fs::path home = base / "home";
    fs::create_directories(home / "a");
    fs::create_directory_symlink(outside, home / "evil");
    ASSERT_EQ(::lchown((home / "evil").c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((home / "a").c_str(), kUser, kUser), 0);
    ::chmod(outside.c_str(), 0700);
    const struct stat before = lstatOf(outside);

    auto start = openTrustedDirectory(base);
    ASSERT_TRUE(start.ok());
    int acted = 0;
    {
        testing::PathRacer racer(kUser, kUser, home, {{"a", "evil"}}, 2'000'000, 10);
        ASSERT_TRUE(racer.started());
        for (int i = 0; i < 3000; ++i) {
            auto dir = makeDirectoriesBeneath(start->get(), "home/a/made", 0755);
            if (!dir.ok()) {
                continue;
            }
            ++acted;
            (void)changeOwnerOf(dir->fd.get(), 0, 0);
            (void)changeModeOf(dir->fd.get(), 0777);
            if (auto file = openBeneath(dir->fd.get(), "f", O_WRONLY | O_CREAT | O_TRUNC, 0600); file.ok()) {
                (void)changeOwnerOf(file->get(), kUser, kUser);
            }
        }
    }
    EXPECT_GT(acted, 0);
    const struct stat after = lstatOf(outside);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "f"));
    EXPECT_EQ(contentOf(outside / "secret"), "secret");
    EXPECT_EQ(lstatOf(outside / "secret").st_uid, 0u);
}

// Runs `work` in a child with a mount namespace of its own and a fresh tmpfs of `size` bytes: a
// file system other than the test root's, whatever the machine has. Its result is the child's exit
// status (-1 when the child could not set it up).
template <typename Work>
int inPrivateTmpfs(const fs::path& mountPoint, std::uint64_t size, Work work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(100);
        }
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ::_exit(101);
        }
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class TreeCopyTest : public BeneathTest {
  protected:
    fs::path mountPoint = root.path() / "other";
    void SetUp() override {
        BeneathTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for a file system of its own";
        }
        fs::create_directories(mountPoint);
    }
};

// Across file systems a file is copied by its data, and only by it: a 2 GiB file of one written
// byte in its middle stays one of a few blocks.
TEST_F(TreeCopyTest, ASparseFileStaysSparseAcrossFileSystems) {
    const fs::path sparse = base / "real/sparse";
    {
        UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "x", 1, off_t(1) << 30), 1);
        ASSERT_EQ(::ftruncate(fd.get(), off_t(2) << 30), 0);
    }
    const int status = inPrivateTmpfs(mountPoint, 64 << 20, [&] {
        if (!copyTree(sparse, mountPoint / "copy").ok()) {
            return 1;
        }
        struct stat st {};
        if (::lstat((mountPoint / "copy").c_str(), &st) != 0 || st.st_size != (off_t(2) << 30)) {
            return 2;
        }
        if (st.st_blocks * 512 > (1 << 20)) {
            return 3;
        }
        char byte = 0;
        UniqueFd fd(::open((mountPoint / "copy").c_str(), O_RDONLY | O_CLOEXEC));
        return ::pread(fd.get(), &byte, 1, off_t(1) << 30) == 1 && byte == 'x' ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
}

// A copy that would not fit gives up before it writes, with the file system's own error, and
// leaves the volume as it was; so does the move that needs it.
TEST_F(TreeCopyTest, ACopyThatWouldFillTheFileSystemGivesUpFirst) {
    fs::create_directories(base / "real/big");
    {
        std::ofstream out(base / "real/big/data");
        out << std::string(3 << 20, 'y');
    }
    const int status = inPrivateTmpfs(mountPoint, 2 << 20, [&] {
        auto copied = copyTree(base / "real/big", mountPoint / "copy");
        if (copied.ok() || copied.error().code() != ENOSPC) {
            return 1;
        }
        if (fs::exists(mountPoint / "copy/data")) {
            return 2;
        }
        // A move across file systems that cannot copy leaves no part of the copy and the source
        // whole.
        bool removed = false;
        auto moved = moveItem(
            base / "real/big", mountPoint / "moved", true,
            [&](const fs::path&) {
                removed = true;
                return Result<void>();
            },
            [](const Error&) {}, [](int errnum, std::string message) { return posixError(errnum, message, "move"); });
        if (moved.ok() || moved.error().code() != ENOSPC || removed) {
            return 3;
        }
        return fs::exists(mountPoint / "moved") || !fs::exists(base / "real/big/data") ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(TreeCopyTest, FifosAndDeviceNodesAreRefusedAndNeverOpened) {
    ASSERT_EQ(::mknod((base / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    fs::create_directories(base / "withFifo");
    ASSERT_EQ(::mkfifo((base / "withFifo/fifo").c_str(), 0600), 0);
    for (const char* item : {"device", "withFifo", "real/fifo"}) {
        auto copied = copyTree(base / item, outside / "copy");
        ASSERT_FALSE(copied.ok()) << item;
        EXPECT_EQ(copied.error().code(), ENOTSUP) << item;
        std::error_code ec;
        fs::remove_all(outside / "copy", ec);
    }
}

// Depth costs neither stack nor descriptors: 5,000 levels are walked, copied and removed within
// a limit of 64 open descriptors.
TEST_F(BeneathTest, ATreeFiveThousandLevelsDeepIsCopiedAndRemoved) {
    constexpr int kDepth = 5000;
    {
        UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::mkdirat(dir.get(), "deep", 0755), 0);
        dir = UniqueFd(::openat(dir.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kDepth && dir; ++i) {
            ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
            UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            dir = UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(dir);
    }
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    struct rlimit narrow = previous;
    narrow.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
    // A walk too: every level visited twice, every file once (with fewer levels, as each entry
    // carries its whole path).
    int visits = 0;
    auto walked = walkTree(base / "deep/d/d/d/d/d/d/d/d/d/d", [&](const WalkEntry& entry) {
        visits += entry.level >= 0 && entry.kind != WalkKind::StatFailed ? 1 : 0;
        return true;
    });
    auto copied = copyTree(base / "deep", base / "copy");
    auto removed = removeTree(base / "deep", {});
    auto removedCopy = removeTree(base / "copy", {});
    ::setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_TRUE(walked.ok() && *walked);
    EXPECT_EQ(visits, 3 * (kDepth - 10) + 2);
    EXPECT_TRUE(copied.ok()) << copied.error().description();
    EXPECT_TRUE(removed.ok()) << removed.error().description();
    EXPECT_TRUE(removedCopy.ok()) << removedCopy.error().description();
    EXPECT_FALSE(fs::exists(base / "deep"));
    EXPECT_FALSE(fs::exists(base / "copy"));
}

}  // namespace
}  // namespace svx::platform::fileops
