// Storing analysis records: 10,000 records of two results each, every one for an asset without a
// row, through the media analysis daemon's database writer (its queue, error policy, existing-row
// query and transaction), beside raw SQLite running the same bound statements on a file with the
// same schema and pragmas, one transaction per record. Figures are per record.
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <string>

#include "comparison.h"
#include "media_analysis/data_collection.h"
#include "media_analysis/database_writer.h"
#include "platform/plist.h"
#include "platform/prassel.h"
#include "platform/scoped_test_root.h"

using svx::platform::Value;

namespace {

constexpr int kRecords = 10000;

// storeRaw() repeats these scalar values as literals and reads just the results from this
// dictionary, so a change here must be made there too, or the two sides store different rows.
Value::Dict record() {
    return {{svx::platform::ZentaraVersionKey, Value(svx::platform::ZentaraVersion)},
            {svx::platform::ZentaraDateModifiedKey, Value(svx::platform::Date{1000})},
            {svx::platform::ZentaraDateAnalyzedKey, Value(svx::platform::Date{2000})},
            {svx::platform::ZentaraAnalysisTypesKey, Value(0x84)},
            {svx::platform::ZentaraFlagsKey, Value(0)},
            {svx::platform::ZentaraQualityKey, Value(0.5)},
            {svx::platform::ZentaraResultsKey,
             Value(Value::Dict{{"QualityResults", Value(Value::Dict{{"score", Value(7)}})},
                               {"SceneResults", Value(Value::Dict{{"score", Value(9)}})}})}};
}

// sqlite3_exec runs the statements of a string in turn and stops at the first error, so one call
// can take the whole initialization command.
bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The writer's statements for one new record, on raw SQLite.
bool storeRaw(sqlite3* db, const std::string& identifier, const Value::Dict& analysis) {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT id, version, dateModified, dateAnalyzed, analysisTypes, flags, quality FROM Assets "
        "WHERE localIdentifier=(?);",
        -1, &query, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer without a copy, which holds because the
    // statement is finalized while identifier still lives.
    sqlite3_bind_text(query, 1, identifier.data(), static_cast<int>(identifier.size()), SQLITE_STATIC);
    // SQLITE_DONE on the first step means that no row matched. An existing row gives SQLITE_ROW
    // and a failure an error code; either leaves fresh false, and the record is refused before a
    // transaction opens.
    const bool fresh = sqlite3_step(query) == SQLITE_DONE;
    sqlite3_finalize(query);
    if (!fresh || !exec(db, "BEGIN TRANSACTION;"))
        return false;
    sqlite3_stmt* asset = nullptr;
    sqlite3_prepare_v2(
        db,
        "REPLACE INTO Assets (localIdentifier, version, dateModified, dateAnalyzed, analysisTypes, flags, "
        "quality, masterFingerprint, adjustedFingerprint) VALUES ((?), (?), (?), (?), (?), (?), (?), (?), "
        "(?));",
        -1, &asset, nullptr);
    sqlite3_bind_text(asset, 1, identifier.data(), static_cast<int>(identifier.size()), SQLITE_STATIC);
    sqlite3_bind_int(asset, 2, svx::platform::ZentaraVersion);
    sqlite3_bind_double(asset, 3, 1000);
    sqlite3_bind_double(asset, 4, 2000);
    sqlite3_bind_int(asset, 5, 0x84);
    sqlite3_bind_int(asset, 6, 0);
    sqlite3_bind_double(asset, 7, 0.5);
    sqlite3_bind_null(asset, 8);
    sqlite3_bind_null(asset, 9);
    bool ok = sqlite3_step(asset) == SQLITE_DONE;
    sqlite3_finalize(asset);
    // Read before the loop, since an insert into Results can change the connection's last rowid,
    // and both results must carry the asset's id.
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    for (const auto& [key, value] : *analysis.at(svx::platform::ZentaraResultsKey).asDict()) {
        // The encoding is part of the timed round. The bytes are bound without a copy, so they
        // must live until the statement below is finalized.
        const auto bytes = svx::platform::plist::encodeBinary(value).value();
        sqlite3_stmt* result = nullptr;
        sqlite3_prepare_v2(db, "REPLACE INTO Results (assetId, resultsType, results) VALUES ((?), (?), (?));",
                           -1, &result, nullptr);
        sqlite3_bind_int64(result, 1, id);
        sqlite3_bind_int(result, 2, svx::platform::ZentaraResultsKeyToType(key));
        sqlite3_bind_blob(result, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        // After one failed step the short circuit skips the later ones, while their statements are
        // still prepared and finalized.
        ok = ok && sqlite3_step(result) == SQLITE_DONE;
        sqlite3_finalize(result);
    }
    // exec() stands before ok so that the transaction is ended in both cases; a successful
    // ROLLBACK still returns false.
    return exec(db, ok ? "COMMIT;" : "ROLLBACK;") && ok;
}

}  // namespace

int main() {
    svx::platform::ScopedTestRoot root;
    svx::media_analysis::PxqDataCollection collection;
    svx::media_analysis::PxqDatabaseWriter writer(collection);
    const Value::Dict analysis = record();
    // The added 1 is run()'s warm-up round. The default 7 rounds give 10000 / 8 = 1250 records a
    // round; 6 give 10000 / 7 = 1428, and the 4 left over are dropped.
    const int perRound = kRecords / (svxbench::roundsFromEnvironment() + 1);

    // The reference's file: the writer's schema and pragmas, as its initialization command sets them.
    sqlite3* raw = nullptr;
    const std::string rawPath = (root.path() / "raw.sqlite").native();
    if (sqlite3_open(rawPath.c_str(), &raw) != SQLITE_OK ||
        !exec(raw, svx::media_analysis::PxqDatabaseWriter::initializationCommand(1)->c_str())) {
        std::fprintf(stderr, "analysis_store_bench: cannot make the reference's file\n");
        return 1;
    }
    // The serials live outside the rounds so that identifiers do not repeat: by default the
    // warm-up stores asset-0 to asset-1249 and the next round starts at asset-1250. Starting again
    // at 0 would make storeRaw() find a row and fail.
    int ourSerial = 0;
    int rawSerial = 0;
    svxbench::run(svxbench::Comparison{
        "analysis record store (10,000, one transaction each)", "raw SQLite, same statements",
        [&]() -> std::optional<double> {
            svx::platform::PzqAsset asset;
            const double start = svxbench::now();
            for (int i = 0; i < perRound; ++i) {
                asset.localIdentifier = "asset-" + std::to_string(ourSerial++);
                // A nonzero code ends the round without a figure, which run() reports as "skipped"
                // in the warm-up and "failed" later.
                if (writer.storeAnalysisForAsset(asset, analysis) != 0)
                    return std::nullopt;
            }
            return (svxbench::now() - start) / perRound;
        },
        [&]() -> std::optional<double> {
            const double start = svxbench::now();
            for (int i = 0; i < perRound; ++i) {
                if (!storeRaw(raw, "asset-" + std::to_string(rawSerial++), analysis))
                    return std::nullopt;
            }
            return (svxbench::now() - start) / perRound;
        }});
    sqlite3_close(raw);
    return 0;
}
