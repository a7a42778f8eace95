// The pairing manager's care of this device's keys against the paired device: moving the class A
// and class C identities to the storage of their class, regenerating them once when the paired
// device supports it, and the credential-store flag that records the regeneration.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/registration_key_pair.h"
#include "platform/velkor.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Regeneration";
constexpr const char* kMigrationLogCategory = "Migration";

// The flag is readable once the device has been unlocked since it started: its absence must be
// told apart from a store that cannot be read yet, and a locked device must still see it.
constexpr platform::CredentialProtectionClass kFlagProtection =
    platform::CredentialProtectionClass::AfterFirstUnlock;
constexpr std::string_view kFlagData = "regenerated";

// The OTR sessions of one class run at these priorities (0 included: sessions made before a
// priority was known).
constexpr std::array<std::uint32_t, 4> kOTRPriorities{0, 100, 200, 300};

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

}  // namespace

platform::CredentialStore& SVXPairingManager::credentialStore() const {
    return m_platform.credentialStore ? *m_platform.credentialStore : platform::CredentialStore::shared();
}

SVXKeyRegenerationFlagState SVXPairingManager::hasRegeneratedSecuredEncryptionKeys() {
    if (m_isPendingResetOfKeyRegenerationFlag) {
        if (markSecuredEncryptionKeysAsRegenerated(false)) {
            m_isPendingResetOfKeyRegenerationFlag = false;
            SVX_LOG_DEFAULT(kLogCategory, "%s Set the pending-reset flag back to NO.", __func__);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "%s Could not set the pending-reset flag back to NO.", __func__);
        }
        return SVXKeyRegenerationFlagStateNotRegenerated;
    }
    const platform::CredentialRead read = credentialStore().readItem(
        platform::kSVXVelkorServiceName, kSVXHasRegeneratedSecuredEncryptionKeysAccount);
    if (read.status != platform::kCredentialStatusSuccess &&
        read.status != platform::kCredentialStatusItemNotFound) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Unable to determine the has-regenerated-secured-encryption-key status. velkorError: %d",
            read.status);
        return SVXKeyRegenerationFlagStateUndetermined;
    }
    // What the item holds is not compared: any data records the regeneration.
    const bool regenerated = read.data && !read.data->empty();
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Able to determine the has-regenerated-secured-encryption-key status. Has regenerated? %@",
        yesNo(regenerated));
    return regenerated ? SVXKeyRegenerationFlagStateRegenerated : SVXKeyRegenerationFlagStateNotRegenerated;
}

bool SVXPairingManager::markSecuredEncryptionKeysAsRegenerated(bool regenerated) {
    platform::CredentialStore& store = credentialStore();
    if (regenerated) {
        const platform::Result<void> written = store.setItem(
            platform::kSVXVelkorServiceName, kSVXHasRegeneratedSecuredEncryptionKeysAccount,
            std::span(reinterpret_cast<const std::uint8_t*>(kFlagData.data()), kFlagData.size()),
            kFlagProtection);
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Updated the has-regenerated-secured-encryption-keys flag to: %@  success? %@  velkorError: %d",
            yesNo(true), yesNo(static_cast<bool>(written)), platform::credentialStatusOf(written));
        return static_cast<bool>(written);
    }
    const platform::Result<void> removed =
        store.removeItem(platform::kSVXVelkorServiceName, kSVXHasRegeneratedSecuredEncryptionKeysAccount);
    if (!removed) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Failed to remove the has-regenerated-secured-encryption-keys flag from the velkor. error = %d",
            platform::credentialStatusOf(removed));
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Removed the has-regenerated-secured-encryption-keys flag from the velkor.");
    return true;
}

SVXKeyRegenerationStatus SVXPairingManager::statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(
    std::uint64_t capabilityFlags) {
    switch (hasRegeneratedSecuredEncryptionKeys()) {
        case SVXKeyRegenerationFlagStateUndetermined:
            SVX_LOG_DEFAULT(kLogCategory, "Regeneration status unknown until velkor becomes available.");
            return SVXKeyRegenerationStatusUndetermined;
        case SVXKeyRegenerationFlagStateRegenerated:
            SVX_LOG_DEFAULT(kLogCategory, "Regeneration already occurred.");
            return SVXKeyRegenerationStatusUnnecessary;
        case SVXKeyRegenerationFlagStateNotRegenerated:
            break;
    }
    if (!isEncryptionKeyRegenerationSupportedByCapabilityFlags(capabilityFlags)) {
        SVX_LOG_DEFAULT(kLogCategory, "Regeneration not supported by paired device.");
        return SVXKeyRegenerationStatusUnnecessary;
    }
    if (systemMonitor().isUnderDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "Regeneration necessary but prohibited due to device lock state.");
        return SVXKeyRegenerationStatusNecessaryButProhibited;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Regeneration deemed necessary and possible.");
    return SVXKeyRegenerationStatusNecessary;
}

void SVXPairingManager::regenerateSecuredEncryptionKeysWithCapabilityFlags(std::uint64_t capabilityFlags) {
    switch (statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(capabilityFlags)) {
        case SVXKeyRegenerationStatusUndetermined:
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Cannot determine if regenerating keys is necessary until the velkor is available.");
            return;
        case SVXKeyRegenerationStatusUnnecessary:
            SVX_LOG_DEFAULT(kLogCategory, "Regenerating keys is unnecessary.");
            if (m_block) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Continuing local device info gathering after determining that key "
                                "regeneration is unnecessary.");
                continuePendingLocalDeviceInfoGathering();
            }
            return;
        case SVXKeyRegenerationStatusNecessaryButProhibited:
            SVX_LOG_DEFAULT(kLogCategory, "Regenerating keys is necessary but currently not possible.");
            return;
        case SVXKeyRegenerationStatusNecessary:
            break;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Regenerating encryption keys...");
    regenerateSecuredEncryptionKeys();
    SVX_LOG_DEFAULT(kLogCategory,
                    "Regenerated encryption keys. Marking the encryption keys as regenerated...");
    if (!markSecuredEncryptionKeysAsRegenerated(true)) {
        SVX_LOG_ERROR(kLogCategory, "Unable to mark the encryption keys as regenerated.");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Marked the encryption keys as regenerated. Purging paired device keys...");
    const bool purged = purgeSecuredEncryptionKeysForAllPairedDevices();
    SVX_LOG_DEFAULT(kLogCategory, "Purged encryption keys for all paired devices. Success: %@",
                    yesNo(purged));
    if (!purged) {
        SVX_LOG_ERROR(kLogCategory, "Unable to purge the paired device secured encryption keys.");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Purged all paired device encryption keys. Requesting paired device info...");
    requestPairedDeviceInfoAfterDelay(0.0);
    SVX_LOG_DEFAULT(kLogCategory, "Requested paired device info. Regeneration complete!");
    if (m_block) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Continuing local device info gathering after encryption keys were regenerated.");
        continuePendingLocalDeviceInfoGathering();
    } else {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "It was unnecessary to continue local device info gathering after regenerating encryption "
            "keys.");
    }
}

void SVXPairingManager::regenerateSecuredEncryptionKeys() {
    SVX_LOG_DEFAULT(kLogCategory, "Suspending OTR sessions for protection classes A and C...");
    suspendOTRSessionsWithProtectionClass(kDataProtectionClassA);
    suspendOTRSessionsWithProtectionClass(kDataProtectionClassC);
    SVX_LOG_DEFAULT(kLogCategory, "Regenerating encryption keys for protection classes A and C...");
    if (m_collaborators.regeneratePairingIdentitiesIncludingClassD)
        m_collaborators.regeneratePairingIdentitiesIncludingClassD(false);
}

void SVXPairingManager::suspendOTRSessionsWithProtectionClass(std::uint32_t dataProtectionClass) {
    if (!m_collaborators.otrTokenForPriorityAndDataProtectionClass)
        return;
    for (const std::uint32_t priority : kOTRPriorities) {
        const std::string token =
            m_collaborators.otrTokenForPriorityAndDataProtectionClass(priority, dataProtectionClass);
        SVX_LOG_DEFAULT(kLogCategory, "Suspending OTR session with token: %@", token);
        if (m_collaborators.removeSessionKeyForToken)
            m_collaborators.removeSessionKeyForToken(token);
        if (m_collaborators.suspendSessionNegotiation)
            m_collaborators.suspendSessionNegotiation(token);
    }
}

bool SVXPairingManager::purgeSecuredEncryptionKeysForAllPairedDevices() {
    return m_pairedDeviceRepository.purgeSecuredEncryptionKeysForAllPairedDevices();
}

SVXSecuredKeyMigrationResult SVXPairingManager::migrateSecuredEncryptionKeys() {
    // Without a key manager to ask, nothing is known to need moving.
    const bool classANeedsMigration =
        m_collaborators.isUsingSecureStorageForClassA && !m_collaborators.isUsingSecureStorageForClassA();
    const bool classCNeedsMigration =
        m_collaborators.isUsingSecureStorageForClassC && !m_collaborators.isUsingSecureStorageForClassC();
    if (!classANeedsMigration && !classCNeedsMigration)
        return SVXSecuredKeyMigrationResultNothingToMigrate;
    if (systemMonitor().isUnderDataProtectionLock()) {
        SVX_LOG_DEFAULT(kMigrationLogCategory, "Migration is prohibited.");
        return SVXSecuredKeyMigrationResultProhibited;
    }
    // One class's migration, logged; false when it failed.
    const auto migrate = [](const std::function<bool()>& migrateClass, const char* migratedLine,
                            const char* failedLine) {
        if (migrateClass && migrateClass()) {
            SVX_LOG_DEFAULT(kMigrationLogCategory, "%s", migratedLine);
            return true;
        }
        SVX_LOG_ERROR(kMigrationLogCategory, "%s", failedLine);
        return false;
    };
    // A failed class A leaves class C as it is.
    bool failed = classANeedsMigration &&
                  !migrate(m_collaborators.migrateToSecureStorageForClassA, "Migrated key to class A.",
                           "Failed to migrate class A encryption key.");
    if (classCNeedsMigration && !failed)
        failed = !migrate(m_collaborators.migrateToSecureStorageForClassC, "Migrated key to class C.",
                          "Failed to migrate class C encryption key.");
    return failed ? SVXSecuredKeyMigrationResultFailed : SVXSecuredKeyMigrationResultMigrated;
}

void SVXPairingManager::migrateSecuredEncryptionKeysSoon() {
    const auto classASecure = m_collaborators.isUsingSecureStorageForClassA;
    const auto classCSecure = m_collaborators.isUsingSecureStorageForClassC;
    if (!classASecure && !classCSecure)
        return;
    platform::Queue::global(platform::QoS::Utility)
        .async([this, alive = std::weak_ptr(m_lifetime), classASecure, classCSecure] {
            if ((!classASecure || classASecure()) && (!classCSecure || classCSecure()))
                return;
            // Checked again there: the unlock may have migrated meanwhile.
            platform::Queue::main().async([this, alive] {
                if (!alive.expired())
                    (void)migrateSecuredEncryptionKeys();
            });
        });
}

void SVXPairingManager::systemDidLeaveDataProtectionLock() {
    switch (migrateSecuredEncryptionKeys()) {
        case SVXSecuredKeyMigrationResultNothingToMigrate:
        case SVXSecuredKeyMigrationResultMigrated:
            break;
        case SVXSecuredKeyMigrationResultProhibited:
            SVX_LOG_DEFAULT(
                kLogCategory,
                "WARNING: The device is unlocked but an encryption key migration failed due to the lock "
                "state.");
            return;
        case SVXSecuredKeyMigrationResultFailed:
            return;
    }
    if (!hasPairedDeviceCapabilityFlags())
        return;
    if (m_isPendingResetOfKeyRegenerationFlag) {
        if (!markSecuredEncryptionKeysAsRegenerated(false)) {
            SVX_LOG_ERROR(kLogCategory, "Unable to mark the secured encryption keys as NOT regenerated.");
            return;
        }
        SVX_LOG_ERROR(kLogCategory, "Marked the secured encryption keys as NOT regenerated.");
        m_isPendingResetOfKeyRegenerationFlag = false;
    }
    regenerateSecuredEncryptionKeysWithCapabilityFlags(pairedDeviceCapabilityFlags());
}

}  // namespace svx
