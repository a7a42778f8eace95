/*
 * Runs the hash store against a real SQLite file below a temporary root. The tests share a fixture
 * that fixes the file's path and two distinct 32-byte hashes, then open one store after another on
 * that path to see what lasts beyond a single instance. Where the store's own answers would not be
 * enough, they look at the file itself, through `stat` or a separate SQLite connection. Expiry is
 * tested by advancing the manual dispatcher instead of waiting.
 */
#include "platform/message_hash_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

class MessageHashStoreTest : public ::testing::Test {
  protected:
    // Must stay declared before `file`: members are initialised in declaration order, and the
    // initialiser of `file` calls root.path().
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    fs::path file = root.path() / "hashes" / "MessageHashes.db";
    Value::Data hash = Value::Data(32, 0x11);
    Value::Data other = Value::Data(32, 0x22);

    // Counts rows through its own read-only connection, so a row the store merely hides is still
    // counted. A failed step gives -1, which no expected count equals. The checks are EXPECT and
    // not ASSERT because ASSERT needs a function returning void.
    int rowCount() {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM message_hashes", -1, &statement, nullptr),
                  SQLITE_OK);
        const int count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return count;
    }
};

TEST_F(MessageHashStoreTest, AddedHashesAreFoundAndSurviveAReopen) {
    {
        SVXMessageHashStore store(file);
        EXPECT_FALSE(store.containsMessageHash(hash));
        store.addMessageHash(hash);
        EXPECT_TRUE(store.containsMessageHash(hash));
        EXPECT_FALSE(store.containsMessageHash(other));
        // An empty hash is never stored or found.
        store.addMessageHash({});
        EXPECT_FALSE(store.containsMessageHash({}));
        // Updating a hash that is not there adds nothing.
        store.updateCreationDateForHash(other);
        EXPECT_FALSE(store.containsMessageHash(other));
    }
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SVXMessageHashStore reopened(file);
    EXPECT_TRUE(reopened.containsMessageHash(hash));
    EXPECT_FALSE(reopened.containsMessageHash(other));
}

// What a restart sees: a hash added by a process killed right after (the store never closed) is
// found by the next one, and a file written in the rollback-journal form keeps its hashes.
TEST_F(MessageHashStoreTest, AHashAddedIsFoundAfterAKillAndAnOlderFileKeepsItsHashes) {
    fs::create_directories(file.parent_path());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        // The 64 hex digits '2' decode to 32 bytes of 0x22, which is `other`. Its creation time is
        // the current one, so the row is not past its retention when the store looks it up.
        const std::string setup =
            "CREATE TABLE message_hashes (hash BLOB PRIMARY KEY NOT NULL, created INTEGER NOT NULL);"
            "CREATE INDEX message_hashes_created ON message_hashes (created);"
            "INSERT INTO message_hashes VALUES (x'" +
            std::string(64, '2') + "', " +
            std::to_string(static_cast<long long>(Clock::now().secondsSinceReferenceDate)) +
            ");PRAGMA user_version = 1;";
        ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the fork below, since an SQLite connection must not be carried into a
        // child process.
        sqlite3_close(db);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, because a failed expectation there would not
    // reach the parent's test result: 0 means it found the hash from the older file. `_exit` skips
    // static destructors and exit handlers, so nothing tidies up the store on the way out.
    if (child == 0) {
        auto* store = new SVXMessageHashStore(file);  // never closed, as at a kill
        store->addMessageHash(hash);
        ::_exit(store->containsMessageHash(other) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a child
    // ended by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    SVXMessageHashStore restarted(file);
    EXPECT_TRUE(restarted.containsMessageHash(hash));
    EXPECT_TRUE(restarted.containsMessageHash(other));
    EXPECT_FALSE(restarted.containsMessageHash(Value::Data(32, 0x33)));
}

TEST_F(MessageHashStoreTest, HashesExpireAfterTheRetentionUnlessRenewed) {
    SVXMessageHashStore store(file);
    store.addMessageHash(hash);
    store.addMessageHash(other);
    // Stops 10 seconds short of the retention, so both hashes are still alive. After the renewal
    // and 20 more seconds, `other` is 10 seconds past its retention while `hash` is only 20
    // seconds old.
    dispatcher.advance(SVXMessageHashStore::kRetentionSeconds - 10);
    EXPECT_TRUE(store.containsMessageHash(hash));
    store.updateCreationDateForHash(hash);
    dispatcher.advance(20);
    // `other` is past its retention; `hash` was renewed.
    EXPECT_FALSE(store.containsMessageHash(other));
    EXPECT_TRUE(store.containsMessageHash(hash));
    // Adding prunes what expired: it is gone from the file, not only hidden.
    store.addMessageHash(Value::Data(32, 0x33));
    // Three hashes were added in all; the renewed one and the newest remain.
    EXPECT_EQ(rowCount(), 2);
}

TEST_F(MessageHashStoreTest, AnUnreadableFileIsMovedAsideAndANewStoreMade) {
    for (const std::string& content : {std::string("not a database at all, just bytes"), std::string()}) {
        fs::create_directories(file.parent_path());
        // Clears what the previous pass left, including the file moved aside, which would
        // otherwise satisfy or spoil the last check of this pass. Removing a path that does not
        // exist is not an error.
        fs::remove(file);
        fs::remove(fs::path(file.string() + "-unreadable"));
        if (!content.empty())
            std::ofstream(file) << content;
        SVXMessageHashStore store(file);
        store.addMessageHash(hash);
        EXPECT_TRUE(store.containsMessageHash(hash));
        // A file is moved aside only if one was there: the pass with empty content writes none, so
        // it must leave no "-unreadable" file.
        EXPECT_EQ(fs::exists(file.string() + "-unreadable"), !content.empty());
    }
}

TEST_F(MessageHashStoreTest, TheSharedStoreLivesUnderTheRoot) {
    auto expected = Roots::devicePath(SVXMessageHashStore::kDevicePath);
    // Asserted, not expected, because `expected` is dereferenced below.
    ASSERT_TRUE(expected);
    SVXMessageHashStore& shared = SVXMessageHashStore::sharedInstance();
    EXPECT_EQ(shared.path(), *expected);
    EXPECT_EQ(&SVXMessageHashStore::sharedInstance(), &shared);
    shared.addMessageHash(hash);
    EXPECT_TRUE(fs::exists(*expected));
}

}  // namespace
}  // namespace svx::platform
