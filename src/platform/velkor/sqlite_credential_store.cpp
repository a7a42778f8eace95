#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <initializer_list>
#include <map>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogCategory = "CredentialStore";
constexpr const char* kDefaultDevicePath = "/var/mobile/Library/Sorvex/CredentialStore";
constexpr const char* kKeyFileName = "store.key";
constexpr const char* kDatabaseFileName = "velkor.db";

constexpr std::array<std::uint8_t, 4> kMagic{'S', 'V', 'X', 'C'};
constexpr std::uint8_t kFormatVersion = 2;  // 1: an encrypted file per item
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Long enough for another store to finish its write; a credential call is never on a hot path.
constexpr int kBusyTimeoutMilliseconds = 10000;

// Every statement the store runs; names reach them only as bound parameters.
constexpr const char* kCreateTableSQL =
    "CREATE TABLE IF NOT EXISTS items (service TEXT NOT NULL, account TEXT NOT NULL, "
    "protection_class INTEGER NOT NULL, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, "
    "PRIMARY KEY (service, account))";
constexpr const char* kSetItemSQL =
    "INSERT OR REPLACE INTO items (service, account, protection_class, nonce, ciphertext) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kCopyItemSQL =
    "SELECT protection_class, nonce, ciphertext FROM items WHERE service = ?1 AND account = ?2";
constexpr const char* kRemoveItemSQL = "DELETE FROM items WHERE service = ?1 AND account = ?2";
constexpr const char* kRemoveServiceSQL = "DELETE FROM items WHERE service = ?1";
constexpr const char* kAccountsOfServiceSQL = "SELECT account FROM items WHERE service = ?1 ORDER BY rowid";

Error storeError(std::int64_t code, std::string description) {
    return Error::withDescription(kCredentialStoreErrorDomain, code, std::move(description));
}

// An item as it is kept: its names, class, nonce and sealed secret (ciphertext and tag).
struct SealedRow {
    std::string_view service;
    std::string_view account;
    CredentialProtectionClass protection;
    std::span<const std::uint8_t> nonce;
    std::span<const std::uint8_t> sealed;
};

// Plain bytes that are wiped when they go, for key material and decrypted secrets on their way out.
struct WipedBytes {
    Value::Data bytes;
    ~WipedBytes() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Binds an item's sealed bytes to the format, the item's own names and its class.
Value::Data additionalData(std::string_view service, std::string_view account,
                           CredentialProtectionClass protection) {
    Value::Data aad(kMagic.begin(), kMagic.end());
    aad.push_back(kFormatVersion);
    auto append = [&aad](std::string_view text) {
        const auto size = static_cast<std::uint32_t>(text.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            aad.push_back(static_cast<std::uint8_t>(size >> shift));
        aad.insert(aad.end(), text.begin(), text.end());
    };
    append(service);
    append(account);
    aad.push_back(static_cast<std::uint8_t>(protection));
    return aad;
}

std::optional<CredentialProtectionClass> protectionClassFromCode(std::int64_t code) {
    switch (code) {
        case static_cast<std::int64_t>(CredentialProtectionClass::WhenUnlocked):
        case static_cast<std::int64_t>(CredentialProtectionClass::AfterFirstUnlock):
        case static_cast<std::int64_t>(CredentialProtectionClass::Always):
            return static_cast<CredentialProtectionClass>(code);
        default:
            return std::nullopt;
    }
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Error databaseError(sqlite3* db, const char* what) {
    return storeError(kCredentialStoreErrorDatabase,
                      std::string("Could not ") + what +
                          " the credential store: " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// `flags`: SQLITE_PREPARE_PERSISTENT for a statement kept for the connection's life.
Result<Statement> prepare(sqlite3* db, const char* sql, unsigned flags = 0) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, flags, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return databaseError(db, "read");
    }
    return Statement(raw);
}

bool bindText(sqlite3_stmt* statement, int index, std::string_view text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool bindBlob(sqlite3_stmt* statement, int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob, not NULL, for an empty span.
    static constexpr std::uint8_t kNothing = 0;
    return sqlite3_bind_blob64(statement, index, bytes.empty() ? &kNothing : bytes.data(), bytes.size(),
                               SQLITE_TRANSIENT) == SQLITE_OK;
}

// Runs a statement that returns no rows.
Result<void> runToEnd(sqlite3* db, sqlite3_stmt* statement, const char* what) {
    if (sqlite3_step(statement) != SQLITE_DONE)
        return databaseError(db, what);
    return {};
}

// Binds `row` to kSetItemSQL's `statement` and runs it.
Result<void> insertRow(sqlite3* db, sqlite3_stmt* statement, const SealedRow& row) {
    if (!bindText(statement, 1, row.service) || !bindText(statement, 2, row.account) ||
        sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(row.protection)) != SQLITE_OK ||
        !bindBlob(statement, 4, row.nonce) || !bindBlob(statement, 5, row.sealed))
        return databaseError(db, "write");
    return runToEnd(db, statement, "write");
}

// A file image of a new database holding the table and `row`: what the first write of a store
// puts in place whole.
Result<Value::Data> databaseImage(const SealedRow& row) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        return databaseError(db.get(), "make");
    {
        auto table = prepare(db.get(), kCreateTableSQL);
        if (!table)
            return table.error();
        if (auto made = runToEnd(db.get(), table->get(), "set up"); !made)
            return made.error();
        auto insert = prepare(db.get(), kSetItemSQL);
        if (!insert)
            return insert.error();
        if (auto inserted = insertRow(db.get(), insert->get(), row); !inserted)
            return inserted.error();
    }
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db.get(), "main", &size, 0);
    if (bytes == nullptr || size <= 0) {
        sqlite3_free(bytes);
        return databaseError(db.get(), "make");
    }
    Value::Data image(bytes, bytes + size);
    sqlite3_free(bytes);
    return image;
}

// The directory for secrets, owner-only: made when missing (and `create`), its mode put right when
// this user owns it, refused when another does, since whoever can write there can swap the key.
// False when it cannot be used (logged) or is missing and not made.
bool usablePrivateDirectory(const fs::path& dir, bool create) {
    std::error_code ec;
    if (!create && !fs::exists(dir, ec))
        return false;
    if (auto made = Roots::makeDirectory(dir, Roots::kPrivateDirectoryMode); !made) {
        SVX_LOG_ERROR(kLogCategory, "Refusing the credential store directory: %@", made.error());
        return false;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
        SVX_LOG_ERROR(kLogCategory, "Refusing the credential store directory %s: not owned by uid %u",
                      dir.string(), static_cast<unsigned>(::geteuid()));
        return false;
    }
    return true;
}

// The key file must be this user's regular file of mode 0600: another mode is put right, anything
// else refused (logged). False also when it is absent.
bool usableKeyFile(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            SVX_LOG_ERROR(kLogCategory, "Refusing the credential store key %s: %s", path.string(),
                          std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SVX_LOG_ERROR(kLogCategory, "Refusing the credential store key %s: not a regular file",
                      path.string());
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        SVX_LOG_ERROR(kLogCategory, "Refusing the credential store key %s: owned by uid %u, not by uid %u",
                      path.string(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    if (mode != 0600) {
        if (::chmod(path.c_str(), 0600) != 0) {
            SVX_LOG_ERROR(kLogCategory,
                          "Refusing the credential store key %s: its mode %04o cannot be set to 0600: %s",
                          path.string(), static_cast<unsigned>(mode), std::strerror(errno));
            return false;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Set the mode of the credential store key %s to 0600 (it was %04o)",
                        path.string(), static_cast<unsigned>(mode));
    }
    return true;
}

// Whether nothing was ever stored in the database at `path`.
bool databaseMissing(const fs::path& path) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(path, ec));
}

// The database at `path`, its table made when missing. When `create`, the file is made (owner-only;
// SQLite gives its journal the same mode); otherwise a missing file gives a null handle.
Result<Database> openDatabase(const fs::path& path, bool create) {
    if (create) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int code = errno;
            return storeError(kCredentialStoreErrorIO,
                              "Could not create " + path.string() + ": " + std::strerror(code));
        }
        ::close(fd);
    } else if (databaseMissing(path)) {
        return Database();
    }
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        return databaseError(db.get(), "open");
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);
    auto statement = prepare(db.get(), kCreateTableSQL);
    if (!statement)
        return statement.error();
    if (auto made = runToEnd(db.get(), statement->get(), "set up"); !made)
        return made.error();
    return db;
}

}  // namespace

struct SQLiteCredentialStore::Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// One open database with the statements run on it, each prepared once and reset after use. It
// stands for the file it was opened on (device and inode): another file at that path, or none,
// is opened again or dropped at the next call.
struct SQLiteCredentialStore::Connection {
    fs::path path;
    dev_t device = 0;
    ino_t inode = 0;
    Database db;
    std::map<const char*, Statement> statements;  // go before the database

    ~Connection() {
        statements.clear();
        db.reset();
    }

    // The statement for `sql`, prepared on first use; its user holds it as a UsedStatement.
    Result<sqlite3_stmt*> statement(const char* sql) {
        auto found = statements.find(sql);
        if (found == statements.end()) {
            auto prepared = prepare(db.get(), sql, SQLITE_PREPARE_PERSISTENT);
            if (!prepared)
                return prepared.error();
            found = statements.emplace(sql, std::move(*prepared)).first;
        }
        return found->second.get();
    }
};

// A statement of a connection, reset when its user is done, so that no read transaction stays
// open (it would hide what other processes commit from this connection), and cleared of its
// bindings, so that no sealed bytes or names linger in it.
class UsedStatement {
  public:
    explicit UsedStatement(sqlite3_stmt* statement) : m_statement(statement) {}
    ~UsedStatement() {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    UsedStatement(const UsedStatement&) = delete;
    UsedStatement& operator=(const UsedStatement&) = delete;
    sqlite3_stmt* get() const { return m_statement; }

  private:
    sqlite3_stmt* m_statement;
};

Result<SQLiteCredentialStore::Connection*> SQLiteCredentialStore::connectionLocked(const fs::path& path,
                                                                                   bool create) {
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (m_connection && (!present || m_connection->path != path || m_connection->device != st.st_dev ||
                         m_connection->inode != st.st_ino))
        m_connection.reset();
    if (m_connection)
        return m_connection.get();
    if (!present && !create)
        return nullptr;  // nothing stored yet
    auto db = openDatabase(path, create);
    if (!db)
        return db.error();
    if (!*db)
        return nullptr;
    // The file just opened: what the next call compares the path with.
    struct stat opened {};
    if (::lstat(path.c_str(), &opened) != 0)
        return storeError(kCredentialStoreErrorIO,
                          "Could not stat " + path.string() + ": " + std::strerror(errno));
    auto connection = std::make_unique<Connection>();
    connection->path = path;
    connection->device = opened.st_dev;
    connection->inode = opened.st_ino;
    connection->db = std::move(*db);
    m_connection = std::move(connection);
    return m_connection.get();
}

Result<void> SQLiteCredentialStore::writeLocked(const fs::path& path, bool create,
                                                const std::function<Result<void>(Connection&)>& write) {
    for (bool again = false;; again = true) {
        auto connection = connectionLocked(path, create);
        if (!connection)
            return connection.error();
        if (!*connection)
            return {};  // a database not created yet holds nothing to change
        auto written = write(**connection);
        // The file was renamed or removed between the check of its path and the write (a restore
        // putting a new file in place): SQLite refused to write to it, so the write goes to the
        // file that is there now.
        if (written || again || sqlite3_extended_errcode((*connection)->db.get()) != SQLITE_READONLY_DBMOVED)
            return written;
        m_connection.reset();
    }
}

Result<void> SQLiteCredentialStore::removeRowsLocked(const char* sql,
                                                     std::initializer_list<std::string_view> names) {
    return writeLocked(databasePath(), false, [&](Connection& connection) -> Result<void> {
        auto statement = connection.statement(sql);
        if (!statement)
            return statement.error();
        const UsedStatement used(*statement);
        int index = 1;
        for (std::string_view name : names)
            if (!bindText(used.get(), index++, name))
                return databaseError(connection.db.get(), "write");
        return runToEnd(connection.db.get(), used.get(), "write");
    });
}

SQLiteCredentialStore::SQLiteCredentialStore(SystemMonitor* monitor) : CredentialStore(monitor) {}
SQLiteCredentialStore::SQLiteCredentialStore(fs::path directory, SystemMonitor* monitor)
    : CredentialStore(monitor), m_directory(std::move(directory)) {}
SQLiteCredentialStore::~SQLiteCredentialStore() = default;

fs::path SQLiteCredentialStore::directory() const {
    if (m_directory)
        return *m_directory;
    auto path = Roots::devicePath(kDefaultDevicePath);
    return path ? *path : Roots::root() / "var/mobile/Library/Sorvex/CredentialStore";
}

fs::path SQLiteCredentialStore::keyPath() const {
    return directory() / kKeyFileName;
}

fs::path SQLiteCredentialStore::databasePath() const {
    return directory() / kDatabaseFileName;
}

std::shared_ptr<const SQLiteCredentialStore::Key> SQLiteCredentialStore::keyFor(const fs::path& dir,
                                                                                bool create) {
    if (auto it = m_keys.find(dir); it != m_keys.end())
        return it->second;
    const fs::path path = dir / kKeyFileName;

    if (!usablePrivateDirectory(dir, create))
        return nullptr;
    // The directory is this user's alone from here on, so what is checked stays so.
    auto read = [&]() -> std::shared_ptr<const Key> {
        if (!usableKeyFile(path))
            return nullptr;
        auto bytes = files::readFile(path, kKeySize + 1);
        if (!bytes) {
            if (bytes.error().code() != ENOENT)
                SVX_LOG_ERROR(kLogCategory, "Could not read the credential store key: %@", bytes.error());
            return nullptr;
        }
        WipedBytes held{std::move(bytes).value()};
        if (held.bytes.size() != kKeySize) {
            SVX_LOG_ERROR(kLogCategory, "Credential store key %s is damaged, items cannot be opened",
                          path.string());
            return nullptr;
        }
        auto key = std::make_shared<Key>();
        std::copy(held.bytes.begin(), held.bytes.end(), key->bytes.begin());
        return key;
    };

    std::shared_ptr<const Key> key = read();
    std::error_code ec;
    if (!key && create && !fs::exists(fs::symlink_status(path, ec))) {
        WipedBytes fresh{Value::Data(kKeySize)};
        if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
            SVX_LOG_ERROR(kLogCategory, "Could not make a credential store key: no random bytes");
            return nullptr;
        }
        // Two processes making the first key at once end up sharing one of them, never half of each.
        // Its name is made durable with the database's, by the write that made it (one sync of the
        // directory for both), and before any item sealed with it can be on disk.
        auto created = files::createExclusivelyLeavingDirectoryUnsynced(path, fresh.bytes, 0600);
        if (!created && created.error().code() != EEXIST) {
            SVX_LOG_ERROR(kLogCategory, "Could not install the credential store key: %@", created.error());
            return nullptr;
        }
        if (created)
            m_unsyncedDirectory = dir;
        key = read();
    }
    if (key)
        m_keys[dir] = key;
    return key;
}

Result<void> SQLiteCredentialStore::storeItem(std::string_view service, std::string_view account,
                                              std::span<const std::uint8_t> secret,
                                              CredentialProtectionClass protection) {
    if (auto valid = validate(service, account, secret); !valid)
        return valid;
    const fs::path dir = directory();
    // Sealed outside the lock, as a read is opened.
    std::shared_ptr<const Key> key;
    {
        std::lock_guard lock(m_mutex);
        key = keyFor(dir, true);
    }
    if (!key)
        return storeError(kCredentialStoreErrorKeyUnavailable, "The credential store key is not available");

    std::array<std::uint8_t, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(kNonceSize)) != 1)
        return storeError(kCredentialStoreErrorCrypto, "No random bytes for a nonce");
    Value::Data sealed(secret.size() + kTagSize);
    std::uint8_t* tag = sealed.data() + secret.size();

    const Value::Data aad = additionalData(service, account, protection);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
            1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key->bytes.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
        (secret.empty() || EVP_EncryptUpdate(context.get(), sealed.data(), &length, secret.data(),
                                             static_cast<int>(secret.size())) == 1) &&
        EVP_EncryptFinal_ex(context.get(), sealed.data() + secret.size(), &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!ok)
        return storeError(kCredentialStoreErrorCrypto, "Could not seal a credential item");

    const SealedRow row{service, account, protection, nonce, sealed};
    std::lock_guard lock(m_mutex);
    const fs::path path = dir / kDatabaseFileName;
    if (databaseMissing(path)) {
        auto image = databaseImage(row);
        if (!image)
            return image.error();
        auto created = createDatabaseLocked(path, *image);
        if (!created)
            return created.error();
        if (*created)
            return {};
    }
    // The key's name is on disk before a row it sealed can be.
    if (auto synced = syncUnsyncedDirectoryLocked(); !synced)
        return synced;
    return writeLocked(path, true, [&](Connection& connection) -> Result<void> {
        sqlite3* db = connection.db.get();
        auto statement = connection.statement(kSetItemSQL);
        if (!statement)
            return statement.error();
        const UsedStatement used(*statement);
        return insertRow(db, used.get(), row);
    });
}

Result<void> SQLiteCredentialStore::syncUnsyncedDirectoryLocked() {
    if (!m_unsyncedDirectory)
        return {};
    if (auto synced = files::syncDirectory(*m_unsyncedDirectory); !synced)
        return storeError(kCredentialStoreErrorIO, "Could not sync the credential store directory: " +
                                                       synced.error().localizedDescription());
    m_unsyncedDirectory.reset();
    return {};
}

Result<bool> SQLiteCredentialStore::createDatabaseLocked(const fs::path& path, const Value::Data& image) {
    // A new database needs no journal and no commit of its own for its table: it is made whole in
    // memory and written as one new file (synced, then linked under its name), its directory
    // synced once for it and a key made with it: three syncs where two commits took ten. A kill
    // or power cut at any point leaves no database or this one; the item counts as stored only
    // once its name is on disk.
    auto created = files::createExclusivelyLeavingDirectoryUnsynced(path, image, 0600);
    if (!created && created.error().code() != EEXIST)
        return storeError(kCredentialStoreErrorIO,
                          "Could not create the credential store: " + created.error().localizedDescription());
    if (!created)
        return false;  // another store made it first: the row goes into that one
    m_unsyncedDirectory = path.parent_path();
    if (auto synced = syncUnsyncedDirectoryLocked(); !synced)
        return synced.error();
    return true;
}

CredentialRead SQLiteCredentialStore::readItem(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty())
        return {std::nullopt, kCredentialStatusItemNotFound};
    const fs::path dir = directory();
    // A store with nothing in it says so without waiting for a first write under way on another
    // thread, which syncs the new key and database.
    if (databaseMissing(dir / kDatabaseFileName))
        return {std::nullopt, kCredentialStatusItemNotFound};
    // The row and the key are taken under the lock; the row is opened after it, so that other
    // calls need not wait for the cipher (whose first use in a process sets up the crypto library).
    CredentialProtectionClass protection{};
    std::array<std::uint8_t, kNonceSize> nonce{};
    Value::Data sealed;
    std::shared_ptr<const Key> key;
    {
        std::lock_guard lock(m_mutex);
        auto connection = connectionLocked(dir / kDatabaseFileName, false);
        if (!connection) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", connection.error());
            return {std::nullopt, kCredentialStatusFailed};
        }
        if (!*connection)
            return {std::nullopt, kCredentialStatusItemNotFound};  // nothing stored yet
        sqlite3* db = (*connection)->db.get();
        auto statement = (*connection)->statement(kCopyItemSQL);
        if (!statement) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", statement.error());
            return {std::nullopt, kCredentialStatusFailed};
        }
        const UsedStatement used(*statement);
        sqlite3_stmt* s = used.get();
        if (!bindText(s, 1, service) || !bindText(s, 2, account)) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", databaseError(db, "read"));
            return {std::nullopt, kCredentialStatusFailed};
        }
        const int stepped = sqlite3_step(s);
        if (stepped == SQLITE_DONE)
            return {std::nullopt, kCredentialStatusItemNotFound};
        if (stepped != SQLITE_ROW) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", databaseError(db, "read"));
            return {std::nullopt, kCredentialStatusFailed};
        }

        // The row is outside input: every column is checked for kind and size before use.
        const std::optional<CredentialProtectionClass> rowProtection =
            sqlite3_column_type(s, 0) == SQLITE_INTEGER ? protectionClassFromCode(sqlite3_column_int64(s, 0))
                                                        : std::nullopt;
        const bool wellFormed =
            rowProtection && sqlite3_column_type(s, 1) == SQLITE_BLOB &&
            sqlite3_column_type(s, 2) == SQLITE_BLOB &&
            static_cast<std::size_t>(sqlite3_column_bytes(s, 1)) == kNonceSize &&
            static_cast<std::size_t>(sqlite3_column_bytes(s, 2)) >= kTagSize &&
            static_cast<std::size_t>(sqlite3_column_bytes(s, 2)) <= kMaxSecretSize + kTagSize;
        if (!wellFormed) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring damaged credential item of %s", service);
            return {std::nullopt, kCredentialStatusFailed};
        }
        protection = *rowProtection;
        if (!isAvailable(protection, service))
            return {std::nullopt, kCredentialStatusNotAvailable};
        key = keyFor(dir, false);
        if (!key) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring credential item of %s: the store key is missing", service);
            return {std::nullopt, kCredentialStatusFailed};
        }
        std::copy_n(static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1)), kNonceSize, nonce.begin());
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 2));
        sealed.assign(bytes, bytes + sqlite3_column_bytes(s, 2));
    }

    const std::uint8_t* ciphertext = sealed.data();
    const std::size_t ciphertextSize = sealed.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(ciphertext + ciphertextSize, kTagSize, tag.begin());

    const Value::Data aad = additionalData(service, account, protection);
    WipedBytes plain{Value::Data(ciphertextSize)};
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key->bytes.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
        (ciphertextSize == 0 || EVP_DecryptUpdate(context.get(), plain.bytes.data(), &length, ciphertext,
                                                  static_cast<int>(ciphertextSize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + ciphertextSize, &length) == 1;
    if (!ok) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring credential item of %s: it does not authenticate", service);
        return {std::nullopt, kCredentialStatusFailed};
    }
    return {std::exchange(plain.bytes, {}), kCredentialStatusSuccess};
}

std::vector<std::string> SQLiteCredentialStore::accountsWithService(std::string_view service) {
    if (service.empty())
        return {};
    const fs::path path = databasePath();
    if (databaseMissing(path))
        return {};  // as in readItem
    std::lock_guard lock(m_mutex);
    auto connection = connectionLocked(path, false);
    if (!connection) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", connection.error());
        return {};
    }
    if (!*connection)
        return {};  // nothing stored yet
    sqlite3* db = (*connection)->db.get();
    auto statement = (*connection)->statement(kAccountsOfServiceSQL);
    if (!statement) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", statement.error());
        return {};
    }
    const UsedStatement used(*statement);
    sqlite3_stmt* s = used.get();
    if (!bindText(s, 1, service)) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", databaseError(db, "read"));
        return {};
    }
    std::vector<std::string> accounts;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(s)) == SQLITE_ROW) {
        // A row whose name is not text is not an item anyone could have written through us.
        if (sqlite3_column_type(s, 0) != SQLITE_TEXT)
            continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        accounts.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    if (stepped != SQLITE_DONE) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring the credential store: %@", databaseError(db, "read"));
        return {};
    }
    return accounts;
}

Result<void> SQLiteCredentialStore::removeItem(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty())
        return {};
    std::lock_guard lock(m_mutex);
    return removeRowsLocked(kRemoveItemSQL, {service, account});
}

Result<void> SQLiteCredentialStore::removeItemsWithService(std::string_view service) {
    if (service.empty())
        return {};
    std::lock_guard lock(m_mutex);
    return removeRowsLocked(kRemoveServiceSQL, {service});
}

}  // namespace svx::platform
