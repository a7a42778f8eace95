// A pairing manager on the real credential store of a fresh root, driven by a manual clock and its
// own system monitor, with what lies above the pairing subsystem (the key manager, the current
// device, the OTR controller and key storage) recorded by the collaborator hooks, device facts from
// a fake and the credentials agent from the remote credential's fake.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "platform/device_support.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/password_manager.h"
#include "platform/registration_key_pair.h"
#include "platform/remote_credential.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx {

// The real store, whose removals and writes of one account each fail while asked to.
class RemovalFailingCredentialStore final : public platform::CredentialStore {
  public:
    explicit RemovalFailingCredentialStore(platform::SystemMonitor* monitor)
        : CredentialStore(monitor), real(monitor) {}

    platform::CredentialRead readItem(std::string_view service, std::string_view account) override {
        return real.readItem(service, account);
    }
    std::vector<std::string> accountsWithService(std::string_view service) override {
        return real.accountsWithService(service);
    }
    platform::Result<void> removeItem(std::string_view service, std::string_view account) override {
        if (failRemovalsOf == account)
            return platform::Error(platform::kCredentialStoreErrorDomain,
                                   platform::kCredentialStoreErrorDatabase);
        return real.removeItem(service, account);
    }
    platform::Result<void> removeItemsWithService(std::string_view service) override {
        return real.removeItemsWithService(service);
    }

    platform::SQLiteCredentialStore real;
    std::string failRemovalsOf;
    std::string failWritesOf;

  protected:
    platform::Result<void> storeItem(std::string_view service, std::string_view account,
                                     std::span<const std::uint8_t> secret,
                                     platform::CredentialProtectionClass protection) override {
        if (failWritesOf == account)
            return platform::Error(platform::kCredentialStoreErrorDomain,
                                   platform::kCredentialStoreErrorDatabase);
        return real.setItem(service, account, secret, protection);
    }
};

class FakePairingDeviceSupport final : public platform::DeviceSupport {
  public:
    std::string deviceName() override { return "Wrist"; }
    std::string model() override { return "WR-100"; }
    std::string productName() override { return "TestOS"; }
    std::string productVersion() override { return "2.0"; }
    std::string productBuildVersion() override { return "B100"; }
    std::optional<std::string> deviceColor() override { return "black"; }
    std::optional<std::string> enclosureColor() override { return std::nullopt; }
    bool supportsSMS() override { return false; }
    bool supportsMMS() override { return false; }
    bool supportsWendry() override { return true; }
    bool supportsTethering() override { return false; }
    bool isTelephonyDevice() override { return false; }
};

class PairingManagerKeysTest : public ::testing::Test {
  protected:
    using Data = platform::Value::Data;
    using Value = platform::Value;
    static constexpr const char* kHzqUUID = "6D5F7E1A-0C2B-4F3E-9A8D-1B2C3D4E5F60";
    static constexpr std::uint64_t kRegenerationFlags = 0x21;  // bit 5 and another
    static constexpr std::uint64_t kPlainFlags = 0x01;

    void SetUp() override {
        platform::RemoteCredential::setFactory([remote = remote] { return remote; });
        manager = makeManager();
    }
    void TearDown() override {
        manager.reset();
        platform::RemoteCredential::setFactory({});
    }

    // A new manager on the same store and monitor: what a restart of the daemon sees.
    std::unique_ptr<SVXPairingManager> makeManager() {
        SVXPairingManager::Collaborators c;
        c.regeneratePairingIdentitiesIncludingClassD = [this](bool includeClassD) {
            calls.push_back(includeClassD ? "regenerate A C D" : "regenerate A C");
        };
        c.isUsingSecureStorageForClassA = [this] {
            ++secureStorageChecks;
            return classASecure;
        };
        c.isUsingSecureStorageForClassC = [this] {
            ++secureStorageChecks;
            return classCSecure;
        };
        c.migrateToSecureStorageForClassA = [this] {
            calls.push_back("migrate A");
            return classAMigrates;
        };
        c.migrateToSecureStorageForClassC = [this] {
            calls.push_back("migrate C");
            return classCMigrates;
        };
        c.localDeviceIdentifier = [] { return std::string("LOCAL-ID"); };
        c.localDeviceEncryptionKey = [this](std::uint32_t dataProtectionClass) -> std::optional<Data> {
            auto it = localKeys.find(dataProtectionClass);
            return it == localKeys.end() ? std::nullopt : std::optional(it->second);
        };
        c.localDeviceHasAllEncryptionKeys = [this] { return localKeys.size() == 3; };
        c.resumeSessionNegotiation = [this] { calls.push_back("resume"); };
        c.suspendSessionNegotiation = [this](const std::string& token) {
            calls.push_back("suspend " + token);
        };
        c.removeSessionKeyForToken = [this](const std::string& token) {
            calls.push_back("remove key " + token);
        };
        c.otrTokenForPriorityAndDataProtectionClass = [](std::uint32_t priority,
                                                         std::uint32_t dataProtectionClass) {
            return "svxotr-" + std::to_string(priority) + "-" + std::to_string(dataProtectionClass);
        };
        SVXPairingManager::Platform facilities = inMemory.forManager(&store);
        facilities.deviceSupport = &deviceSupport;
        return std::make_unique<SVXPairingManager>(std::move(c), facilities);
    }

    // Back to a device that was never paired, with a new manager.
    void restart() {
        manager.reset();
        (void)store.real.removeItemsWithService(platform::kSVXVelkorServiceName);
        (void)store.real.removeItemsWithService(platform::SVXServiceKey);
        monitor.setLockedForTesting(false);
        monitor.setUnderFirstDataProtectionLockForTesting(false);
        calls.clear();
        remote->localDeviceInfoRequests.clear();
        localKeys = {{1, Data{1}}, {0, Data{0}}, {2, Data{2}}};
        manager = makeManager();
    }

    // The paired device's info with its unique ID and all three keys.
    static Value completeDeviceInfo() {
        return Value(Value::Dict{
            {platform::SVXDevicePropertyIdentifier, Value("PHONE-ID")},
            {platform::SVXDevicePropertyEncryptionKey, Value(Data{0xD})},
            {platform::SVXDevicePropertyEncryptionClassAKey, Value(Data{0xA})},
            {platform::SVXDevicePropertyEncryptionClassCKey, Value(Data{0xC})},
        });
    }
    // The paired device as a pairing leaves it: added, then its info with all three keys.
    void pairWithKeys() {
        ASSERT_TRUE(manager->addLocalPairedDevice(kHzqUUID));
        ASSERT_TRUE(manager->setPairedDeviceInfo(completeDeviceInfo()));
        ASSERT_TRUE(manager->isPaired());
        calls.clear();  // the completed keys resumed the OTR negotiations
    }
    bool hello(std::uint64_t capabilityFlags) {
        return manager->updatePairedDeviceBuildVersion("P200", "9.0", "Handset", 1, 1, 1, capabilityFlags,
                                                       "PHONE-ID");
    }

    std::optional<Data> regenerationFlag() {
        return store.real.copyItem(platform::kSVXVelkorServiceName,
                                   kSVXHasRegeneratedSecuredEncryptionKeysAccount);
    }
    void setRegenerationFlag(std::optional<Data> data) {
        if (data) {
            ASSERT_TRUE(store.real.setItem(platform::kSVXVelkorServiceName,
                                           kSVXHasRegeneratedSecuredEncryptionKeysAccount, *data));
        } else {
            ASSERT_TRUE(store.real.removeItem(platform::kSVXVelkorServiceName,
                                              kSVXHasRegeneratedSecuredEncryptionKeysAccount));
        }
    }
    std::size_t infoRequests() const { return remote->localDeviceInfoRequests.size(); }
    // What the key manager answers: whether each class's identity is in its class, and whether
    // migrating it works.
    void answerMigrationsAs(bool aSecure, bool cSecure, bool aMigrates, bool cMigrates) {
        classASecure = aSecure;
        classCSecure = cSecure;
        classAMigrates = aMigrates;
        classCMigrates = cMigrates;
    }

    // What a class's OTR sessions go through when the keys are regenerated, in order.
    static std::vector<std::string> suspendedSessionsOfClass(int dataProtectionClass) {
        std::vector<std::string> expected;
        for (int priority : {0, 100, 200, 300}) {
            const std::string token =
                "svxotr-" + std::to_string(priority) + "-" + std::to_string(dataProtectionClass);
            expected.push_back("remove key " + token);
            expected.push_back("suspend " + token);
        }
        return expected;
    }

    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    // The store is the real one; brimmond, preferences and the notification centre are in memory.
    pairingtest::InMemoryPlatform inMemory;
    platform::SystemMonitor& monitor = inMemory.monitor;
    platform::NotificationCenter& center = inMemory.center;
    RemovalFailingCredentialStore store{&monitor};
    FakePairingDeviceSupport deviceSupport;
    std::shared_ptr<platform::FakeRemoteCredential> remote =
        std::make_shared<platform::FakeRemoteCredential>();

    std::vector<std::string> calls;
    bool classASecure = true;
    bool classCSecure = true;
    bool classAMigrates = true;
    bool classCMigrates = true;
    int secureStorageChecks = 0;
    // The current device's public keys by class (1 A, 0 C, 2 D); a missing class has none yet.
    std::map<std::uint32_t, Data> localKeys{{1, Data{1}}, {0, Data{0}}, {2, Data{2}}};

    std::unique_ptr<SVXPairingManager> manager;
};

}  // namespace svx
