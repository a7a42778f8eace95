/*
 * Runs one set of expectations against both the file-backed and the in-memory store, then checks
 * what only the file form has: permissions, sealed contents and the refusal of damaged files. The
 * file tests write through the store, alter the bytes on disk with files::writeAtomically and read
 * back through the store, so the offsets they damage depend on the sealed layout of 5 header
 * bytes, 12 nonce bytes, ciphertext and 16 tag bytes. Order matters in the damage test, since a
 * store keeps a key it has loaded and later steps replace the key file. The last test drives
 * PasswordManager over the in-memory store.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

Value::Data bytes(std::string_view text) {
    return Value::Data(text.begin(), text.end());
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
// file's 0100600 compares as 0600. When stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool fileContains(const fs::path& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return contents.find(needle) != std::string::npos;
}

// Both forms of the store must behave alike for everything a caller can see.
class CredentialStoreContract : public ::testing::TestWithParam<bool> {
  protected:
    // Declared before the store, so the root is in place when the store is built and goes away
    // only after it.
    ScopedTestRoot root;
    std::unique_ptr<CredentialStore> store =
        GetParam() ? std::unique_ptr<CredentialStore>(new FileCredentialStore())
                   : std::unique_ptr<CredentialStore>(new InMemoryCredentialStore());
};

TEST_P(CredentialStoreContract, ItemsRoundTripAndAreKeptApartByServiceAndAccount) {
    ASSERT_TRUE(store->setItem("svc.a", "alice", bytes("first")));
    ASSERT_TRUE(store->setItem("svc.a", "alice", bytes("second")));  // replaces
    ASSERT_TRUE(store->setItem("svc.a", "bob", bytes("bob's")));
    ASSERT_TRUE(store->setItem("svc.b", "alice", Value::Data{}));  // an empty secret is a secret
    EXPECT_EQ(store->copyItem("svc.a", "alice"), bytes("second"));
    EXPECT_EQ(store->copyItem("svc.a", "bob"), bytes("bob's"));
    // Zero stored bytes and no item are different answers: an empty value here, nullopt on the
    // next line.
    EXPECT_EQ(store->copyItem("svc.b", "alice"), Value::Data{});
    EXPECT_EQ(store->copyItem("svc.b", "bob"), std::nullopt);

    ASSERT_TRUE(store->removeItem("svc.a", "bob"));
    ASSERT_TRUE(store->removeItem("svc.a", "bob"));  // already gone: no error
    EXPECT_EQ(store->copyItem("svc.a", "bob"), std::nullopt);
    // Both services hold an "alice", so this also shows that the removal stops at the service
    // named.
    ASSERT_TRUE(store->removeItemsWithService("svc.a"));
    EXPECT_EQ(store->copyItem("svc.a", "alice"), std::nullopt);
    EXPECT_EQ(store->copyItem("svc.b", "alice"), Value::Data{});
}

TEST_P(CredentialStoreContract, RefusesUnnamedAndOversizedItems) {
    EXPECT_FALSE(store->setItem("", "alice", bytes("x")));
    EXPECT_FALSE(store->setItem("svc", "", bytes("x")));
    // The limit is inclusive: one byte over is refused, and exactly kMaxSecretSize is accepted
    // below.
    EXPECT_FALSE(store->setItem("svc", "alice", Value::Data(CredentialStore::kMaxSecretSize + 1)));
    EXPECT_TRUE(store->setItem("svc", "alice", Value::Data(CredentialStore::kMaxSecretSize)));
}

// Bool() yields false and true, which GetParam() turns into the in-memory and the file store. The
// lambda puts the form's name into the test name, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(FileAndMemory, CredentialStoreContract, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

class FileCredentialStoreTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;
    FileCredentialStore store;
};

TEST_F(FileCredentialStoreTest, SecretsAreSealedAtRestInOwnerOnlyFiles) {
    ASSERT_TRUE(store.setItem("svc", "alice@example.com", bytes("hunter2-secret")));
    const fs::path item = store.pathForItem("svc", "alice@example.com");
    EXPECT_EQ(modeOf(store.keyPath()), 0600u);
    EXPECT_EQ(modeOf(item), 0600u);
    EXPECT_EQ(modeOf(store.directory()), 0700u);
    // The item's parent is the directory of its service, a level that setItem makes separately
    // from the store directory.
    EXPECT_EQ(modeOf(item.parent_path()), 0700u);
    // Neither the secret nor the names from outside appear anywhere under the root.
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        EXPECT_EQ(entry.path().string().find("alice"), std::string::npos) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_FALSE(fileContains(entry.path(), "hunter2")) << entry.path();
            EXPECT_FALSE(fileContains(entry.path(), "alice")) << entry.path();
        }
    }
    // Each write seals under a fresh nonce: the same secret twice gives different files.
    const auto first = files::readFile(item, 4096);
    ASSERT_TRUE(store.setItem("svc", "alice@example.com", bytes("hunter2-secret")));
    const auto second = files::readFile(item, 4096);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // A second store on the same directory finds the key made by the first.
    FileCredentialStore again;
    // This store has no key in memory, so the item opens only if the key was read back from disk.
    EXPECT_EQ(again.copyItem("svc", "alice@example.com"), bytes("hunter2-secret"));
}

TEST_F(FileCredentialStoreTest, DamagedItemsAndAnotherKeyReadAsAbsentWithALogLine) {
    ASSERT_TRUE(store.setItem("svc", "alice", bytes("secret-value")));
    ASSERT_TRUE(store.setItem("svc", "bob", bytes("other-value")));
    const fs::path item = store.pathForItem("svc", "alice");
    // 45 bytes for this 12-byte secret: header 0 to 4, nonce 5 to 16, ciphertext 17 to 28, tag 29
    // to 44.
    const Value::Data sealed = *files::readFile(item, 4096);

    struct Case {
        const char* name;
        // Takes the bytes by value, so each case damages a fresh copy and `sealed` stays intact
        // for the later steps.
        std::function<Value::Data(Value::Data)> damage;
        const char* logLine;
    };
    // The log line tells which check refused the file. Contents under 33 bytes or with a wrong
    // header are stopped before decryption; the others reach the cipher and fail on the tag. With
    // the last byte cut off, 44 bytes still pass the size check, but the 16 bytes then read as the
    // tag are shifted by one.
    const Case cases[] = {
        {"empty", [](Value::Data) { return Value::Data{}; }, "Ignoring damaged credential item"},
        {"truncated header", [](Value::Data d) { return Value::Data(d.begin(), d.begin() + 10); },
         "Ignoring damaged credential item"},
        {"tag cut off", [](Value::Data d) { return Value::Data(d.begin(), d.end() - 1); },
         "does not authenticate"},
        {"ciphertext flipped",
         [](Value::Data d) {
             // The fourth ciphertext byte, since the ciphertext starts at 17.
             d[20] ^= 0x01;
             return d;
         },
         "does not authenticate"},
        {"nonce flipped",
         [](Value::Data d) {
             // The second nonce byte, since the nonce starts at 5.
             d[6] ^= 0x80;
             return d;
         },
         "does not authenticate"},
        {"other format",
         [](Value::Data d) {
             // The version byte, right after the four magic bytes.
             d[4] = 9;
             return d;
         },
         "Ignoring damaged credential item"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(files::writeAtomically(item, c.damage(sealed), 0600));
        CapturedLog log;
        EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_FALSE(log.contains("secret-value"));
    }

    // Another item's file moved into this item's place does not open: the names are bound to it.
    ASSERT_TRUE(files::writeAtomically(item, *files::readFile(store.pathForItem("svc", "bob"), 4096), 0600));
    EXPECT_EQ(store.copyItem("svc", "alice"), std::nullopt);

    // Under a different key (the key file replaced), the intact item does not open either.
    ASSERT_TRUE(files::writeAtomically(item, sealed, 0600));
    // Shows that the restored file opens again, so the failure below comes from the key and not
    // from the item.
    EXPECT_EQ(store.copyItem("svc", "alice"), bytes("secret-value"));
    ASSERT_TRUE(files::writeAtomically(store.keyPath(), Value::Data(32, 0x42), 0600));
    // A new store is needed because `store` still holds the old key in memory and would go on
    // opening the item with it.
    FileCredentialStore otherKey;
    CapturedLog log;
    EXPECT_EQ(otherKey.copyItem("svc", "alice"), std::nullopt);
    EXPECT_TRUE(log.contains("does not authenticate"));

    // A damaged key opens nothing and is not silently replaced.
    ASSERT_TRUE(files::writeAtomically(store.keyPath(), Value::Data(5, 0x42), 0600));
    // Five bytes are not a key, yet the file exists, so keyFor neither uses it nor makes another.
    // The size check at the end confirms that the file was left as it was.
    FileCredentialStore damagedKey;
    EXPECT_EQ(damagedKey.copyItem("svc", "alice"), std::nullopt);
    EXPECT_FALSE(damagedKey.setItem("svc", "carol", bytes("x")));
    EXPECT_EQ(files::readFile(store.keyPath(), 64)->size(), 5u);
}

TEST(PasswordManagerTest, PasswordsAndTokensAreSeparateItems) {
    InMemoryCredentialStore store;
    PasswordManager manager(&store);
    EXPECT_EQ(manager.passwordForUsername("a@x", SVXServiceKey), std::nullopt);
    ASSERT_TRUE(manager.setPasswordForUsername("a@x", SVXServiceKey, "pw"));
    ASSERT_TRUE(manager.setAuthTokenForUsername("a@x", SVXServiceKey, "tok", "D:123", std::nullopt, 5100));
    EXPECT_EQ(manager.passwordForUsername("a@x", SVXServiceKey), "pw");
    EXPECT_EQ(manager.authTokenForUsername("a@x", SVXServiceKey),
              (PasswordManager::AuthToken{"tok", "D:123", std::nullopt, 5100}));
    // A user with nothing stored gets nullopt even though the same service holds items for another
    // user.
    EXPECT_EQ(manager.passwordForUsername("b@x", SVXServiceKey), std::nullopt);
    EXPECT_FALSE(manager.setPasswordForUsername("a@x", "", "pw"));
}

}  // namespace
}  // namespace svx::platform
