#include "media_analysis/analyzed_assets.h"

#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "platform/prassel.h"

namespace svx::media_analysis {

std::unique_ptr<PxqAnalyzedAssets> PxqAnalyzedAssets::assets() {
    return initWithCondition(nullptr);
}

std::unique_ptr<PxqAnalyzedAssets> PxqAnalyzedAssets::assetsWithoutFingerprints() {
    return initWithCondition("masterFingerprint is NULL");
}

std::unique_ptr<PxqAnalyzedAssets> PxqAnalyzedAssets::initWithCondition(const char* condition) {
    std::string countText = "SELECT count(*) FROM Assets";
    std::string rowText =
        "SELECT localIdentifier, dateModified, masterFingerprint, adjustedFingerprint FROM Assets";
    if (condition) {
        countText += std::string(" WHERE ") + condition;
        rowText += std::string(" WHERE ") + condition;
    }
    const std::string path = platform::ZentaraDatabaseFilepath().native();
    if (::access(path.c_str(), F_OK) != 0)
        return nullptr;
    std::unique_ptr<PxqAnalyzedAssets> cursor(new PxqAnalyzedAssets());
    if (sqlite3_open_v2(path.c_str(), &cursor->m_database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK)
        return nullptr;
    if (sqlite3_exec(cursor->m_database, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_stmt* countStatement = nullptr;
    const bool prepared = sqlite3_prepare_v2(cursor->m_database, countText.c_str(), -1, &countStatement,
                                             nullptr) == SQLITE_OK &&
                          sqlite3_prepare_v2(cursor->m_database, rowText.c_str(), -1, &cursor->m_statement,
                                             nullptr) == SQLITE_OK;
    if (!prepared ||
        sqlite3_exec(cursor->m_database, "END TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_finalize(countStatement);
        return nullptr;
    }
    const bool counted = sqlite3_step(countStatement) == SQLITE_ROW;
    if (counted)
        cursor->m_count = static_cast<std::uint32_t>(sqlite3_column_int(countStatement, 0));
    sqlite3_finalize(countStatement);
    if (!counted)
        return nullptr;
    return cursor;
}

PxqAnalyzedAssets::~PxqAnalyzedAssets() {
    sqlite3_finalize(m_statement);
    if (m_database)
        sqlite3_close_v2(m_database);
}

PxqStatus PxqAnalyzedAssets::next(std::optional<PxqAnalyzedAsset>& asset) {
    asset.reset();
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW)
        return kPxqReadFailure;
    auto text = [this](int column) -> std::optional<std::string> {
        const unsigned char* value = sqlite3_column_text(m_statement, column);
        if (!value)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(value),
                           static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    };
    asset.emplace(text(0), platform::Date{sqlite3_column_double(m_statement, 1)}, text(2), text(3));
    return 0;
}

}  // namespace svx::media_analysis
