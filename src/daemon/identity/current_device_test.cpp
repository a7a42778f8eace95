#include "daemon/identity/current_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/scoped_test_root.h"
#include "platform/value.h"

namespace svx {
namespace {

using ::testing::ElementsAre;

// The credential store as a test gives it, and a key source that answers from a table and notes
// which classes were asked for.
struct Fixture {
    explicit Fixture(platform::CredentialStore& store) : store(store) {}

    SVXCurrentDevice::Collaborators collaborators() {
        return {
            .credentialStore = [this]() -> platform::CredentialStore& { return store; },
            .encryptionKeyForClass =
                [this](std::int64_t dataProtectionClass) -> std::optional<platform::Value::Data> {
                asked.push_back(dataProtectionClass);
                auto it = keys.find(dataProtectionClass);
                return it == keys.end() ? std::nullopt : std::optional(it->second);
            },
        };
    }
    std::optional<std::string> storedIdentifier() {
        return platform::YrxGetVelkorAuthTokenItem("com.orvale.svx", "LocalDevice", &store).token;
    }

    platform::CredentialStore& store;
    std::map<std::int64_t, platform::Value::Data> keys;
    std::vector<std::int64_t> asked;
};

// On the on-disk store, each instance standing for one start of the daemon.
TEST(CurrentDeviceTest, TheSameIDAfterARestartAndANewOneAfterRegeneration) {
    platform::ScopedTestRoot root;
    const std::filesystem::path directory = root.path() / "CredentialStore";
    std::string first;
    {
        platform::SQLiteCredentialStore store(directory);
        Fixture fixture(store);
        platform::CapturedLog log;
        SVXCurrentDevice device(fixture.collaborators());
        first = device.deviceIdentifier();
        const auto parsed = platform::UUID::parse(first);
        ASSERT_TRUE(parsed) << first;
        EXPECT_EQ(parsed->string(), first);  // the canonical upper-case form
        EXPECT_EQ(fixture.storedIdentifier(), first);
        EXPECT_EQ(device.deviceIdentifier(), first);
        EXPECT_TRUE(log.contains("No unique ID found - generating new one " + first));
    }
    std::string regenerated;
    {
        platform::SQLiteCredentialStore store(directory);
        Fixture fixture(store);
        platform::CapturedLog log;
        SVXCurrentDevice device(fixture.collaborators());
        EXPECT_EQ(device.deviceIdentifier(), first);
        EXPECT_TRUE(log.contains("Loaded unique ID " + first));

        device.regenerateDeviceIdentifier();
        regenerated = device.deviceIdentifier();
        EXPECT_NE(regenerated, first);
        EXPECT_TRUE(platform::UUID::parse(regenerated)) << regenerated;
        EXPECT_EQ(fixture.storedIdentifier(), regenerated);
        EXPECT_TRUE(log.contains("Re-generated my uniqueID " + regenerated));
    }
    {
        platform::SQLiteCredentialStore store(directory);
        Fixture fixture(store);
        EXPECT_EQ(SVXCurrentDevice(fixture.collaborators()).deviceIdentifier(), regenerated);
    }
}

// A stored value that is no UUID is kept aside, never overwritten; a read that fails says nothing
// of the item, so the stored ID stays for the next start.
TEST(CurrentDeviceTest, AnUnreadableIDIsKeptAsideAndAFailingReadReplacesNothing) {
    platform::InMemoryCredentialStore store;
    Fixture fixture(store);
    ASSERT_TRUE(platform::YrxSetVelkorAuthTokenItem("not an id", "com.orvale.svx", "LocalDevice", &store));
    ASSERT_TRUE(
        platform::YrxSetVelkorAuthTokenItem("older", "com.orvale.svx", "LocalDevice-unreadable", &store));
    const std::string made = SVXCurrentDevice(fixture.collaborators()).deviceIdentifier();
    EXPECT_TRUE(platform::UUID::parse(made)) << made;
    EXPECT_EQ(fixture.storedIdentifier(), made);
    EXPECT_EQ(platform::YrxGetVelkorAuthTokenItem("com.orvale.svx", "LocalDevice-unreadable", &store).token,
              "older");
    EXPECT_EQ(platform::YrxGetVelkorAuthTokenItem("com.orvale.svx", "LocalDevice-unreadable.2", &store).token,
              "not an id");

    store.injectStatus(platform::InMemoryCredentialStore::Operation::Read, "LocalDevice", -108);
    const std::size_t writes = store.writeCount();
    const std::string thisRun = SVXCurrentDevice(fixture.collaborators()).deviceIdentifier();
    EXPECT_NE(thisRun, made);
    EXPECT_TRUE(platform::UUID::parse(thisRun)) << thisRun;
    EXPECT_EQ(store.writeCount(), writes);
    store.injectStatus(platform::InMemoryCredentialStore::Operation::Read, "LocalDevice",
                       platform::kCredentialStatusSuccess);
    EXPECT_EQ(SVXCurrentDevice(fixture.collaborators()).deviceIdentifier(), made);

    // A write that fails leaves the ID for this run.
    platform::InMemoryCredentialStore failing;
    Fixture failingFixture(failing);
    failing.injectStatus(platform::InMemoryCredentialStore::Operation::Write, "LocalDevice", -1);
    SVXCurrentDevice device(failingFixture.collaborators());
    const std::string unsaved = device.deviceIdentifier();
    EXPECT_TRUE(platform::UUID::parse(unsaved));
    EXPECT_EQ(device.deviceIdentifier(), unsaved);
    EXPECT_EQ(failingFixture.storedIdentifier(), std::nullopt);
}

// Each class's key is asked of the source at every read (1 A, 0 C, 2 D); the check stops at the
// first missing one.
TEST(CurrentDeviceTest, TheClassKeysComeFromTheKeySourceInTheOrderACD) {
    platform::InMemoryCredentialStore store;
    Fixture fixture(store);
    SVXCurrentDevice device(fixture.collaborators());
    const platform::Value::Data a{0xA}, c{0xC}, d{0xD};

    fixture.keys = {{1, a}, {2, d}};
    EXPECT_FALSE(device.hasAllEncryptionKeys());
    EXPECT_THAT(fixture.asked, ElementsAre(1, 0));

    fixture.keys[0] = c;
    fixture.asked.clear();
    EXPECT_TRUE(device.hasAllEncryptionKeys());
    EXPECT_THAT(fixture.asked, ElementsAre(1, 0, 2));
    EXPECT_EQ(device.encryptionClassAKey(), a);
    EXPECT_EQ(device.encryptionClassCKey(), c);
    EXPECT_EQ(device.encryptionClassDKey(), d);

    fixture.keys.erase(1);
    fixture.asked.clear();
    EXPECT_FALSE(device.hasAllEncryptionKeys());
    EXPECT_THAT(fixture.asked, ElementsAre(1));
    EXPECT_EQ(device.encryptionClassAKey(), std::nullopt);
}

}  // namespace
}  // namespace svx
