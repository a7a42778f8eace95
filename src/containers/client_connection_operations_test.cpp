/*
 * Runs client operations against a test environment on a real file system and checks two things
 * for them: the numeric result, and the state on disk as a freshly built set of instances reads
 * it. The fixture supplies the environment, a client that creates the containers, and helpers that
 * wrap the calls. Both tests are tables of named cases run in order, and the cases of one test
 * share a single environment, so they use identifiers of their own and leave their containers
 * behind. Result 1 stands for success. Several cases plant symbolic links in a container and then
 * check that what the links point to was neither counted, moved nor changed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/core/errors.h"
#include "containers/test_environment.h"
#include "platform/log.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

// The user that owns the containers of most cases. The disk usage case creates its bundle
// container for user 33 instead, and the system group containers use a constant of their own.
constexpr std::uint32_t kMobile = 501;

// Creates missing parent directories first, since opening the stream would otherwise fail without
// a word. An existing file is overwritten.
void writeFile(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends, and a
    // measurement or move on the next line sees its full size.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Whether a file of that name lies anywhere below `dir`, links not followed.
bool holdsFileNamed(const fs::path& dir, const std::string& name) {
    // The iterator throws when `dir` does not exist, so a caller must be sure of the directory.
    // Directories count as matches as well as files, because only the last path component is
    // compared.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename() == name) {
            return true;
        }
    }
    return false;
}

// googletest builds a new fixture for each TEST_F, so the two tests do not see each other's
// containers. The member order matters: `installer` and `outside` are initialised from `test` and
// must stay declared after it.
class KqmOperationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. Without root the changes of owner
        // would fail and the cases would report errors that have nothing to do with what they
        // check.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }

    // A failed creation is recorded, but the null record is still returned, because EXPECT_TRUE
    // does not stop the test. The callers dereference the result without a further check.
    std::shared_ptr<KqmMetadata> create(std::uint32_t user, const std::string& identifier,
                                        KqmContainerClass containerClass) {
        std::uint64_t error = 1;
        auto record = installer.createOrLookupContainerForUser(user, identifier, true, containerClass, false,
                                                               true, &error);
        EXPECT_TRUE(record) << error;
        return record;
    }
    // The record a restarted daemon reads from the files.
    static std::shared_ptr<KqmMetadata> afterRestart(std::uint32_t user, const KqmMetadata& record) {
        // A second set of instances has a cache of its own, so the answer cannot come from the one
        // the client under test has been filling. The passed record serves only as a key: class,
        // identifier and UUID. The result is null when no such container is found, which the
        // deletion case relies on.
        KqmTestInstances restarted;
        return restarted.cache.containerForUserWithUuidString(user, record.containerClass(),
                                                              record.identifier(), record.uuid().string());
    }
    // Returns the measured bytes and itself checks that the result code still reads 1, so the
    // cases can compare sizes alone.
    std::uint64_t usage(const KqmMetadata& record, std::uint32_t user) {
        std::uint64_t error = 1;
        const std::uint64_t bytes = installer.diskUsageForUserId(user, record.uuid(), record.identifier(),
                                                                 record.containerClass(), &error);
        EXPECT_EQ(error, 1u);
        return bytes;
    }
    std::uint64_t wipe(KqmClientConnection& client, const std::string& identifier,
                       KqmContainerClass containerClass) {
        // Starts at 0, not at 1, so a returned 1 proves that the operation reported success itself
        // rather than leaving the variable alone.
        std::uint64_t error = 0;
        client.deleteDataContainerContentForUser(kMobile, identifier, containerClass, &error);
        return error;
    }

    KqmTestEnvironment test;
    KqmClientConnection installer = test.client("com.orvale.installer", 0, true);
    // Only a path at this point. The directory comes into being with the first writeFile below it,
    // and it lies beside the containers, as a target for planted links.
    const fs::path outside = test.root.path() / "outside";
};

TEST_F(KqmOperationsTest, OtherOperationsKeepTheirPromises) {
    struct Case {
        const char* name;
        // The checks are void lambdas, so a failing ASSERT inside one leaves that case only and
        // the loop goes on with the next.
        std::function<void()> check;
    };
    const Case cases[] = {
        {"an info value without a value is removed from the metadata file",
         [&] {
             // Three writes go in: "a" as "kept", "b" as 7, then "b" with an empty value. Reading
             // back {"a": "kept"} shows that the empty value took the key out instead of being
             // stored under it.
             auto record = create(kMobile, "com.example.info", 2);
             std::uint64_t error = 1;
             installer.setInfoValue(Value("kept"), Value("a"), kMobile, record->uuid(), record->identifier(),
                                    2, true, &error);
             installer.setInfoValue(Value(7), Value("b"), kMobile, record->uuid(), record->identifier(), 2,
                                    true, &error);
             installer.setInfoValue(Value(), Value("b"), kMobile, record->uuid(), record->identifier(), 2,
                                    true, &error);
             EXPECT_EQ(error, 1u);
             EXPECT_EQ(afterRestart(kMobile, *record)->info(), (Value::Dict{{"a", Value("kept")}}));
             // The key is the number 3, not a string, and is refused with 38.
             installer.setInfoValue(Value(1), Value(3), kMobile, record->uuid(), record->identifier(), 2,
                                    true, &error);
             EXPECT_EQ(error, 38u);
             // More than a restart would read back: refused, the file as it was.
             error = 1;
             // 2 << 20 is 2,097,152 bytes of text. The second read after a restart shows that the
             // refusal came before the file was replaced, since "a" is still there and "huge" is
             // not.
             installer.setInfoValue(Value(std::string(2 << 20, 'x')), Value("huge"), kMobile, record->uuid(),
                                    record->identifier(), 2, true, &error);
             EXPECT_EQ(error, 38u);
             EXPECT_EQ(afterRestart(kMobile, *record)->info(), (Value::Dict{{"a", Value("kept")}}));
         }},
        {"a missing info value is 24 and logs nothing",
         [&] {
             auto record = create(kMobile, "com.example.missing", 2);
             // Capturing begins after the container is created, so messages from the creation
             // cannot affect the check.
             platform::CapturedLog log;
             std::uint64_t error = 1;
             EXPECT_FALSE(installer.infoValueForKey(Value("none"), kMobile, record->uuid(),
                                                    record->identifier(), 2, true, &error));
             EXPECT_EQ(error, 24u);
             EXPECT_FALSE(log.contains("info value")) << log.records().size();
             // The identifier and class are right and only the UUID is random. Result 21 shows
             // that a matching identifier is not enough to find a container.
             EXPECT_FALSE(installer.metadataForUser(kMobile, platform::UUID::random(), record->identifier(),
                                                    2, &error));
             EXPECT_EQ(error, 21u);
         }},
        {"a regenerated directory is found by its internal UUID, before and after a restart",
         [&] {
             auto record = create(kMobile, "com.example.regenerate", 2);
             // Keeps a copy of the path, because it is compared after the directory has been given
             // another name.
             const fs::path old = record->url();
             std::uint64_t error = 1;
             installer.regenerateDirectoryUUIDForUser(kMobile, record->uuid(), record->identifier(), 2,
                                                      &error);
             EXPECT_EQ(error, 1u);
             // The lookup still uses the UUID from before the call. Only the directory name
             // changes, inside the same parent, while the container's own UUID stays valid as a
             // key.
             auto found = installer.metadataForUser(kMobile, record->uuid(), record->identifier(), 2, &error);
             ASSERT_TRUE(found);
             EXPECT_NE(found->url(), old);
             EXPECT_EQ(found->url().parent_path(), old.parent_path());
             EXPECT_FALSE(fs::exists(old));
             EXPECT_EQ(afterRestart(kMobile, *record)->url(), found->url());
         }},
        {"a wiped container keeps its path and UUID, and its old content goes to death row",
         [&] {
             auto record = create(kMobile, "com.example.wipe", 2);
             const fs::path path = record->url();
             writeFile(path / "Documents/old-content.txt", 10);
             const fs::path kept = test.root.path() / "kept";
             writeFile(kept / "outside-content.txt", 10);
             // The link leads to a directory outside the container. Its file must survive both the
             // wipe and the later emptying of death row.
             fs::create_directory_symlink(kept, path / "Documents/planted");
             EXPECT_EQ(wipe(installer, "com.example.wipe", 2), 1u);
             auto wiped = afterRestart(kMobile, *record);
             ASSERT_TRUE(wiped);
             EXPECT_EQ(wiped->url(), path);
             // Neither the old file nor the link is left in Documents, yet the directory itself
             // exists again, as does Library/Preferences.
             EXPECT_EQ(KqmDirectoryEntriesForTesting(path / "Documents"), std::vector<std::string>{});
             EXPECT_TRUE(fs::is_directory(path / "Library/Preferences"));
             // The content is only moved at first. Its deletion waits on the dispatcher, so the
             // file is still found here and is gone once the queue has run.
             EXPECT_TRUE(holdsFileNamed(test.configuration.deathrowDirectory(), "old-content.txt"));
             test.dispatcher.runUntilIdle();
             EXPECT_FALSE(holdsFileNamed(test.configuration.deathrowDirectory(), "old-content.txt"));
             EXPECT_TRUE(fs::exists(kept / "outside-content.txt"));
         }},
        {"a client without other-identifier lookup wipes only class 4 containers of its list",
         [&] {
             create(kMobile, "com.example.listed", 4);
             create(kMobile, "com.example.unlisted", 4);
             create(kMobile, "com.example.data", 2);
             // This client's list names one of the two class 4 containers. The listed one gives 1,
             // the unlisted one 55, and class 2 gives 11.
             KqmClientConnection client(test.environment, std::string("com.example.host"), 0, false,
                                        Value::Array{Value("com.example.listed")});
             EXPECT_EQ(wipe(client, "com.example.listed", 4), 1u);
             EXPECT_EQ(wipe(client, "com.example.unlisted", 4), 55u);
             EXPECT_EQ(wipe(client, "com.example.data", 2), 11u);
             // This test has not yet created a container with this identifier, so 11 rather than
             // 21 shows that the class is refused before any lookup, even for the installer.
             EXPECT_EQ(wipe(installer, "com.example.bundle", 1), 11u);
         }},
        {"a bundle container is counted once, a data container each time, past a planted link",
         [&] {
             auto bundle = create(33, "com.example.bundle", 1);
             writeFile(bundle->url() / "a", 40000);
             const std::uint64_t first = usage(*bundle, 33);
             // A lower bound, since the measured usage may be larger than the bytes written.
             EXPECT_GE(first, 40000u);
             writeFile(bundle->url() / "b", 40000);
             // Another 40000 bytes were added, but the first figure comes back, because it was
             // stored in the container's info, as the next check shows.
             EXPECT_EQ(usage(*bundle, 33), first);
             EXPECT_EQ(
                 afterRestart(33, *bundle)->info(),
                 (Value::Dict{{KqmInfoKeyStaticDiskUsage, Value(static_cast<unsigned long long>(first))}}));

             auto data = create(kMobile, "com.example.measured", 2);
             // The blob of 1,048,576 bytes is reachable only through the link. A total below that
             // size proves that the link was not followed.
             writeFile(outside / "blob", 1 << 20);
             fs::create_directory_symlink(outside, data->url() / "Documents/planted");
             const std::uint64_t before = usage(*data, kMobile);
             EXPECT_LT(before, 1u << 20);
             writeFile(data->url() / "Documents/c", 40000);
             // The same kind of addition that left the bundle's figure alone must raise this one
             // by at least 40000.
             EXPECT_GE(usage(*data, kMobile), before + 40000);
         }},
        {"recreating restores the default directories and never works through a planted link",
         [&] {
             auto record = create(kMobile, "com.example.repair", 2);
             fs::remove_all(record->url() / "tmp");
             std::uint64_t error = 1;
             installer.recreateDefaultStructureForUser(kMobile, record->uuid(), record->identifier(), 2,
                                                       &error);
             EXPECT_EQ(error, 1u);
             EXPECT_TRUE(fs::is_directory(record->url() / "tmp"));
             const fs::path elsewhere = test.root.path() / "elsewhere";
             fs::remove_all(record->url() / "Library");
             fs::create_directories(elsewhere);
             // Library is now a link to an empty directory. Restoring the defaults through it
             // would create directories in `elsewhere`, so the call must give 6 and leave that
             // directory empty.
             fs::create_directory_symlink(elsewhere, record->url() / "Library");
             installer.recreateDefaultStructureForUser(kMobile, record->uuid(), record->identifier(), 2,
                                                       &error);
             EXPECT_EQ(error, 6u);
             EXPECT_EQ(KqmDirectoryEntriesForTesting(elsewhere), std::vector<std::string>{});
         }},
        {"deleting by identifier stages the container; a missing one is 21",
         [&] {
             auto record = create(kMobile, "com.example.delete", 2);
             std::uint64_t error = 0;
             installer.deleteContainerForUser(kMobile, record->identifier(), 2, false, &error);
             EXPECT_EQ(error, 1u);
             EXPECT_FALSE(fs::exists(record->url()));
             EXPECT_FALSE(afterRestart(kMobile, *record));
             // The same call again: the container is already staged away, so the identifier finds
             // nothing and the result is 21.
             installer.deleteContainerForUser(kMobile, record->identifier(), 2, false, &error);
             EXPECT_EQ(error, 21u);
         }},
        {"listing a class gives its containers; an invalid class is 11",
         [&] {
             // No other case of this test creates class 9 containers, so the list can be compared
             // exactly.
             create(kMobile, "com.example.first", 9);
             create(kMobile, "com.example.second", 9);
             std::uint64_t error = 1;
             auto listed = installer.containersForUser(kMobile, 9, false, &error);
             ASSERT_TRUE(listed);
             std::vector<std::string> identifiers;
             for (const auto& record : *listed) {
                 identifiers.push_back(record->identifier());
             }
             // The names are sorted first, so the check does not depend on the order of the
             // listing.
             std::sort(identifiers.begin(), identifiers.end());
             EXPECT_EQ(identifiers, (std::vector<std::string>{"com.example.first", "com.example.second"}));
             EXPECT_FALSE(installer.containersForUser(kMobile, 14, false, &error));
             EXPECT_EQ(error, 11u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// Shared content moves only inside the caller's system group container: a ".." component is
// refused before anything is looked up, and a path that resolves elsewhere before anything moves.
TEST_F(KqmOperationsTest, SharedContentMovesOnlyInsideTheCallersSystemGroupContainer) {
    // Gives com.example.owner the entitlement to systemgroup.shared alone. The cases for the
    // stranger and for systemgroup.other both rest on this.
    ASSERT_EQ(test.codeSigningMapping.processCallerRegisteredEntitlements(
                  {{kKqmEntitlementSystemGroups, Value(Value::Array{Value("systemgroup.shared")})}},
                  "com.example.owner"),
              1u);
    auto group = create(kKqmSystemContainerUserId, "systemgroup.shared", kKqmContainerClassSystemGroup);
    // Exists so that the 55 for this group is a matter of access and not of a missing container.
    create(kKqmSystemContainerUserId, "systemgroup.other", kKqmContainerClassSystemGroup);
    const fs::path container = group->url();
    writeFile(container / "Library/Caches/item", 10);
    writeFile(outside / "secret", 10);
    fs::create_directory_symlink(outside, container / "Library/planted");
    KqmClientConnection owner(test.environment, std::string("com.example.owner"), 0, false, std::nullopt);
    KqmClientConnection stranger(test.environment, std::string("com.example.stranger"), 0, false,
                                 std::nullopt);
    struct Case {
        const char* name;
        KqmClientConnection* client;
        std::optional<std::string> group;
        std::optional<std::string> source;
        std::optional<std::string> dest;
        std::uint64_t result;
    };
    // The '..' source would resolve to the real item, so its 38 comes from the component alone.
    // The empty source names the container itself and gives 10, like the paths that pass through
    // the planted link.
    const Case cases[] = {
        {"no source", &owner, "systemgroup.shared", std::nullopt, "Library/moved", 11},
        {"a '..' source", &owner, "systemgroup.shared", "Library/../Library/Caches/item", "Library/moved",
         38},
        {"a '..' destination", &owner, "systemgroup.shared", "Library/Caches/item", "../moved", 38},
        {"another's group", &stranger, "systemgroup.shared", "Library/Caches/item", "Library/moved", 55},
        {"a group not the caller's", &owner, "systemgroup.other", "Library/Caches/item", "Library/moved", 55},
        {"a source through a planted link", &owner, "systemgroup.shared", "Library/planted/secret",
         "Library/moved", 10},
        {"a destination through a planted link", &owner, "systemgroup.shared", "Library/Caches/item",
         "Library/planted/item", 10},
        {"the container's own record", &owner, "systemgroup.shared", kKqmMetadataFileName, "Library/moved",
         10},
        {"the container itself", &owner, "systemgroup.shared", "", "Library/moved", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t error = 1;
        EXPECT_FALSE(c.client->stageSharedContentForIdentifier(c.group, c.source, c.dest, &error));
        EXPECT_EQ(error, c.result);
        // Checked after each refusal: the item has not moved, and nothing has arrived in or left
        // the directory behind the link.
        EXPECT_TRUE(fs::exists(container / "Library/Caches/item"));
        EXPECT_EQ(KqmDirectoryEntriesForTesting(outside), std::vector<std::string>{"secret"});
    }
    // The accepted move comes last because it takes away the item that each refused case expects
    // to find.
    std::uint64_t error = 1;
    auto moved = owner.stageSharedContentForIdentifier(std::string("systemgroup.shared"),
                                                       std::string("Library/Caches/item"),
                                                       std::string("Library/moved"), &error);
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(moved, container / "Library/moved");
    EXPECT_TRUE(fs::is_regular_file(container / "Library/moved"));
    EXPECT_FALSE(fs::exists(container / "Library/Caches/item"));
}

}  // namespace
}  // namespace svx::containers
