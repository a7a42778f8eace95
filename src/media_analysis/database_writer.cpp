#include "media_analysis/database_writer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "media_analysis/data_collection.h"
#include "media_analysis/sql_statement.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/prassel.h"

namespace svx::media_analysis {

namespace fs = std::filesystem;
using platform::Value;

PxqDatabaseWriter& PxqDatabaseWriter::sharedDatabaseWriter() {
    static PxqDatabaseWriter* writer = new PxqDatabaseWriter(PxqDataCollection::sharedDataCollection());
    return *writer;
}

PxqDatabaseWriter::PxqDatabaseWriter(PxqDataCollection& dataCollection)
    : m_dataCollection(dataCollection),
      m_sqlSerialQueue(platform::Queue::createSerial("com.orvale.zentarad.sql", platform::QoS::Utility)) {}

PxqDatabaseWriter::~PxqDatabaseWriter() {
    closeDatabase();
}

std::optional<std::string> PxqDatabaseWriter::initializationCommand(std::int32_t version) {
    if (version != 0 && version != 1)
        return std::nullopt;
    std::string command =
        "PRAGMA foreign_keys=ON;CREATE TABLE IF NOT EXISTS Assets (    id                  INTEGER PRIMARY "
        "KEY "
        "AUTOINCREMENT,    localIdentifier     TEXT,    version             INTEGER,    dateModified        "
        "REAL,    "
        "dateAnalyzed        REAL,    analysisTypes       INTEGER,    flags               INTEGER,    "
        "quality          "
        "   REAL,";
    if (version == 1)
        command += "    masterFingerprint   TEXT,    adjustedFingerprint TEXT,";
    command +=
        "    UNIQUE (localIdentifier));CREATE TABLE IF NOT EXISTS Results (    assetId          INTEGER,    "
        "resultsType      INTEGER,    results          BLOB,    FOREIGN KEY(assetId) REFERENCES Assets(id) "
        "ON DELETE "
        "CASCADE,    UNIQUE (assetId, resultsType));CREATE TABLE IF NOT EXISTS Blacklist (    id             "
        "  INTEGER "
        "PRIMARY KEY AUTOINCREMENT,    localIdentifier  TEXT,    date             REAL,    count            "
        "INTEGER,    "
        "UNIQUE (localIdentifier));";
    if (version == 0)
        command +=
            "ALTER TABLE Assets ADD COLUMN masterFingerprint TEXT;ALTER TABLE Assets ADD COLUMN "
            "adjustedFingerprint "
            "TEXT;";
    command +=
        "PRAGMA user_version=1;PRAGMA journal_mode=WAL;PRAGMA page_size=4096;PRAGMA max_page_count=65536;";
    return command;
}

namespace {

// Not part of the versioned schema: a table of its own, made when missing, so that a database of
// any earlier run gains it when it opens.
constexpr const char* kResourceFingerprintsCommand =
    "CREATE TABLE IF NOT EXISTS ResourceFingerprints (    path             TEXT,    device           "
    "INTEGER,    inode            INTEGER,    size             INTEGER,    modifiedNs       INTEGER,    "
    "changedNs        INTEGER,    digest           TEXT,    UNIQUE (path));";

}  // namespace

PxqStatus PxqDatabaseWriter::openDatabase() {
    const fs::path directory = platform::ZentaraDirectoryPath();
    std::error_code ec;
    if (!fs::is_directory(directory, ec) && !platform::files::makeDirectory(directory, 0755, 0755))
        return kPxqCannotOpen;
    const fs::path path = platform::ZentaraDatabaseFilepath();
    const bool existed = fs::exists(fs::symlink_status(path, ec));
    if (!existed) {
        // Only this user may read the analyses (no protection classes on Linux).
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return kPxqCannotOpen;
        ::close(fd);
    }
    PxqStatus rc =
        sqlite3_open_v2(path.c_str(), &m_database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        closeDatabase();
        return rc;
    }
    std::int32_t version = 1;
    if (existed) {
        rc = getUserVersion(version);
        if (rc != 0) {
            closeDatabase();
            return rc;
        }
    }
    const auto command = initializationCommand(version);
    if (!command) {
        closeDatabase();
        return kPxqCannotOpen;
    }
    rc = sqlite3_exec(m_database, command->c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(m_database, kResourceFingerprintsCommand, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        closeDatabase();
        return rc;
    }
    return 0;
}

void PxqDatabaseWriter::closeDatabase() {
    if (m_database)
        (void)sqlite3_close_v2(m_database);
    m_database = nullptr;
}

PxqStatus PxqDatabaseWriter::getUserVersion(std::int32_t& version) {
    PxqStatement statement(m_database, "PRAGMA user_version;");
    const int rc = statement.step();
    if (rc != SQLITE_ROW)
        return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    version = sqlite3_column_int(statement.get(), 0);
    return 0;
}

bool PxqDatabaseWriter::shouldPropagateError(PxqStatus& status, bool finalAttempt) {
    switch (status) {
        case SQLITE_NOMEM:
        case SQLITE_FULL:
            status = kPxqOutOfMemory;
            return true;
        case SQLITE_TOOBIG:
            status = kPxqBadParameter;
            return true;
        case kPxqBadParameter:
            return true;
        // One stored result that does not read back is that row's fault, not the file's: its reader
        // gets no record, and no reopen or rebuild throws the other analyses away.
        case kPxqUnreadableData:
            return true;
        case SQLITE_IOERR:
            status = finalAttempt ? kPxqIOError : status;
            return finalAttempt;
        case SQLITE_CANTOPEN:
            status = finalAttempt ? kPxqCannotOpen : status;
            return finalAttempt;
        case kPxqCannotOpen:
            return finalAttempt;
        default:
            return false;
    }
}

PxqStatus PxqDatabaseWriter::executeDatabaseBlock(const Block& main, const Block& fallback) {
    PxqStatus status = 0;
    m_sqlSerialQueue->sync([&] {
        if (m_database)
            status = main();
        if (status != 0 && shouldPropagateError(status, false))
            return;
        if (m_database && status == 0)
            return;
        closeDatabase();
        status = openDatabase();
        if (status == 0) {
            status = main();
            if (status == 0)
                return;
        }
        if (shouldPropagateError(status, true) || status == 0)
            return;
        // Corrupt, or failing in a way a reopen does not mend: start again from an empty file. The
        // write-ahead log and its index go too, so that an old log never meets the new file.
        closeDatabase();
        const fs::path path = platform::ZentaraDatabaseFilepath();
        for (const char* suffix : {"", "-wal", "-shm"})
            ::unlink((path.native() + suffix).c_str());
        m_dataCollection.reportDatabaseCorruption();
        status = openDatabase();
        if (status == 0 && fallback)
            status = fallback();
    });
    return status;
}

void PxqDatabaseWriter::flush() {
    m_sqlSerialQueue->sync([this] { closeDatabase(); });
}

std::uint64_t PxqDatabaseWriter::sizeBytes() const {
    struct stat st {};
    if (::stat(platform::ZentaraDatabaseFilepath().c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

PxqStatus PxqDatabaseWriter::execute(const char* sql) {
    return sqlite3_exec(m_database, sql, nullptr, nullptr, nullptr);
}

PxqStatus PxqDatabaseWriter::addAssetToBlacklist(const std::string& localIdentifier) {
    const Block block = [&] {
        PxqStatement statement(m_database,
                               "REPLACE INTO Blacklist (localIdentifier, date, count) VALUES ((?), (?), "
                               "COALESCE((SELECT count FROM Blacklist WHERE localIdentifier=(?)), 0) + 1);");
        return statement.text(1, localIdentifier)
            .real(2, platform::Clock::now().secondsSinceReferenceDate)
            .text(3, localIdentifier)
            .run();
    };
    return executeDatabaseBlock(block, block);
}

PxqStatus PxqDatabaseWriter::removeAssetFromBlacklist(const std::string& localIdentifier) {
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database, "DELETE FROM Blacklist WHERE localIdentifier=(?);");
            return statement.text(1, localIdentifier).run();
        },
        nullptr);
}

std::int32_t PxqDatabaseWriter::getAssetBlacklistCount(const std::string& localIdentifier) {
    std::int32_t count = 0;
    (void)executeDatabaseBlock(
        [&] {
            count = 0;
            PxqStatement statement(m_database, "SELECT count FROM Blacklist WHERE localIdentifier=(?);");
            int rc = statement.text(1, localIdentifier).step();
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? 0 : rc;
            const std::int32_t found = sqlite3_column_int(statement.get(), 0);
            rc = statement.step();
            if (rc != SQLITE_DONE)
                return rc;
            count = found;
            return 0;
        },
        nullptr);
    return count;
}

PxqStatus PxqDatabaseWriter::getBlacklistSizeForThreshold(std::int32_t threshold, std::uint32_t& size) {
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database, "SELECT count(*) FROM Blacklist WHERE count >= (?);");
            const int rc = statement.integer(1, threshold).step();
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? 0 : rc;
            size = static_cast<std::uint32_t>(sqlite3_column_int(statement.get(), 0));
            return 0;
        },
        [] { return kPxqReadFailure; });
}

PxqStatus PxqDatabaseWriter::ageOutBlacklistBefore(platform::Date date) {
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database, "DELETE FROM Blacklist WHERE date<=(?);");
            return statement.real(1, date.secondsSinceReferenceDate).run();
        },
        nullptr);
}

PxqStatus PxqDatabaseWriter::deleteAsset(const std::string& localIdentifier) {
    PxqStatement statement(m_database, "DELETE FROM Assets WHERE localIdentifier=(?);");
    return statement.text(1, localIdentifier).run();
}

PxqStatus PxqDatabaseWriter::deleteAnalysisForAsset(const std::string& localIdentifier) {
    return executeDatabaseBlock([&] { return deleteAsset(localIdentifier); }, nullptr);
}

PxqStatus PxqDatabaseWriter::deleteAll() {
    return executeDatabaseBlock([&] { return execute("DELETE FROM Assets;"); }, nullptr);
}

PxqStatus PxqDatabaseWriter::updateFingerprint(const PxqFingerprint* fingerprint,
                                               const platform::PzqAsset& asset) {
    const std::optional<std::string> master =
        fingerprint ? std::optional(fingerprint->master()) : std::nullopt;
    const std::optional<std::string> adjusted = fingerprint ? fingerprint->adjusted() : std::nullopt;
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database,
                                   "UPDATE Assets SET masterFingerprint=(?), adjustedFingerprint=(?) WHERE "
                                   "localIdentifier=(?);");
            return statement.optionalText(1, master)
                .optionalText(2, adjusted)
                .text(3, asset.localIdentifier)
                .run();
        },
        nullptr);
}

PxqStatus PxqDatabaseWriter::updateLocalIdentifer(const std::string& from, const std::string& to) {
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database,
                                   "UPDATE Assets SET localIdentifier=(?) WHERE localIdentifier=(?);");
            return statement.text(1, to).text(2, from).run();
        },
        nullptr);
}

PxqStatus PxqDatabaseWriter::containsAsset(const std::string& localIdentifier, bool& result) {
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database, "SELECT count(*) FROM Assets WHERE localIdentifier=(?);");
            const int rc = statement.text(1, localIdentifier).step();
            if (rc != SQLITE_ROW)
                return rc;
            result = sqlite3_column_int(statement.get(), 0) >= 1;
            return 0;
        },
        [&] {
            result = false;
            return 0;
        });
}

PxqStatus PxqDatabaseWriter::executeMaybeNested(const Block& block) {
    if (m_sqlSerialQueue->isCurrent())
        return m_database ? block() : SQLITE_MISUSE;
    return executeDatabaseBlock(block, nullptr);
}

std::optional<std::string> PxqDatabaseWriter::digestForResource(const platform::PzqResourceIdentity& identity) {
    std::optional<std::string> digest;
    (void)executeMaybeNested([&] {
        PxqStatement statement(m_database,
                               "SELECT digest FROM ResourceFingerprints WHERE path=(?) AND device=(?) AND "
                               "inode=(?) AND size=(?) AND modifiedNs=(?) AND changedNs=(?);");
        const int rc = statement.text(1, identity.path)
                           .integer64(2, static_cast<std::int64_t>(identity.device))
                           .integer64(3, static_cast<std::int64_t>(identity.inode))
                           .integer64(4, identity.size)
                           .integer64(5, identity.modifiedNs)
                           .integer64(6, identity.changedNs)
                           .step();
        if (rc == SQLITE_ROW)
            digest = statement.columnText(0);
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : rc;
    });
    return digest;
}

void PxqDatabaseWriter::keepDigestForResource(const platform::PzqResourceIdentity& identity,
                                              const std::string& digest) {
    (void)executeMaybeNested([&] {
        PxqStatement statement(m_database,
                               "REPLACE INTO ResourceFingerprints (path, device, inode, size, modifiedNs, "
                               "changedNs, digest) VALUES ((?), (?), (?), (?), (?), (?), (?));");
        return statement.text(1, identity.path)
            .integer64(2, static_cast<std::int64_t>(identity.device))
            .integer64(3, static_cast<std::int64_t>(identity.inode))
            .integer64(4, identity.size)
            .integer64(5, identity.modifiedNs)
            .integer64(6, identity.changedNs)
            .text(7, digest)
            .run();
    });
}

PxqStatus PxqDatabaseWriter::bumpAnalysisVersionForAsset(const std::string& localIdentifier) {
    return executeDatabaseBlock(
        [&] {
            PxqStatement statement(m_database, "UPDATE Assets SET version=(?) WHERE  localIdentifier=(?);");
            return statement.integer64(1, platform::ZentaraVersion).text(2, localIdentifier).run();
        },
        nullptr);
}

}  // namespace svx::media_analysis
