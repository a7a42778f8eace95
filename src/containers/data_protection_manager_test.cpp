/*
 * Runs class changes against a real container under a temporary root and compares three things:
 * the completion's code, the classes on the files and directories, and the class recorded in the
 * metadata file. Each test builds a ProtectedContainer, asks through change() and reads the
 * outcome back with classOf() and recorded(). setLocked() moves the key bag and the lock state
 * queue together, so a request can be left waiting and then released. Work runs on the
 * environment's dispatcher only when a helper drains it.
 */
#include "containers/data_protection_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "containers/core/errors.h"
#include "containers/test_environment.h"
#include "platform/brimmond.h"
#include "platform/file_operations.h"
#include "platform/key_bag.h"
#include "platform/qlm_unique_fd.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char* kIdentifier = "com.example.app";
constexpr std::int32_t kUnrecorded = platform::fileops::kNoProtectionClassRecorded;

// A data container with a few files of known classes, one link to a file outside it, and the
// lock state of an in-process key bag.
struct ProtectedContainer {
    // The shared notifier and the lock state queue go in before the container is made. Both are
    // members declared after `test`, yet already built here, since member initializers run before
    // this body. A failed creation returns early and leaves `container` null, so a test asserts it
    // before doing anything else.
    ProtectedContainer() {
        platform::Brimmond::setSharedForTesting(notifications);
        test.lockStateQueue = lockStateQueue;
        std::uint64_t code = kKqmSuccess;
        container = test.ownConnection.createOrLookupContainerForUser(
            kKqmMobileUserId, std::string(kIdentifier), true, kKqmContainerClassApplicationData, false, true,
            &code);
        if (!container) {
            return;
        }
        // An ofstream makes no directories, so this counts on the new container already having
        // Documents and Library/Preferences.
        for (const char* name :
             {"Documents/plain", "Documents/strong", "Documents/classB", "Library/Preferences/p"}) {
            std::ofstream(container->url() / name) << "x";
        }
        // These two have classes before any change: class 1 must still be there after a change to
        // 4, and class 2 after every change.
        setClass(container->url() / "Documents/strong", 1);
        setClass(container->url() / "Documents/classB", 2);
        std::ofstream(outside()) << "outside";
        // A change that followed the link would give the outside file a class, and the check of
        // outside() would show it.
        fs::create_symlink(outside(), container->url() / "Documents/link");
    }
    // The lock state is set through a static call, so it is put back for the next test. A test may
    // end with the queue suspended; resuming and draining it here lets waiting work finish while
    // the container and the environment still exist. The shared notifier is taken away last, after
    // that work.
    ~ProtectedContainer() {
        (void)platform::KeyBag::setDeviceLockStateForTesting(platform::kTqbDeviceUnlocked);
        if (lockStateQueue->isSuspended()) {
            lockStateQueue->resume();
        }
        test.dispatcher.runUntilIdle();
        platform::Brimmond::setSharedForTesting(nullptr);
    }

    fs::path outside() const { return test.root.path() / "outside"; }

    static void setClass(const fs::path& path, std::int32_t protectionClass) {
        // A failed ASSERT returns from this helper only, not from the test that called it.
        platform::qlm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(platform::fileops::setProtectionClass(fd.get(), protectionClass).ok());
    }
    // An absolute path is taken as it is, which lets the file outside the container be checked
    // too.
    std::int32_t classOf(const fs::path& relative) {
        const fs::path path = relative.is_absolute() ? relative : container->url() / relative;
        return test.fileManager.dataProtectionClassOfItemAtURL(path).value();
    }
    void record(std::int32_t protectionClass) {
        container->setInfo(Value::Dict{{KqmDataClassProtectionKey, Value(protectionClass)}});
        ASSERT_TRUE(container->writeMetadataToDisk().ok());
    }
    // The recorded class as a restarted daemon reads it from the metadata file.
    std::optional<std::int64_t> recorded() {
        // Reading the file, not `container`, makes only what reached the disk count. Unreadable
        // metadata, missing info and a missing key all give nothing.
        auto read = KqmMetadata::readAndValidateMetadataAtUrl(container->url(), kKqmMobileUserId, false);
        if (!read || !(*read)->info()) {
            return std::nullopt;
        }
        auto found = (*read)->info()->find(KqmDataClassProtectionKey);
        return found == (*read)->info()->end() ? std::nullopt : found->second.asIntegral();
    }

    // The completion's code, once it has run.
    std::optional<std::uint64_t> change(std::int32_t protectionClass, bool outsideDeveloper, bool retry) {
        // The completion may run long after this returns, so it shares ownership of the result
        // instead of pointing at a local. An empty return means it has not run yet; `pending`
        // keeps the same slot, so a test can look again after the unlock.
        auto result = std::make_shared<std::optional<std::uint64_t>>();
        test.dataProtectionManager.setDataProtectionOnDataContainerForUser(
            kKqmMobileUserId, std::string(kIdentifier), kKqmContainerClassApplicationData, protectionClass,
            outsideDeveloper, retry, [result](std::uint64_t code) { *result = code; });
        pending = result;
        test.dispatcher.runUntilIdle();
        return *result;
    }
    // The daemon's reaction to a lock state, and the key bag's.
    void setLocked(bool locked) {
        // The key bag changes before the queue does: work let go by resume() must find the device
        // already unlocked.
        ASSERT_TRUE(platform::KeyBag::setDeviceLockStateForTesting(locked ? platform::kTqbDeviceLocked
                                                                          : platform::kTqbDeviceUnlocked));
        if (locked) {
            lockStateQueue->suspend();
        } else {
            lockStateQueue->resume();
        }
        test.dispatcher.runUntilIdle();
    }

    // Members are destroyed in reverse order, so the environment, declared first, outlives the
    // container record and the queue.
    KqmTestEnvironment test;
    std::shared_ptr<platform::InProcessBrimmond> notifications =
        std::make_shared<platform::InProcessBrimmond>();
    std::shared_ptr<platform::SuspendableQueue> lockStateQueue =
        platform::Queue::createSuspendable("lockstate");
    std::shared_ptr<KqmMetadata> container;
    std::shared_ptr<std::optional<std::uint64_t>> pending;
};

class KqmDataProtectionManagerTest : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so no ProtectedContainer, whose
    // constructor sets classes, is built without root.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "protection classes are trusted. attributes, which need root";
        }
    }
};

TEST_F(KqmDataProtectionManagerTest, TheChangeFollowsTheRecordedClassAndLeavesClassBFilesAndLinksAlone) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> recordedBefore;
        std::int32_t newClass;
        bool outsideDeveloper;
        std::uint64_t result;
        std::int32_t directory;  // Documents afterwards
        std::int32_t plain;      // a file that had no class set (class C on the device)
        std::optional<std::int64_t> recordedAfter;
    };
    // A result of 1 goes with a change that was accepted, 38 with one refused, and a refusal
    // leaves both the disk and the record untouched. In the third case 4 is recorded but the
    // directories have no class; asking for 4 still sets nothing, so the decision rests on the
    // record and not on what the disk shows.
    const Case cases[] = {
        {"none recorded is 3; 1 sets directories and files (type 7)", std::nullopt, 1, false, 1, 1, 1, 1},
        {"4 sets directories only (type 1)", std::nullopt, 4, false, 1, 4, kUnrecorded, 4},
        {"the recorded class asked: nothing changes", 4, 4, false, 1, kUnrecorded, kUnrecorded, 4},
        {"recorded 0 and 1 asked: type 7", 0, 1, false, 1, 1, 1, 1},
        {"an outside developer may not ask for 4", std::nullopt, 4, true, 38, kUnrecorded, kUnrecorded,
         std::nullopt},
        {"an outside developer may ask for 1", std::nullopt, 1, true, 1, 1, 1, 1},
        {"a negative class from an outside developer", std::nullopt, -1, true, 38, kUnrecorded, kUnrecorded,
         std::nullopt},
        {"class 2 is never set", std::nullopt, 2, false, 38, kUnrecorded, kUnrecorded, std::nullopt},
    };
    // A fresh container for each case, since classes and records left by one would change what the
    // next one starts from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedContainer made;
        ASSERT_TRUE(made.container);
        if (c.recordedBefore) {
            made.record(*c.recordedBefore);
        }
        EXPECT_EQ(made.change(c.newClass, c.outsideDeveloper, false), c.result);
        EXPECT_EQ(made.classOf("Documents"), c.directory);
        EXPECT_EQ(made.classOf("Library/Preferences"), c.directory);
        EXPECT_EQ(made.classOf("Documents/plain"), c.plain);
        EXPECT_EQ(made.classOf("Library/Preferences/p"), c.plain);
        EXPECT_EQ(made.classOf("Documents/strong"), 1);
        EXPECT_EQ(made.classOf("Documents/classB"), 2);
        EXPECT_EQ(made.classOf(made.outside()), kUnrecorded);
        EXPECT_EQ(made.recorded(), c.recordedAfter);
    }
}

TEST_F(KqmDataProtectionManagerTest, UnknownContainersAndClassesAreRefused) {
    ProtectedContainer made;
    ASSERT_TRUE(made.container);
    struct Case {
        std::optional<std::string> identifier;
        KqmContainerClass containerClass;
        std::uint64_t result;
    };
    // Codes differ by how far the request gets: 11 for a missing identifier or a class that is not
    // accepted, 21 when the arguments pass but no such container exists. The last case has the
    // known identifier under a class for which it has no container.
    for (const Case& c :
         {Case{std::nullopt, 2, 11}, Case{std::string(kIdentifier), 1, 11},
          Case{std::string(kIdentifier), 12, 11}, Case{std::string("com.example.none"), 2, 21},
          Case{std::string(kIdentifier), 4, 21}}) {
        std::optional<std::uint64_t> result;
        made.test.dataProtectionManager.setDataProtectionOnDataContainerForUser(
            kKqmMobileUserId, c.identifier, c.containerClass, 1, false, true,
            [&result](std::uint64_t code) { result = code; });
        // The dispatcher is not drained here, so a refusal has to call the completion before the
        // call returns. That is also what makes capturing a local by reference sound.
        EXPECT_EQ(result, c.result) << c.containerClass;
    }
}

TEST_F(KqmDataProtectionManagerTest, LockedWithoutRetryingGives61AndChangesNoInfo) {
    ProtectedContainer made;
    ASSERT_TRUE(made.container);
    made.setLocked(true);
    // The answer must come while the queue is still suspended: without retrying, nothing may wait
    // for the unlock.
    EXPECT_EQ(made.change(1, false, false), 61u);
    EXPECT_EQ(made.recorded(), std::nullopt);
    EXPECT_EQ(made.classOf("Documents/plain"), kUnrecorded);
    EXPECT_TRUE(made.test.applicationTermination.records().empty());
}

TEST_F(KqmDataProtectionManagerTest, LockedWithRetryingTheChangeRunsAtTheUnlockWhileTheApplicationIsHeldOff) {
    ProtectedContainer made;
    ASSERT_TRUE(made.container);
    std::vector<std::int32_t> plainWhenAsserted;
    // Notes the file's class at the moment the assertion is taken. The single unrecorded entry
    // expected below proves that it is taken once, and before any file changes.
    made.test.applicationTermination.setAcquisitionObserverForTesting(
        [&](const platform::ApplicationTermination::Record&) {
            plainWhenAsserted.push_back(made.classOf("Documents/plain"));
        });
    made.setLocked(true);
    // No code yet, no assertion and no record: while the request waits, the application is left
    // alone.
    EXPECT_EQ(made.change(1, false, true), std::nullopt);
    EXPECT_TRUE(made.test.applicationTermination.records().empty());
    EXPECT_EQ(made.recorded(), std::nullopt);

    // setLocked() drains the dispatcher, so the whole change has run by the time it returns.
    made.setLocked(false);
    EXPECT_EQ(*made.pending, 1u);
    EXPECT_EQ(plainWhenAsserted, std::vector<std::int32_t>{kUnrecorded});
    const auto records = made.test.applicationTermination.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bundleID, kIdentifier);
    EXPECT_EQ(records[0].reason, platform::SqvApplicationTerminationAssertionReasonInstallation);
    // The assertion must also have been given up again, or the application would stay held off.
    EXPECT_TRUE(records[0].invalidated);
    EXPECT_EQ(made.classOf("Documents/plain"), 1);
    EXPECT_EQ(made.recorded(), 1);
}

TEST_F(KqmDataProtectionManagerTest, AContainerReplacedWhileWaitingForTheUnlockEndsWith10) {
    ProtectedContainer made;
    ASSERT_TRUE(made.container);
    made.setLocked(true);
    EXPECT_EQ(made.change(1, false, true), std::nullopt);
    std::uint64_t code = kKqmSuccess;
    auto fresh = made.test.ownConnection.createOrLookupContainerForUser(
        kKqmMobileUserId, std::string(kIdentifier), true, kKqmContainerClassApplicationData, true, true,
        &code);
    ASSERT_TRUE(fresh);
    // Gives the identifier a container with another UUID while the request for the first one is
    // still queued.
    made.test.ownConnection.replaceContainer(made.container->uuid(), fresh->uuid(), kKqmMobileUserId,
                                             kKqmMobileUserId, std::string(kIdentifier),
                                             std::string(kIdentifier), kKqmContainerClassApplicationData,
                                             kKqmContainerClassApplicationData, false, false, &code);
    ASSERT_EQ(code, kKqmSuccess);
    made.setLocked(false);
    EXPECT_EQ(*made.pending, 10u);
    auto current = made.test.ownConnection.createOrLookupContainerForUser(
        kKqmMobileUserId, std::string(kIdentifier), false, kKqmContainerClassApplicationData, false, true,
        &code);
    ASSERT_TRUE(current);
    // The late change must not record its class on the container that now has the identifier.
    EXPECT_EQ(current->info(), std::nullopt);
}

}  // namespace
}  // namespace svx::containers
