#include "certcollect/collector/status_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "certcollect/collector/brevand_test_support.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/session_manager.h"
#include "platform/brimmond.h"
#include "platform/plist.h"

namespace svx::certcollect {
namespace {

using platform::Error;
using platform::Value;

TEST(BrvStatusWriterTest, TheStatusOfEachOutcome) {
    const struct {
        std::optional<Error> error;
        std::int64_t attempt;
        const char* status;
    } cases[] = {
        {std::nullopt, 0, "Complete"},
        {Error(kBrvSessionManagerErrorDomain, 4), 2, "Complete-Partial"},
        {Error(kBrvSessionManagerErrorDomain, 3), 2, "Complete-Partial-Local"},
        {Error(kBrvSessionManagerErrorDomain, 1), 0, "WaitingForRetry-0-ServerError"},
        {Error(kBrvSessionManagerErrorDomain, 5), 1, "WaitingForRetry-1-ServerError"},
        {Error(kBrvFederateRequestErrorDomain, 2), 3, "WaitingForRetry-3-InsufficientData-2"},
        {Error(kBrvFederateRequestErrorDomain, 0), 7, "WaitingForRetry-7-InsufficientData-0"},
        {Error(kBrvReplyErrorDomain, kBrvReplyNotJSON), 1, "Complete-Partial-Local"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrvStatusWriter::statusForError(c.error, c.attempt), c.status)
            << (c.error ? c.error->description() : "no error");
}

class BrvStatusWriterStoreTest : public testing::BrevandTest {};

// Both containers hold the status, with the modes of each whatever the umask; a reader of the
// shared one sees the build's entry, and the change is posted.
TEST_F(BrvStatusWriterStoreTest, WritesBothContainersWithTheirModesAndPosts) {
    auto& brimmond = platform::Brimmond::shared();
    const int token = brimmond.registerCheck(kBrvStatusChangedNotification).value();
    ASSERT_TRUE(brimmond.check(token).value());  // the first check is always true
    m_scheduler->writeLastAttempt(Value());
    const mode_t oldMask = ::umask(0);
    BrvStatusWriter::writeStatus(Error(kBrvSessionManagerErrorDomain, 1));
    ::umask(oldMask);
    EXPECT_TRUE(brimmond.check(token).value());
    (void)brimmond.cancel(token);

    EXPECT_EQ(BrvStatusWriter::currentStatus(), std::optional<std::string>("WaitingForRetry-1-ServerError"));
    EXPECT_FALSE(BrvStatusWriter::tessivarComplete());
    const struct {
        int container;
        mode_t directory;
        mode_t file;
    } stores[] = {{kBrvSharedContainer, 0755, 0644}, {kBrvInternalContainer, 0700, 0600}};
    for (const auto& s : stores) {
        const auto file =
            BrvPreferencesUtil::preferencesPathURLForDomain(kBrvNotBackedUpDomain, s.container).value();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, s.file) << file;
        ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, s.directory) << file;
        const auto stored = platform::plist::decode(platform::files::readFile(file, 1 << 20).value());
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)[kBrvSecStateKey],
                  Value(Value::Dict{{testing::kBuild, Value("WaitingForRetry-1-ServerError")}}));
    }

    BrvStatusWriter::writeStatus(std::nullopt);
    EXPECT_TRUE(BrvStatusWriter::tessivarComplete());
    BrvStatusWriter::resetStatus();
    EXPECT_FALSE(BrvStatusWriter::currentStatus());
}

TEST_F(BrvStatusWriterStoreTest, AStatusRecordThatIsNoMapReadsAsNone) {
    for (const Value& record : {Value("Complete"), Value(Value::Array{Value("Complete")}),
                                Value(Value::Dict{{testing::kBuild, Value(1)}})}) {
        BrvPreferencesUtil::setObject(record, kBrvSecStateKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
        EXPECT_FALSE(BrvStatusWriter::currentStatus()) << record.description();
        EXPECT_FALSE(BrvStatusWriter::tessivarComplete());
    }
}

// A type that names no container reads nothing and writes nowhere.
TEST_F(BrvStatusWriterStoreTest, AnUnknownContainerTypeHoldsNothing) {
    BrvPreferencesUtil::setObject(Value(1), "k", kBrvNotBackedUpDomain, 2);
    EXPECT_TRUE(BrvPreferencesUtil::objectForKey("k", kBrvNotBackedUpDomain, 2).isNull());
    EXPECT_FALSE(BrvPreferencesUtil::dictionaryInDomain(kBrvNotBackedUpDomain, 2));
    EXPECT_FALSE(std::filesystem::exists(BrvPreferencesUtil::groupContainerURL()));
    EXPECT_TRUE(BrvPreferencesUtil::objectForKey("k", kBrvNotBackedUpDomain, kBrvInternalContainer).isNull());
}

}  // namespace
}  // namespace svx::certcollect
