// The device's store of secrets (passwords, tokens): one item per service and account name.
//
// SQLiteCredentialStore keeps every item as a row of one SQLite database, its secret encrypted and
// authenticated with AES-256-GCM under a device key that lives in a file of its own (both files
// mode 0600, in a directory of mode 0700). The key is used only from this user's regular file in
// this user's directory: a wrong mode of either is put right, another owner or a link refused
// (logged), since whoever can change them can swap the key. On Linux class A items share the device
// key: there is no passcode to derive a key of their own from. A row that is damaged, altered or
// sealed under another key reads as absent, with a log line. Neither the store nor its callers ever
// log a secret.
// InMemoryCredentialStore behaves the same without files, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/system_monitor.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kCredentialStoreErrorDomain = "SVXCredentialStoreErrorDomain";
enum CredentialStoreErrorCode : std::int64_t {
    kCredentialStoreErrorInvalidName = 1,     // an empty service or account name
    kCredentialStoreErrorItemTooLarge = 2,    // a secret beyond kMaxSecretSize
    kCredentialStoreErrorKeyUnavailable = 3,  // the device key cannot be read or created
    kCredentialStoreErrorCrypto = 4,          // the cipher failed
    kCredentialStoreErrorIO = 5,              // a file or directory could not be made
    kCredentialStoreErrorDatabase = 6,        // the database could not be opened, read or written
    kCredentialStoreErrorNotAvailable = 7,    // the item's protection class keeps it closed now
    kCredentialStoreErrorNeedsMigration = 8,  // the store cannot be used before its data migration
};

// The status of a credential-store call, in the numbers its callers log and compare. Any status
// not named here is a failure that may pass (a busy or damaged database, a missing key, ...).
enum CredentialStatus : std::int32_t {
    kCredentialStatusSuccess = 0,
    kCredentialStatusFailed = -1,
    kCredentialStatusItemNotFound = -25300,
    kCredentialStatusNotAvailable = -25308,    // class A while locked, class C before the first unlock
    kCredentialStatusNeedsMigration = -34019,  // the store still waits for its data migration
};

// The status an error of the store stands for (kCredentialStatusFailed for any other error).
std::int32_t credentialStatusForError(const Error& error);
std::int32_t credentialStatusOf(const Result<void>& result);

// When an item's secret may be read. The values are kept in the database: never renumber them.
enum class CredentialProtectionClass : std::int64_t {
    WhenUnlocked = 1,      // class A: only while the device is unlocked
    AfterFirstUnlock = 3,  // class C: once the device has been unlocked since it started
    Always = 4,            // class D: at any time
};

// The data-protection class numbers our callers use (0 class C, 1 class A, 2 class D; any other
// number counts as class D) and the store's classes, both ways.
CredentialProtectionClass credentialProtectionClassForNumber(std::int64_t number);
std::int64_t numberForCredentialProtectionClass(CredentialProtectionClass protection);

// What a read found: the secret, or none with the status saying why.
struct CredentialRead {
    std::optional<Value::Data> data;
    std::int32_t status = kCredentialStatusItemNotFound;
};

class CredentialStore {
  public:
    // Largest secret an item holds, in bytes: room for the registration blob's 41 records with
    // their certificates, with a bound on what a read may allocate.
    static constexpr std::size_t kMaxSecretSize = 1024 * 1024;
    // The class of an item set without one.
    static constexpr CredentialProtectionClass kDefaultProtectionClass = CredentialProtectionClass::Always;

    virtual ~CredentialStore() = default;

    // Creates or replaces the item of (service, account). An item whose class is closed now
    // (class A while locked, class C before the first unlock) is not written:
    // kCredentialStoreErrorNotAvailable.
    Result<void> setItem(std::string_view service, std::string_view account,
                         std::span<const std::uint8_t> secret,
                         CredentialProtectionClass protection = kDefaultProtectionClass);
    // The item's secret, or none with kCredentialStatusItemNotFound, kCredentialStatusNotAvailable
    // (its class keeps it closed now, logged) or a failure status (logged).
    virtual CredentialRead readItem(std::string_view service, std::string_view account) = 0;
    // The item's secret; nothing when there is no such item, its class keeps it unavailable now, or
    // it cannot be read (both logged).
    std::optional<Value::Data> copyItem(std::string_view service, std::string_view account) {
        return readItem(service, account).data;
    }
    // The account names of the service's items, in an order of the store's own that stays the
    // same while the items do (for a lookup that names no account: the first one found counts).
    // Empty when there are none or the store cannot be read (logged). No secret is read.
    virtual std::vector<std::string> accountsWithService(std::string_view service) = 0;
    // Removing an item that does not exist succeeds.
    virtual Result<void> removeItem(std::string_view service, std::string_view account) = 0;
    // Removes every item of the service.
    virtual Result<void> removeItemsWithService(std::string_view service) = 0;

    // The process's store: an SQLiteCredentialStore under the current root, created on first use,
    // unless a test has put another in its place. Do not keep the reference past
    // setSharedForTesting().
    static CredentialStore& shared();
    // nullptr restores the default.
    static void setSharedForTesting(std::shared_ptr<CredentialStore> store);

  protected:
    // `monitor`: where the lock state is read; none: SystemMonitor::shared().
    explicit CredentialStore(SystemMonitor* monitor) : m_monitor(monitor) {}

    virtual Result<void> storeItem(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> secret,
                                   CredentialProtectionClass protection) = 0;

    static Result<void> validate(std::string_view service, std::string_view account,
                                 std::span<const std::uint8_t> secret);
    // Whether an item of `protection` may be read or written now; logs when not.
    bool isAvailable(CredentialProtectionClass protection, std::string_view service) const;

  private:
    SystemMonitor* m_monitor;
};

// Layout below the directory: "store.key" (32 random bytes, made on first use) and "velkor.db",
// whose table "items" holds per item its service and account name, its protection class, a 96-bit
// nonce fresh for every write and the ciphertext followed by the 128-bit tag. The names and the
// class are bound to the ciphertext as additional data, so that a row copied onto another item or
// given another class does not open. Names only ever reach SQL as bound parameters. Thread-safe;
// stores in several threads or processes share the database (SQLite's locking, waiting while it
// is busy), the last write of an item wins.
class SQLiteCredentialStore : public CredentialStore {
  public:
    // Under Roots::devicePath("/var/mobile/Library/Sorvex/CredentialStore"), looked up on every
    // call so that the store follows the root a test installs.
    explicit SQLiteCredentialStore(SystemMonitor* monitor = nullptr);
    explicit SQLiteCredentialStore(std::filesystem::path directory, SystemMonitor* monitor = nullptr);
    ~SQLiteCredentialStore() override;

    CredentialRead readItem(std::string_view service, std::string_view account) override;
    std::vector<std::string> accountsWithService(std::string_view service) override;
    Result<void> removeItem(std::string_view service, std::string_view account) override;
    Result<void> removeItemsWithService(std::string_view service) override;

    // Where things are, for the directory in use now.
    std::filesystem::path directory() const;
    std::filesystem::path keyPath() const;
    std::filesystem::path databasePath() const;

  protected:
    Result<void> storeItem(std::string_view service, std::string_view account,
                           std::span<const std::uint8_t> secret,
                           CredentialProtectionClass protection) override;

  private:
    struct Key;
    // The key of `dir`, read or (when `create`) made on first use. Nothing when absent and not
    // made, or unreadable (logged).
    std::shared_ptr<const Key> keyFor(const std::filesystem::path& dir, bool create);
    // The open database at `path`, opened again when another file is there now; none when it is
    // missing and not `create`. Under m_mutex.
    struct Connection;
    Result<Connection*> connectionLocked(const std::filesystem::path& path, bool create);
    // Runs `write` on that connection (none run when the file is missing and not `create`).
    Result<void> writeLocked(const std::filesystem::path& path, bool create,
                             const std::function<Result<void>(Connection&)>& write);
    Result<void> removeRowsLocked(const char* sql, std::initializer_list<std::string_view> names);
    // What the first write of a store does when no database is there: puts `image` (a whole
    // database holding the item) in place. False when another store made one meanwhile.
    Result<bool> createDatabaseLocked(const std::filesystem::path& path, const Value::Data& image);
    // Syncs the directory a new key (or database) was linked in, when one was.
    Result<void> syncUnsyncedDirectoryLocked();

    std::optional<std::filesystem::path> m_directory;
    std::mutex m_mutex;
    // By directory, so that a store following the root never seals one root's items with another's key.
    std::map<std::filesystem::path, std::shared_ptr<const Key>> m_keys;
    // One connection, kept between calls: opening a database and reading its schema cost more than
    // the read itself.
    std::unique_ptr<Connection> m_connection;
    // Where a key was linked whose name is not synced yet; the write that made it syncs it.
    std::optional<std::filesystem::path> m_unsyncedDirectory;
};

class InMemoryCredentialStore : public CredentialStore {
  public:
    explicit InMemoryCredentialStore(SystemMonitor* monitor = nullptr) : CredentialStore(monitor) {}

    CredentialRead readItem(std::string_view service, std::string_view account) override;
    std::vector<std::string> accountsWithService(std::string_view service) override;
    Result<void> removeItem(std::string_view service, std::string_view account) override;
    Result<void> removeItemsWithService(std::string_view service) override;

    // Fault injection for tests: from now on every `operation` on an item of that account name
    // (any service) fails with `status` (kCredentialStatusSuccess removes the fault; a read given
    // kCredentialStatusItemNotFound reads as absent). Reads and writes of other items go on.
    enum class Operation { Read, Write, Remove };
    void injectStatus(Operation operation, std::string account, std::int32_t status);
    // The class an item was written with, none when there is no such item.
    std::optional<CredentialProtectionClass> protectionClassOfItem(std::string_view service,
                                                                   std::string_view account);
    // Every write that reached the store (refused ones not counted), for tests that check that
    // nothing was written.
    std::size_t writeCount();

  protected:
    Result<void> storeItem(std::string_view service, std::string_view account,
                           std::span<const std::uint8_t> secret,
                           CredentialProtectionClass protection) override;

  private:
    struct Item {
        Value::Data secret;
        CredentialProtectionClass protection;
    };
    std::optional<std::int32_t> injected(Operation operation, std::string_view account) const;

    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Item, std::less<>> m_items;
    std::map<std::pair<Operation, std::string>, std::int32_t, std::less<>> m_injected;
    std::size_t m_writes = 0;
};

}  // namespace svx::platform
