/*
 * Checks the error constructors, the crash report, the property list helpers and the transaction
 * wrapper by what they leave behind: log records, files on disk and the count of open
 * transactions. Tests that look at logs or files first put a CapturedLog or a ScopedTestRoot on
 * the stack, which has to stand before the call under test. Queue work runs only when the test
 * drives the manual dispatcher, so the state before and after it can be compared.
 */
#include "containers/core/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "containers/core/property_lists.h"
#include "containers/core/transactional_task.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

TEST(KqmErrorsTest, AnErrorLogsItsLineAndMessageAndCarriesWhereItWasMade) {
    platform::CapturedLog log;
    const Error underlying(KqmPOSIXErrorDomain, 2);
    const Error plain =
        CreateAndLogError("makeIt", 12, KqmErrorDomain, 21, nullptr, nullptr, true, "not there");
    const Error wrapped =
        CreateAndLogError("makeIt", 13, KqmErrorDomain, 43, &underlying, nullptr, true, "no cache");
    // The false argument keeps this error out of the log: three errors are made here but two
    // records are expected. It still carries its function and line in userInfo.
    const Error quiet =
        CreateAndLogError("makeIt", 14, KqmErrorDomain, 21, nullptr, nullptr, false, "silent");
    const auto records = log.records();
    // An assertion rather than an expectation, because the indexing below would read past the end
    // of a shorter list.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "12: not there");
    EXPECT_EQ(records[0].category, "makeIt");
    EXPECT_EQ(records[0].level, platform::LogLevel::Error);
    // The underlying error's description is added in brackets; records[0], made without one, ends
    // with its bare message.
    EXPECT_EQ(records[1].message, "13: no cache (" + underlying.description() + ")");
    EXPECT_EQ(quiet.localizedDescription(), "silent");
    EXPECT_EQ(*quiet.userInfo().at(KqmFunctionNameErrorKey).asString(), "makeIt");
    EXPECT_EQ(quiet.userInfo().at(KqmSourceFileLineErrorKey).asInt(), 14);
    EXPECT_EQ(wrapped.userInfo().at(platform::kErrorUnderlyingErrorKey), underlying.toValue());
    EXPECT_EQ(KqmResultCode(&plain), 21u);
    // No error object at all still gives a result code, 1, while a real error gives its own code.
    EXPECT_EQ(KqmResultCode(nullptr), 1u);
}

TEST(KqmErrorsTest, TheExceptionReportNamesTheThreadOnlyWhenItHasOne) {
    const std::runtime_error e("bad value");
    const std::string named = KqmExceptionReportText(e, "listener", "frame 1\nframe 2");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(named.rfind("** INTERNAL ERROR: Uncaught Exception **\nException: <listener> ", 0), 0u)
        << named;
    EXPECT_NE(named.find(": bad value\nStack:\nframe 1\nframe 2"), std::string::npos) << named;
    const std::string unnamed = KqmExceptionReportText(e, "", "");
    EXPECT_EQ(unnamed.find('<'), std::string::npos) << unnamed;
}

TEST(KqmPropertyListsTest, FilesReadBackAndWhatIsNotADictionaryOrNotAFileIsRefused) {
    platform::ScopedTestRoot root;
    const fs::path file = root.path() / "file.plist";
    ASSERT_TRUE(Kqm_writeToURL(Value::Dict{{"k", Value(1)}}, file).ok());
    EXPECT_EQ(Value(Kqm_dictionaryWithContentsOfURL(file).value()), Value(Value::Dict{{"k", Value(1)}}));

    const fs::path array = root.path() / "array.plist";
    {
        // The bytes are a well-formed property list with an array on top, so the refusal comes
        // from the type and not from a parse failure. The stream is a temporary and is flushed and
        // closed at the end of its statement, before the file is read.
        auto bytes = platform::plist::encodeBinary(Value(Value::Array{Value(1)})).value();
        std::ofstream(array, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    auto notDict = Kqm_dictionaryWithContentsOfURL(array);
    ASSERT_FALSE(notDict.ok());
    EXPECT_EQ(notDict.error().domain(), KqmGeneralErrorDomain);
    EXPECT_EQ(notDict.error().code(), 2048);

    fs::create_symlink(file, root.path() / "link.plist");
    // The link points at the good file written above and is refused all the same.
    EXPECT_EQ(Kqm_dictionaryWithContentsOfURL(root.path() / "link.plist").error().code(), ELOOP);
    EXPECT_EQ(Kqm_dictionaryWithContentsOfURL(root.path() / "missing").error().code(), ENOENT);
}

TEST(KqmPropertyListsTest, DotDotComponents) {
    EXPECT_TRUE(containsDotDotPathComponents("/a/../b"));
    EXPECT_TRUE(containsDotDotPathComponents(".."));
    EXPECT_TRUE(containsDotDotPathComponents("a/.."));
    // Two dots count only as a whole path component, so "..b" and "..." pass.
    EXPECT_FALSE(containsDotDotPathComponents("/a/..b/c"));
    EXPECT_FALSE(containsDotDotPathComponents("/a/.../c"));
    // C3 A9 is valid UTF-8 and stays; the byte FF can't occur in UTF-8 and becomes U+FFFD, written
    // EF BF BD.
    EXPECT_EQ(stringWithFileSystemRepresentation("caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace svx::containers

namespace svx::containers {
namespace {

TEST(KqmTransactionalTaskTest, TheDaemonStaysBusyUntilTheTaskHasRun) {
    platform::ManualDispatcher dispatcher;
    auto queue = platform::Queue::createSerial("test.deathrow");
    auto& transactions = platform::Transactions::sharedInstance();
    // The count belongs to a shared instance, so the test compares against its starting value and
    // not against zero.
    const std::size_t before = transactions.openCount();
    bool ran = false;
    KqmRunTransactionalTask(*queue, [&] {
        ran = true;
        EXPECT_EQ(transactions.openCount(), before + 1);
    });
    // The dispatcher has not been run yet, so the transaction must have been opened when the task
    // was queued, not when it started.
    EXPECT_EQ(transactions.openCount(), before + 1);
    dispatcher.runUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(transactions.openCount(), before);
}

TEST(KqmErrorsDeathTest, AnEscapedExceptionIsReportedAndEndsTheProcess) {
    platform::ScopedTestRoot root;
    // The statement runs in a child process; the parent survives and can read the report the child
    // left on disk.
    EXPECT_DEATH(KqmCrashOnException(std::runtime_error("boom")), "");
    const auto reports = root.path() / "var/mobile/Library/Logs/CrashReporter";
    ASSERT_TRUE(fs::is_directory(reports));
    std::string text;
    for (const auto& entry : fs::directory_iterator(reports)) {
        std::ifstream in(entry.path());
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find("** INTERNAL ERROR: Uncaught Exception **"), std::string::npos) << text;
    EXPECT_NE(text.find("boom"), std::string::npos) << text;
}

TEST(KqmErrorsTest, ACaughtExceptionIsError40OutsideAnInternalBuild) {
    platform::CapturedLog log;
    const Error error = KQM_EXCEPTION_ERROR(std::runtime_error("bad"));
    EXPECT_EQ(error.code(), kKqmErrorException);
    EXPECT_TRUE(log.contains("Got exception: bad : "));
}

}  // namespace
}  // namespace svx::containers
