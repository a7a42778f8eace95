/*
 * Re-addresses unsent messages to the paired device, once for each data-protection class, and
 * records that in the class's database. The constructor runs the check for three classes, and the
 * migrateClass methods run the same check again for one. A check first reads the version kept in
 * the database and goes on to look up accounts and device when that version is lower. The stores,
 * accounts and device are reached through the injected collaborators, so the same logic runs
 * against the shared singletons or a test's own functions.
 */
#include "daemon/delivery/message_store_migrator.h"

#include "daemon/accounts/account_controller.h"
#include "daemon/core/data_protection_class.h"
#include "daemon/delivery/message_store.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "LiveMigration";
// The accounts whose unsent messages go to the paired device over the local link.
constexpr std::uint32_t kPairedDeviceAdHocServiceType = 2;
}  // namespace

SVXDMessageStoreMigrator::Collaborators SVXDMessageStoreMigrator::sharedCollaborators() {
    // Each lambda looks up its singleton when it is called, so building this struct does not
    // create the store map, the account controller or the pairing manager.
    return Collaborators{
        .messageStore =
            [](std::uint32_t dataProtectionClass) {
                return SVXDMessageStore::sharedInstanceForDataProtectionClass(dataProtectionClass);
            },
        .accountsOfAdHocType =
            [](std::uint32_t adHocServiceType) {
                return SVXDAccountController::sharedInstance().accountsOfAdHocType(adHocServiceType);
            },
        .pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); },
    };
}

SVXDMessageStoreMigrator::SVXDMessageStoreMigrator(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    // The checks are independent: a class without a store does not stop the ones after it.
    checkAndUpdateDBIfRequiredForClass(kSVXDataProtectionClassD);
    checkAndUpdateDBIfRequiredForClass(kSVXDataProtectionClassA);
    checkAndUpdateDBIfRequiredForClass(kSVXDataProtectionClassC);
}

SVXDMessageStoreMigrator& SVXDMessageStoreMigrator::sharedInstance() {
    // Allocated with new and not deleted, so no destructor runs at process exit. The first caller
    // also runs the constructor's three checks.
    static SVXDMessageStoreMigrator* instance = new SVXDMessageStoreMigrator(sharedCollaborators());
    return *instance;
}

void SVXDMessageStoreMigrator::migrateClassA() {
    checkAndUpdateDBIfRequiredForClass(kSVXDataProtectionClassA);
}

void SVXDMessageStoreMigrator::migrateClassC() {
    checkAndUpdateDBIfRequiredForClass(kSVXDataProtectionClassC);
}

void SVXDMessageStoreMigrator::migrateClassD() {
    checkAndUpdateDBIfRequiredForClass(kSVXDataProtectionClassD);
}

void SVXDMessageStoreMigrator::checkAndUpdateDBIfRequiredForClass(std::uint32_t dataProtectionClass) {
    const std::shared_ptr<SVXDMessageStore> store = m_collaborators.messageStore(dataProtectionClass);
    // Having no store reads as version 0, the same as an unmarked file, so it gets past both
    // version tests below.
    const std::int32_t version = store ? store->internalMigrationVersionOnDatabase() : 0;
    if (version == kSVXMessageStoreInternalMigrationVersion) {
        SVX_LOG_INFO(kLogCategory, "DB version up to date");
        return;
    }
    // A database marked higher, say 101 against 100, is left as it is, so its version is not
    // lowered.
    if (version > kSVXMessageStoreInternalMigrationVersion)
        return;
    const std::vector<std::string> accounts =
        m_collaborators.accountsOfAdHocType(kPairedDeviceAdHocServiceType);
    const std::optional<std::string> deviceUUID = m_collaborators.pairedDeviceUniqueID();
    // Both run in order on the class's worker: the version is written after the marking. Without a
    // store (the class is refused for now) nothing changes, and a later check does the work.
    if (store) {
        store->markLocalDestinationDeviceUUIDForAccounts(accounts, deviceUUID.value_or(std::string()));
        store->updateInternalMigrationVersionOnDatabaseWithValue(kSVXMessageStoreInternalMigrationVersion);
    }
    SVX_LOG_INFO(kLogCategory, "Updated DB to version 100");
}

}  // namespace svx
