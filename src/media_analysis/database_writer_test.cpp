/*
 * Runs the database writer against real SQLite files and checks both what its calls return and
 * what the sqlite helper then finds in the file. Each test gets a fixture whose writer has not
 * touched the disk yet, so an old, empty or broken file can be put in place first. The cases cover
 * opening and upgrading, the status table, the blacklist, and rows and digests that a second
 * writer on the same files must find again.
 */
#include "media_analysis/database_writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_analysis/data_collection.h"
#include "media_analysis/test_environment.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/metrics.h"

namespace svx::media_analysis {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using testing::sqlite;

// The schema of a new file, as the sqlite3 shell prints it: the tables as created, less "IF NOT EXISTS".
constexpr const char* kNewSchema =
    "CREATE TABLE Assets (    id                  INTEGER PRIMARY KEY AUTOINCREMENT,    localIdentifier     "
    "TEXT,    "
    "version             INTEGER,    dateModified        REAL,    dateAnalyzed        REAL,    analysisTypes "
    "      "
    "INTEGER,    flags               INTEGER,    quality             REAL,    masterFingerprint   TEXT,    "
    "adjustedFingerprint TEXT,    UNIQUE (localIdentifier));\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE Results (    assetId          INTEGER,    resultsType      INTEGER,    results          "
    "BLOB,    "
    "FOREIGN KEY(assetId) REFERENCES Assets(id) ON DELETE CASCADE,    UNIQUE (assetId, resultsType));\n"
    "CREATE TABLE Blacklist (    id               INTEGER PRIMARY KEY AUTOINCREMENT,    localIdentifier  "
    "TEXT,    "
    "date             REAL,    count            INTEGER,    UNIQUE (localIdentifier));\n"
    "CREATE TABLE ResourceFingerprints (    path             TEXT,    device           INTEGER,    inode      "
    "      INTEGER,    size             INTEGER,    modifiedNs       INTEGER,    changedNs        INTEGER,    "
    "digest           TEXT,    UNIQUE (path));\n";

// Members are built from top to bottom and destroyed in reverse, so the test root, the dispatcher
// and `collection` outlast the writer. The writer sits behind a pointer so that a test can destroy
// it early and open the files again with another one.
struct DatabaseTest : ::testing::Test {
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    PxqDataCollection collection;
    std::unique_ptr<PxqDatabaseWriter> writer = std::make_unique<PxqDatabaseWriter>(collection);

    // A file written by another tool before the writer first opens it.
    void prepareFile(const std::string& sql) {
        fs::create_directories(platform::ZentaraDirectoryPath());
        // The helper returns the printed output, and statements that select nothing print none. A
        // failed ASSERT here leaves only this function, not the calling test.
        ASSERT_EQ(sqlite(sql), "");
    }
    std::string columns() { return sqlite("SELECT group_concat(name) FROM pragma_table_info('Assets');"); }
};

TEST_F(DatabaseTest, ANewFileGetsThePartsSchemaOnTheFirstOperation) {
    EXPECT_FALSE(fs::exists(platform::ZentaraDatabaseFilepath()));
    // Seeded with the opposite of the expected answer, so the check also proves that the call
    // writes it.
    bool contained = true;
    EXPECT_EQ(writer->containsAsset("a", contained), 0);
    EXPECT_FALSE(contained);
    EXPECT_EQ(sqlite(".schema"), kNewSchema);
    EXPECT_EQ(sqlite("PRAGMA user_version;"), "1\n");
    EXPECT_EQ(sqlite("PRAGMA journal_mode;"), "wal\n");
    struct stat st {};
    ASSERT_EQ(::stat(platform::ZentaraDirectoryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(platform::ZentaraDatabaseFilepath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DatabaseTest, StoredVersionsAreUpgradedKeptOrRefused) {
    const std::string all =
        "id,localIdentifier,version,dateModified,dateAnalyzed,analysisTypes,flags,quality,masterFingerprint,"
        "adjustedFingerprint\n";
    // Version 0: written before the fingerprint columns; an empty file reads as version 0 as well.
    prepareFile(
        "CREATE TABLE Assets (id INTEGER PRIMARY KEY AUTOINCREMENT, localIdentifier TEXT, version INTEGER, "
        "dateModified "
        "REAL, dateAnalyzed REAL, analysisTypes INTEGER, flags INTEGER, quality REAL, UNIQUE "
        "(localIdentifier));"
        "INSERT INTO Assets (localIdentifier, version) VALUES ('kept', 2);");
    bool contained = false;
    EXPECT_EQ(writer->containsAsset("kept", contained), 0);
    EXPECT_TRUE(contained);
    EXPECT_EQ(columns(), all);
    EXPECT_EQ(sqlite("PRAGMA user_version;"), "1\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM ResourceFingerprints;"), "0\n") << "an old file gains the table";

    // Version 2 is not ours: every operation fails with -23 and the file stays as it is.
    writer->flush();
    // The same writer has just worked with version 1, so it must look at the stored number again
    // after the flush instead of relying on what it saw earlier.
    ASSERT_EQ(sqlite("PRAGMA user_version=2;"), "");
    EXPECT_EQ(writer->addAssetToBlacklist("x"), kPxqCannotOpen);
    EXPECT_EQ(writer->containsAsset("kept", contained), kPxqCannotOpen);
    EXPECT_EQ(sqlite("PRAGMA user_version;"), "2\n");
    EXPECT_EQ(sqlite("SELECT localIdentifier FROM Assets;"), "kept\n");
}

// SQLite takes a zero-length file as a valid empty database, so this is a case of version 0 and
// not of a damaged file.
TEST_F(DatabaseTest, AnEmptyFileBecomesTheNewSchema) {
    fs::create_directories(platform::ZentaraDirectoryPath());
    std::ofstream(platform::ZentaraDatabaseFilepath()).close();
    EXPECT_EQ(writer->addAssetToBlacklist("a"), 0);
    EXPECT_EQ(
        columns(),
        "id,localIdentifier,version,dateModified,dateAnalyzed,analysisTypes,flags,quality,masterFingerprint,"
        "adjustedFingerprint\n");
}

TEST_F(DatabaseTest, ANonDatabaseIsRecreatedOnceWithTheMetricAndNoOldLog) {
    fs::create_directories(platform::ZentaraDirectoryPath());
    const std::string path = platform::ZentaraDatabaseFilepath();
    // These bytes lack the header that a non-empty SQLite database starts with. The -wal and -shm
    // files carry the names SQLite gives its log and index; left in place, they would sit beside a
    // fresh file they do not belong to.
    std::ofstream(path) << std::string(8192, 'x');
    std::ofstream(path + "-wal") << "an old log";
    std::ofstream(path + "-shm") << "an old index";
    platform::VqaClientSetValueForScalarKey(kPxqMetricDatabaseCorruptions, 0);

    bool contained = true;
    EXPECT_EQ(writer->containsAsset("a", contained), 0);
    EXPECT_FALSE(contained);
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricDatabaseCorruptions), 1);
    EXPECT_EQ(sqlite(".schema"), kNewSchema);
    // The fresh file's own log, if any, is SQLite's; the old one is gone.
    std::ifstream wal(path + "-wal");
    std::string walText((std::istreambuf_iterator<char>(wal)), {});
    EXPECT_EQ(walText.find("an old log"), std::string::npos);

    // Once recreated, it stays.
    platform::VqaClientSetValueForScalarKey(kPxqMetricDatabaseCorruptions, 0);
    EXPECT_EQ(writer->addAssetToBlacklist("a"), 0);
    EXPECT_EQ(platform::VqaClientScalarValueForKey(kPxqMetricDatabaseCorruptions), 0);
}

TEST_F(DatabaseTest, StatusesAreRewrittenAndPropagatedByTheTable) {
    struct Case {
        PxqStatus in;
        bool finalAttempt;
        PxqStatus out;
        bool propagate;
    };
    // 7, 13, 18, -50 and -18 are propagated even when another attempt remains. 10 and 14 wait for
    // the final attempt: 10 stays 10 and is held back with false, but becomes kPxqIOError and is
    // passed on with true. -23 waits as well but keeps its value, and 5, 11 and 26 are held back
    // even on the final attempt.
    const Case cases[] = {
        {7, false, kPxqOutOfMemory, true},
        {13, false, kPxqOutOfMemory, true},
        {18, false, kPxqBadParameter, true},
        {-50, false, -50, true},
        {10, false, 10, false},
        {10, true, kPxqIOError, true},
        {14, false, 14, false},
        {14, true, kPxqCannotOpen, true},
        {-23, false, -23, false},
        {-23, true, -23, true},
        {5, true, 5, false},
        {11, true, 11, false},
        {26, true, 26, false},
        {19, false, 19, false},
        {-18, false, -18, true},
        {-18, true, -18, true},
    };
    for (const Case& c : cases) {
        PxqStatus status = c.in;
        EXPECT_EQ(PxqDatabaseWriter::shouldPropagateError(status, c.finalAttempt), c.propagate) << c.in;
        EXPECT_EQ(status, c.out) << c.in;
    }
}

TEST_F(DatabaseTest, TheCrashGuardListCountsAgesAndForgets) {
    EXPECT_EQ(writer->getAssetBlacklistCount("unknown"), 0);
    EXPECT_EQ(writer->addAssetToBlacklist("a"), 0);
    dispatcher.advance(100);
    EXPECT_EQ(writer->addAssetToBlacklist("a"), 0);
    EXPECT_EQ(writer->addAssetToBlacklist("b"), 0);
    EXPECT_EQ(writer->getAssetBlacklistCount("a"), 2);
    // One row with a count of 2, not two rows: the second add raises the count and moves the date
    // to the current time. The date column is REAL, so whole seconds print with ".0".
    EXPECT_EQ(sqlite("SELECT count(*), max(date) FROM Blacklist WHERE localIdentifier='a';"),
              "1|" +
                  std::to_string(static_cast<long long>(platform::Clock::now().secondsSinceReferenceDate)) +
                  ".0\n");
    std::uint32_t size = 0;
    // With "a" at 2 and "b" at 1, a threshold of 2 selects only "a".
    EXPECT_EQ(writer->getBlacklistSizeForThreshold(2, size), 0);
    EXPECT_EQ(size, 1u);

    EXPECT_EQ(writer->removeAssetFromBlacklist("a"), 0);
    EXPECT_EQ(writer->getAssetBlacklistCount("a"), 0);
    // The clock has not been advanced since "b" was added, so the 0 expected below means that an
    // entry dated exactly at the bound goes as well.
    EXPECT_EQ(writer->ageOutBlacklistBefore(platform::Clock::now()), 0);
    EXPECT_EQ(writer->getAssetBlacklistCount("b"), 0);
}

TEST_F(DatabaseTest, RowsAreReadBackByANewWriterAndDeletionCascades) {
    const platform::PzqAsset asset = testing::photo("asset-1", 10);
    const Value::Dict record{{platform::ZentaraVersionKey, Value(platform::ZentaraVersion)},
                             {platform::ZentaraDateModifiedKey, Value(platform::Date{1000})},
                             {platform::ZentaraAnalysisTypesKey, Value(4)},
                             {platform::ZentaraResultsKey, Value(Value::Dict{{"QualityResults", Value(1)}})}};
    EXPECT_EQ(writer->storeAnalysisForAsset(asset, record), 0);
    EXPECT_EQ(writer->addAssetToBlacklist("asset-1"), 0);
    // Destroying the first writer before the second opens leaves the file as the only place the
    // rows can come from.
    writer.reset();

    PxqDatabaseWriter again(collection);
    std::optional<Value::Dict> read;
    EXPECT_EQ(again.analysisForAsset("asset-1", read), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[platform::ZentaraResultsKey], Value(Value::Dict{{"QualityResults", Value(1)}}));
    EXPECT_EQ(again.getAssetBlacklistCount("asset-1"), 1);

    EXPECT_EQ(again.bumpAnalysisVersionForAsset("asset-1"), 0);
    // Results rows refer to the numeric id in Assets, so a new identifier leaves them attached,
    // and deleting "asset-2" must take the row stored under "asset-1" with it. SQLite applies ON
    // DELETE CASCADE only where foreign key enforcement is switched on.
    EXPECT_EQ(again.updateLocalIdentifer("asset-1", "asset-2"), 0);
    EXPECT_EQ(again.deleteAnalysisForAsset("asset-2"), 0);
    EXPECT_EQ(sqlite("SELECT count(*) FROM Results;"), "0\n");
}

// Digests are kept by the resource's place, identity and modification: a later process (a new
// library and writer on the same files) reads only what changed.
TEST_F(DatabaseTest, ResourceDigestsOutliveTheProcessAndOnlyChangedResourcesAreReadAgain) {
    platform::PzqAsset a = testing::photo("a", 1);
    a.resources = {{platform::kPzqResourceTypePhoto, testing::writeResource("a.jpg", "pixels of a"), true},
                   {platform::kPzqResourceTypeAdjusted, testing::writeResource("a-edit.jpg", "edited a"), true}};
    platform::PzqAsset b = testing::photo("b", 2);
    b.resources = {{platform::kPzqResourceTypePhoto, testing::writeResource("b.jpg", "pixels of b"), true}};
    // Plays one process: a new library on the given store computes the prints of a and b, in that
    // order, and the log tells how many resources were hashed. The callback fills a local vector,
    // so the answers have to arrive before the lambda returns.
    auto runOnce = [&](PxqDatabaseWriter& store) {
        platform::PzqPhotoLibrary library(testing::mediaDirectory());
        // The aliasing constructor with an empty owner gives a pointer that never deletes the
        // store, so the caller's writer must outlive the library.
        library.setDigestStore(std::shared_ptr<platform::PzqDigestStore>(std::shared_ptr<void>(), &store));
        platform::CapturedLog log;
        std::vector<std::string> prints;
        for (const platform::PzqAsset& asset : {a, b}) {
            library.computeFingerPrintsOfAsset(
                asset, [&](std::optional<std::string> master, std::optional<std::string> adjusted,
                           std::optional<platform::Error>) {
                    prints.push_back(master.value_or("-") + "|" + adjusted.value_or("-"));
                });
        }
        return std::pair(prints, log.count("Hashing resource"));
    };
    const auto [first, hashed] = runOnce(*writer);
    EXPECT_EQ(hashed, 3u);
    writer.reset();
    // The steps build on each other and must run in this order. `same` compares with the very
    // first run, so it is false in the last step, where nothing is hashed but b.jpg still holds
    // "pixels of B". The rewrite keeps the length at 11 bytes, so size alone cannot reveal it. In
    // the third step the same bytes arrive as another file, so a.jpg is hashed again although its
    // print comes out unchanged.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t hashed;
        bool same;
    } steps[] = {
        {"nothing changed", [] {}, 0, true},
        {"one rewritten, same size", [] { testing::writeResource("b.jpg", "pixels of B"); }, 1, false},
        {"one replaced by another file",
         [] {
             testing::writeResource("a.new", "pixels of a");
             fs::rename(testing::mediaDirectory() / "a.new", testing::mediaDirectory() / "a.jpg");
         },
         1, false},
        {"nothing changed again", [] {}, 0, false},
    };
    for (const Step& step : steps) {
        step.change();
        PxqDatabaseWriter later(collection);
        const auto [prints, count] = runOnce(later);
        EXPECT_EQ(count, step.hashed) << step.what;
        EXPECT_EQ(prints == first, step.same) << step.what;
        EXPECT_EQ(prints[0], first[0]) << step.what << ": the same bytes give the same print";
    }
    // Paths are unique in the table, so new digests take the place of old rows; a.new was renamed
    // before the library ran and has no row.
    EXPECT_EQ(sqlite("SELECT count(*) FROM ResourceFingerprints;"), "3\n");
}

}  // namespace
}  // namespace svx::media_analysis
