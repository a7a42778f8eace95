// The one owner of the analysis database: its file, schema and connection, the serial queue every
// statement runs on, the error policy (retry, reopen, and on corruption delete and recreate), the
// crash-guard list and the small row operations, and the storing, merging and reading of
// analysis records (database_writer_records.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media_analysis/fingerprint.h"
#include "media_analysis/status.h"
#include "platform/photo_library.h"
#include "platform/queue.h"
#include "platform/value.h"

struct sqlite3;

namespace svx::media_analysis {

class PxqDataCollection;

// Also the photo library's store of resource digests: table ResourceFingerprints, one row per
// resource path with the identity and modification the digest was computed for.
class PxqDatabaseWriter : public platform::PzqDigestStore {
  public:
    using Block = std::function<PxqStatus()>;

    static PxqDatabaseWriter& sharedDatabaseWriter();
    // Creates the queue only; the first operation opens the database. Corruptions are reported to
    // `dataCollection`.
    explicit PxqDatabaseWriter(PxqDataCollection& dataCollection);
    ~PxqDatabaseWriter() override;
    PxqDatabaseWriter(const PxqDatabaseWriter&) = delete;
    PxqDatabaseWriter& operator=(const PxqDatabaseWriter&) = delete;

    // --- connection and policy ---
    PxqStatus openDatabase();
    void closeDatabase();
    PxqStatus getUserVersion(std::int32_t& version);
    static std::optional<std::string> initializationCommand(std::int32_t version);
    // Runs `main` under the error policy, synchronously on the writer's queue.
    PxqStatus executeDatabaseBlock(const Block& main, const Block& fallback);
    static bool shouldPropagateError(PxqStatus& status, bool finalAttempt);
    void flush();
    std::uint64_t sizeBytes() const;

    // --- row operations ---
    PxqStatus addAssetToBlacklist(const std::string& localIdentifier);
    PxqStatus removeAssetFromBlacklist(const std::string& localIdentifier);
    std::int32_t getAssetBlacklistCount(const std::string& localIdentifier);
    PxqStatus getBlacklistSizeForThreshold(std::int32_t threshold, std::uint32_t& size);
    PxqStatus ageOutBlacklistBefore(platform::Date date);
    PxqStatus deleteAnalysisForAsset(const std::string& localIdentifier);
    PxqStatus deleteAll();
    PxqStatus updateFingerprint(const PxqFingerprint* fingerprint, const platform::PzqAsset& asset);
    PxqStatus updateLocalIdentifer(const std::string& from, const std::string& to);
    PxqStatus containsAsset(const std::string& localIdentifier, bool& result);
    PxqStatus bumpAnalysisVersionForAsset(const std::string& localIdentifier);

    // --- resource digests (the photo library's store); from inside a block too ---
    std::optional<std::string> digestForResource(const platform::PzqResourceIdentity& identity) override;
    void keepDigestForResource(const platform::PzqResourceIdentity& identity, const std::string& digest) override;

    // --- analysis records ---
    PxqStatus storeAnalysisForAsset(const platform::PzqAsset& asset, const platform::Value::Dict& analysis);
    PxqStatus analysisForAsset(const std::string& localIdentifier,
                               std::optional<platform::Value::Dict>& analysis);
    // 1: the new record replaces the stored one, 0: they merge, -1: the stored one stays.
    static int compareExistingAnalysis(const platform::Value::Dict& existing,
                                       const platform::Value::Dict& analysis);

  private:
    // Unqueued helpers: run only inside a block.
    PxqStatus execute(const char* sql);
    PxqStatus deleteAsset(const std::string& localIdentifier);
    PxqStatus storeAnalysis(const platform::Value::Dict& analysis, const platform::PzqAsset& asset);
    PxqStatus storeProperties(const platform::Value::Dict& analysis, const platform::PzqAsset& asset,
                              std::int64_t* assetId);
    PxqStatus storeResult(const platform::Value& value, const std::string& key, std::int64_t assetId);
    PxqStatus deleteResult(const std::string& key, std::int64_t assetId);
    PxqStatus updateProperties(const platform::Value::Dict& analysis, std::int64_t assetId);
    PxqStatus updateAnalysis(const platform::Value::Dict& existing, const platform::Value::Dict& analysis,
                             const platform::PzqAsset& asset, std::int64_t assetId);
    PxqStatus queryPropertiesForAsset(const std::string& localIdentifier, std::int64_t& assetId,
                                      std::optional<platform::Value::Dict>& analysis);
    PxqStatus queryResultsForAssetId(std::int64_t assetId, platform::Value::Dict& analysis);
    // `block` under the policy, or at once when already inside a block (a record's store computes
    // its asset's fingerprint): a nested failure must not close the connection its caller uses.
    PxqStatus executeMaybeNested(const Block& block);
    PxqStatus storeRecordBlock(const platform::PzqAsset& asset, const platform::Value::Dict& analysis);

    PxqDataCollection& m_dataCollection;
    std::shared_ptr<platform::Queue> m_sqlSerialQueue;
    sqlite3* m_database = nullptr;
};

}  // namespace svx::media_analysis
