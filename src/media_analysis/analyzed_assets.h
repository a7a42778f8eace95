// A read-only cursor over the analysed assets, on a connection of its own, so that the full
// analysis can walk the database while the writer writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media_analysis/fingerprint.h"
#include "media_analysis/status.h"
#include "platform/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svx::media_analysis {

class PxqAnalyzedAsset {
  public:
    PxqAnalyzedAsset(std::optional<std::string> localIdentifier, platform::Date modificationDate,
                     std::optional<std::string> masterFingerprint,
                     std::optional<std::string> adjustedFingerprint)
        : m_localIdentifier(std::move(localIdentifier)),
          m_modificationDate(modificationDate),
          m_fingerprint(PxqFingerprint::fingerprintWithMaster(std::move(masterFingerprint),
                                                              std::move(adjustedFingerprint))) {}

    const std::optional<std::string>& localIdentifier() const { return m_localIdentifier; }
    platform::Date modificationDate() const { return m_modificationDate; }
    const std::optional<PxqFingerprint>& fingerprint() const { return m_fingerprint; }

  private:
    std::optional<std::string> m_localIdentifier;
    platform::Date m_modificationDate;
    std::optional<PxqFingerprint> m_fingerprint;
};

class PxqAnalyzedAssets {
  public:
    // Every analysed asset; none when the cursor cannot be made (no database, say).
    static std::unique_ptr<PxqAnalyzedAssets> assets();
    // Those without a master fingerprint.
    static std::unique_ptr<PxqAnalyzedAssets> assetsWithoutFingerprints();
    ~PxqAnalyzedAssets();
    PxqAnalyzedAssets(const PxqAnalyzedAssets&) = delete;
    PxqAnalyzedAssets& operator=(const PxqAnalyzedAssets&) = delete;

    // The next asset (none at the end) and 0, or -19.
    PxqStatus next(std::optional<PxqAnalyzedAsset>& asset);
    // The rows matched when the cursor was made.
    std::uint32_t count() const { return m_count; }

  private:
    PxqAnalyzedAssets() = default;
    // The condition is one of this file's own texts, never anything from outside.
    static std::unique_ptr<PxqAnalyzedAssets> initWithCondition(const char* condition);

    sqlite3* m_database = nullptr;
    sqlite3_stmt* m_statement = nullptr;
    std::uint32_t m_count = 0;
};

}  // namespace svx::media_analysis
