#include "platform/server_bag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

void writeBag(const Value& contents) {
    Value::Data bytes = *plist::encodeBinary(contents);
    ASSERT_TRUE(files::writeAtomically(*Roots::devicePath(kServerBagDevicePath), bytes));
}

TEST(FileServerBagTest, ReadsTheFileUnderTheRootAgainWhenItChangesAndAnUnreadableOneAsEmpty) {
    ScopedTestRoot root;
    FileServerBag bag;
    EXPECT_TRUE(bag.objectForKey("id-register").isNull());  // no file yet

    writeBag(Value(Value::Dict{{"id-register", Value("https://id.example.com/register")},
                               {"id-query", Value("ftp://id.example.com/query")},
                               {"id-handles", Value(7)},
                               {"limit", Value(3)}}));
    EXPECT_EQ(bag.objectForKey("limit"), Value(3));
    EXPECT_EQ(bag.urlForKey("id-register"), "https://id.example.com/register");
    EXPECT_EQ(bag.urlForKey("id-query"), std::nullopt);    // not http or https
    EXPECT_EQ(bag.urlForKey("id-handles"), std::nullopt);  // not a string
    EXPECT_EQ(bag.urlForKey("absent"), std::nullopt);

    writeBag(Value(Value::Dict{{"limit", Value(4)}, {"extra", Value("x")}}));
    EXPECT_EQ(bag.objectForKey("limit"), Value(4));
    EXPECT_TRUE(bag.objectForKey("id-register").isNull());

    CapturedLog log;
    writeBag(Value(Value::Array{Value(1)}));
    EXPECT_TRUE(bag.objectForKey("limit").isNull());
    EXPECT_TRUE(bag.objectForKey("extra").isNull());
    EXPECT_EQ(log.count("is not a property-list map"), 1u);  // once per version of the file
    // The unreadable file stays where it is for whoever provisions the bag.
    EXPECT_TRUE(std::filesystem::exists(*Roots::devicePath(kServerBagDevicePath)));
}

// A forced load takes the file as it is even when a rewrite kept its time and size, which the
// cached read would not notice.
TEST(FileServerBagTest, AForcedLoadReadsAFileWhoseTimeAndSizeLookUnchanged) {
    ScopedTestRoot root;
    FileServerBag bag;
    const std::filesystem::path path = *Roots::devicePath(kServerBagDevicePath);
    writeBag(Value(Value::Dict{{"limit", Value("a")}}));
    EXPECT_EQ(bag.objectForKey("limit"), Value("a"));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    writeBag(Value(Value::Dict{{"limit", Value("b")}}));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(bag.objectForKey("limit"), Value("a"));

    EXPECT_EQ(bag.forcedLoadCount(), 0u);
    bag.forceBagLoad();
    EXPECT_EQ(bag.forcedLoadCount(), 1u);
    EXPECT_EQ(bag.objectForKey("limit"), Value("b"));
    // A bag without a source takes the call and still answers nothing.
    auto calling = ServerBag::sharedInstanceForBagType(ServerBagType::VideoCall);
    calling->forceBagLoad();
    EXPECT_TRUE(calling->objectForKey("limit").isNull());
}

}  // namespace
}  // namespace svx::platform
