/*
 * Drives the file helpers against a real directory tree and checks what is left on disk: contents,
 * exact modes, owners and leftover names. Failures are told apart by error domain and errno code.
 * Several tests walk a table of cases, building the state on disk, making one call and comparing
 * the outcome. The switches in the testing namespace and the umask outlive a single call, so they
 * are set just before the call under test and put back after it. The hand-over tests depend on
 * order: the check fills a HandedOverFile, which the take then consumes.
 */
#include "platform/file_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::files {
namespace {

namespace fs = std::filesystem;

// The span borrows the characters, so the text must outlive the call it is passed to; string
// literals do. The length comes from the view, so a literal's terminating null is not part of the
// data.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A failed read comes back as the error text in angle brackets, so a comparison fails with the
// reason in its output instead of dereferencing an empty result. Files above 1 MiB count as
// failures here.
std::string contentsOf(const fs::path& p) {
    auto data = readFile(p, 1 << 20);
    return data ? std::string(data->begin(), data->end()) : "<" + data.error().localizedDescription() + ">";
}

// Directory iteration has no defined order, so the names are sorted to make comparisons with fixed
// lists possible. Hidden names are included, which is how leftover temporaries show up.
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
    // A failed ASSERT returns from the test body at once, skipping any reset written further down.
    // Clearing the fault here keeps it from reaching the next test.
    void TearDown() override { testing::setFaultBeforeRename(false); }

    // A fresh fixture, and so a fresh root, is made for each test. The root already holds a run
    // entry, which the tests that list it have to count.
    ScopedTestRoot m_root;
};

TEST_F(FileUtilTest, WriteAtomicallyCreatesDirectoriesReplacesAndSetsTheExactMode) {
    // None of a, b and c exists yet, so the first write has to make the whole chain of parents.
    const fs::path target = m_root.path() / "a/b/c/file.bin";
    ASSERT_TRUE(writeAtomically(target, bytesOf("first"), 0600).ok());
    EXPECT_EQ(contentsOf(target), "first");

    // The mode is exactly the one asked for, whatever the umask allows.
    const mode_t oldMask = ::umask(077);
    // Under umask 077 a file merely opened with 0644 would end up as 0644 & ~077 = 0600. Finding
    // 0644 below shows that the mode does not depend on the mask.
    auto replaced = writeAtomically(target, bytesOf("second, longer"), 0644);
    ::umask(oldMask);
    // The mask is back in place before this assertion, so a failure that ends the test here does
    // not leave later tests with a narrow umask.
    ASSERT_TRUE(replaced.ok()) << replaced.error().description();
    EXPECT_EQ(contentsOf(target), "second, longer");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky along with the
    // permissions, so a stray special bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // An empty span is valid content: the old bytes must be replaced by a file of length zero, not
    // kept and not reported as an error.
    ASSERT_TRUE(writeAtomically(target, {}, 0600).ok());
    EXPECT_EQ(contentsOf(target), "");
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"file.bin"});  // no temporaries left
}

TEST_F(FileUtilTest, ACrashBeforeTheRenameLeavesTheOldFileAndTheNextWriteSucceeds) {
    const fs::path target = m_root.path() / "state.bin";
    ASSERT_TRUE(writeAtomically(target, bytesOf("old")).ok());

    testing::setFaultBeforeRename(true);
    // The fault stops the write after the new bytes are stored and before they get the target's
    // name. Readers of the target must therefore still see the complete old content.
    auto crashed = writeAtomically(target, bytesOf("new"));
    ASSERT_FALSE(crashed.ok());
    EXPECT_EQ(crashed.error().domain(), kFileErrorDomain);
    EXPECT_EQ(contentsOf(target), "old");
    EXPECT_EQ(namesIn(m_root.path()).size(), 3u);  // run/, state.bin and the abandoned temporary

    testing::setFaultBeforeRename(false);
    // The abandoned temporary is still in the directory at this point, and its presence must not
    // make a new write to the same target fail.
    ASSERT_TRUE(writeAtomically(target, bytesOf("newer")).ok());
    EXPECT_EQ(contentsOf(target), "newer");
}

TEST_F(FileUtilTest, AFailedWriteReportsThePathAndLeavesNoTemporary) {
    // The rename cannot replace a directory: everything before it succeeds, so the temporary must be
    // cleaned up by the failure path.
    const fs::path target = m_root.path() / "dir";
    // The target is a directory with something in it, so the obstacle is only met at the last step
    // of the write.
    fs::create_directories(target / "inside");
    auto failed = writeAtomically(target, bytesOf("x"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain(), kFileErrorDomain);
    EXPECT_EQ(failed.error().code(), EISDIR);
    EXPECT_NE(failed.error().localizedDescription().find(target.string()), std::string::npos);
    // Unlike the simulated crash, an ordinary error returns through the cleanup, so nothing but
    // the directory and the root's own run entry may remain.
    EXPECT_EQ(namesIn(m_root.path()), (std::vector<std::string>{"dir", "run"}));

    // A parent that is a file.
    ASSERT_TRUE(writeAtomically(m_root.path() / "plain", bytesOf("x")).ok());
    // The parent named plain is a regular file, so no directory can be made there. Only the domain
    // is checked, not which errno value is reported.
    auto underFile = writeAtomically(m_root.path() / "plain/child", bytesOf("x"));
    ASSERT_FALSE(underFile.ok());
    EXPECT_EQ(underFile.error().domain(), kFileErrorDomain);
}

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
    // The child leaves through _exit, so it does not run the exit handlers or flush the stdio
    // buffers it inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // An ended child keeps its pid as a zombie until it is waited for, and would still look like
    // an existing process. The wait therefore has to come before the pid is handed out.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Both ways of writing: through an unnamed file, and through a named temporary as on a file system
// without O_TMPFILE.
class AtomicWriteTest : public FileUtilTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The parameter is the value of the switch: false leaves unnamed files in use, true forces the
    // named temporary.
    void SetUp() override { testing::setUnnamedTemporariesDisabled(GetParam()); }
    void TearDown() override {
        testing::setUnnamedTemporariesDisabled(false);
        FileUtilTest::TearDown();
    }
};

// The generator turns the parameter into a readable suffix, so a failure shows which way of
// writing was in use.
INSTANTIATE_TEST_SUITE_P(Both, AtomicWriteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NamedTemporary" : "UnnamedFile"; });

// Fills a directory with names that resemble temporaries, then makes one ordinary write and looks
// at which of them are gone. The sweep is a side effect of that write; nothing here calls it
// directly.
TEST_P(AtomicWriteTest, AWriteRemovesTheTemporariesOfDeadWritersAndNothingElse) {
    const fs::path dir = m_root.path() / "state";
    const fs::path target = dir / "domain.plist";
    ASSERT_TRUE(writeAtomically(target, bytesOf("old")).ok());

    // A crash of this (living) process between writing and renaming.
    testing::setFaultBeforeRename(true);
    ASSERT_FALSE(writeAtomically(target, bytesOf("lost")).ok());
    testing::setFaultBeforeRename(false);
    EXPECT_EQ(contentsOf(target), "old");
    std::vector<std::string> names = namesIn(dir);
    // Exactly the target and one temporary, in both modes: the simulated crash leaves a named file
    // even where unnamed files are in use.
    ASSERT_EQ(names.size(), 2u);
    const std::string ownTemporary = names[0];  // a dot sorts first

    const pid_t dead = deadPid();
    const std::string otherTarget = "other.plist";
    // The kind decides what is created under the name, and stays tells whether it must survive the
    // next write.
    struct Case {
        std::string name;
        enum { File, Directory, Link, ForeignFile } kind;
        bool stays;
    };
    // Most removable entries belong to other.plist while the write goes to domain.plist, so the
    // sweep covers the directory and not just one target. The directory, link and foreign file
    // entries have the same form of name as the first removable one; only their type or owner
    // keeps them. The remaining survivors are ordinary files that differ in the name alone.
    const Case cases[] = {
        {testing::temporaryNameFor(otherTarget, dead, 4711) + "-1a-2", Case::File, false},
        {testing::temporaryNameFor("domain.plist", dead, 0) + "-1a-3", Case::File, false},
        // This process's pid with another start time: a process that had the pid before us.
        {testing::temporaryNameFor(otherTarget, ::getpid(), 1) + "-1a-4", Case::File, false},
        // The form without a start time.
        {"." + otherTarget + ".tmp-" +
             [&] {
                 // The pid is written in hexadecimal, so 255 becomes ff. Sixteen characters are
                 // ample, as a 32-bit value needs at most eight digits and a terminator.
                 char pid[16];
                 std::snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(dead));
                 return std::string(pid);
             }() +
             "-1a-5",
         Case::File, false},
        {testing::temporaryNameFor(otherTarget, dead, 4711) + "-1a-6", Case::Directory, true},
        {testing::temporaryNameFor(otherTarget, dead, 4711) + "-1a-7", Case::Link, true},
        {testing::temporaryNameFor(otherTarget, dead, 4711) + "-1a-8", Case::ForeignFile, true},
        {"." + otherTarget + ".tmp-notours", Case::File, true},
        {otherTarget + ".tmp-1-2-3-4", Case::File, true},  // not hidden
        {"keep.txt", Case::File, true},
    };
    for (const Case& c : cases) {
        const fs::path p = dir / c.name;
        switch (c.kind) {
            case Case::File:
            case Case::ForeignFile:
                ASSERT_TRUE(std::ofstream(p) << "x");
                break;
            case Case::Directory:
                fs::create_directory(p);
                break;
            case Case::Link:
                // The target is relative to the link's own directory. It does not exist yet when
                // the link is made, since keep.txt is the last case, but creating a symbolic link
                // does not require its target.
                fs::create_symlink("keep.txt", p);
                break;
        }
        if (c.kind == Case::ForeignFile && ::lchown(p.c_str(), 4242, 4242) != 0) {
            // Without the change of owner this would be a plain removable temporary and no longer
            // the case it stands for. The loop after the write passes over it under the same
            // condition, a user other than root.
            fs::remove(p);  // only root can give a file away; the case is skipped otherwise
        }
    }

    ASSERT_TRUE(writeAtomically(target, bytesOf("new")).ok());
    EXPECT_EQ(contentsOf(target), "new");
    names = namesIn(dir);
    // The name carries the pid and start time of this very process, which is still running, so the
    // write must take it for one in progress.
    EXPECT_NE(std::find(names.begin(), names.end(), ownTemporary), names.end())
        << "a living writer's temporary must stay";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link counts as present whether or not its
        // target exists.
        const bool present = fs::symlink_status(dir / c.name, ec).type() != fs::file_type::not_found;
        if (c.kind == Case::ForeignFile && ::geteuid() != 0) {
            continue;
        }
        EXPECT_EQ(present, c.stays);
    }
}

TEST_P(AtomicWriteTest, CreateExclusivelyNeverReplacesAFile) {
    const fs::path target = m_root.path() / "keys/store.key";
    // With an empty mask nothing is filtered out of a requested mode, so a directory made with the
    // usual 0777 would really be open to everyone. That makes the 0700 expected for the parent
    // below a meaningful check.
    const mode_t oldMask = ::umask(0);
    auto created = createExclusively(target, bytesOf("first"), 0600);
    ::umask(oldMask);
    ASSERT_TRUE(created.ok()) << created.error().description();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(target.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a directory made for a file is private, whatever the umask";

    // The second attempt must fail with EEXIST and change nothing: the first content stays, and
    // the listing shows that no temporary was left beside it.
    auto second = createExclusively(target, bytesOf("second"), 0600);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code(), EEXIST);
    EXPECT_EQ(contentsOf(target), "first");
    EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"store.key"});
}

TEST_F(FileUtilTest, MakeDirectoryGivesExactModesWhateverTheUmask) {
    const mode_t oldMask = ::umask(0);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;  // what is there already
        mode_t mode;
        int error;      // 0: succeeds
        mode_t parent;  // the parent's mode afterwards (0: not checked)
    };
    // The last argument of makeDirectory is the mode for missing parents, so the first case ends
    // with leaf at 0700 and parent at 0755. Existing directories are corrected in both directions:
    // 0777 is narrowed to 0700, and 0700 is widened to 0755. A regular file, whether at the path
    // or above it, gives ENOTDIR.
    const Case cases[] = {
        {"missing with parents", [](const fs::path&) {}, 0700, 0, 0755},
        {"world-writable",
         [](const fs::path& p) { fs::create_directories(p), fs::permissions(p, fs::perms::all); }, 0700, 0,
         0},
        {"too narrow for a socket directory",
         [](const fs::path& p) { fs::create_directories(p), fs::permissions(p, fs::perms::owner_all); }, 0755,
         0, 0},
        {"a file on the way",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path().parent_path());
             std::ofstream(p.parent_path()) << "x";
         },
         0700, ENOTDIR, 0},
        {"a file in its place",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             std::ofstream(p) << "x";
         },
         0700, ENOTDIR, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works in a subtree of its own, case0, case1 and so on, so what one prepares
        // cannot influence the next.
        const fs::path dir = m_root.path() / ("case" + std::to_string(index++)) / "parent/leaf";
        c.before(dir);
        auto made = makeDirectory(dir, c.mode, 0755);
        if (c.error != 0) {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().code(), c.error);
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.error().description();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.parent != 0) {
            ASSERT_EQ(::stat(dir.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.parent);
        }
    }
    ::umask(oldMask);

    // Another user's directory is reported, not taken over.
    if (::geteuid() == 0) {
        const fs::path foreign = m_root.path() / "foreign";
        fs::create_directory(foreign);
        // The mode given at creation passes through the umask, so it is set explicitly to be sure
        // the directory really is open to all.
        ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        // Root owns nothing here but may change anything: the check is about ownership.
        auto made = makeDirectory(foreign, 0700, 0700);
        ASSERT_FALSE(made.ok());
        // Root could change the mode without trouble, so this refusal can only come from comparing
        // the owner with the calling user.
        EXPECT_EQ(made.error().code(), EACCES);
    }
}

TEST_F(FileUtilTest, ReadFileEnforcesItsLimitAndReportsAMissingFile) {
    const fs::path file = m_root.path() / "ten";
    ASSERT_TRUE(writeAtomically(file, bytesOf("0123456789")).ok());
    // The limit is inclusive: ten bytes pass with a limit of 10 and give EFBIG with 9, rather than
    // a shortened result. A failed read would show up here as size 0.
    EXPECT_EQ(readFile(file, 10).valueOr({}).size(), 10u);
    auto tooLarge = readFile(file, 9);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error().code(), EFBIG);

    auto missing = readFile(m_root.path() / "absent", 100);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain(), kFileErrorDomain);
    EXPECT_EQ(missing.error().code(), ENOENT);

    EXPECT_FALSE(readFile(m_root.path(), 100).ok());  // a directory
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that opened it in the ordinary way would hang the test instead of failing it.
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
    // Components need not exist, and single dots and doubled slashes are dropped. Any .. is
    // refused, even in sub/../file, which would end up inside. The path ../base2/x leads to a
    // sibling whose full name begins with the text of base, so a plain string prefix test would
    // let it through. The null case passes its length explicitly, as the string would otherwise
    // end after the a.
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
            // Appending an empty path would add a trailing slash, and base/ does not compare equal
            // to base, so the case that resolves to the directory itself is compared with base
            // directly.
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
    // This relative target is resolved from base, where the link sits, and so arrives at base2
    // next to it. It covers an escape that does not use an absolute path.
    fs::create_directory_symlink("../base2", base / "sibling");
    // Nothing exists at the target, so the escape can only be seen by reading the link. Treating
    // the name as merely missing would let a later write follow it outside.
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
    // The result names the real location, with alias replaced by sub, and not the path as it was
    // asked for.
    EXPECT_EQ(*inside, base / "sub/file");
}

// What a client may hand over: its own readable file in a directory it may change, reached without
// links, outside our own state. Run as root, the client is another user and owns what it should.
TEST_F(FileUtilTest, AClientHandsOverOnlyAFileItCouldReadAndRemoveItself) {
    // An ordinary user cannot give files away, so without root the client is the user running the
    // test, and the cases that need a second owner are left out.
    const bool root = ::geteuid() == 0;
    const uid_t uid = root ? 4343 : ::geteuid();
    const gid_t gid = root ? 4343 : ::getegid();
    const fs::path base = Roots::root() / "handover";
    const fs::path own = Roots::root() / "state";
    struct Case {
        const char* name;
        mode_t dirMode;
        mode_t fileMode;
        bool clientOwnsDir;
        bool clientOwnsFile;
        bool allowed;
        bool needsRoot;
    };
    // Mode 0200 lacks the owner's read bit and 0500 the owner's write bit, which is needed to
    // remove a name from a directory. In a sticky directory, 01777, a user may remove only their
    // own files unless they own the directory, which separates the two sticky cases. In the last
    // case the client could remove the file through its own directory, but the file belongs to
    // someone else, and that is enough to refuse it.
    const Case cases[] = {
        {"its own file", 0700, 0600, true, true, true, false},
        {"a file it cannot read", 0700, 0200, true, true, false, false},
        {"a directory it cannot change", 0500, 0600, true, true, false, false},
        {"another user's file readable by all", 0755, 0644, false, false, false, true},
        {"another user's file in a sticky directory", 01777, 0644, false, false, false, true},
        {"its own file in a sticky directory", 01777, 0644, false, true, true, true},
        {"another user's file readable by all in its own directory", 0700, 0644, true, false, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        const fs::path dir = base / std::to_string(++n);
        fs::create_directories(dir);
        const fs::path file = dir / "f.txt";
        std::ofstream(file) << "x";
        // The result of chown only counts for root; for anyone else the condition is true whatever
        // the call returned.
        ASSERT_EQ(::chown(dir.c_str(), c.clientOwnsDir ? uid : 0, c.clientOwnsDir ? gid : 0) == 0 || !root,
                  true);
        ASSERT_EQ(::chown(file.c_str(), c.clientOwnsFile ? uid : 0, c.clientOwnsFile ? gid : 0) == 0 || !root,
                  true);
        ::chmod(file.c_str(), c.fileMode);
        ::chmod(dir.c_str(), c.dirMode);
        // The function returns a reason for refusing, so an empty result means allowed. The modes
        // are applied only after the file is written, and the directory is opened again afterwards
        // so that its contents can be removed.
        EXPECT_EQ(!whyClientMayNotHandOverFile(file.string(), uid, gid, {own}).has_value(), c.allowed);
        ::chmod(dir.c_str(), 0700);
    }
    fs::create_directories(base / "plain");
    std::ofstream(base / "plain" / "f.txt") << "x";
    fs::create_symlink(base / "plain", base / "link");
    fs::create_directories(own);
    std::ofstream(own / "db") << "x";
    // In order: a relative path, one with a dot component, one through a link, a directory, a file
    // below the excluded state directory, and a missing file. The client is uid 0 here, so
    // permissions are not what refuses them.
    for (const std::string& path : {std::string("relative/f.txt"), (base / "plain" / "." / "f.txt").string(),
                                    (base / "link" / "f.txt").string(), (base / "plain").string(),
                                    (own / "db").string(), (base / "missing").string()})
        EXPECT_TRUE(whyClientMayNotHandOverFile(path, 0, 0, {own}).has_value()) << path;
    // The same file is accepted by its direct path, which shows that the dot and the link were the
    // reasons for the refusals above.
    EXPECT_FALSE(whyClientMayNotHandOverFile((base / "plain" / "f.txt").string(), 0, 0, {own}).has_value());
    for (const char* name : {"", ".", "..", "a/b", "x"})
        EXPECT_EQ(isPlainPathComponent(name), std::string_view(name) == "x") << name;
}

// What is taken is the file that was checked: a name swapped for a link or another file between
// the check and the take is left as it is and refused, on the same file system and across two; what
// is taken belongs to this process's user with mode 0600.
TEST_F(FileUtilTest, AHandedOverFileMovesOnlyWhenItIsTheCheckedOne) {
    const fs::path client = Roots::root() / "client";
    const fs::path secret = Roots::root() / "secret.txt";
    std::ofstream(secret) << "not the client's";
    // Another file system for the copy; /dev/shm where it is one.
    const fs::path shm = fs::path("/dev/shm") / ("svx-handover-" + std::to_string(::getpid()));
    struct stat rootStatus {
    }, shmStatus{};
    // Differing device numbers mean that a rename between the two places cannot work. The
    // directory is created last, only once the devices are known to differ, and the cases across
    // volumes run only if it was newly made.
    const bool otherVolume = ::stat(Roots::root().c_str(), &rootStatus) == 0 &&
                             ::stat("/dev/shm", &shmStatus) == 0 && rootStatus.st_dev != shmStatus.st_dev &&
                             fs::create_directories(shm);
    struct Case {
        const char* name;
        bool acrossVolumes;
        // What the client does to the name after the check; nothing: it leaves it.
        std::function<void(const fs::path&)> swap;
        // No value means that the source name must be gone. A link is read through, so for a link
        // this is the content of the secret file, which also shows it was left intact.
        std::optional<std::string> sourceAfter;  // what the source name holds afterwards
        std::optional<std::string> taken;        // what the destination holds
    };
    auto toLink = [&](const fs::path& source) {
        fs::remove(source);
        fs::create_symlink(secret, source);
    };
    auto toOtherFile = [](const fs::path& source) {
        fs::remove(source);
        std::ofstream(source) << "other";
    };
    const Case cases[] = {
        {"left alone", false, nullptr, std::nullopt, "checked"},
        {"swapped for a link", false, toLink, "not the client's", std::nullopt},
        {"swapped for another file", false, toOtherFile, "other", std::nullopt},
        {"left alone, to another file system", true, nullptr, std::nullopt, "checked"},
        {"swapped for a link, to another file system", true, toLink, "not the client's", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.acrossVolumes && !otherVolume)
            continue;
        const fs::path source = client / std::to_string(++n) / "f.txt";
        fs::create_directories(source.parent_path());
        std::ofstream(source) << "checked";
        const fs::path destination = (c.acrossVolumes ? shm : Roots::root()) / ("taken" + std::to_string(n));
        HandedOverFile file;
        // Besides approving the path, the check records in file what it saw there. The take
        // compares against that record, so the check has to run before the swap.
        ASSERT_FALSE(whyClientMayNotHandOverFile(source.string(), 0, 0, {}, &file));
        // The hook runs inside the take, just before the move. It refers to c and source of this
        // round, so it is cleared right after the call, before they go out of scope.
        testing::setBeforeHandedOverFileMoves([&] {
            if (c.swap)
                c.swap(source);
        });
        const auto taken = takeHandedOverFile(file, destination);
        testing::setBeforeHandedOverFileMoves(nullptr);
        EXPECT_EQ(taken.ok(), c.taken.has_value());
        if (!taken.ok()) {
            EXPECT_EQ(taken.error().code(), ESTALE);
        }
        // The entry itself is examined, so even a dangling link left at the destination would
        // count as something taken.
        EXPECT_EQ(fs::exists(fs::symlink_status(destination)), c.taken.has_value());
        if (c.taken) {
            EXPECT_FALSE(fs::is_symlink(destination));
            EXPECT_EQ(contentsOf(destination), *c.taken);
            // A successful take also reports whether the source name was removed.
            EXPECT_EQ(*taken, !c.sourceAfter);
            struct stat st {};
            ASSERT_EQ(::stat(destination.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(source)), c.sourceAfter.has_value());
        if (c.sourceAfter) {
            EXPECT_EQ(contentsOf(source), *c.sourceAfter);
        }
    }
    std::error_code ignored;
    // This form reports errors through its argument instead of throwing, so it does no harm when
    // the directory was never made.
    fs::remove_all(shm, ignored);
}

// The copy writes data only: holes stay holes, and a file with more data than the bound, or more
// than the volume has free beyond its reserve, is refused before anything is written.
TEST_F(FileUtilTest, AHandedOverFileIsCopiedWithinItsBoundsWithItsHoles) {
    constexpr off_t kMiB = 1 << 20;
    const HandOverBounds bounds{
        .maxDataBytes = 2 * kMiB, .maxLength = 1024 * kMiB, .freeSpaceReserve = 4 * kMiB};
    // The first case holds three chunks of 64 KiB, 192 KiB of data, in a length of exactly 1 GiB,
    // so it meets both bounds; 4096 bytes more exceed maxLength. The files full of data do the
    // same at maxDataBytes, 2 MiB. On the full volume 4 MiB + 4096 bytes are free and 4 MiB are
    // reserved, leaving 4096 bytes for 65536 bytes of data, hence ENOSPC.
    struct Case {
        const char* name;
        off_t size;                              // the file's length
        std::vector<off_t> dataAt;               // where 64 KiB of data sit in it
        std::optional<std::uint64_t> available;  // what the volume has free; none: what it has
        int refusal;                             // 0: taken
    } const cases[] = {
        {"sparse, 1 GiB long", 1024 * kMiB, {0, 512 * kMiB, 1024 * kMiB - 65536}, std::nullopt, 0},
        {"sparse, longer than the bound", 1024 * kMiB + 4096, {0}, std::nullopt, EFBIG},
        {"all data, at the bound", 2 * kMiB, {}, std::nullopt, 0},
        {"all data, over the bound", 2 * kMiB + 4096, {}, std::nullopt, EFBIG},
        {"sparse, on a full volume", 64 * kMiB, {kMiB}, 4 * kMiB + 4096, ENOSPC},
    };
    const std::string chunk(65536, 'd');
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = Roots::root() / "client" / std::to_string(++n) / "f.bin";
        fs::create_directories(source.parent_path());
        {
            std::ofstream out(source, std::ios::binary);
            // An empty list stands for a file without holes, filled over its whole length.
            if (c.dataAt.empty())
                out << std::string(static_cast<std::size_t>(c.size), 'd');
            for (off_t at : c.dataAt) {
                out.seekp(at);
                out << chunk;
            }
        }
        // Extends the file beyond its last chunk without writing, which leaves a hole at the end.
        // In the full volume case the data stops at 1 MiB + 64 KiB and the length becomes 64 MiB.
        fs::resize_file(source, static_cast<std::uintmax_t>(c.size));
        struct stat before {};
        ASSERT_EQ(::stat(source.c_str(), &before), 0);
        // st_blocks counts units of 512 bytes. If the allocated space reaches the length, the gaps
        // were filled, and the comparison of blocks below would prove nothing.
        if (!c.dataAt.empty() && before.st_blocks * 512 >= c.size)
            GTEST_SKIP() << "the file system keeps no holes";
        const fs::path destination = Roots::root() / ("bounded" + std::to_string(n));
        HandedOverFile file;
        ASSERT_FALSE(whyClientMayNotHandOverFile(source.string(), 0, 0, {}, &file));
        // Without a value the real free space of the volume is used. The setting is withdrawn
        // straight after the take, before an assertion can end the test.
        testing::setAvailableBytes(c.available);
        const auto taken = takeHandedOverFile(file, destination, bounds);
        testing::setAvailableBytes(std::nullopt);
        if (c.refusal) {
            ASSERT_FALSE(taken.ok());
            EXPECT_EQ(taken.error().code(), c.refusal);
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
            // A refusal must cost the client nothing: the source stays where it was, and no
            // partial destination appears.
            EXPECT_TRUE(fs::exists(source));
            continue;
        }
        ASSERT_TRUE(taken.ok()) << taken.error().description();
        EXPECT_TRUE(*taken);
        EXPECT_FALSE(fs::exists(source));
        struct stat after {};
        ASSERT_EQ(::stat(destination.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, c.size);
        // No more blocks than the source had: its holes were not filled.
        EXPECT_LE(after.st_blocks, before.st_blocks);
        std::ifstream in(destination, std::ios::binary);
        // Reads the chunks back at their original offsets, since matching length and block count
        // alone would not show data that had moved.
        for (off_t at : c.dataAt) {
            std::string back(chunk.size(), '\0');
            in.seekg(at);
            in.read(back.data(), static_cast<std::streamsize>(back.size()));
            EXPECT_EQ(back, chunk) << "at " << at;
        }
    }
}

}  // namespace
}  // namespace svx::platform::files
