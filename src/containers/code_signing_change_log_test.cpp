#include "containers/code_signing_change_log.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "containers/code_signing_mapping.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

Value::Dict registration(int version) {
    return {{kKqmCodeSigningEntitlementsKey, Value(Value::Dict{{"com.example.flag", Value(true)}})},
            {"Version", Value(version)}};
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void store(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<Value::Dict> versionsRead(KqmTestEnvironment& test) {
    auto read = KqmCodeSigningMapping::readCodeSigningMappingAtURL(test.codeSigningMapping.mappingFileURL());
    if (!read) {
        return std::nullopt;
    }
    Value::Dict versions;
    for (const auto& [identifier, entry] : *read) {
        versions.emplace(identifier, entry->codeSigningInfo().value_or(Value::Dict{})["Version"]);
    }
    return versions;
}

// A crash leaves the log cut anywhere in its last record, or that record's bytes never fully
// written: a restart reads every change before it, and none of it.
TEST(KqmCodeSigningChangeLogTest, ALastRecordCutOrDamagedAnywhereIsDroppedAndEverythingBeforeItRead) {
    KqmTestEnvironment test;
    KqmCodeSigningMapping& map = test.codeSigningMapping;
    ASSERT_EQ(map.processCodeSigningInfo(registration(1), "a", std::nullopt), 1u);
    ASSERT_EQ(map.processCodeSigningInfo(registration(1), "b", std::nullopt), 1u);
    const fs::path log = map.mappingFileURL().parent_path() / kKqmCodeSigningChangeLogFileName;
    const std::string before = contentsOf(log);
    ASSERT_EQ(map.processCodeSigningInfo(registration(2), "a", std::nullopt), 1u);
    ASSERT_EQ(map.processCodeSigningInfo(std::nullopt, "b", std::nullopt), 1u);
    const std::string second = contentsOf(log);
    ASSERT_EQ(map.processCodeSigningInfo(registration(3), "a", std::nullopt), 1u);
    const std::string whole = contentsOf(log);
    ASSERT_GT(whole.size(), second.size());
    ASSERT_GT(second.size(), before.size());
    EXPECT_EQ(versionsRead(test), (Value::Dict{{"a", Value(3)}}));

    const Value::Dict untilSecond{{"a", Value(2)}};
    std::vector<std::string> damaged;
    for (std::size_t cut = second.size(); cut < whole.size(); ++cut) {
        damaged.push_back(whole.substr(0, cut));
    }
    for (std::size_t at : {second.size() + 3, second.size() + 5, second.size() + 9, whole.size() - 1}) {
        std::string flipped = whole;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
        damaged.push_back(flipped);
    }
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
        store(log, bytes);
        EXPECT_EQ(versionsRead(test), untilSecond);
    }

    // A new start reads it so, writes the map whole and starts an empty log; what it changes
    // next is read back after it.
    store(log, whole.substr(0, whole.size() - 4));
    KqmCodeSigningMapping again(test.environment, [&test]() -> KqmClientConnection& { return test.ownConnection; });
    EXPECT_EQ(again.getCodeSigningInfoForIdentifier("a"), registration(2));
    EXPECT_FALSE(again.getCodeSigningInfoForIdentifier("b"));
    EXPECT_EQ(fs::file_size(log), 0u);
    ASSERT_EQ(again.processCodeSigningInfo(registration(4), "c", std::nullopt), 1u);
    EXPECT_EQ(versionsRead(test), (Value::Dict{{"a", Value(2)}, {"c", Value(4)}}));
}

// An append after a torn tail starts where the valid records end, so the tail cannot hide it.
TEST(KqmCodeSigningChangeLogTest, AnAppendAfterATornTailIsReadBack) {
    KqmTestEnvironment test;
    const fs::path directory = test.root.path() / "log";
    fs::create_directories(directory);
    KqmCodeSigningChangeLog log(directory);
    ASSERT_TRUE(log.read(1 << 20));
    KqmCodeSigningChangeLog::Change first{{{"a", Value(Value::Dict{{"Invalid", Value(false)}})}}, {}};
    KqmCodeSigningChangeLog::Change second{{}, {"a", "b"}};
    ASSERT_TRUE(log.append(KqmCodeSigningChangeLog::record(first)));
    const Value::Data torn = KqmCodeSigningChangeLog::record(second);
    {
        std::ofstream out(log.url(), std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(torn.data()), static_cast<std::streamsize>(torn.size() - 2));
    }
    KqmCodeSigningChangeLog reopened(directory);
    auto read = reopened.read(1 << 20);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->changes.size(), 1u);
    ASSERT_TRUE(reopened.append(KqmCodeSigningChangeLog::record(second)));
    auto again = KqmCodeSigningChangeLog(directory).read(1 << 20);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->changes.size(), 2u);
    EXPECT_EQ(again->changes[0].set, first.set);
    EXPECT_EQ(again->changes[1].removed, second.removed);
    EXPECT_EQ(again->validLength, fs::file_size(log.url()));
}

// A log that changed under this one (removed, or written by another) is never appended to at a
// stale offset, which would leave a hole that hides the record after it: the append fails, and
// the map is then written whole.
TEST(KqmCodeSigningChangeLogTest, ALogChangedUnderItIsNotAppendedTo) {
    KqmTestEnvironment test;
    const fs::path directory = test.root.path() / "log";
    fs::create_directories(directory);
    const Value::Data record =
        KqmCodeSigningChangeLog::record({{{"a", Value(Value::Dict{{"Invalid", Value(true)}})}}, {}});
    KqmCodeSigningChangeLog one(directory);
    ASSERT_TRUE(one.read(1 << 20));
    ASSERT_TRUE(one.append(record));
    KqmCodeSigningChangeLog other(directory);
    ASSERT_TRUE(other.read(1 << 20));
    ASSERT_TRUE(other.append(record));
    EXPECT_EQ(one.append(record).error().code(), ESTALE);
    fs::remove(other.url());
    EXPECT_EQ(other.append(record).error().code(), ESTALE);
    ASSERT_TRUE(one.clear());
    ASSERT_TRUE(one.append(record));
    auto read = KqmCodeSigningChangeLog(directory).read(1 << 20);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->changes.size(), 1u);
    EXPECT_EQ(read->validLength, record.size());
}

}  // namespace
}  // namespace svx::containers
