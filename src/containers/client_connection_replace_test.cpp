/*
 * Runs container replacement against real directories and checks what ends up on disk, in the
 * cache and in death row. The fixture makes containers through short-lived connections and
 * replaces them through a longer-lived client, all on one test environment. The recovery tests
 * leave a half-done state behind, either by writing a journal by hand or by ending a forked child
 * midway, and then run setup on new instances. Several tests loop over cases that reuse one
 * identifier, so each pass has to clear its containers, cache records and death row before the
 * next.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "containers/client_connection.h"
#include "containers/replace_operation.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr KqmContainerClass kData = kKqmContainerClassApplicationData;

std::vector<std::string> entries(const fs::path& dir) {
    return KqmDirectoryEntriesForTesting(dir);
}

// The paths of death row's items one level down: "temp.XXXXXX/<name>" → <name>.
std::vector<std::string> namesInDeathRow(const fs::path& deathrow) {
    std::vector<std::string> names;
    // The temporary directories' own names are dropped, so callers can compare the result without
    // knowing the part that varies.
    for (const std::string& temporary : entries(deathrow)) {
        for (const std::string& name : entries(deathrow / temporary)) {
            names.push_back(name);
        }
    }
    // Sorting puts a name directly before the same name with a suffix: "X" comes before "X.plist".
    // The first test relies on this to tell a staging directory from its journal by index.
    std::sort(names.begin(), names.end());
    return names;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
// calling test is marked failed but carries on.
void setAppendOnly(const fs::path& path, bool on) {
    ASSERT_TRUE(KqmSetAppendOnlyForTesting(path, on)) << path;
}

// A journal as another program reads it.
std::string journalAsPythonReadsIt(const fs::path& journal) {
    // Prints the first eight bytes, which show the stored format, then one key=value line per
    // entry. Sorting the keys makes the text independent of the order in which the journal stores
    // them.
    const std::string command =
        "python3 -c 'import plistlib,sys; f=open(sys.argv[1],\"rb\"); b=f.read(); d=plistlib.loads(b); "
        "print(b[:8].decode()); [print(k+\"=\"+d[k]) for k in sorted(d)]' " +
        journal.native();
    std::string text;
    // If the command can't be started the text stays empty, so the caller's comparison fails with
    // a readable difference.
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
            text.append(buffer, n);
        }
        ::pclose(out);
    }
    return text;
}

class KqmReplaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs; it then finds
        // appendOnly empty.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "containers get owners of their own: root only";
        }
    }
    // An append-only directory refuses to give up its entries even to root, so the flag must be
    // cleared before the tree can be deleted. Doing it here covers tests that stop early at a
    // failed assertion.
    void TearDown() override {
        for (const fs::path& dir : appendOnly) {
            setAppendOnly(dir, false);
        }
    }
    // Returns the record, or null when there is none; the error code is dropped, so callers must
    // check the pointer. Passing instances makes the lookup run on those rather than on the
    // fixture's own, which is how the recovery tests see what a fresh start would see.
    std::shared_ptr<KqmMetadata> create(const std::string& identifier, bool transient,
                                        KqmTestInstances* instances = nullptr,
                                        bool createIfNecessary = true) {
        KqmClientConnection connection(instances ? instances->environment : test.environment,
                                       std::string("com.orvale.installer"), true);
        std::uint64_t error = 1;
        auto record = connection.createOrLookupContainerForUser(501, identifier, createIfNecessary, kData,
                                                                transient, true, &error);
        return record;
    }
    // Returns the resulting code, where 1 is success. A null old container leaves out both its
    // UUID and its identifier, while oldClass and oldUser are still sent.
    std::uint64_t replace(const std::shared_ptr<KqmMetadata>& old, const std::shared_ptr<KqmMetadata>& fresh,
                          bool preserve, std::uint64_t oldClass = kData, std::uint32_t oldUser = 501) {
        std::uint64_t error = 1;
        client.replaceContainer(old ? std::optional(old->uuid()) : std::nullopt, fresh->uuid(), oldUser, 501,
                                old ? std::optional(old->identifier()) : std::nullopt, fresh->identifier(),
                                oldClass, kData, preserve, false, &error);
        return error;
    }
    fs::path liveDirectory() { return *test.configuration.containerDirectoryURLForUser(501, kData, false); }
    fs::path transientDirectory() {
        return *test.configuration.containerDirectoryURLForUser(501, kData, true);
    }
    // The file's name and content are the same, so wherever it turns up it shows which container's
    // directory lies there.
    void mark(const std::shared_ptr<KqmMetadata>& record, const std::string& name) {
        std::ofstream(record->url() / name) << name;
    }

    // Declared before client because client is built from it; members are destroyed in reverse
    // order, so client also goes first.
    KqmTestEnvironment test;
    KqmClientConnection client = test.client("com.orvale.installer", 0, true);
    std::vector<fs::path> appendOnly;
};

TEST_F(KqmReplaceTest, TheNewContainerTakesTheOldOnesPlaceAndTheOldContentGoesToDeathRow) {
    struct Case {
        const char* name;
        bool preserve;
    };
    for (const Case c :
         {Case{"keeping the old UUID and place", true}, Case{"under its own directory UUID", false}}) {
        SCOPED_TRACE(c.name);
        auto old = create("com.example.app", false);
        auto fresh = create("com.example.app", true);
        ASSERT_TRUE(old && fresh);
        mark(old, "old-content");
        mark(fresh, "new-content");
        const fs::path oldURL = old->url(), newURL = fresh->url();
        const platform::UUID oldUUID = old->uuid(), newUUID = fresh->uuid();
        ASSERT_EQ(replace(old, fresh, c.preserve), 1u);
        // When the old place is kept, the new content appears at the old path. Otherwise the new
        // directory keeps its name and only changes parent: transient/N becomes live/N.
        const fs::path dest = c.preserve ? oldURL : liveDirectory() / newURL.filename();
        EXPECT_TRUE(fs::exists(dest / "new-content"));
        EXPECT_FALSE(fs::exists(newURL));
        // The old path exists afterwards only if the new container was moved into it.
        EXPECT_EQ(fs::exists(oldURL), c.preserve);
        auto found = test.cache.containerForUser(501, kData, "com.example.app", false);
        ASSERT_TRUE(found);
        EXPECT_EQ((*found)->url(), dest);
        EXPECT_EQ((*found)->uuid(), c.preserve ? oldUUID : newUUID);
        EXPECT_FALSE((*found)->transient());
        EXPECT_FALSE(test.cache.containerForUser(501, kData, "com.example.app", true));
        EXPECT_EQ(entries(test.configuration.replaceDirectory()), std::vector<std::string>{});
        EXPECT_EQ(entries(test.configuration.stagingDirectory()), std::vector<std::string>{});
        // Staging directory and journal in death row, the old content in the first.
        const fs::path deathrow = test.configuration.deathrowDirectory();
        const std::vector<std::string> moved = namesInDeathRow(deathrow);
        ASSERT_EQ(moved.size(), 2u);
        bool oldContentThere = false;
        // Which temporary directory holds the old content isn't known, so each one is tried with
        // the name that sorted first.
        for (const std::string& temporary : entries(deathrow)) {
            oldContentThere = oldContentThere || fs::exists(deathrow / temporary / moved[0] / "old-content");
        }
        EXPECT_TRUE(oldContentThere);
        EXPECT_EQ(moved[0] + ".plist", moved[1]);
        test.dispatcher.runUntilIdle();
        KqmClientConnection cleaner = test.client("com.orvale.installer", 0, true);
        cleaner.deleteContainersOnDeathRowWithCompletion(nullptr);
        test.dispatcher.runUntilIdle();
        // Looked up as a new lookup sees it.
        auto again = create("com.example.app", false, nullptr, false);
        // The lookup above was told not to create, so a record here means the replaced container
        // was really found and not quietly made anew.
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->existed());
        EXPECT_EQ(again->url(), dest);
        KqmClientConnection remover = test.client("com.orvale.installer", 0, true);
        std::uint64_t staged = 1;
        // Each list has one item for the one container to remove. It has to go because the next
        // case creates the same identifier and must get a new container, not this one.
        remover.stageForDeleteContainersWithUsers({Value(501)},
                                                  {Value::data(again->uuid().bytes().data(), 16)},
                                                  {Value("com.example.app")}, {Value(2)}, true, &staged);
        ASSERT_EQ(staged, 1u);
        remover.deleteContainersOnDeathRowWithCompletion(nullptr);
        test.dispatcher.runUntilIdle();
    }
}

TEST_F(KqmReplaceTest, WithoutAnOldContainerOnlyAnIdentifierWithoutOneIsServedAndNoJournalIsWritten) {
    auto fresh = create("com.example.new", true);
    ASSERT_TRUE(fresh);
    ASSERT_EQ(replace(nullptr, fresh, false), 1u);
    EXPECT_TRUE(fs::exists(liveDirectory() / fresh->url().filename()));
    EXPECT_EQ(namesInDeathRow(test.configuration.deathrowDirectory()), std::vector<std::string>{});
    auto second = create("com.example.new", true);
    ASSERT_TRUE(second);
    // The first replacement has given this identifier a live container, so a request that names no
    // old one is now refused, and the second container stays in its transient place.
    EXPECT_EQ(replace(nullptr, second, false), 27u);
    EXPECT_TRUE(fs::exists(second->url()));
    std::uint64_t error = 1;
    // No old container is named, its user and class are 0, and yet its place is to be kept. The
    // code differs from the 27 that the same new container got above.
    client.replaceContainer(std::nullopt, second->uuid(), 0, 501, std::nullopt, second->identifier(), 0,
                            kData, true, false, &error);
    EXPECT_EQ(error, 11u);
}

TEST_F(KqmReplaceTest, MismatchedRequestsFailBeforeAnythingMoves) {
    auto old = create("com.example.app", false);
    auto fresh = create("com.example.app", true);
    ASSERT_TRUE(old && fresh);
    struct Case {
        const char* name;
        std::shared_ptr<KqmMetadata> old, fresh;
        std::uint64_t oldClass;
        std::uint32_t oldUser;
        std::uint64_t code;
    };
    // Each row changes one thing in an otherwise valid request. All rows share the same two
    // containers, which works only because a refused request moves neither; the checks in the loop
    // confirm that after each row.
    const Case cases[] = {
        {"different classes", old, fresh, kKqmContainerClassPluginData, 501, 23},
        {"different users", old, fresh, kData, 502, 56},
        {"one container", old, old, kData, 501, 22},
        {"an invalid old class", old, fresh, 14, 501, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace(c.old, c.fresh, false, c.oldClass, c.oldUser), c.code);
        EXPECT_TRUE(fs::exists(old->url()));
        EXPECT_TRUE(fs::exists(fresh->url()));
        EXPECT_EQ(entries(test.configuration.replaceDirectory()), std::vector<std::string>{});
    }
    std::uint64_t error = 1;
    // The identifier is that of an existing container but the UUID is random, so matching by
    // identifier alone would not give this result.
    client.replaceContainer(platform::UUID::random(), fresh->uuid(), 501, 501, old->identifier(),
                            fresh->identifier(), kData, kData, false, false, &error);
    EXPECT_EQ(error, 21u);
}

// The new container's directory keeps its entries: the move to the destination fails once the old
// container has left its place.
TEST_F(KqmReplaceTest, AFailedMoveOfTheNewContainerPutsTheOldOneBackWhereLookupsFindIt) {
    auto old = create("com.example.app", false);
    auto fresh = create("com.example.app", true);
    ASSERT_TRUE(old && fresh);
    mark(old, "old-content");
    const fs::path oldURL = old->url();
    const platform::UUID oldUUID = old->uuid();
    // Set only after both containers exist. The old container lies in the live directory, which
    // isn't flagged, so it can still be moved aside; only taking the new one out of the transient
    // directory fails.
    setAppendOnly(transientDirectory(), true);
    appendOnly.push_back(transientDirectory());
    EXPECT_EQ(replace(old, fresh, true), 15u);
    EXPECT_TRUE(fs::exists(oldURL / "old-content"));
    EXPECT_TRUE(fs::exists(fresh->url()));
    EXPECT_EQ(entries(test.configuration.replaceDirectory()), std::vector<std::string>{});
    // Its record is back: a lookup that creates finds it rather than making a second container.
    auto again = create("com.example.app", false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->existed());
    EXPECT_EQ(again->uuid(), oldUUID);
    EXPECT_EQ(again->url(), oldURL);
    // Exactly one entry shows that neither a partly moved new container nor a second one made by
    // the lookup is left here.
    EXPECT_EQ(entries(liveDirectory()), std::vector<std::string>{oldURL.filename().native()});
}

class KqmReplaceRecoveryTest : public KqmReplaceTest {
  protected:
    // The recovery as the next start runs it: new instances over the same files.
    void restart() {
        // These instances live only for this call, so the fixture's cache takes no part in the
        // recovery and may still hold records from before it. Checks after a restart therefore
        // look up through instances of their own.
        KqmTestInstances instances;
        KqmClientConnection own(instances.environment, std::string("com.orvale.kestrind.internal"), true);
        own.containerManagerSetup();
    }
    fs::path journal(const std::string& name) {
        return test.configuration.replaceDirectory() / (name + ".plist");
    }
};

TEST_F(KqmReplaceRecoveryTest, EachJournalIsEndedByWhatItsPathsHold) {
    struct Case {
        const char* name;
        bool oldAtItsPlace;
        bool stagingUnderStaging;
        const char* bytes;  // a stored journal other than the writer's
        bool oldBackAfter;
    };
    const Case cases[] = {
        {"the old container never left", true, true, nullptr, true},
        {"old place and destination empty: the old container goes back", false, true, nullptr, true},
        {"an unreadable journal", false, true, "not a property list", false},
        {"a journal naming a staging directory elsewhere", false, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto old = create("com.example.app", false);
        ASSERT_TRUE(old);
        mark(old, "old-content");
        const fs::path oldURL = old->url();
        const std::string operation = platform::UUID::random().string();
        const fs::path staging =
            (c.stagingUnderStaging ? test.configuration.stagingDirectory() : test.root.path() / "elsewhere") /
            operation;
        // Only the parent is made, as the rename below supplies the last component. When the old
        // container stays in place, the journal names a staging directory that doesn't exist.
        fs::create_directories(staging.parent_path());
        if (!c.oldAtItsPlace) {
            fs::rename(oldURL, staging);
        }
        if (c.bytes) {
            std::ofstream(journal(operation)) << c.bytes;
        } else {
            // Neither the new path nor the destination exists, so the outcome depends on the old
            // place and the staging directory alone.
            ASSERT_TRUE(KqmReplaceOperation::writeToDiskReplaceAt(
                journal(operation), oldURL, transientDirectory() / "new", staging,
                liveDirectory() / platform::UUID::random().string()));
        }
        restart();
        EXPECT_EQ(fs::exists(oldURL / "old-content"), c.oldBackAfter);
        // Staging survives only if the old container was moved there and not brought back. In the
        // table that is the last two rows: false for the first (never moved), false for the second
        // (moved back), true for the third and fourth.
        EXPECT_EQ(fs::exists(staging), !c.oldAtItsPlace && !c.oldBackAfter);
        EXPECT_EQ(entries(test.configuration.replaceDirectory()), std::vector<std::string>{});
        // The journal ends in death row in every case, even when it couldn't be read, and nothing
        // else goes there with it.
        EXPECT_EQ(namesInDeathRow(test.configuration.deathrowDirectory()),
                  std::vector<std::string>{operation + ".plist"});
        KqmTestInstances instances;
        auto found = create("com.example.app", false, &instances, false);
        EXPECT_EQ(bool(found), c.oldBackAfter);
        // What stays where it is goes now, for the next case.
        fs::remove_all(oldURL);
        // Removing a path that doesn't exist is not an error, so this also serves the rows where
        // staging is already gone.
        fs::remove_all(staging);
        (void)test.cache.removeContainerForUser(501, kData, "com.example.app", false);
        // The next case expects exactly one name in death row, so this one's journal must be gone
        // by then.
        client.deleteContainersOnDeathRowWithCompletion(nullptr);
        test.dispatcher.runUntilIdle();
    }
}

// A child process runs the replacement and ends at once at one step, as a crash would; the next
// start finds the old container back and the journal in death row.
TEST_F(KqmReplaceRecoveryTest, AReplacementCutShortAfterItsJournalOrTheMoveAsideIsUndoneAtTheNextStart) {
    for (const KqmReplaceStep step :
         {KqmReplaceStep::JournalWritten, KqmReplaceStep::OldContainerMovedAside}) {
        SCOPED_TRACE(static_cast<int>(step));
        auto old = create("com.example.app", false);
        auto fresh = create("com.example.app", true);
        ASSERT_TRUE(old && fresh);
        mark(old, "old-content");
        // Being static, it can be read by the hook without a capture. The value is assigned
        // separately because a static initializer runs once and would keep the first step during
        // the second pass.
        static KqmReplaceStep stopAt;
        stopAt = step;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set in the child only; the parent's copy of the hook is unchanged, so its later
            // restart runs to the end. Leaving through _exit skips destructors, so the child can't
            // clean up the fixture's files that the parent goes on to inspect.
            KqmReplaceOperation::stepHookForTesting = [](KqmReplaceStep reached) {
                if (reached == stopAt) {
                    ::_exit(0);
                }
            };
            // If the chosen step is never reached, the child gets past the call and ends with 2,
            // which fails the parent's check for 0.
            std::uint64_t error = 1;
            client.replaceContainer(old->uuid(), fresh->uuid(), 501, 501, old->identifier(),
                                    fresh->identifier(), kData, kData, true, false, &error);
            ::_exit(2);
        }
        int status = 0;
        // Waiting also makes sure that the child has finished with the files before they are
        // examined.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const std::vector<std::string> journals = entries(test.configuration.replaceDirectory());
        ASSERT_EQ(journals.size(), 1u);
        const fs::path written = test.configuration.replaceDirectory() / journals[0];
        // The journal and the staging directory share the operation's name: "X.plist" gives X, and
        // X under the staging directory is where the old container was put aside.
        const std::string operation = written.stem().native();
        const fs::path staging = test.configuration.stagingDirectory() / operation;
        // Destination and old path are equal because the replacement was asked to keep the old
        // place.
        EXPECT_EQ(journalAsPythonReadsIt(written),
                  "bplist00\n"
                  "KqmReplaceOperationDestURL=" +
                      old->url().native() + "\n" + "KqmReplaceOperationNewURL=" + fresh->url().native() +
                      "\n" + "KqmReplaceOperationOldURL=" + old->url().native() + "\n" +
                      "KqmReplaceOperationStagingURL=" + staging.native() + "\n");
        // With only the journal written the old container is still in place; one step later it is
        // gone from there. This confirms that the child stopped where intended.
        EXPECT_EQ(fs::exists(old->url()), step == KqmReplaceStep::JournalWritten);
        restart();
        EXPECT_TRUE(fs::exists(old->url() / "old-content"));
        EXPECT_EQ(namesInDeathRow(test.configuration.deathrowDirectory()),
                  std::vector<std::string>{journals[0]});
        KqmTestInstances instances;
        auto found = create("com.example.app", false, &instances, false);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->uuid(), old->uuid());
        EXPECT_EQ(found->url(), old->url());
        // Undoing leaves the new container in its transient place too, so it has to be removed by
        // hand along with its transient cache record.
        EXPECT_TRUE(fs::exists(fresh->url()));
        fs::remove_all(old->url());
        fs::remove_all(fresh->url());
        (void)test.cache.removeContainerForUser(501, kData, "com.example.app", false);
        (void)test.cache.removeContainerForUser(501, kData, "com.example.app", true);
        client.deleteContainersOnDeathRowWithCompletion(nullptr);
        test.dispatcher.runUntilIdle();
    }
}

}  // namespace
}  // namespace svx::containers
