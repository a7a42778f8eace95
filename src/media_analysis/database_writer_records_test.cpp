/*
 * Exercises the analysis records through the writer's public calls, on a database under a scoped
 * test root. Records are described by a small builder, stored, and read back through the writer,
 * while direct SQL checks the rows themselves. Two tables of cases cover the comparison rules and
 * the outcome of storing a second record over a first. The remaining tests cover old type masks,
 * unreadable and unencodable results, and identifiers that contain SQL.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "media_analysis/data_collection.h"
#include "media_analysis/database_writer.h"
#include "media_analysis/test_environment.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"

namespace svx::media_analysis {
namespace {

using platform::Value;
using testing::sqlite;

constexpr std::uint32_t Q = platform::ZentaraAnalysisTypeQuality;
constexpr std::uint32_t S = platform::ZentaraAnalysisTypeScene;
constexpr std::uint32_t Sal = platform::ZentaraAnalysisTypeSaliency;  // changed in version 4
// The bit that a merge clears when it drops or refreshes saliency; it must match what the library
// returns as the flags of that type.
constexpr std::int32_t kSaliencyFlag = 0x4;
// A bit outside the saliency flags, used to show that a merge clears only the flags of the types
// concerned.
constexpr std::int32_t kOtherFlag = 0x100;

// Describes an analysis by its differences from a plain one: current version, one fixed date,
// quality type only, nothing degraded. Two records built with the defaults are therefore equal in
// date, version and degradation, and a case names just the fields it is about. Designated
// initializers need the fields in the order declared here.
struct Record {
    std::int32_t version = platform::ZentaraVersion;
    double modified = 1000;
    std::uint32_t types = Q;
    std::int32_t flags = 0;
    std::optional<double> quality;
    Value::Dict results;
    bool degraded = false;

    Value::Dict dict() const {
        Value::Dict d{
            {platform::ZentaraVersionKey, Value(version)},
            {platform::ZentaraDateModifiedKey, Value(platform::Date{modified})},
            {platform::ZentaraDateAnalyzedKey, Value(platform::Date{modified + 1})},
            {platform::ZentaraAnalysisTypesKey, Value(static_cast<unsigned>(types))},
            {platform::ZentaraFlagsKey, Value(flags | (degraded ? platform::ZentaraFlagDegraded : 0))}};
        // Left out when unset, which is how a record says that its quality is unknown; a number
        // here would take part in the merge as a real value.
        if (quality)
            d[platform::ZentaraQualityKey] = Value(*quality);
        // An empty set is left out too, so the merge also gets to see a record with no results
        // entry at all.
        if (!results.empty())
            d[platform::ZentaraResultsKey] = Value(results);
        return d;
    }
};

// Members are built in the order written and destroyed in reverse: the test root stands before the
// writer exists and outlasts it, and the collection outlives the writer that holds a reference to
// it.
struct RecordsTest : ::testing::Test {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    PxqDataCollection collection;
    PxqDatabaseWriter writer{collection};
    platform::PzqAsset asset = testing::photo("asset", 10);

    // A missing record becomes an empty dictionary, so a test fails on its comparisons instead of
    // reading an empty optional.
    Value::Dict read() {
        std::optional<Value::Dict> record;
        EXPECT_EQ(writer.analysisForAsset(asset.localIdentifier, record), 0);
        return record.value_or(Value::Dict{});
    }
};

// Calls the static comparison directly, with no database involved. Each case changes one property
// and leaves the rest equal, so that the rule under test is the one that decides.
TEST_F(RecordsTest, CompareRules) {
    struct Case {
        const char* what;
        Record existing;
        Record analysis;
        int expected;
    };
    const Case cases[] = {
        {"newer edit wins", {.modified = 1000}, {.modified = 2000}, 1},
        {"older edit loses", {.modified = 2000}, {.modified = 1000}, -1},
        {"older version loses", {.version = 4}, {.version = 3}, -1},
        {"newer version merges", {.version = 3}, {.version = 4}, 0},
        {"full replaces degraded", {.degraded = true}, {.degraded = false}, 1},
        {"both degraded merge", {.degraded = true}, {.degraded = true}, 0},
        {"neither degraded merge", {}, {}, 0},
        {"degraded never replaces full", {.degraded = false}, {.degraded = true}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PxqDatabaseWriter::compareExistingAnalysis(c.existing.dict(), c.analysis.dict()),
                  c.expected)
            << c.what;
}

// Stores two records for the same asset in turn and checks what reads back, which covers the
// comparison and the merge or replacement it leads to.
TEST_F(RecordsTest, StoreAndMerge) {
    struct Case {
        const char* what;
        Record existing;
        Record analysis;
        Value::Dict results;  // what reads back
        std::uint32_t types;
        std::int32_t flags;
        // No value means that the key must be absent from the record, not that the quality goes
        // unchecked.
        std::optional<double> quality;
    };
    // The two values show where a result came from: in most cases one belongs to the stored record
    // and two to the incoming one.
    const Value one(1);
    const Value two(2);
    // Versions steer the merge cases. With equal versions nothing counts as updated, so a shared
    // type keeps its stored value. From version 3 to 4 saliency is updated: stored types Q and Sal
    // with new type Q give Q alone, the saliency row goes, and flags 0x104 become 0x100. The cases
    // with different dates or a single degraded record skip the merge, and one of the two records
    // survives whole.
    const Case cases[] = {
        {"unchanged results keep their stored values",
         {.types = Q | S, .results = {{"QualityResults", one}, {"SceneResults", one}}},
         {.types = Q | S, .results = {{"QualityResults", two}, {"SceneResults", two}}},
         {{"QualityResults", one}, {"SceneResults", one}},
         Q | S,
         0,
         std::nullopt},
        {"stale results go, with their flags",
         {.version = 3,
          .types = Q | Sal,
          .flags = kSaliencyFlag | kOtherFlag,
          .results = {{"QualityResults", one}, {"SaliencyResults", one}}},
         {.version = 4, .types = Q, .results = {{"QualityResults", two}}},
         {{"QualityResults", one}},
         Q,
         kOtherFlag,
         std::nullopt},
        {"refreshed results are replaced",
         {.version = 3, .types = Sal, .results = {{"SaliencyResults", one}}},
         {.version = 4, .types = Sal, .results = {{"SaliencyResults", two}}},
         {{"SaliencyResults", two}},
         Sal,
         0,
         std::nullopt},
        {"a refreshed result without a new value goes",
         {.version = 3, .types = Sal, .results = {{"SaliencyResults", one}}},
         {.version = 4, .types = Sal},
         {},
         Sal,
         0,
         std::nullopt},
        {"new types add their results",
         {.types = Q, .results = {{"QualityResults", one}}},
         {.types = S, .flags = kOtherFlag, .results = {{"SceneResults", two}}},
         {{"QualityResults", one}, {"SceneResults", two}},
         Q | S,
         kOtherFlag,
         std::nullopt},
        {"an unknown quality keeps the stored one from version 3 on",
         {.version = 3, .quality = 0.5},
         {.version = 4},
         {},
         Q,
         0,
         0.5},
        {"before version 3 the stored quality is not kept",
         {.version = 2, .types = S, .quality = 0.5},
         {.version = 4, .types = S},
         {},
         S,
         0,
         std::nullopt},
        {"a new quality wins", {.quality = 0.5}, {.quality = 0.75}, {}, Q, 0, 0.75},
        {"a later edit replaces the record",
         {.modified = 1000, .types = Q | S, .results = {{"QualityResults", one}, {"SceneResults", one}}},
         {.modified = 2000, .types = Q, .results = {{"QualityResults", two}}},
         {{"QualityResults", two}},
         Q,
         0,
         std::nullopt},
        {"an earlier edit is ignored",
         {.modified = 2000, .results = {{"QualityResults", one}}},
         {.modified = 1000, .results = {{"QualityResults", two}}},
         {{"QualityResults", one}},
         Q,
         0,
         std::nullopt},
        {"a full-quality record replaces a degraded one",
         {.results = {{"QualityResults", one}}, .degraded = true},
         {.results = {{"QualityResults", two}}},
         {{"QualityResults", two}},
         Q,
         0,
         std::nullopt},
        {"a degraded record leaves a full-quality one",
         {.results = {{"QualityResults", one}}},
         {.results = {{"QualityResults", two}}, .degraded = true},
         {{"QualityResults", one}},
         Q,
         0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Every case starts from an empty database; otherwise the first store would itself be
        // compared with the record of the case before.
        ASSERT_EQ(writer.deleteAll(), 0);
        ASSERT_EQ(writer.storeAnalysisForAsset(asset, c.existing.dict()), 0) << c.what;
        ASSERT_EQ(writer.storeAnalysisForAsset(asset, c.analysis.dict()), 0) << c.what;
        // Wrapped in a value so that looking up an absent key gives an empty value, which can be
        // compared like the others.
        const Value record(read());
        EXPECT_EQ(record[platform::ZentaraResultsKey], c.results.empty() ? Value() : Value(c.results))
            << c.what;
        EXPECT_EQ(record[platform::ZentaraAnalysisTypesKey], Value(c.types)) << c.what;
        // The degraded bit is masked out, so a case lists only its other flags. A missing entry
        // turns into -1, which keeps far more bits than any expected value has and so fails.
        EXPECT_EQ(record[platform::ZentaraFlagsKey].asInt().value_or(-1) & ~platform::ZentaraFlagDegraded,
                  c.flags)
            << c.what;
        EXPECT_EQ(record[platform::ZentaraQualityKey], c.quality ? Value(*c.quality) : Value()) << c.what;
        // Merging and replacing must both leave a single row for the asset.
        EXPECT_EQ(sqlite("SELECT count(*) FROM Assets;"), "1\n") << c.what;
    }
}

// Covers the two places where reading does more than copy columns: the type mask of old rows, and
// results that do not decode.
TEST_F(RecordsTest, ReadingFixesOldTypesAndRefusesBrokenResults) {
    // Before version 3 the sharpness results came with the quality type.
    ASSERT_EQ(writer.storeAnalysisForAsset(asset, Record{.version = 2, .types = Q}.dict()), 0);
    Value::Dict record = read();
    EXPECT_EQ(Value(record)[platform::ZentaraAnalysisTypesKey],
              Value(Q | platform::ZentaraAnalysisTypeSharpness));
    EXPECT_FALSE(record.count(platform::ZentaraResultsKey)) << "no results, no results entry";
    // The mask is widened from 4 to 12 while reading, so the column keeps the number that was
    // stored.
    EXPECT_EQ(sqlite("SELECT analysisTypes FROM Assets;"), "4\n") << "the row itself is unchanged";

    ASSERT_EQ(writer.deleteAll(), 0);
    ASSERT_EQ(writer.storeAnalysisForAsset(
                  asset, Record{.results = {{"QualityResults", Value(1)}, {"NoSuchKey", Value(2)}}}.dict()),
              0);
    EXPECT_EQ(sqlite("SELECT count(*) FROM Results;"), "1\n") << "keys without a type are not stored";
    // A second asset with a readable result shows that the damage to the first stays contained.
    platform::PzqAsset other = asset;
    other.localIdentifier = "other";
    ASSERT_EQ(writer.storeAnalysisForAsset(other, Record{.results = {{"QualityResults", Value(2)}}}.dict()), 0);
    // Writes a single zero byte, which is no property list, straight into the table; the writer
    // itself would store only encoded values.
    ASSERT_EQ(sqlite("UPDATE Results SET results = X'00' WHERE assetId = (SELECT id FROM Assets WHERE "
                     "localIdentifier = 'asset');"),
              "");
    // An unreadable result costs its own record only: nothing is deleted, the file is no corrupt one.
    platform::VqaClientSetValueForScalarKey(kPxqMetricDatabaseCorruptions, 0);
    // The second attempt must fail in the same way as the first, which shows that the failed read
    // neither removed the row nor recreated the database.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<Value::Dict> broken;
        EXPECT_EQ(writer.analysisForAsset(asset.localIdentifier, broken), kPxqUnreadableData);
        EXPECT_FALSE(broken);
    }
    // The counter was set to zero before the reads, so any corruption reported by them would show.
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricDatabaseCorruptions), 0);
    EXPECT_EQ(sqlite("SELECT count(*) FROM Assets;"), "2\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM Results;"), "2\n");
    std::optional<Value::Dict> kept;
    ASSERT_EQ(writer.analysisForAsset(other.localIdentifier, kept), 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(Value(*kept)[platform::ZentaraResultsKey], Value(Value::Dict{{"QualityResults", Value(2)}}));
}

// The value fails to encode only after the Assets row has been inserted, so finding no row proves
// that the transaction was rolled back and not merely stopped.
TEST_F(RecordsTest, AResultThatCannotBeSerializedRollsTheStoreBack) {
    // These bytes can never occur in valid UTF-8, so the string has no property list form.
    const Value notUTF8(std::string("\xff\xfe"));
    EXPECT_EQ(writer.storeAnalysisForAsset(asset, Record{.results = {{"QualityResults", notUTF8}}}.dict()),
              kPxqBadParameter);
    EXPECT_EQ(sqlite("SELECT count(*) FROM Assets;"), "0\n");
}

// Identifiers come from clients and the library: they are bound, never part of a statement's text.
TEST_F(RecordsTest, IdentifiersAreDataNotSQL) {
    // Pasted into a statement's text, this would end the string literal and the value list, then
    // drop the table. Bound, it has to come back character for character.
    asset.localIdentifier = "x'); DROP TABLE Assets; --";
    ASSERT_EQ(writer.storeAnalysisForAsset(asset, Record{.results = {{"QualityResults", Value(1)}}}.dict()),
              0);
    // The blacklist has statements of its own, so the same identifier is sent through its insert
    // and its lookup as well.
    ASSERT_EQ(writer.addAssetToBlacklist(asset.localIdentifier), 0);
    EXPECT_EQ(sqlite("SELECT localIdentifier FROM Assets;"), asset.localIdentifier + "\n");
    EXPECT_EQ(writer.getAssetBlacklistCount(asset.localIdentifier), 1);
    EXPECT_EQ(Value(read())[platform::ZentaraResultsKey], Value(Value::Dict{{"QualityResults", Value(1)}}));
}

}  // namespace
}  // namespace svx::media_analysis
