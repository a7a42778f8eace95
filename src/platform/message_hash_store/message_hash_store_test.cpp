#include "platform/message_hash_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/file_util.h"
#include "platform/manual_dispatcher.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

class MessageHashStoreTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    fs::path file = root.path() / "hashes" / "MessageHashes.db";
    Value::Data hash = Value::Data(32, 0x11);
    Value::Data other = Value::Data(32, 0x22);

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
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SVXMessageHashStore reopened(file);
    EXPECT_TRUE(reopened.containsMessageHash(hash));
    EXPECT_FALSE(reopened.containsMessageHash(other));
}

TEST_F(MessageHashStoreTest, HashesExpireAfterTheRetentionUnlessRenewed) {
    SVXMessageHashStore store(file);
    store.addMessageHash(hash);
    store.addMessageHash(other);
    dispatcher.advance(SVXMessageHashStore::kRetentionSeconds - 10);
    EXPECT_TRUE(store.containsMessageHash(hash));
    store.updateCreationDateForHash(hash);
    dispatcher.advance(20);
    // `other` is past its retention; `hash` was renewed.
    EXPECT_FALSE(store.containsMessageHash(other));
    EXPECT_TRUE(store.containsMessageHash(hash));
    // Adding prunes what expired: it is gone from the file, not only hidden.
    store.addMessageHash(Value::Data(32, 0x33));
    EXPECT_EQ(rowCount(), 2);
}

TEST_F(MessageHashStoreTest, AnUnreadableFileIsMovedAsideAndANewStoreMade) {
    for (const std::string& content : {std::string("not a database at all, just bytes"), std::string()}) {
        fs::create_directories(file.parent_path());
        fs::remove(file);
        fs::remove(fs::path(file.string() + "-unreadable"));
        if (!content.empty())
            std::ofstream(file) << content;
        SVXMessageHashStore store(file);
        store.addMessageHash(hash);
        EXPECT_TRUE(store.containsMessageHash(hash));
        EXPECT_EQ(fs::exists(file.string() + "-unreadable"), !content.empty());
    }
}

TEST_F(MessageHashStoreTest, TheSharedStoreLivesUnderTheRoot) {
    auto expected = Roots::devicePath(SVXMessageHashStore::kDevicePath);
    ASSERT_TRUE(expected);
    SVXMessageHashStore& shared = SVXMessageHashStore::sharedInstance();
    EXPECT_EQ(shared.path(), *expected);
    EXPECT_EQ(&SVXMessageHashStore::sharedInstance(), &shared);
    shared.addMessageHash(hash);
    EXPECT_TRUE(fs::exists(*expected));
}

}  // namespace
}  // namespace svx::platform
