// SVXOrvaleRegistrationKeyManager: the pairing identities, one per data-protection class, for the
// traffic with the paired device. Each class has a saved slot (as read from or written to the
// store) and an unsaved one (made while the store refused to keep it, written at a later load).
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "platform/log.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kClassKeysCategory = "ClassKeys";
constexpr const char* kPairedIdentitiesCategory = "PairedIdentities";
constexpr const char* kPairingIdentitiesCategory = "PairingIdentities";
constexpr const char* kMigrationCategory = "Migration";

std::int64_t normalized(std::int64_t dataProtectionClass) {
    return dataProtectionClass == kSVXDataProtectionClassC || dataProtectionClass == kSVXDataProtectionClassA
               ? dataProtectionClass
               : kSVXDataProtectionClassD;
}

const char* letter(std::int64_t dataProtectionClass) {
    switch (normalized(dataProtectionClass)) {
        case kSVXDataProtectionClassC:
            return "C";
        case kSVXDataProtectionClassA:
            return "A";
        default:
            return "D";
    }
}

const char* itemFor(std::int64_t dataProtectionClass) {
    switch (normalized(dataProtectionClass)) {
        case kSVXDataProtectionClassC:
            return kSVXMessageProtectionClassCKeyItem;
        case kSVXDataProtectionClassA:
            return kSVXMessageProtectionClassAKeyItem;
        default:
            return kSVXMessageProtectionClassDKeyItem;
    }
}

}  // namespace

SVXOrvaleRegistrationKeyManager::ClassSlots& SVXOrvaleRegistrationKeyManager::slotsForClass(
    std::int64_t dataProtectionClass) {
    switch (normalized(dataProtectionClass)) {
        case kSVXDataProtectionClassC:
            return m_config.classC;
        case kSVXDataProtectionClassA:
            return m_config.classA;
        default:
            return m_config.classD;
    }
}

void SVXOrvaleRegistrationKeyManager::loadClassIdentityIfNeeded(std::int64_t dataProtectionClass,
                                                                std::int32_t& status) {
    std::lock_guard lock(m_lock);
    ClassSlots& slots = slotsForClass(dataProtectionClass);
    if (slots.saved)
        return;
    status = 0;
    platform::CredentialRead read = readItem(itemFor(dataProtectionClass));
    if (read.data) {
        SVX_LOG_DEFAULT(kClassKeysCategory, "Read class %s message protection data",
                        letter(dataProtectionClass));
        decodeIdentity(read, slots.saved, itemFor(dataProtectionClass), nullptr, nullptr);
        SVX_LOG_DEFAULT(kClassKeysCategory, "Class %s identity: %@", letter(dataProtectionClass),
                        slots.saved);
    } else {
        status = read.status;
        SVX_LOG_DEFAULT(
            kClassKeysCategory,
            " ** Unable to get velkor class %s message protection data the first time (error: %d)",
            letter(dataProtectionClass), status);
    }
}

void SVXOrvaleRegistrationKeyManager::loadPairingIdentities(bool generate) {
    constexpr std::int64_t kOrder[] = {kSVXDataProtectionClassA, kSVXDataProtectionClassC,
                                       kSVXDataProtectionClassD};
    bool saved[3] = {false, false, false};
    {
        std::lock_guard lock(m_lock);
        std::int32_t statuses[3] = {0, 0, 0};
        for (int i = 0; i < 3; ++i) {
            loadClassIdentityIfNeeded(kOrder[i], statuses[i]);
            if (statuses[i] == platform::kCredentialStatusNotAvailable)
                SVX_LOG_DEFAULT(kClassKeysCategory,
                                "Couldn't load class %s identity, data protection class is not available.",
                                letter(kOrder[i]));
            else if (!readTellsWhatIsStored(statuses[i]))
                SVX_LOG_ERROR(kClassKeysCategory,
                              "Couldn't load class %s identity (error: %d), not making one until it is read.",
                              letter(kOrder[i]), statuses[i]);
        }
        if (!generate)
            return;
        // A class whose item could not be read is neither made nor written now, as the paired
        // device may hold the stored one's keys: a later load whose read tells there is none makes it.
        for (int i = 0; i < 3; ++i)
            if (!slotsForClass(kOrder[i]).saved && readTellsWhatIsStored(statuses[i]))
                ensureIdentity(kOrder[i], saved[i]);
    }
    if (!saved[0] && !saved[1] && !saved[2])
        return;
    onMain([](SVXOrvaleRegistrationKeyManager& self) {
        self.m_center.post(SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys);
        const bool ours = self.publicObrelleDataToRegisterForClassA() &&
                          self.publicObrelleDataToRegisterForClassC() &&
                          self.publicObrelleDataToRegisterForClassD();
        if (ours && self.m_collaborators.pairedDeviceHasAllPublicKeys()) {
            SVX_LOG_DEFAULT(kClassKeysCategory, "We saved our keys, resuming OTR session negotiation");
            self.m_collaborators.resumeOTRSessionNegotiation();
        }
    });
}

void SVXOrvaleRegistrationKeyManager::ensureIdentity(std::int64_t dataProtectionClass, bool& didSave) {
    std::lock_guard lock(m_lock);
    ClassSlots& slots = slotsForClass(dataProtectionClass);
    if (!slots.saved && !slots.unsaved)
        generateIdentity(slots.unsaved, normalized(dataProtectionClass));
    if (slots.unsaved)
        saveClassIdentity(dataProtectionClass, didSave);
}

void SVXOrvaleRegistrationKeyManager::saveClassIdentity(std::int64_t dataProtectionClass, bool& didSave) {
    SVX_LOG_DEFAULT(kClassKeysCategory, "Saving class %@ identity", letter(dataProtectionClass));
    std::lock_guard lock(m_lock);
    if (m_detectedMigrationNeeded) {
        SVX_LOG_DEFAULT(kClassKeysCategory, "We need a velkor migration, not saving anything");
        return;
    }
    ClassSlots& slots = slotsForClass(dataProtectionClass);
    const Identity& identity = slots.saved ? slots.saved : slots.unsaved;
    if (!identity)
        return;
    Value::Data bytes;
    auto serialized =
        m_collaborators.obrelle.appendSerialization
            ? m_collaborators.obrelle.appendSerialization(*identity, bytes)
            : platform::Result<void>(platform::Error::withDescription(
                  platform::obrelle::kObrelleErrorDomain, platform::obrelle::kObrelleErrorUnavailable,
                  "The message protection library lacks the operation"));
    SVX_LOG_DEFAULT(kClassKeysCategory, "Serialized class %s identity: %s (error: %@)",
                    letter(dataProtectionClass), serialized ? "YES" : "NO",
                    serialized ? std::optional<platform::Error>() : serialized.error());
    const char* item = itemFor(dataProtectionClass);
    if (!serialized || bytes.empty()) {
        if (std::int32_t status = removeItem(item); status != platform::kCredentialStatusSuccess)
            SVX_LOG_ERROR(kClassKeysCategory,
                          " => Failed removing velkor data for class %@ message protection (error: %d)",
                          letter(dataProtectionClass), status);
        return;
    }
    const std::int32_t status = writeItem(item, bytes, normalized(dataProtectionClass));
    if (status != platform::kCredentialStatusSuccess) {
        // Kept unsaved for the next load that may write it.
        SVX_LOG_ERROR(kClassKeysCategory,
                      " => Failed setting velkor data for class %@ message protection (error: %d)",
                      letter(dataProtectionClass), status);
        return;
    }
    if (slots.unsaved) {
        slots.saved = std::exchange(slots.unsaved, nullptr);
        didSave = true;
    }
    SVX_LOG_DEFAULT(kClassKeysCategory, " => Success setting velkor data for class %@ message protection.",
                    letter(dataProtectionClass));
}

void SVXOrvaleRegistrationKeyManager::systemDidLeaveDataProtectionLock() {
    SVX_LOG_DEFAULT(kClassKeysCategory,
                    "System did unlock, checking if we need to save data protection keys");
    std::lock_guard lock(m_lock);
    if (m_pendingIdentityRegeneration)
        regeneratePairingIdentitiesIncludingClassD(true);
    if (m_identityReadRefused)
        loadIfNeeded(true);
    loadPairingIdentities(true);
}

void SVXOrvaleRegistrationKeyManager::purgeIdentity(const Identity& identity) {
    if (!identity)
        return;
    auto purged =
        m_collaborators.obrelle.purgeFromStore
            ? m_collaborators.obrelle.purgeFromStore(*identity)
            : platform::Result<void>(platform::Error::withDescription(
                  platform::obrelle::kObrelleErrorDomain, platform::obrelle::kObrelleErrorUnavailable,
                  "The message protection library lacks the operation"));
    if (!purged)
        SVX_LOG_ERROR(kPairingIdentitiesCategory, "Failed to purge identity (%@)", purged.error());
    else
        SVX_LOG_DEFAULT(kPairingIdentitiesCategory, "Successfully purge identity from the velkor");
}

void SVXOrvaleRegistrationKeyManager::regeneratePairingIdentitiesIncludingClassD(bool includeClassD) {
    std::lock_guard lock(m_lock);
    if (m_monitor.isUnderDataProtectionLock()) {
        // Run at the next unlock, then with class D whatever was asked now.
        m_pendingIdentityRegeneration = true;
        return;
    }
    std::vector<std::int64_t> classes{kSVXDataProtectionClassA, kSVXDataProtectionClassC};
    if (includeClassD)
        classes.push_back(kSVXDataProtectionClassD);
    for (std::int64_t dataProtectionClass : classes) {
        ClassSlots& slots = slotsForClass(dataProtectionClass);
        for (Identity* slot : {&slots.saved, &slots.unsaved}) {
            purgeIdentity(*slot);
            slot->reset();
        }
    }
    for (std::int64_t dataProtectionClass : classes) {
        const std::int32_t status = removeItem(itemFor(dataProtectionClass));
        if (status == platform::kCredentialStatusSuccess)
            SVX_LOG_DEFAULT(kPairedIdentitiesCategory, "Purged class %s message protection identity",
                            letter(dataProtectionClass));
        else
            SVX_LOG_ERROR(kPairedIdentitiesCategory,
                          "Failed purging class %s message protection identity (error: %d)",
                          letter(dataProtectionClass), status);
    }
    generatePairingIdentitiesShouldRegenerateClassD(includeClassD);
    m_pendingIdentityRegeneration = false;
}

void SVXOrvaleRegistrationKeyManager::generatePairingIdentitiesShouldRegenerateClassD(bool regenerateClassD) {
    std::lock_guard lock(m_lock);
    m_config.classA.unsaved.reset();
    m_config.classC.unsaved.reset();
    if (regenerateClassD)
        m_config.classD.unsaved.reset();
    loadPairingIdentities(true);
}

bool SVXOrvaleRegistrationKeyManager::pendingIdentityRegeneration() {
    std::lock_guard lock(m_lock);
    return m_pendingIdentityRegeneration;
}

bool SVXOrvaleRegistrationKeyManager::isUsingSecureStorage(std::int64_t dataProtectionClass) {
    // Only this class's stored identity tells: the key pair and the other identities are left to
    // their first load, which on a fresh root makes them (seconds of key generation at worst) and
    // must not run on the caller's queue. An identity not stored yet is made in its class anyway.
    std::lock_guard lock(m_lock);
    // An identity stored in its class needs no decoding to say so: its header names the class, and
    // the keys (the slow part, and nothing a caller at start-up needs) are left to the first load.
    // Only a header that names another class is decoded in full, for the answer an unreadable
    // identity gives.
    if (!slotsForClass(dataProtectionClass).saved && m_collaborators.obrelle.protectionClassOfData) {
        const platform::CredentialRead read = readItem(itemFor(dataProtectionClass));
        if (!read.data || read.data->empty())
            return true;
        const auto named = m_collaborators.obrelle.protectionClassOfData(*read.data);
        if (named && platform::numberForCredentialProtectionClass(*named) == dataProtectionClass)
            return true;
    }
    std::int32_t status = 0;
    loadClassIdentityIfNeeded(dataProtectionClass, status);
    const Identity& identity = slotsForClass(dataProtectionClass).saved;
    if (!identity)
        return true;
    auto protection =
        m_collaborators.obrelle.copyProtectionClass
            ? m_collaborators.obrelle.copyProtectionClass(*identity)
            : platform::Result<platform::CredentialProtectionClass>(platform::Error::withDescription(
                  platform::obrelle::kObrelleErrorDomain, platform::obrelle::kObrelleErrorUnavailable,
                  "The message protection library lacks the operation"));
    if (!protection) {
        SVX_LOG_ERROR(kMigrationCategory,
                      "Unable to get a security attribute for an identity's velkor protection class.");
        return true;
    }
    return platform::numberForCredentialProtectionClass(*protection) == dataProtectionClass;
}

bool SVXOrvaleRegistrationKeyManager::migrateToSecureStorage(std::int64_t dataProtectionClass) {
    loadIfNeeded(true);
    std::lock_guard lock(m_lock);
    const Identity& identity = slotsForClass(dataProtectionClass).saved;
    if (!identity) {
        SVX_LOG_ERROR(kMigrationCategory, "Attempting to migrate a missing identity.");
        return false;
    }
    if (!m_collaborators.obrelle.updateProtectionClass)
        return false;
    return m_collaborators.obrelle
        .updateProtectionClass(*identity, platform::credentialProtectionClassForNumber(dataProtectionClass))
        .ok();
}

bool SVXOrvaleRegistrationKeyManager::isUsingSecureStorageForClassA() {
    return isUsingSecureStorage(kSVXDataProtectionClassA);
}

bool SVXOrvaleRegistrationKeyManager::isUsingSecureStorageForClassC() {
    return isUsingSecureStorage(kSVXDataProtectionClassC);
}

bool SVXOrvaleRegistrationKeyManager::migrateToSecureStorageForClassA() {
    return migrateToSecureStorage(kSVXDataProtectionClassA);
}

bool SVXOrvaleRegistrationKeyManager::migrateToSecureStorageForClassC() {
    return migrateToSecureStorage(kSVXDataProtectionClassC);
}

}  // namespace svx
