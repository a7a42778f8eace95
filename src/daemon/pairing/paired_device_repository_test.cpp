#include "daemon/pairing/paired_device_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "daemon/pairing/paired_device_velkor_persister.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using Data = Value::Data;
using Operation = platform::InMemoryCredentialStore::Operation;

constexpr const char* kFirst = "6A1B2C3D-0000-4000-8000-00000000AAAA";
constexpr const char* kSecond = "6A1B2C3D-0000-4000-8000-00000000BBBB";

class PairedDeviceRepositoryTest : public ::testing::Test {
  protected:
    PairedDeviceRepositoryTest() { restart(); }

    // A new repository on the same store, as after a restart of the daemon.
    void restart() {
        repository = std::make_unique<SVXPairedDeviceRepository>(
            std::make_shared<SVXPairedDeviceVelkorPersister>(&store));
        ASSERT_TRUE(repository->loadPairedDevicesFromStorage());
    }
    void failSaves(bool fail) {
        store.injectStatus(Operation::Write, kSVXPairedDeviceVelkorAccount,
                           fail ? -1 : platform::kCredentialStatusSuccess);
    }
    std::optional<std::string> activeUUID() {
        auto active = repository->activePairedDevice();
        return active ? active->hzquuid() : std::nullopt;
    }

    platform::InMemoryCredentialStore store;
    std::unique_ptr<SVXPairedDeviceRepository> repository;
};

TEST_F(PairedDeviceRepositoryTest, AFailedSaveLeavesTheListAsItWas) {
    ASSERT_TRUE(repository->addPairedDeviceWithHzqUUID(kFirst));
    ASSERT_TRUE(repository->addPairedDeviceWithHzqUUID(kSecond));
    ASSERT_EQ(repository->activatePairedDeviceWithHzqUUID(kFirst), SVXPairedDeviceActivationResultSuccess);

    failSaves(true);
    EXPECT_EQ(repository->activatePairedDeviceWithHzqUUID(kSecond),
              SVXPairedDeviceActivationResultVelkorFailure);
    EXPECT_EQ(activeUUID(), kFirst);
    EXPECT_FALSE(repository->updatePairedDeviceWithHzqUUID(
        kFirst, Value::Dict{{SVXDevicePropertyEncryptionKey, Value(Data{1})}}));
    EXPECT_FALSE(repository->pairedDeviceWithHzqUUID(kFirst)->publicClassDKey());
    EXPECT_FALSE(repository->removePairedDeviceWithHzqUUID(kSecond));
    EXPECT_TRUE(repository->containsPairedDeviceWithHzqUUID(kSecond));
    EXPECT_FALSE(repository->addPairedDeviceWithHzqUUID("THIRD"));
    EXPECT_EQ(repository->allPairedDevices().size(), 2u);
    // An unknown device: 2, with the active one kept.
    failSaves(false);
    EXPECT_EQ(repository->activatePairedDeviceWithHzqUUID("UNKNOWN"),
              SVXPairedDeviceActivationResultUnknownHzqUUID);
    EXPECT_EQ(activeUUID(), kFirst);

    restart();
    EXPECT_EQ(activeUUID(), kFirst);
    EXPECT_EQ(repository->allPairedDevices().size(), 2u);
}

TEST_F(PairedDeviceRepositoryTest, DeactivationIsNotSaved) {
    ASSERT_TRUE(repository->addPairedDeviceWithHzqUUID(kFirst));
    ASSERT_EQ(repository->activatePairedDeviceWithHzqUUID(kFirst), SVXPairedDeviceActivationResultSuccess);
    const std::size_t writes = store.writeCount();
    repository->deactivatePairedDevices();
    EXPECT_EQ(repository->activePairedDevice(), nullptr);
    EXPECT_EQ(store.writeCount(), writes);
    // The alias names no device while none is active.
    EXPECT_EQ(repository->activatePairedDeviceWithHzqUUID(platform::kSVXDefaultPairedDeviceID),
              SVXPairedDeviceActivationResultUnknownHzqUUID);
    restart();
    EXPECT_EQ(activeUUID(), kFirst);
}

TEST_F(PairedDeviceRepositoryTest, LookupsAreExactBesideTheAlias) {
    ASSERT_TRUE(repository->addPairedDeviceWithHzqUUID(kFirst));
    ASSERT_TRUE(repository->addPairedDeviceWithHzqUUID(kSecond));
    ASSERT_EQ(repository->activatePairedDeviceWithHzqUUID(kSecond), SVXPairedDeviceActivationResultSuccess);
    std::string lower = kFirst;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(repository->pairedDeviceWithHzqUUID(lower), nullptr);
    EXPECT_TRUE(repository->removePairedDeviceWithHzqUUID(lower));  // unknown: succeeds, removes nothing
    EXPECT_EQ(repository->allPairedDevices().size(), 2u);
    std::string alias = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(repository->pairedDeviceWithHzqUUID(alias)->hzquuid(), kSecond);
    // Updates through the alias reach the active record.
    ASSERT_TRUE(repository->updatePairedDeviceWithHzqUUID(alias, std::uint64_t{0x20}));
    EXPECT_EQ(repository->pairedDeviceWithHzqUUID(kSecond)->capabilityFlags(), 0x20u);
    // Adding a present UUID fails and saves nothing; equal flags save nothing.
    const std::size_t writes = store.writeCount();
    EXPECT_FALSE(repository->addPairedDeviceWithHzqUUID(kFirst));
    EXPECT_TRUE(repository->updatePairedDeviceWithHzqUUID(kSecond, std::uint64_t{0x20}));
    EXPECT_EQ(store.writeCount(), writes);
}

TEST_F(PairedDeviceRepositoryTest, VersionReportsSaveOnlyChanges) {
    ASSERT_TRUE(repository->addPairedDeviceWithHzqUUID(kFirst));
    std::size_t writes = store.writeCount();
    // The defaults of an unreported device are no change.
    EXPECT_TRUE(
        repository->updatePairedDeviceWithHzqUUID(kFirst, "", "", "", "", 0, 0xFFFFFFFFu, 0xFFFFFFFFu));
    EXPECT_EQ(store.writeCount(), writes);
    EXPECT_TRUE(repository->updatePairedDeviceWithHzqUUID(kFirst, "ID-1", "20A1", "9.0", "Phone", 3, 1, 4));
    EXPECT_EQ(store.writeCount(), ++writes);
    // The same again, in other letter case, and empty strings: nothing to save.
    EXPECT_TRUE(repository->updatePairedDeviceWithHzqUUID(kFirst, "id-1", "20a1", "", "PHONE", 3, 1, 4));
    EXPECT_EQ(store.writeCount(), writes);
    auto device = repository->pairedDeviceWithHzqUUID(kFirst);
    EXPECT_EQ(device->uniqueID(), "ID-1");
    EXPECT_EQ(device->productVersion(), "9.0");
    EXPECT_EQ(device->maxCompatibilityVersion(), 4u);

    // After the purge every record is pairing; removing the last one removes the item.
    EXPECT_TRUE(repository->purgeSecuredEncryptionKeysForAllPairedDevices());
    EXPECT_EQ(repository->pairedDevicesWithIsPairingValue(true).size(), 1u);
    EXPECT_TRUE(repository->removePairedDeviceWithHzqUUID(kFirst));
    EXPECT_FALSE(store.copyItem(kSVXPairedDeviceVelkorService, kSVXPairedDeviceVelkorAccount));
}

}  // namespace
}  // namespace svx
