/*
 * Checks two implementations of a credential store, one on SQLite and one in memory, along with
 * the password manager that sits on top of them. A parameterised suite runs the same expectations
 * against both stores, so a change in visible behaviour has to be made in both. The SQLite tests
 * go further and treat the files on disk as input: they alter rows, the key, modes and owners,
 * replace the database, kill a writing process, and then look at what a store reads back. Several
 * of them open further SQLiteCredentialStore objects, which stand for other processes because they
 * share nothing but the directory. Fixtures declare the test root before the store, so the root is
 * built first and destroyed last.
 */
#include "platform/velkor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

// Copies the characters without a terminator, so the expected secrets compare byte for byte with
// what a store returns.
Value::Data bytes(std::string_view text) {
    return Value::Data(text.begin(), text.end());
}

// Masks off the file type and keeps the permission, set-id and sticky bits, so a result can be
// compared directly with 0600 or 0700. If stat fails, the zeroed struct makes the result 0 and the
// calling test is marked failed but goes on.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// This process's descriptors open on the file now at `path`.
std::vector<int> descriptorsOn(const fs::path& path) {
    // Files are matched by device and inode, not by name. A descriptor still open on a file that
    // was since removed or replaced at this path is therefore not counted.
    struct stat wanted {};
    EXPECT_EQ(::stat(path.c_str(), &wanted), 0) << path;
    std::vector<int> found;
    // Calling stat on an entry here follows it to the open file itself. Entries that cannot be
    // examined are skipped, among them a descriptor closed while the listing runs.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == wanted.st_dev &&
            st.st_ino == wanted.st_ino)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    // Directory order is unspecified, so the numbers are sorted to let two results be compared
    // with ==.
    std::sort(found.begin(), found.end());
    return found;
}

bool fileContains(const fs::path& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened reads as empty, so no non-empty needle is found in
    // it.
    const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return contents.find(needle) != std::string::npos;
}

// Both forms of the store must behave alike for everything a caller can see.
class CredentialStoreContract : public ::testing::TestWithParam<bool> {
  protected:
    // Declaration order matters: the store is created under the root and is given the monitor's
    // address, so both must exist before it and outlive it.
    ScopedTestRoot root;
    SystemMonitor monitor;
    // A true parameter selects SQLite. Each branch is converted to the base pointer type by hand
    // because the two operands of ?: would otherwise have unrelated types.
    std::unique_ptr<CredentialStore> store =
        GetParam() ? std::unique_ptr<CredentialStore>(new SQLiteCredentialStore(&monitor))
                   : std::unique_ptr<CredentialStore>(new InMemoryCredentialStore(&monitor));
};

TEST_P(CredentialStoreContract, ItemsRoundTripAndAreKeptApartByServiceAndAccount) {
    EXPECT_EQ(store->copyItem("svc.a", "alice"), std::nullopt);  // nothing stored yet
    // Removing an item that was never stored succeeds, so callers need not check for it first.
    ASSERT_TRUE(store->removeItem("svc.a", "alice"));
    ASSERT_TRUE(store->setItem("svc.a", "alice", bytes("first")));
    ASSERT_TRUE(store->setItem("svc.a", "alice", bytes("second")));  // replaces
    ASSERT_TRUE(store->setItem("svc.a", "bob", bytes("bob's")));
    ASSERT_TRUE(store->setItem("svc.b", "alice", Value::Data{}));  // an empty secret is a secret
    EXPECT_EQ(store->copyItem("svc.a", "alice"), bytes("second"));
    EXPECT_EQ(store->copyItem("svc.a", "bob"), bytes("bob's"));
    // An empty secret must come back as a present but empty value, which differs from the nullopt
    // of a missing item on the next line.
    EXPECT_EQ(store->copyItem("svc.b", "alice"), Value::Data{});
    EXPECT_EQ(store->copyItem("svc.b", "bob"), std::nullopt);
    // Whole vectors are compared, so order counts, and alice is listed once although her item was
    // written twice.
    EXPECT_EQ(store->accountsWithService("svc.a"), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(store->accountsWithService("svc.b"), std::vector<std::string>{"alice"});
    // "svc" is a prefix of both stored services and "%" is the LIKE wildcard. Empty lists for both
    // show that a service is matched by its exact name.
    EXPECT_TRUE(store->accountsWithService("svc").empty());
    EXPECT_TRUE(store->accountsWithService("%").empty());

    ASSERT_TRUE(store->removeItem("svc.a", "bob"));
    ASSERT_TRUE(store->removeItem("svc.a", "bob"));  // already gone: no error
    EXPECT_EQ(store->copyItem("svc.a", "bob"), std::nullopt);
    // Removes what is left under svc.a in one call. The reads that follow check that svc.b, which
    // has an account of the same name, is untouched.
    ASSERT_TRUE(store->removeItemsWithService("svc.a"));
    EXPECT_EQ(store->copyItem("svc.a", "alice"), std::nullopt);
    EXPECT_EQ(store->copyItem("svc.b", "alice"), Value::Data{});
    EXPECT_TRUE(store->accountsWithService("svc.a").empty());
}

TEST_P(CredentialStoreContract, RefusesUnnamedAndOversizedItems) {
    EXPECT_FALSE(store->setItem("", "alice", bytes("x")));
    EXPECT_FALSE(store->setItem("svc", "", bytes("x")));
    // One byte over the limit is refused, and exactly the limit is accepted on the next line and
    // read back whole, which pins the boundary as inclusive.
    EXPECT_FALSE(store->setItem("svc", "alice", Value::Data(CredentialStore::kMaxSecretSize + 1)));
    EXPECT_TRUE(store->setItem("svc", "alice", Value::Data(CredentialStore::kMaxSecretSize)));
    EXPECT_EQ(store->copyItem("svc", "alice"), Value::Data(CredentialStore::kMaxSecretSize));
}

// Names are data: quotes and SQL in them are kept exactly and match nothing but themselves.
TEST_P(CredentialStoreContract, NamesWithQuotesAndSQLAreKeptAsData) {
    const std::string service = "svc'); DROP TABLE items; --";
    const std::string account = "a\"b' OR '1'='1";
    ASSERT_TRUE(store->setItem("svc", "plain", bytes("plain-value")));
    ASSERT_TRUE(store->setItem(service, account, bytes("quoted-value")));
    EXPECT_EQ(store->copyItem(service, account), bytes("quoted-value"));
    // If this account were spliced into the SQL text, the condition would hold for any row and the
    // plain item would be returned.
    EXPECT_EQ(store->copyItem("svc", "' OR '1'='1"), std::nullopt);
    EXPECT_EQ(store->copyItem("svc", "%"), std::nullopt);
    // Both removals report success while matching nothing, so the proof lies in the two reads
    // after them, which must still find both items.
    ASSERT_TRUE(store->removeItemsWithService("%"));
    ASSERT_TRUE(store->removeItemsWithService("svc' OR '1'='1"));
    EXPECT_EQ(store->copyItem("svc", "plain"), bytes("plain-value"));
    EXPECT_EQ(store->copyItem(service, account), bytes("quoted-value"));
    ASSERT_TRUE(store->removeItem(service, account));
    EXPECT_EQ(store->copyItem(service, account), std::nullopt);
    EXPECT_EQ(store->copyItem("svc", "plain"), bytes("plain-value"));
}

TEST_P(CredentialStoreContract, ClassAItemsAreAbsentWhileTheDeviceIsLocked) {
    ASSERT_TRUE(store->setItem("svc", "a", bytes("class-a"), CredentialProtectionClass::WhenUnlocked));
    // Stored without naming a class, so this item takes the default one, which stays readable in
    // both closed states below.
    ASSERT_TRUE(store->setItem("svc", "d", bytes("default")));
    struct Case {
        const char* name;
        bool locked;
        bool underFirstLock;
    };
    for (const Case& c : {Case{"locked", true, false}, Case{"before the first unlock", false, true}}) {
        SCOPED_TRACE(c.name);
        // The store was built with this monitor's address, so changing the state here is enough to
        // change what its next read allows.
        monitor.setLockedForTesting(c.locked);
        monitor.setUnderFirstDataProtectionLockForTesting(c.underFirstLock);
        CapturedLog log;
        EXPECT_EQ(store->copyItem("svc", "a"), std::nullopt);
        // The log must give the reason for the refusal, and the next line checks that the secret
        // itself does not get into the log.
        EXPECT_TRUE(log.contains("not available while the device is locked"));
        EXPECT_FALSE(log.contains("class-a"));
        EXPECT_EQ(store->copyItem("svc", "d"), bytes("default"));
        // Opening the device again in the same round shows that the item was withheld and not
        // deleted, and leaves a clean state for the next case.
        monitor.setLockedForTesting(false);
        monitor.setUnderFirstDataProtectionLockForTesting(false);
        EXPECT_EQ(store->copyItem("svc", "a"), bytes("class-a"));
    }
}

// What a caller compares: the status of each read, and writes refused while their class is closed.
TEST_P(CredentialStoreContract, ReadsSayWhyTheyFoundNothingAndClosedClassesAreNotWritten) {
    ASSERT_TRUE(store->setItem("svc", "a", bytes("class-a"), CredentialProtectionClass::WhenUnlocked));
    ASSERT_TRUE(store->setItem("svc", "c", bytes("class-c"), CredentialProtectionClass::AfterFirstUnlock));
    ASSERT_TRUE(store->setItem("svc", "d", bytes("class-d"), CredentialProtectionClass::Always));
    // The fields a and c hold the status expected for class A and class C items. They serve for
    // reads and for writes alike: in the "locked" case a read of "a" and a write of "a2" must both
    // give NotAvailable, while "c" and "c2" succeed. The Always class needs no field because its
    // expected status does not change.
    struct Case {
        const char* name;
        bool locked;
        bool underFirstLock;
        std::int32_t a, c;
    };
    for (const Case& k :
         {Case{"unlocked", false, false, kCredentialStatusSuccess, kCredentialStatusSuccess},
          Case{"locked", true, false, kCredentialStatusNotAvailable, kCredentialStatusSuccess},
          Case{"before the first unlock", false, true, kCredentialStatusNotAvailable,
               kCredentialStatusNotAvailable}}) {
        SCOPED_TRACE(k.name);
        monitor.setLockedForTesting(k.locked);
        monitor.setUnderFirstDataProtectionLockForTesting(k.underFirstLock);
        EXPECT_EQ(store->readItem("svc", "a").status, k.a);
        EXPECT_EQ(store->readItem("svc", "c").status, k.c);
        EXPECT_EQ(store->readItem("svc", "d").status, kCredentialStatusSuccess);
        EXPECT_EQ(store->readItem("svc", "d").data, bytes("class-d"));
        // A missing item is reported as not found in the closed states too, so callers can tell
        // "does not exist" from "cannot be read now".
        EXPECT_EQ(store->readItem("svc", "missing").status, kCredentialStatusItemNotFound);
        // Writes go to the separate names a2 and c2, so the items read above keep their values
        // from round to round.
        EXPECT_EQ(credentialStatusOf(
                      store->setItem("svc", "a2", bytes("x"), CredentialProtectionClass::WhenUnlocked)),
                  k.a);
        EXPECT_EQ(credentialStatusOf(
                      store->setItem("svc", "c2", bytes("x"), CredentialProtectionClass::AfterFirstUnlock)),
                  k.c);
    }
    monitor.setLockedForTesting(false);
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    // Class numbers of callers: 0 C, 1 A, 2 and anything else D.
    EXPECT_EQ(credentialProtectionClassForNumber(0), CredentialProtectionClass::AfterFirstUnlock);
    EXPECT_EQ(credentialProtectionClassForNumber(1), CredentialProtectionClass::WhenUnlocked);
    EXPECT_EQ(credentialProtectionClassForNumber(2), CredentialProtectionClass::Always);
    EXPECT_EQ(credentialProtectionClassForNumber(7), CredentialProtectionClass::Always);
    // Only 0, 1 and 2 survive the trip there and back. A number such as 7 becomes Always, the same
    // class as 2, and so cannot be recovered.
    for (std::int64_t number : {0, 1, 2})
        EXPECT_EQ(numberForCredentialProtectionClass(credentialProtectionClassForNumber(number)), number);
}

// Bool() yields false and true, so each contract test runs twice. The lambda turns the parameter
// into a readable suffix of the test name.
INSTANTIATE_TEST_SUITE_P(SQLiteAndMemory, CredentialStoreContract, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SQLite" : "InMemory"; });

TEST(InMemoryCredentialStoreTest, InjectedStatusesHitOnlyTheirItemAndOperationUntilCleared) {
    InMemoryCredentialStore store;
    ASSERT_TRUE(store.setItem("svc", "item", bytes("secret")));
    ASSERT_TRUE(store.setItem("svc", "other", bytes("other")));
    using Op = InMemoryCredentialStore::Operation;
    // Each injection replaces the one before it for the same operation and item. ItemNotFound is
    // among them although the item exists, so the injected status wins over the stored data.
    for (std::int32_t status : {kCredentialStatusNeedsMigration, kCredentialStatusNotAvailable,
                                kCredentialStatusFailed, kCredentialStatusItemNotFound}) {
        SCOPED_TRACE(status);
        store.injectStatus(Op::Read, "item", status);
        EXPECT_EQ(store.readItem("svc", "item").status, status);
        // A read with an injected status carries no data, even though the secret is still in the
        // store.
        EXPECT_EQ(store.readItem("svc", "item").data, std::nullopt);
        EXPECT_EQ(store.copyItem("svc", "other"), bytes("other"));
    }
    store.injectStatus(Op::Write, "item", kCredentialStatusNeedsMigration);
    store.injectStatus(Op::Remove, "item", kCredentialStatusFailed);
    // Taken after the two successful writes and before the refused calls, so the later comparison
    // shows that neither the refused write nor the refused removal is counted.
    const std::size_t writes = store.writeCount();
    EXPECT_EQ(credentialStatusOf(store.setItem("svc", "item", bytes("new"))),
              kCredentialStatusNeedsMigration);
    EXPECT_EQ(credentialStatusOf(store.removeItem("svc", "item")), kCredentialStatusFailed);
    EXPECT_EQ(store.writeCount(), writes);
    // Injecting success is how a status is cleared. The read after it must give "secret": the
    // refused write left no "new" behind and the refused removal took nothing away.
    for (Op op : {Op::Read, Op::Write, Op::Remove})
        store.injectStatus(op, "item", kCredentialStatusSuccess);
    EXPECT_EQ(store.copyItem("svc", "item"), bytes("secret"));
    EXPECT_EQ(store.protectionClassOfItem("svc", "item"), CredentialProtectionClass::Always);
}

// Direct access to the database file, for looking at and damaging rows.
class RawDatabase {
  public:
    // Opened without the create flag, so a wrong path fails here instead of leaving a new empty
    // database behind. The connection is separate from the store's own, so changes made through it
    // reach the store by way of the file.
    explicit RawDatabase(const fs::path& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    // sqlite3_close_v2 accepts a null handle, so this also holds when opening failed.
    ~RawDatabase() { sqlite3_close_v2(m_db); }

    // The sealed form of an item as the table holds it, with nothing decrypted. Tests copy a row,
    // change one field and write it back.
    struct Row {
        std::int64_t protectionClass = 0;
        Value::Data nonce;
        Value::Data ciphertext;
        friend bool operator==(const Row&, const Row&) = default;
    };

    Row read(std::string_view service, std::string_view account) {
        Row row;
        sqlite3_stmt* s = prepare(
            "SELECT protection_class, nonce, ciphertext FROM items WHERE service = ?1 AND account = ?2",
            service, account);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        row.protectionClass = sqlite3_column_int64(s, 0);
        // Columns 1 and 2 are the blobs, in the order of the SELECT. The bytes are copied out at
        // once because SQLite's pointers die when the statement is finalized.
        for (int column : {1, 2}) {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
            (column == 1 ? row.nonce : row.ciphertext).assign(data, data + sqlite3_column_bytes(s, column));
        }
        sqlite3_finalize(s);
        return row;
    }

    // Overwrites the sealed columns of an existing item and leaves its names alone, which is how a
    // row can end up under a name it was not sealed for. The helper prepare binds ?1 and ?2, and
    // the values for ?3 to ?5 are bound here.
    void write(std::string_view service, std::string_view account, const Row& row) {
        sqlite3_stmt* s = prepare(
            "UPDATE items SET protection_class = ?3, nonce = ?4, ciphertext = ?5 WHERE service = ?1 AND "
            "account = ?2",
            service, account);
        sqlite3_bind_int64(s, 3, row.protectionClass);
        sqlite3_bind_blob(s, 4, row.nonce.data(), static_cast<int>(row.nonce.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 5, row.ciphertext.data(), static_cast<int>(row.ciphertext.size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        // An UPDATE that matches no row also ends with SQLITE_DONE, so the change count is what
        // proves that exactly one item was altered.
        EXPECT_EQ(sqlite3_changes(m_db), 1);
        sqlite3_finalize(s);
    }

    // Runs a statement of the test's own on the item.
    void run(const char* sql, std::string_view service, std::string_view account) {
        // The statement must use ?1 for the service and ?2 for the account, and must return no
        // rows, since the first step is expected to finish it.
        sqlite3_stmt* s = prepare(sql, service, account);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(m_db);
        sqlite3_finalize(s);
    }

  private:
    // The caller owns the returned statement and must finalize it. Names are bound with explicit
    // lengths because a string_view need not end in a zero byte, and SQLITE_TRANSIENT makes SQLite
    // copy them, so the views need not outlive this call.
    sqlite3_stmt* prepare(const char* sql, std::string_view service, std::string_view account) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        sqlite3_bind_text(s, 1, service.data(), static_cast<int>(service.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
        return s;
    }

    sqlite3* m_db = nullptr;
};

class SQLiteCredentialStoreTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;
    SQLiteCredentialStore store;
};

TEST_F(SQLiteCredentialStoreTest, SecretsAreSealedAtRestInOwnerOnlyFiles) {
    // Names stay readable in the table, so this one also checks that quotes and SQL in an account
    // do not disturb the sealed path.
    const std::string quoted = "o'hara\"; DELETE FROM items; --";
    ASSERT_TRUE(store.setItem("svc", "alice@example.com", bytes("hunter2-secret")));
    ASSERT_TRUE(store.setItem("svc", quoted, bytes("hunter3-secret")));
    EXPECT_EQ(store.databasePath(), root.path() / "var/mobile/Library/Sorvex/CredentialStore/velkor.db");
    EXPECT_EQ(modeOf(store.keyPath()), 0600u);
    EXPECT_EQ(modeOf(store.databasePath()), 0600u);
    EXPECT_EQ(modeOf(store.directory()), 0700u);
    // The secrets appear in no file under the root; the names are kept as they are.
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (entry.is_regular_file()) {
            // "hunter" is the part both secrets share, so one search covers them. Walking the
            // whole root also takes in whatever SQLite leaves beside the database.
            EXPECT_FALSE(fileContains(entry.path(), "hunter")) << entry.path();
        }
    }
    RawDatabase raw(store.databasePath());
    // The class is stored as the enum's number, here that of the default, because setItem was
    // called without a class.
    EXPECT_EQ(raw.read("svc", quoted).protectionClass,
              static_cast<std::int64_t>(CredentialStore::kDefaultProtectionClass));

    // Each write seals under a fresh nonce: the same secret twice gives different rows.
    const RawDatabase::Row first = raw.read("svc", "alice@example.com");
    // Same names and same secret as before, so a difference between the two rows can only come
    // from the sealing.
    ASSERT_TRUE(store.setItem("svc", "alice@example.com", bytes("hunter2-secret")));
    const RawDatabase::Row second = raw.read("svc", "alice@example.com");
    EXPECT_EQ(first.nonce.size(), 12u);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    // A second store on the same directory finds the key made by the first.
    SQLiteCredentialStore again;
    EXPECT_EQ(again.copyItem("svc", "alice@example.com"), bytes("hunter2-secret"));
    EXPECT_EQ(again.copyItem("svc", quoted), bytes("hunter3-secret"));
}

TEST_F(SQLiteCredentialStoreTest, AKeyOrDirectoryOthersCouldChangeIsRepairedOrRefused) {
    ASSERT_TRUE(store.setItem("svc", "alice", bytes("secret")));
    const fs::path key = store.keyPath();
    const fs::path dir = store.directory();
    const bool asRoot = ::geteuid() == 0;  // only root can give a file to another user
    // The pointer named is set for the refused cases and null for the repaired ones, so it may be
    // dereferenced only in the refused branch below.
    struct Case {
        const char* name;
        std::function<void()> tamper;
        bool repaired;  // else refused, with a line naming `named`
        bool needsRoot;
        const fs::path* named = nullptr;
    };
    const Case cases[] = {
        {"key readable by others",
         [&] { fs::permissions(key, fs::perms::owner_read | fs::perms::others_read); }, true, false},
        {"directory writable by all", [&] { fs::permissions(dir, fs::perms::all); }, true, false},
        {"key is a link",
         [&] {
             // The link leads to an exact copy of the key, so the bytes read through it would be
             // right. The refusal therefore has to rest on the key being a link.
             fs::copy_file(key, root.path() / "elsewhere.key", fs::copy_options::overwrite_existing);
             fs::remove(key);
             fs::create_symlink(root.path() / "elsewhere.key", key);
         },
         false, false, &key},
        {"key of another user", [&] { ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0); }, false, true, &key},
        {"directory of another user", [&] { ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0); }, false, true,
         &dir},
    };
    // Read before the first case tampers with anything, since each round puts the key back from
    // this copy.
    const Value::Data original = files::readFile(key, 64).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot) {
            continue;
        }
        c.tamper();
        // The capture starts after the tampering and before the new store exists, so whatever the
        // store logs from its construction on is counted.
        CapturedLog log;
        SQLiteCredentialStore fresh;  // reads the key anew
        if (c.repaired) {
            EXPECT_EQ(fresh.copyItem("svc", "alice"), bytes("secret"));
            EXPECT_EQ(modeOf(key), 0600u);
            EXPECT_EQ(modeOf(dir), 0700u);
            // Each repaired case spoils one mode, either the key's or the directory's, so exactly
            // one repair line is expected.
            EXPECT_EQ(log.count("Set the mode of"), 1u);
        } else {
            EXPECT_EQ(fresh.copyItem("svc", "alice"), std::nullopt);
            EXPECT_FALSE(fresh.setItem("svc", "bob", bytes("other")).ok());
            EXPECT_TRUE(log.contains("Refusing the credential store"));
            EXPECT_TRUE(log.contains(c.named->string()));
        }
        // Put things back for the next case.
        ASSERT_EQ(::lchown(dir.c_str(), ::geteuid(), ::getegid()), 0);
        // Removing the key deletes a link itself, not its target, and makes way for a new file
        // owned by this user. The original bytes must return, because a different key could not
        // open alice's item in the next case.
        fs::remove(key);
        ASSERT_TRUE(files::createExclusively(key, original, 0600).ok());
        fs::permissions(dir, fs::perms::owner_all);
    }
}

TEST_F(SQLiteCredentialStoreTest, DamagedRowsAndAnotherKeyReadAsAbsentWithALogLine) {
    ASSERT_TRUE(store.setItem("svc", "alice", bytes("secret-value")));
    ASSERT_TRUE(store.setItem("svc", "bob", bytes("other-value")));
    RawDatabase raw(store.databasePath());
    // The intact row, kept as the starting point for each kind of damage and as the way back to a
    // readable item.
    const RawDatabase::Row sealed = raw.read("svc", "alice");

    using Row = RawDatabase::Row;
    struct Case {
        const char* name;
        std::function<void(Row&)> damage;
        const char* logLine;
    };
    // The first four cases break the row's form and are rejected as damaged before decryption
    // could mean anything. The others look well formed and fail authentication. Class 9 is unknown
    // and so damaged, while class 1 is a real class but not the one the item was sealed under.
    // Likewise, cutting the ciphertext to 10 bytes leaves no room for a tag, while dropping one
    // byte still leaves enough to try.
    const Case cases[] = {
        {"empty nonce", [](Row& r) { r.nonce.clear(); }, "Ignoring damaged credential item"},
        {"short nonce", [](Row& r) { r.nonce.resize(5); }, "Ignoring damaged credential item"},
        {"no room for the tag", [](Row& r) { r.ciphertext.resize(10); }, "Ignoring damaged credential item"},
        {"unknown class", [](Row& r) { r.protectionClass = 9; }, "Ignoring damaged credential item"},
        {"tag cut off", [](Row& r) { r.ciphertext.pop_back(); }, "does not authenticate"},
        {"ciphertext flipped", [](Row& r) { r.ciphertext[2] ^= 0x01; }, "does not authenticate"},
        {"tag flipped", [](Row& r) { r.ciphertext.back() ^= 0x80; }, "does not authenticate"},
        {"nonce flipped", [](Row& r) { r.nonce[3] ^= 0x80; }, "does not authenticate"},
        // The class is bound to the ciphertext: relabelling an item does not open it.
        {"class changed", [](Row& r) { r.protectionClass = 1; }, "does not authenticate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the intact row each time, so damage from one case does not carry over into
        // the next.
        Row damaged = sealed;
        c.damage(damaged);
        raw.write("svc", "alice", damaged);
        CapturedLog log;
        EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_FALSE(log.contains("secret-value"));
    }
    // Columns of the wrong kind.
    for (const char* sql : {"UPDATE items SET nonce = 'abcdefghijkl' WHERE service = ?1 AND account = ?2",
                            "UPDATE items SET protection_class = 'four' WHERE service = ?1 AND account = ?2",
                            "UPDATE items SET ciphertext = 42 WHERE service = ?1 AND account = ?2"}) {
        SCOPED_TRACE(sql);
        // Restores the row first, so that a single column is wrong per statement. The text nonce
        // has 12 characters, the length of a valid nonce, so its rejection comes from the column's
        // type and not from its size.
        raw.write("svc", "alice", sealed);
        raw.run(sql, "svc", "alice");
        CapturedLog log;
        EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);
        EXPECT_TRUE(log.contains("Ignoring damaged credential item"));
    }

    // Another item's row copied onto this item does not open: the names are bound to it.
    raw.write("svc", "alice", raw.read("svc", "bob"));
    // Both rows were sealed by the same store under the same class, so the account name is the
    // only thing that no longer fits.
    EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);

    // Under a different key (the key file replaced), the intact item does not open either.
    raw.write("svc", "alice", sealed);
    // Shows that the restored row opens under the right key, so the failure that follows can be
    // put down to the key alone.
    EXPECT_EQ(store.copyItem("svc", "alice"), bytes("secret-value"));
    ASSERT_TRUE(files::writeAtomically(store.keyPath(), Value::Data(32, 0x42), 0600));
    SQLiteCredentialStore otherKey;
    CapturedLog log;
    EXPECT_EQ(otherKey.copyItem("svc", "alice"), std::nullopt);
    EXPECT_TRUE(log.contains("does not authenticate"));

    // A damaged key opens nothing and is not silently replaced.
    ASSERT_TRUE(files::writeAtomically(store.keyPath(), Value::Data(5, 0x42), 0600));
    SQLiteCredentialStore damagedKey;
    EXPECT_EQ(damagedKey.copyItem("svc", "alice"), std::nullopt);
    // The write must fail as well: sealing under a new key would leave the existing items
    // unreadable. The file still being 5 bytes long confirms that no key was generated over it.
    EXPECT_FALSE(damagedKey.setItem("svc", "carol", bytes("x")));
    EXPECT_EQ(files::readFile(store.keyPath(), 64)->size(), 5u);
}

// Whether the garbage is a new file in the database's place or written over the one the store
// holds open, the store reports it and leaves it as it is.
TEST_F(SQLiteCredentialStoreTest, ADatabaseFileThatIsNotOneIsReportedAndKept) {
    const Value::Data garbage(4096, 0x5a);
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
        {"replaced", [&](const fs::path& path) { ASSERT_TRUE(files::writeAtomically(path, garbage, 0600)); }},
        {"overwritten in place",
         [&](const fs::path& path) {
             // Truncating keeps the same inode, so the garbage appears behind the descriptor the
             // store already has open.
             std::ofstream out(path, std::ios::binary | std::ios::trunc);
             out.write(reinterpret_cast<const char*>(garbage.data()),
                       static_cast<std::streamsize>(garbage.size()));
             ASSERT_TRUE(out.good());
         }},
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        // The store leaves the garbage of the previous round in place, so it has to be removed
        // here. In the first round there is no file yet, and remove then does nothing.
        fs::remove(store.databasePath());
        ASSERT_TRUE(store.setItem("svc", "alice", bytes("secret-value")));
        // This read also makes sure the store has the database open before the damage is done.
        ASSERT_EQ(store.copyItem("svc", "alice"), bytes("secret-value"));
        damage(store.databasePath());
        CapturedLog log;
        EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);
        EXPECT_TRUE(log.contains("Ignoring the credential store"));
        EXPECT_TRUE(log.contains("Could not read the credential store: file is not a database"));
        // Writing and removing must fail too, because a store that started over with an empty
        // database would destroy the file the next lines expect to find unchanged.
        EXPECT_FALSE(store.setItem("svc", "alice", bytes("x")));
        EXPECT_FALSE(store.removeItem("svc", "alice"));
        const auto kept = files::readFile(store.databasePath(), 8192);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, garbage);
    }
}

// Reads of one store while another thread makes its first item (key, database, row) answer
// "not found" or the whole item, never a failure, whichever point of the write they meet.
TEST_F(SQLiteCredentialStoreTest, ReadsDuringTheFirstWriteFindNothingOrTheItem) {
    // Atomic because both threads use it during the race. The plain writeOK is set before this
    // flag and read only after the join.
    std::atomic<bool> written{false};
    bool writeOK = false;
    std::thread writer([&] {
        writeOK = store.setItem("svc", "first", bytes("value")).ok();
        written = true;
    });
    int misread = 0;
    bool done = false;
    while (!done) {
        // The flag is taken before the reads. If it is true, the write had finished before this
        // round began, so the item has to be there; testing it after the reads could end the loop
        // on a round that rightly found nothing.
        done = written;  // one more round after the write, which must find the item
        const CredentialRead read = store.readItem("svc", "first");
        const std::vector<std::string> accounts = store.accountsWithService("svc");
        const bool found = read.data == bytes("value") && read.status == kCredentialStatusSuccess;
        const bool listed = accounts == std::vector<std::string>{"first"};
        // Adds 1 only for an answer that is neither outcome. No data with ItemNotFound adds 0,
        // while no data with a failure status, or data other than "value", adds 1. The next line
        // does the same for the account list.
        misread += !found && (read.data || read.status != kCredentialStatusItemNotFound);
        misread += !listed && !accounts.empty();
        if (done) {
            EXPECT_TRUE(found);
            EXPECT_TRUE(listed);
        }
    }
    writer.join();
    EXPECT_TRUE(writeOK);
    EXPECT_EQ(misread, 0);
}

// A process killed anywhere in the first write of a store (key, database and item made at once)
// leaves no item or the whole item, and a store that comes after reads and writes as usual.
TEST_F(SQLiteCredentialStoreTest, AFirstWriteKilledAtAnyPointLeavesNoItemOrTheWholeItem) {
    constexpr int kRounds = 40;
    // Round 0 is not killed: how long a child's whole write takes sets the other rounds' moments.
    double whole = 0;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        // Takes away key and database together, so each child goes through the whole first write.
        // The fixture's own store is asked only for its directory in this test.
        fs::remove_all(store.directory());
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child builds its own store and leaves through _exit, so it neither returns into the
        // test runner nor runs exit handlers inherited from the parent.
        if (child == 0) {
            SQLiteCredentialStore own;
            const bool written = own.setItem("svc", "first", bytes("value")).ok();
            ::_exit(written ? 0 : 1);
        }
        if (round > 0) {
            // Spreads the kills evenly over the measured time. If the whole write took 8 ms, round
            // 10 of 40 would strike after about 2 ms and round 40 after about 8 ms.
            std::this_thread::sleep_for(std::chrono::duration<double>(whole * round / kRounds));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child may finish before the signal arrives. Until waitpid collects it, its process
        // id cannot be reused, and the status then tells which of the two came first.
        const bool completed = WIFEXITED(status);
        if (round == 0) {
            ASSERT_TRUE(completed && WEXITSTATUS(status) == 0);
            // Includes the fork and the wait, so the later rounds reach up to the end of the
            // write.
            whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }

        SQLiteCredentialStore after;
        const CredentialRead read = after.readItem("svc", "first");
        if (read.data) {
            EXPECT_EQ(*read.data, bytes("value"));
        } else {
            // Finding nothing is allowed only if the child was killed; once it has exited
            // normally, the item must be there. Even after a kill the status must be ItemNotFound,
            // since a failure would mean the leftovers block reading.
            EXPECT_FALSE(completed);
            EXPECT_EQ(read.status, kCredentialStatusItemNotFound);
        }
        // Whatever the killed child left behind, such as a key without a database, must not stop
        // the next write. A further store then reads the item back from disk.
        ASSERT_TRUE(after.setItem("svc", "second", bytes("later")));
        EXPECT_EQ(SQLiteCredentialStore().copyItem("svc", "second"), bytes("later"));
    }
}

// Two stores writing at once, as two processes would: SQLite's locking makes the loser wait, so
// every write lands and both agree on the one key made first.
TEST_F(SQLiteCredentialStoreTest, ConcurrentWritersOnOneFileAllSurvive) {
    constexpr int kItems = 25;
    SQLiteCredentialStore first;
    SQLiteCredentialStore second;
    // The store and the flag are references, which is why the threads below receive them through
    // std::ref; std::thread would otherwise copy its arguments.
    auto writer = [](SQLiteCredentialStore& s, const std::string& prefix, bool& ok) {
        ok = true;
        for (int i = 0; i < kItems; ++i) {
            // The call stands to the left of && so that it still runs after an earlier failure,
            // while ok remembers that failure.
            ok = s.setItem("svc", prefix + std::to_string(i), bytes(prefix + "value")) && ok;
            ok = s.setItem("svc", "shared", bytes(prefix)) && ok;
        }
    };
    bool firstOK = false;
    bool secondOK = false;
    std::thread one(writer, std::ref(first), "one-", std::ref(firstOK));
    std::thread two(writer, std::ref(second), "two-", std::ref(secondOK));
    one.join();
    two.join();
    EXPECT_TRUE(firstOK);
    EXPECT_TRUE(secondOK);

    // A third store reads everything back, so the items of both writers must be in the file and
    // open under one key.
    SQLiteCredentialStore reader;
    for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(reader.copyItem("svc", "one-" + std::to_string(i)), bytes("one-value")) << i;
        EXPECT_EQ(reader.copyItem("svc", "two-" + std::to_string(i)), bytes("two-value")) << i;
    }
    // Which thread wrote last is not determined, so either value is right, but it has to be one of
    // them whole.
    const auto shared = reader.copyItem("svc", "shared");
    EXPECT_TRUE(shared == bytes("one-") || shared == bytes("two-"));
}

// A store keeps its database open between calls, yet reads what another store (another process)
// wrote since, and a database file removed or replaced under it is the new one at the next call.
TEST_F(SQLiteCredentialStoreTest, AKeptConnectionSeesOtherWritersAndAReplacedFile) {
    ASSERT_TRUE(store.setItem("svc", "alice", bytes("first")));
    // Reading first ensures that the store already has its connection when the other store writes.
    ASSERT_EQ(store.copyItem("svc", "alice"), bytes("first"));
    SQLiteCredentialStore other;
    ASSERT_TRUE(other.setItem("svc", "alice", bytes("second")));
    ASSERT_TRUE(other.setItem("svc", "bob", bytes("bob's")));
    EXPECT_EQ(store.copyItem("svc", "alice"), bytes("second"));
    EXPECT_EQ(store.accountsWithService("svc"), (std::vector<std::string>{"alice", "bob"}));
    ASSERT_TRUE(other.removeItem("svc", "bob"));
    EXPECT_EQ(store.copyItem("svc", "bob"), std::nullopt);

    // On Linux a removed file lives on behind an open descriptor, so a store that trusted its old
    // connection would still find alice here.
    fs::remove(store.databasePath());
    EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);
    // The other store had the removed file open as well. It has to create a new database at the
    // path, and the first store must then pick that one up.
    ASSERT_TRUE(other.setItem("svc", "carol", bytes("carol's")));
    EXPECT_EQ(store.copyItem("svc", "carol"), bytes("carol's"));
    EXPECT_EQ(store.accountsWithService("svc"), std::vector<std::string>{"carol"});
    // A restore renaming an earlier copy into place is what the next read finds.
    const fs::path saved = store.databasePath().string() + ".saved";
    fs::copy_file(store.databasePath(), saved);
    // Makes the live database differ from the saved copy, so reading "carol's" after the rename
    // can only come from the restored file.
    ASSERT_TRUE(store.setItem("svc", "carol", bytes("newer")));
    fs::rename(saved, store.databasePath());
    EXPECT_EQ(store.copyItem("svc", "carol"), bytes("carol's"));
    // Written through the kept connection, the item is in the file another store opens.
    ASSERT_TRUE(store.setItem("svc", "dave", bytes("dave's")));
    SQLiteCredentialStore fresh;
    EXPECT_EQ(fresh.copyItem("svc", "dave"), bytes("dave's"));
}

// What another process commits is seen by the next read of a store that keeps its database open
// all along.
TEST_F(SQLiteCredentialStoreTest, AnotherProcesssWriteIsSeenThroughTheKeptConnection) {
    ASSERT_TRUE(store.setItem("svc", "alice", bytes("first")));
    ASSERT_EQ(store.copyItem("svc", "alice"), bytes("first"));
    // Exactly one descriptor on the database shows that the connection is kept between calls. Its
    // number is the reference for the comparisons below.
    const std::vector<int> open = descriptorsOn(store.databasePath());
    ASSERT_EQ(open.size(), 1u);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SQLiteCredentialStore own;
        const bool written =
            own.setItem("svc", "alice", bytes("second")) && own.setItem("svc", "bob", bytes("b"));
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The same descriptor is open before the reads and after them, so the child's changes are seen
    // through the kept connection and not by opening the file again.
    EXPECT_EQ(descriptorsOn(store.databasePath()), open);
    EXPECT_EQ(store.copyItem("svc", "alice"), bytes("second"));
    EXPECT_EQ(store.accountsWithService("svc"), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(descriptorsOn(store.databasePath()), open);
}

// Password and token share a username and a service here. Storing the token second and then
// reading the password back as "pw" shows that neither overwrites the other.
TEST(PasswordManagerTest, PasswordsAndTokensAreSeparateItems) {
    InMemoryCredentialStore store;
    PasswordManager manager(&store);
    EXPECT_EQ(manager.passwordForUsername("a@x", SVXServiceKey), std::nullopt);
    ASSERT_TRUE(manager.setPasswordForUsername("a@x", SVXServiceKey, "pw"));
    ASSERT_TRUE(manager.setAuthTokenForUsername("a@x", SVXServiceKey, "tok", "D:123", std::nullopt, 5100));
    EXPECT_EQ(manager.passwordForUsername("a@x", SVXServiceKey), "pw");
    EXPECT_EQ(manager.authTokenForUsername("a@x", SVXServiceKey),
              (PasswordManager::AuthToken{"tok", "D:123", std::nullopt, 5100}));
    EXPECT_EQ(manager.passwordForUsername("b@x", SVXServiceKey), std::nullopt);
    // An empty service is refused at this level too, in line with the stores, which do not accept
    // unnamed items.
    EXPECT_FALSE(manager.setPasswordForUsername("a@x", "", "pw"));
}

}  // namespace
}  // namespace svx::platform
