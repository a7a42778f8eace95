#include "platform/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_util.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

TEST(ScopedTestRootTest, PointsEverythingAtAPrivateDirectoryAndRemovesIt) {
    fs::path outerPath;
    {
        ScopedTestRoot outer;
        outerPath = outer.path();
        ASSERT_TRUE(fs::is_directory(outerPath));
        EXPECT_EQ(Roots::root(), outerPath);
        EXPECT_EQ(Roots::runtimeDir(), outerPath / "run");
        EXPECT_TRUE(fs::is_directory(Roots::runtimeDir()));
        EXPECT_EQ(std::getenv("SORVEX_ROOT"), outerPath.string());  // for child processes

        fs::path innerPath;
        {
            ScopedTestRoot inner;
            innerPath = inner.path();
            EXPECT_NE(innerPath, outerPath);
            EXPECT_EQ(Roots::root(), innerPath);
            fs::create_directories(innerPath / "var/mobile/deep");
        }
        EXPECT_FALSE(fs::exists(innerPath));
        EXPECT_EQ(Roots::root(), outerPath);  // the outer root is back
        EXPECT_EQ(std::getenv("SORVEX_ROOT"), outerPath.string());
    }
    EXPECT_FALSE(fs::exists(outerPath));
    EXPECT_NE(Roots::root(), outerPath);
}

// A program of the build tree takes ./var; the same program installed (anywhere outside the build
// tree) the installed roots, without being told; the environment names another for either. A
// library that refuses the working directory's root maps nothing without one.
TEST(RootsTest, AnInstalledProgramFindsTheInstalledRootsWithoutTheEnvironment) {
    ScopedTestRoot scratch;
    const fs::path built = fs::path(SVX_BINARY_DIR) / "src/platform/roots_print_helper";
    const fs::path installed = scratch.path() / "usr/bin/roots_print_helper";
    fs::create_directories(installed.parent_path());
    fs::copy_file(built, installed);
    const fs::path cwd = scratch.path() / "cwd";
    fs::create_directories(cwd);
    auto run = [&](const fs::path& program, const std::string& environment, const std::string& arg) {
        const std::string command = "cd '" + cwd.string() + "' && env -u SORVEX_ROOT -u SORVEX_RUNTIME_DIR " +
                                    environment + " '" + program.string() + "' " + arg + " 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe))
                out += buffer;
            ::pclose(pipe);
        }
        return out;
    };
    const std::string var = (cwd / "var").string();
    const struct {
        const char* name;
        fs::path program;
        std::string environment;
        const char* arg;
        std::string expected;
    } cases[] = {
        {"built", built, "", "", var + "\n" + var + "/run\n" + var + "/var/mobile\n"},
        {"installed", installed, "", "",
         SVX_INSTALLED_STATE_DIR "\n" SVX_INSTALLED_RUNTIME_DIR "\n" SVX_INSTALLED_STATE_DIR "/var/mobile\n"},
        {"installed, given a root", installed, "SORVEX_ROOT=/srv/r", "",
         "/srv/r\n/srv/r/run\n/srv/r/var/mobile\n"},
        {"installed, given both", installed, "SORVEX_ROOT=/srv/r SORVEX_RUNTIME_DIR=/srv/t", "",
         "/srv/r\n/srv/t\n/srv/r/var/mobile\n"},
        {"built, refusing the working directory", built, "", "refuse",
         "roots_print_helper: no root: SORVEX_ROOT is unset and roots_print_helper is not installed, so it "
         "reads and writes nothing\n/dev/null/SORVEX_ROOT-unset\n/dev/null/SORVEX_ROOT-unset/run\n"
         "/dev/null/SORVEX_ROOT-unset/var/mobile\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.program, c.environment, c.arg), c.expected);
    }
    EXPECT_FALSE(fs::exists(cwd / "var"));
}

TEST(RootsTest, DevicePathsMapBelowTheRootOrAreRefused) {
    ScopedTestRoot root;
    struct Case {
        const char* device;
        const char* expected;  // below the root; nullptr when refused
    };
    const Case cases[] = {
        {"/var/mobile/Library/Sorvex", "var/mobile/Library/Sorvex"},
        {"/", ""},
        {"/var//mobile/./Library/", "var/mobile/Library"},
        {"/var/mobile/../tmp", "var/tmp"},
        {"/var/..", ""},
        {"/private/var/containers", "var/containers"},
        {"/private/etc", "etc"},
        {"/private/tmp/x", "tmp/x"},
        {"/private/var/../x", "private/x"},
        {"/private/other", "private/other"},
        {"/private", "private"},
        {"/..", nullptr},
        {"/var/../../etc/passwd", nullptr},
        {"/var/mobile/../../../x", nullptr},
        {"var/mobile", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        auto p = Roots::devicePath(c.device);
        if (c.expected == nullptr) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().domain(), files::kFileErrorDomain);
        } else {
            ASSERT_TRUE(p.ok()) << p.error().description();
            EXPECT_EQ(*p, *c.expected ? root.path() / c.expected : root.path());
        }
    }
    EXPECT_FALSE(Roots::devicePath(std::string_view("/var/a\0b", 8)).ok());
    EXPECT_EQ(Roots::homeDirectory(), root.path() / "var/mobile");
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RootsTest, DirectoriesOnTheWayToTheSocketsStayPassableAndStateStaysPrivate) {
    ScopedTestRoot root;
    const mode_t oldMask = ::umask(0);
    const fs::path runtime = root.path() / "var/run";  // inside the state tree, as an installation may put it
    const Roots::Override previous = Roots::exchangeOverrideForTesting({root.path(), runtime});
    fs::remove_all(root.path() / "run");

    struct Case {
        fs::path dir;
        mode_t asked;
        std::vector<std::pair<fs::path, mode_t>> expected;  // afterwards
    };
    const Case cases[] = {
        // The state below the root is private, except for the part on the way to the sockets.
        {root.path() / "var/mobile/Library/Preferences",
         Roots::kPrivateDirectoryMode,
         {{root.path() / "var", 0755},
          {root.path() / "var/mobile", 0700},
          {root.path() / "var/mobile/Library/Preferences", 0700}}},
        // A socket folder: the runtime directory is made passable, and so is everything on the way to
        // it, even what was asked to be private.
        {runtime / "qlm", Roots::kSharedDirectoryMode, {{runtime, 0755}, {runtime / "qlm", 0755}}},
        {root.path() / "var", Roots::kPrivateDirectoryMode, {{root.path() / "var", 0755}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.string());
        auto made = Roots::makeDirectory(c.dir, c.asked);
        ASSERT_TRUE(made.ok()) << made.error().description();
        for (const auto& [dir, mode] : c.expected) {
            EXPECT_EQ(modeOf(dir), mode) << dir;
        }
    }
    Roots::exchangeOverrideForTesting(previous);
    ::umask(oldMask);
}

// The device's /var is made private, but one that is there already (an installation's, root's and
// open for each program's user to reach its own place) keeps its mode, unless others can write it.
TEST(RootsTest, PreparedDirectoriesLeaveAnExistingDeviceVarAsItIs) {
    const struct {
        std::optional<mode_t> existing;
        mode_t expected;
    } cases[] = {{std::nullopt, 0700}, {0751, 0751}, {0777, 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing ? std::to_string(*c.existing) : "missing");
        ScopedTestRoot root;
        const fs::path var = root.path() / "var";
        if (c.existing) {
            fs::create_directory(var);
            ASSERT_EQ(::chmod(var.c_str(), *c.existing), 0);
        }
        auto prepared = Roots::prepareDirectories();
        ASSERT_TRUE(prepared.ok()) << prepared.error().description();
        EXPECT_EQ(modeOf(var), c.expected);
        EXPECT_EQ(modeOf(var / "mobile"), 0700);
        EXPECT_EQ(modeOf(root.path() / "run/qlm"), 0755);
    }
    if (::geteuid() == 0) {  // only root can give a directory to another user
        ScopedTestRoot root;
        const fs::path var = root.path() / "var";
        fs::create_directory(var);
        ASSERT_EQ(::chown(var.c_str(), 65534, 65534), 0);
        auto prepared = Roots::prepareDirectories();
        ASSERT_FALSE(prepared.ok());
        EXPECT_NE(prepared.error().description().find("Refusing " + var.string() + ": owned by user 65534"),
                  std::string::npos)
            << prepared.error().description();
        EXPECT_FALSE(fs::exists(var / "mobile"));
    }
}

// Links on the way are followed for the check: what counts is where the files end up.
TEST(RootsTest, OwnershipIsCheckedWhereLinksLead) {
    ScopedTestRoot scratch;
    const fs::path open = scratch.path() / "open";
    const fs::path good = scratch.path() / "good";
    fs::create_directories(open / "root");
    fs::create_directories(good / "root");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
    fs::create_directory_symlink(open, scratch.path() / "to-open");
    fs::create_directory_symlink(good / "root", scratch.path() / "to-good");
    struct Case {
        fs::path root;
        const char* refusal;  // nullptr when accepted
    } const cases[] = {
        {scratch.path() / "to-good", nullptr},
        {good / "not-made-yet/root", nullptr},
        {scratch.path() / "to-open/root", ", a parent of the state root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.string());
        const Roots::Override previous = Roots::exchangeOverrideForTesting({c.root, good / "root"});
        auto checked = Roots::checkOwnership();
        Roots::exchangeOverrideForTesting(previous);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(checked.ok()) << checked.error().localizedDescription();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error().code(), EACCES);
            EXPECT_NE(checked.error().localizedDescription().find(open.string() + c.refusal),
                      std::string::npos)
                << checked.error().localizedDescription();
        }
    }
}

}  // namespace
}  // namespace svx::platform
