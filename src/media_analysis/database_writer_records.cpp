// Analysis records: one Assets row of properties and one Results row per typed result, stored,
// compared, merged and read back.
#include <sqlite3.h>

#include <algorithm>

#include "media_analysis/database_writer.h"
#include "media_analysis/sql_statement.h"
#include "platform/plist.h"
#include "platform/prassel.h"

namespace svx::media_analysis {

using platform::Value;
using platform::ZentaraAnalysis;

// The first block compares with what is stored; the fallback skips the lookup and the comparison
// and writes the incoming record outright.
PxqStatus PxqDatabaseWriter::storeAnalysisForAsset(const platform::PzqAsset& asset,
                                                   const Value::Dict& analysis) {
    return executeDatabaseBlock([&] { return storeRecordBlock(asset, analysis); },
                                [&] { return storeAnalysis(analysis, asset); });
}

// Reads only the stored properties, since the comparison needs just dates, version and flags and a
// merge leaves untouched results in their rows. Must run inside a block, because the helpers it
// calls use the connection directly.
PxqStatus PxqDatabaseWriter::storeRecordBlock(const platform::PzqAsset& asset, const Value::Dict& analysis) {
    std::int64_t assetId = 0;
    std::optional<Value::Dict> existing;
    const PxqStatus rc = queryPropertiesForAsset(asset.localIdentifier, assetId, existing);
    if (rc != 0)
        return rc;
    // A missing row comes back as success with an empty optional, so this is the first store of an
    // asset and not an error.
    if (!existing)
        return storeAnalysis(analysis, asset);
    switch (compareExistingAnalysis(*existing, analysis)) {
        case 0:
            return updateAnalysis(*existing, analysis, asset, assetId);
        case 1: {
            // The old record goes first, so that results of types the new record lacks do not
            // outlive it.
            const PxqStatus deleted = deleteAsset(asset.localIdentifier);
            if (deleted != 0)
                return deleted;
            return storeAnalysis(analysis, asset);
        }
        // The stored record stays, and the caller still gets success: being outdated is no
        // failure.
        default:
            return 0;
    }
}

PxqStatus PxqDatabaseWriter::analysisForAsset(const std::string& localIdentifier,
                                              std::optional<Value::Dict>& analysis) {
    return executeDatabaseBlock(
        [&] {
            // The query leaves its output alone when there is no row, so a value the caller passed
            // in, or one left by an earlier run of this block, has to be cleared here.
            analysis.reset();
            std::int64_t assetId = 0;
            PxqStatus rc = queryPropertiesForAsset(localIdentifier, assetId, analysis);
            if (rc != 0 || !analysis)
                return rc;
            rc = queryResultsForAssetId(assetId, *analysis);
            // Properties without their results would look like a complete record, so a failure
            // here withdraws both.
            if (rc != 0)
                analysis.reset();
            return rc;
        },
        nullptr);
}

// The checks run in order of weight: modification date, then version, then degradation. A later
// check counts only when the earlier ones did not decide. A newer version alone replaces nothing:
// version 3 against 4 with equal dates falls through to the degraded flags, and gives 0 if neither
// is degraded but -1 if only the new one is.
int PxqDatabaseWriter::compareExistingAnalysis(const Value::Dict& existing, const Value::Dict& analysis) {
    const ZentaraAnalysis e(existing);
    const ZentaraAnalysis n(analysis);
    if (e.dateModified() < n.dateModified())
        return 1;
    if (e.dateModified() > n.dateModified())
        return -1;
    if (e.version() > n.version())
        return -1;
    if (e.degraded() && !n.degraded())
        return 1;
    // Both are degraded here, because the line above has taken the case of a full new record.
    if (e.degraded())
        return 0;
    if (!n.degraded())
        return 0;
    return -1;
}

// Writes the properties and the results in one transaction, so a reader finds the whole record or
// none of it. The properties go first because the results are keyed by the id their insert yields.
// Must not be called with a transaction already open, as SQLite does not nest BEGIN.
PxqStatus PxqDatabaseWriter::storeAnalysis(const Value::Dict& analysis, const platform::PzqAsset& asset) {
    PxqStatus rc = execute("BEGIN TRANSACTION;");
    std::int64_t assetId = 0;
    if (rc == 0)
        rc = storeProperties(analysis, asset, &assetId);
    if (rc == 0) {
        if (const Value::Dict* results = ZentaraAnalysis(analysis).results()) {
            for (const auto& [key, value] : *results) {
                rc = storeResult(value, key, assetId);
                if (rc != 0)
                    break;
            }
        }
    }
    if (rc == 0)
        rc = execute("COMMIT;");
    // The rollback's own status is dropped, so that the caller and the error policy see the error
    // that caused it.
    if (rc != 0)
        (void)execute("ROLLBACK;");
    return rc;
}

// Inserts the row with the asset's fingerprints and hands back its id. Without a fingerprint both
// columns are bound from empty optionals and the record is stored all the same. The type mask is
// stored as a signed 32-bit number and cast back to unsigned on reading, so its top bit survives
// the round trip.
PxqStatus PxqDatabaseWriter::storeProperties(const Value::Dict& analysis, const platform::PzqAsset& asset,
                                             std::int64_t* assetId) {
    const auto print = fingerprint(asset);
    const std::optional<std::string> master = print ? std::optional(print->master()) : std::nullopt;
    const std::optional<std::string> adjusted = print ? print->adjusted() : std::nullopt;
    const ZentaraAnalysis record(analysis);
    PxqStatement statement(
        m_database,
        "REPLACE INTO Assets (localIdentifier, version, dateModified, dateAnalyzed, analysisTypes, "
        "flags, quality, masterFingerprint, adjustedFingerprint) VALUES ((?), (?), (?), (?), (?), "
        "(?), (?), (?), (?));");
    const PxqStatus rc = statement.text(1, asset.localIdentifier)
                             .integer(2, record.version())
                             .real(3, record.dateModified().secondsSinceReferenceDate)
                             .real(4, record.dateAnalyzed().secondsSinceReferenceDate)
                             .integer(5, static_cast<std::int32_t>(record.types()))
                             .integer(6, record.flags())
                             .real(7, record.quality())
                             .optionalText(8, master)
                             .optionalText(9, adjusted)
                             .run();
    // This is the id of the latest insert on the connection, so no other insert may come between
    // the statement and this call.
    if (rc == 0 && assetId)
        *assetId = sqlite3_last_insert_rowid(m_database);
    return rc;
}

PxqStatus PxqDatabaseWriter::storeResult(const Value& value, const std::string& key, std::int64_t assetId) {
    const std::int32_t type = platform::ZentaraResultsKeyToType(key);
    // A key without a type is skipped with success; an error would roll back the whole record for
    // one unknown entry.
    if (type == 0)
        return 0;
    auto bytes = platform::plist::encodeBinary(value);
    // A value that cannot be encoded does fail, and the caller's transaction then takes back the
    // properties and results already written.
    if (!bytes)
        return kPxqBadParameter;
    PxqStatement statement(m_database,
                           "REPLACE INTO Results (assetId, resultsType, results) VALUES ((?), (?), (?));");
    return statement.integer64(1, assetId).integer(2, type).blob(3, bytes.value()).run();
}

PxqStatus PxqDatabaseWriter::deleteResult(const std::string& key, std::int64_t assetId) {
    const std::int32_t type = platform::ZentaraResultsKeyToType(key);
    // Such a key is never stored, so there is no row to remove.
    if (type == 0)
        return 0;
    PxqStatement statement(m_database, "DELETE FROM Results WHERE assetId=(?) AND resultsType=(?);");
    return statement.integer64(1, assetId).integer(2, type).run();
}

// Updates the row in place by id, unlike the REPLACE of a full store: the id stays the same, so
// the rows in Results still belong to it. The identifier and fingerprint columns are not touched.
PxqStatus PxqDatabaseWriter::updateProperties(const Value::Dict& analysis, std::int64_t assetId) {
    const ZentaraAnalysis record(analysis);
    PxqStatement statement(
        m_database,
        "UPDATE Assets SET version=(?), dateModified=(?), dateAnalyzed=(?), analysisTypes=(?), "
        "flags=(?), quality=(?) WHERE id=(?);");
    return statement.integer(1, record.version())
        .real(2, record.dateModified().secondsSinceReferenceDate)
        .real(3, record.dateAnalyzed().secondsSinceReferenceDate)
        .integer(4, static_cast<std::int32_t>(record.types()))
        .integer(5, record.flags())
        .real(6, record.quality())
        .integer64(7, assetId)
        .run();
}

// Merges in one transaction, using three type masks: stored, new, and updated since the stored
// version. Updated types missing from the new record lose their results, shared ones have only
// their changed keys refreshed, and types new to the asset are added. A type in both records that
// is not updated keeps its stored results, even if the new record carries other values.
PxqStatus PxqDatabaseWriter::updateAnalysis(const Value::Dict& existing, const Value::Dict& analysis,
                                            const platform::PzqAsset& asset, std::int64_t assetId) {
    const ZentaraAnalysis e(existing);
    const ZentaraAnalysis n(analysis);
    const std::uint32_t et = e.types();
    const std::uint32_t nt = n.types();
    const std::uint32_t updated = platform::ZentaraTypesUpdatedSince(e.version(), asset);
    const std::vector<std::string> changedResults = platform::ZentaraResultsUpdatedSince(e.version(), asset);
    const Value::Dict* newResults = n.results();
    // N's value for the key stored, or the row deleted when N has none.
    auto storeOrDelete = [&](const std::string& key) {
        // Without a results entry the iterator is only a placeholder and is not looked at; the key
        // then goes to the delete below.
        const auto found = newResults ? newResults->find(key) : Value::Dict::const_iterator{};
        if (newResults && found != newResults->end())
            return storeResult(found->second, key, assetId);
        return deleteResult(key, assetId);
    };

    PxqStatus rc = execute("BEGIN TRANSACTION;");
    if (rc == 0) {
        for (const std::string& key : platform::ZentaraResultsKeysForAnalysisTypes(updated & et & ~nt)) {
            if ((rc = deleteResult(key, assetId)) != 0)
                break;
        }
    }
    if (rc == 0) {
        for (const std::string& key : platform::ZentaraResultsKeysForAnalysisTypes(updated & et & nt)) {
            // A type can have several result keys, and only those changed since the stored version
            // are rewritten.
            if (std::find(changedResults.begin(), changedResults.end(), key) == changedResults.end())
                continue;
            if ((rc = storeOrDelete(key)) != 0)
                break;
        }
    }
    if (rc == 0) {
        // Storing or deleting, not just storing, also clears a leftover row when the new record
        // claims the type but brings no value.
        for (const std::string& key : platform::ZentaraResultsKeysForAnalysisTypes(nt & ~et)) {
            if ((rc = storeOrDelete(key)) != 0)
                break;
        }
    }
    if (rc == 0) {
        // An unknown new quality must not wipe out a usable stored one. With 0.5 stored at version
        // 3 the merge keeps 0.5; stored at version 2 it is dropped and the quality becomes
        // unknown.
        double quality = n.quality();
        if (quality == platform::ZentaraQualityUnknown && e.version() >= platform::ZentaraChangedVersion3)
            quality = e.quality();
        // Stored types survive unless updated, and new ones are added. Stored flags are cleared
        // for types that are updated or newly added, whose flags must come from the new record:
        // stored flags 0x104 with 0x4 belonging to an updated type leave 0x100.
        const Value::Dict merged{
            {platform::ZentaraVersionKey, Value(n.version())},
            {platform::ZentaraDateModifiedKey, Value(n.dateModified())},
            {platform::ZentaraDateAnalyzedKey, Value(n.dateAnalyzed())},
            {platform::ZentaraAnalysisTypesKey, Value(static_cast<unsigned long long>((et & ~updated) | nt))},
            {platform::ZentaraFlagsKey,
             Value(n.flags() | (e.flags() & ~platform::ZentaraFlagsForTypes(updated | (nt & ~et))))},
            {platform::ZentaraQualityKey, Value(quality)},
        };
        rc = updateProperties(merged, assetId);
    }
    if (rc == 0)
        rc = execute("COMMIT;");
    if (rc != 0)
        (void)execute("ROLLBACK;");
    return rc;
}

// Reads the property columns without the results. On a missing row it returns 0 and leaves both
// outputs as they were, so callers must pass an empty optional to tell that case apart.
PxqStatus PxqDatabaseWriter::queryPropertiesForAsset(const std::string& localIdentifier,
                                                     std::int64_t& assetId,
                                                     std::optional<Value::Dict>& analysis) {
    PxqStatement statement(
        m_database,
        "SELECT id, version, dateModified, dateAnalyzed, analysisTypes, flags, quality FROM Assets "
        "WHERE localIdentifier=(?);");
    int rc = statement.text(1, localIdentifier).step();
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        analysis.reset();
        return rc;
    }
    sqlite3_stmt* row = statement.get();
    // The id is stored and bound as 64 bits; it is read so too.
    assetId = sqlite3_column_int64(row, 0);
    const std::int32_t version = sqlite3_column_int(row, 1);
    std::uint32_t types = static_cast<std::uint32_t>(sqlite3_column_int(row, 4));
    Value::Dict record{
        {platform::ZentaraVersionKey, Value(version)},
        {platform::ZentaraDateModifiedKey, Value(platform::Date{sqlite3_column_double(row, 2)})},
        {platform::ZentaraDateAnalyzedKey, Value(platform::Date{sqlite3_column_double(row, 3)})},
        {platform::ZentaraFlagsKey, Value(sqlite3_column_int(row, 5))},
    };
    const double quality = sqlite3_column_double(row, 6);
    // An unknown quality is left out of the record, so a present key means a real value.
    if (quality != platform::ZentaraQualityUnknown)
        record[platform::ZentaraQualityKey] = Value(quality);
    // Before version 3 the sharpness results came with the quality type.
    if (version < platform::ZentaraChangedVersion3 && (types & 4))
        types |= 8;
    record[platform::ZentaraAnalysisTypesKey] = Value(static_cast<unsigned long long>(types));
    // The second step must report the end of the rows. A second row for the same identifier would
    // give SQLITE_ROW, which is returned as a nonzero status with no record.
    rc = statement.step();
    if (rc != SQLITE_DONE) {
        analysis.reset();
        return rc;
    }
    analysis = std::move(record);
    return 0;
}

// Collects into a local dictionary and attaches it only after the last row, so a failure leaves
// the caller's record without partial results.
PxqStatus PxqDatabaseWriter::queryResultsForAssetId(std::int64_t assetId, Value::Dict& analysis) {
    PxqStatement statement(m_database, "SELECT resultsType, results FROM Results WHERE assetId=(?);");
    statement.integer64(1, assetId);
    Value::Dict results;
    int rc;
    while ((rc = statement.step()) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(statement.get(), 1);
        const int size = sqlite3_column_bytes(statement.get(), 1);
        // SQLite returns a null pointer for an empty blob, hence the zero length. The pointer
        // holds only until the next step, so decoding happens within the loop.
        auto value = platform::plist::decode(
            std::span(static_cast<const std::uint8_t*>(blob), blob ? static_cast<std::size_t>(size) : 0));
        if (!value)
            return kPxqUnreadableData;
        // A stored type that has no key is left out, but its blob has been decoded by then, so an
        // unreadable one still fails the read.
        const auto key = platform::ZentaraResultsTypeToKey(sqlite3_column_int(statement.get(), 0));
        if (key)
            results[*key] = std::move(value.value());
    }
    if (rc != SQLITE_DONE)
        return rc;
    if (!results.empty())
        analysis[platform::ZentaraResultsKey] = Value(std::move(results));
    return 0;
}

}  // namespace svx::media_analysis
