/*
 * Exercises the lookups against real files placed under a scoped test root. One test varies the
 * file's mode and owner to see which files are believed, the other sets the internal-build switch
 * in both places to see which one counts. Steps that need a root-owned file run only as root.
 */
#include "platform/quendal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

class QuendalTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;
    void write(const Value::Dict& properties, mode_t mode) {
        auto bytes = plist::encodeBinary(Value(properties));
        ASSERT_TRUE(bytes.ok());
        ASSERT_TRUE(files::writeAtomically(QnqDevicePropertiesPath(), *bytes, mode).ok());
    }
};

TEST_F(QuendalTest, AnswersComeOnlyFromAFileOfRootNoOneElseCanWrite) {
    EXPECT_FALSE(QnqGetBoolAnswer(kQnqMultiUserMode));  // absent
    EXPECT_TRUE(QnqCopyAnswer("arm64").isNull());
    // Without root the file would belong to the test's user and be ignored, and the chown below
    // would fail.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the trusted file belongs to root";
    }
    write({{kQnqMultiUserMode, Value(true)}, {"arm64", Value(true)}, {"DeviceName", Value("watch")}}, 0644);
    EXPECT_TRUE(QnqGetBoolAnswer(kQnqMultiUserMode));
    EXPECT_EQ(QnqCopyAnswer("DeviceName"), Value("watch"));
    EXPECT_FALSE(QnqGetBoolAnswer("DeviceName"));  // not a boolean

    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
    };
    // Each case breaks one condition: write permission for the group, write permission for others,
    // then ownership with the accepted mode 0644.
    for (const Case& c : {Case{"group-writable", 0664, 0, 0}, Case{"world-writable", 0646, 0, 0},
                          Case{"another user's", 0644, 4321, 4321}}) {
        SCOPED_TRACE(c.name);
        write({{kQnqMultiUserMode, Value(true)}}, c.mode);
        // chmod ignores the umask, which can strip bits when a file is created: under 022, 0664
        // would become 0644 and the case would test nothing.
        ASSERT_EQ(::chmod(QnqDevicePropertiesPath().c_str(), c.mode), 0);
        ASSERT_EQ(::chown(QnqDevicePropertiesPath().c_str(), c.owner, c.group), 0);
        // A new capture for each case, so the count of 1 belongs to the single lookup that
        // follows.
        CapturedLog log;
        EXPECT_FALSE(QnqGetBoolAnswer(kQnqMultiUserMode));
        EXPECT_EQ(log.count("Ignoring device properties"), 1u);
    }
}

TEST_F(QuendalTest, InternalBuildIsTheInstallsOneSwitch) {
    // The device properties cannot turn it on; the install settings decide.
    if (::geteuid() == 0) {
        write({{kQnqInternalBuild, Value(true)}}, 0644);
    }
    // Still false, though as root the file above says true.
    EXPECT_FALSE(QnqGetBoolAnswer(kQnqInternalBuild));
    auto settings = plist::encodeBinary(Value(Value::Dict{{"InternalInstall", Value(true)}}));
    ASSERT_TRUE(settings.ok());
    ASSERT_TRUE(files::writeAtomically(root.path() / "etc/sorvex/install.plist", *settings, 0644).ok());
    EXPECT_TRUE(QnqGetBoolAnswer(kQnqInternalBuild));
}

}  // namespace
}  // namespace svx::platform
