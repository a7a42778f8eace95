#include "platform/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "platform/scoped_test_root.h"

namespace svx::platform::files {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string contentsOf(const fs::path& p) {
    auto data = readFile(p, 1 << 20);
    return data ? std::string(data->begin(), data->end()) : "<" + data.error().localizedDescription() + ">";
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FileUtilTest : public ::testing::Test {
  protected:
    void TearDown() override { testing::setFaultBeforeRename(false); }

    ScopedTestRoot m_root;
};

TEST_F(FileUtilTest, WriteAtomicallyCreatesDirectoriesReplacesAndSetsTheExactMode) {
    const fs::path target = m_root.path() / "a/b/c/file.bin";
    ASSERT_TRUE(writeAtomically(target, bytesOf("first"), 0600).ok());
    EXPECT_EQ(contentsOf(target), "first");

    // The mode is exactly the one asked for, whatever the umask allows.
    const mode_t oldMask = ::umask(077);
    auto replaced = writeAtomically(target, bytesOf("second, longer"), 0644);
    ::umask(oldMask);
    ASSERT_TRUE(replaced.ok()) << replaced.error().description();
    EXPECT_EQ(contentsOf(target), "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    ASSERT_TRUE(writeAtomically(target, {}, 0600).ok());
    EXPECT_EQ(contentsOf(target), "");
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"file.bin"});  // no temporaries left
}

TEST_F(FileUtilTest, ACrashBeforeTheRenameLeavesTheOldFileAndTheNextWriteSucceeds) {
    const fs::path target = m_root.path() / "state.bin";
    ASSERT_TRUE(writeAtomically(target, bytesOf("old")).ok());

    testing::setFaultBeforeRename(true);
    auto crashed = writeAtomically(target, bytesOf("new"));
    ASSERT_FALSE(crashed.ok());
    EXPECT_EQ(crashed.error().domain(), kFileErrorDomain);
    EXPECT_EQ(contentsOf(target), "old");
    EXPECT_EQ(namesIn(m_root.path()).size(), 3u);  // run/, state.bin and the abandoned temporary

    testing::setFaultBeforeRename(false);
    ASSERT_TRUE(writeAtomically(target, bytesOf("newer")).ok());
    EXPECT_EQ(contentsOf(target), "newer");
}

TEST_F(FileUtilTest, AFailedWriteReportsThePathAndLeavesNoTemporary) {
    // The rename cannot replace a directory: everything before it succeeds, so the temporary must be
    // cleaned up by the failure path.
    const fs::path target = m_root.path() / "dir";
    fs::create_directories(target / "inside");
    auto failed = writeAtomically(target, bytesOf("x"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain(), kFileErrorDomain);
    EXPECT_EQ(failed.error().code(), EISDIR);
    EXPECT_NE(failed.error().localizedDescription().find(target.string()), std::string::npos);
    EXPECT_EQ(namesIn(m_root.path()), (std::vector<std::string>{"dir", "run"}));

    // A parent that is a file.
    ASSERT_TRUE(writeAtomically(m_root.path() / "plain", bytesOf("x")).ok());
    auto underFile = writeAtomically(m_root.path() / "plain/child", bytesOf("x"));
    ASSERT_FALSE(underFile.ok());
    EXPECT_EQ(underFile.error().domain(), kFileErrorDomain);
}

TEST_F(FileUtilTest, ReadFileEnforcesItsLimitAndReportsAMissingFile) {
    const fs::path file = m_root.path() / "ten";
    ASSERT_TRUE(writeAtomically(file, bytesOf("0123456789")).ok());
    EXPECT_EQ(readFile(file, 10).valueOr({}).size(), 10u);
    auto tooLarge = readFile(file, 9);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error().code(), EFBIG);

    auto missing = readFile(m_root.path() / "absent", 100);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain(), kFileErrorDomain);
    EXPECT_EQ(missing.error().code(), ENOENT);

    EXPECT_FALSE(readFile(m_root.path(), 100).ok());  // a directory
    const fs::path fifo = m_root.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(readFile(fifo, 100).ok());  // refused, and without blocking
}

TEST_F(FileUtilTest, ResolveInsideKeepsPathsFromOutsideInTheirDirectory) {
    const fs::path base = m_root.path() / "base";
    fs::create_directories(base / "sub");
    fs::create_directories(m_root.path() / "base2");  // shares a prefix with base, is not inside it

    struct Case {
        std::string relative;
        const char* expected;  // below base; nullptr when refused
    };
    const Case cases[] = {
        {"file", "file"},
        {"sub/file", "sub/file"},
        {"./sub//new/deeper", "sub/new/deeper"},
        {".", ""},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"..", nullptr},
        {"../base2/x", nullptr},
        {"sub/../file", nullptr},
        {"sub/..", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        auto p = resolveInside(base, c.relative);
        if (c.expected == nullptr) {
            ASSERT_FALSE(p.ok()) << *p;
            EXPECT_EQ(p.error().domain(), kFileErrorDomain);
        } else {
            ASSERT_TRUE(p.ok()) << p.error().description();
            EXPECT_EQ(*p, *c.expected ? base / c.expected : base);
        }
    }
}

TEST_F(FileUtilTest, ResolveInsideRefusesSymbolicLinksThatLeadOutside) {
    const fs::path base = m_root.path() / "base";
    fs::create_directories(base / "sub");
    fs::create_directories(m_root.path() / "outside");
    fs::create_directories(m_root.path() / "base2");
    fs::create_directory_symlink(m_root.path() / "outside", base / "out");
    fs::create_directory_symlink("../base2", base / "sibling");
    fs::create_symlink("/nonexistent-svx-target/file", base / "dangling");
    fs::create_directory_symlink("sub", base / "alias");

    for (const char* escaping : {"out", "out/file", "sibling/x", "dangling", "dangling/x"}) {
        SCOPED_TRACE(escaping);
        auto p = resolveInside(base, escaping);
        ASSERT_FALSE(p.ok()) << *p;
        EXPECT_EQ(p.error().code(), EACCES);
    }
    // A link that stays inside is followed.
    auto inside = resolveInside(base, "alias/file");
    ASSERT_TRUE(inside.ok()) << inside.error().description();
    EXPECT_EQ(*inside, base / "sub/file");
}

}  // namespace
}  // namespace svx::platform::files
