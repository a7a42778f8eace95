#include "installhelper/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "installhelper/errors.h"
#include "installhelper/utilities.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The first word a shell command prints.
std::string firstWordOf(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) {
        out += buffer.data();
    }
    return out.substr(0, out.find_first_of(" \t\n"));
}

class PqiFileManagerTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    PqiFileManager manager;
    fs::path dir = root.path() / "work";
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(PqiFileManagerTest, RealPathInsideABaseByComponentsLinksIncluded) {
    // work/b/          the base
    //   file, sub/file   plain items
    //   sub/back -> ../file          climbs one level, back into the base
    //   up -> ../outside             climbs out of the base
    //   abs -> /etc                  absolute
    //   l1 -> l2, l2 -> ../outside   a link inside leading to a link that leads away
    //   ok1 -> ok2, ok2 -> file      a link to a link that stays
    // work/bc/         a sibling named like the base: its path begins with the base's
    //   file, link -> file
    // work/outside
    const fs::path base = dir / "b";
    writeFile(base / "file", "x");
    writeFile(base / "sub/file", "x");
    writeFile(dir / "outside", "x");
    writeFile(dir / "bc/file", "x");
    fs::create_symlink("../file", base / "sub/back");
    fs::create_symlink("../outside", base / "up");
    fs::create_symlink("/etc", base / "abs");
    fs::create_symlink("l2", base / "l1");
    fs::create_symlink("../outside", base / "l2");
    fs::create_symlink("ok2", base / "ok1");
    fs::create_symlink("file", base / "ok2");
    fs::create_symlink("file", dir / "bc/link");
    struct Case {
        fs::path item;
        std::optional<fs::path> real;  // none: refused
        const char* logged;
    };
    const Case cases[] = {
        {base / "file", base / "file", nullptr},
        {base / "sub/file", base / "sub/file", nullptr},
        {base / "not/yet/there", base / "not/yet/there", nullptr},
        {base / "sub/back", base / "file", nullptr},
        {base / "ok1", base / "file", nullptr},
        {base / "up", std::nullopt, "as it is points outside or to the base"},
        {base / "abs", std::nullopt, "as absolute symlinks are not allowed"},
        {base / "l1", std::nullopt, "because components diverge at"},
        {base / "sub/../../outside", std::nullopt, "contains '..' paths"},
        {dir / "bc/file", std::nullopt, "because components diverge at b != bc"},
        {dir / "bc/link", std::nullopt, "because components diverge at b != bc"},
        {dir / "outside", std::nullopt, "does not contain base path"},
        {fs::path(), std::nullopt, "were nil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item.string());
        platform::CapturedLog log;
        EXPECT_EQ(manager.realPathForURL(c.item, base), c.real);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

TEST_F(PqiFileManagerTest, MoveAcrossFileSystemsCopiesThenRemovesTheSource) {
    const fs::path shm = "/dev/shm";
    struct stat here = statOf(dir);
    struct stat there {};
    if (::stat(shm.c_str(), &there) != 0 || there.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at " << shm;
    }
    auto target = manager.createTemporaryDirectoryInDirectoryURL(shm);
    ASSERT_TRUE(target.ok()) << target.error().description();
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{*target};
    writeFile(dir / "tree/a/file", "contents");
    fs::create_symlink("a/file", dir / "tree/link");
    ::chmod((dir / "tree/a/file").c_str(), 0640);

    ASSERT_TRUE(manager.moveItemAtURL(dir / "tree", *target / "tree").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    std::ifstream in(*target / "tree/a/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");
    EXPECT_EQ(statOf(*target / "tree/a/file").st_mode & 07777, 0640u);
    EXPECT_EQ(fs::read_symlink(*target / "tree/link"), "a/file");

    EXPECT_TRUE(manager.moveItemIfExistsAtURL(dir / "tree", *target / "again").ok());
    EXPECT_FALSE(fs::exists(*target / "again"));
    auto missing = manager.moveItemAtURL(dir / "tree", *target / "again");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ENOENT);
}

TEST_F(PqiFileManagerTest, DiskUsageCountsHardLinksOnceAsDuDoes) {
    const fs::path tree = dir / "tree";
    writeFile(tree / "small", "x");
    writeFile(tree / "a/b/large", std::string(300000, 'y'));
    writeFile(tree / "a/linked", std::string(70000, 'z'));
    fs::create_hard_link(tree / "a/linked", tree / "a/b/linked2");
    fs::create_hard_link(tree / "a/linked", tree / "linked3");
    fs::create_symlink("small", tree / "link");
    fs::create_directories(tree / "empty");
    // du counts the directories' own blocks too; here a directory adds nothing.
    const std::string quoted = "'" + tree.string() + "'";
    const std::uint64_t du = std::stoull(firstWordOf("du -s -B1 " + quoted));
    const std::uint64_t directories = std::stoull(
        firstWordOf("find " + quoted + " -type d -printf '%b\\n' | awk '{s += $1 * 512} END {print s}'"));
    EXPECT_EQ(manager.diskUsageForURL(tree), du - directories);
    EXPECT_EQ(manager.diskUsageForURL(tree / "small"), 0u);
}

TEST_F(PqiFileManagerTest, DigestAsSha256sumGivesIt) {
    std::string bytes;
    for (int i = 0; i < 200000; ++i) {
        bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
    }
    writeFile(dir / "data", bytes);
    writeFile(dir / "empty", "");
    for (const char* name : {"data", "empty"}) {
        const fs::path file = dir / name;
        EXPECT_EQ(PqiCreateSHA256Digest(file), firstWordOf("sha256sum '" + file.string() + "'")) << name;
    }
    platform::CapturedLog log;
    EXPECT_EQ(PqiCreateSHA256Digest(dir / "missing"), std::nullopt);
    EXPECT_TRUE(log.contains("failed to open"));
    EXPECT_TRUE(log.contains("Failed to read"));
}

TEST_F(PqiFileManagerTest, OwnershipAndModeWalkLeavesWhatALinkPointsTo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    const fs::path outside = dir / "outside";
    writeFile(outside, "secret");
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    const fs::path tree = dir / "tree";
    writeFile(tree / "sub/tool", "x");
    ASSERT_EQ(::chmod((tree / "sub/tool").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((tree / "sub").c_str(), 0700), 0);
    fs::create_symlink(outside, tree / "sub/escape");
    fs::create_symlink(outside, dir / "rootlink");
    const uid_t uid = 4321;
    const gid_t gid = 4322;

    ASSERT_TRUE(manager.standardizeOwnershipAtURL(tree, uid, gid, false).ok());
    EXPECT_EQ(statOf(tree / "sub/tool").st_mode & 07777, 0644u);
    EXPECT_EQ(statOf(tree / "sub").st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(tree / "sub/tool").st_uid, uid);
    EXPECT_EQ(statOf(tree / "sub/escape").st_uid, uid);  // the link itself
    EXPECT_EQ(statOf(tree / "sub/escape").st_gid, gid);
    // A link given as the root is walked as the link, not as what it points to.
    ASSERT_TRUE(manager.standardizeOwnershipAtURL(dir / "rootlink", uid, gid, false).ok());
    EXPECT_EQ(statOf(dir / "rootlink").st_uid, uid);

    auto validated = manager.standardizeOwnershipAtURL(tree, uid, gid, true);
    ASSERT_FALSE(validated.ok());
    EXPECT_EQ(validated.error().code(), 70);
    EXPECT_EQ(validated.error().userInfo().at(PqiLegacyErrorStringKey), platform::Value(70));

    const struct stat after = statOf(outside);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 0u);
}

TEST_F(PqiFileManagerTest, RemovalAndCopyActOnALinkNotOnItsTarget) {
    writeFile(dir / "target/keep", "x");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_TRUE(manager.copyItemAtURL(dir / "link", dir / "copy").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "copy"));
    ASSERT_TRUE(manager.removeItemAtURL(dir / "link").ok());
    EXPECT_TRUE(fs::exists(dir / "target/keep"));
    EXPECT_TRUE(manager.removeItemAtURL(dir / "never-was").ok());
}

TEST_F(PqiFileManagerTest, ListingLeavesOutLinksOnlyWhenAsked) {
    writeFile(dir / "list/file", "x");
    fs::create_directories(dir / "list/sub");
    fs::create_symlink("sub", dir / "list/dirlink");
    fs::create_symlink("file", dir / "list/filelink");
    auto names = [&](bool ignoringSymlinks) {
        auto items = manager.urlsForItemsInDirectoryAtURL(dir / "list", ignoringSymlinks);
        EXPECT_TRUE(items.ok());
        std::map<std::string, bool> out;
        for (const auto& item : *items) {
            out[item.url.filename().string()] = item.isDirectory;
        }
        return out;
    };
    EXPECT_EQ(names(true), (std::map<std::string, bool>{{"file", false}, {"sub", true}}));
    EXPECT_EQ(names(false), (std::map<std::string, bool>{
                                {"file", false}, {"sub", true}, {"dirlink", false}, {"filelink", false}}));
    fs::create_symlink(dir / "list", dir / "listlink");
    auto throughLink = manager.urlsForItemsInDirectoryAtURL(dir / "listlink", false);
    ASSERT_FALSE(throughLink.ok());
    // The kernel refuses a final link of a directory-only, no-follow open as not a directory.
    EXPECT_EQ(throughLink.error().code(), ENOTDIR);
}

TEST_F(PqiFileManagerTest, BundleMarksAsARestartReadsThem) {
    fs::create_directories(dir / "App.app");
    EXPECT_FALSE(manager.bundleAtURLIsPlaceholder(dir / "App.app"));
    EXPECT_EQ(manager.installTypeForBundle(dir / "App.app").valueOr(99), 0u);
    ASSERT_TRUE(manager.markBundleAsPlaceholder(dir / "App.app").ok());
    ASSERT_TRUE(manager.setInstallType(7, dir / "App.app").ok());
    PqiFileManager another;
    EXPECT_TRUE(another.bundleAtURLIsPlaceholder(dir / "App.app"));
    EXPECT_EQ(another.installTypeForBundle(dir / "App.app").valueOr(0), 7u);
}

}  // namespace
}  // namespace svx::installhelper
