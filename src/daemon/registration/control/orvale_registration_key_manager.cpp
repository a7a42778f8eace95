#include "daemon/registration/control/orvale_registration_key_manager.h"

#include <random>
#include <string_view>
#include <utility>

#include "daemon/identity/otr_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

// The pairing manager, below us, observes the notification under its own name for it.
static_assert(std::string_view(SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys) ==
              kSVXSavedGeneratedClassKeysNotification);

namespace {

using platform::CredentialRead;
using platform::Value;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kBannerLine = " ********************************************************************";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// A missing library operation counts as failed.
platform::Error missingOperation() {
    return platform::Error::withDescription(platform::obrelle::kObrelleErrorDomain,
                                            platform::obrelle::kObrelleErrorUnavailable,
                                            "The message protection library lacks the operation");
}

std::int64_t processRandom(std::int64_t bound) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(engine);
}

}  // namespace

// ----- life cycle ----------------------------------------------------------------------------

SVXOrvaleRegistrationKeyManager::SVXOrvaleRegistrationKeyManager(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)),
      m_monitor(m_collaborators.systemMonitor ? *m_collaborators.systemMonitor
                                              : platform::SystemMonitor::shared()),
      m_center(m_collaborators.notificationCenter ? *m_collaborators.notificationCenter
                                                  : platform::NotificationCenter::defaultCenter()),
      m_device(m_collaborators.deviceSupport ? *m_collaborators.deviceSupport
                                             : platform::DeviceSupport::shared()) {
    if (m_collaborators.copyKeyPair) {
        m_copyKeyPair = m_collaborators.copyKeyPair;
    } else {
        m_copyKeyPair = [this] {
            return platform::RegistrationKeyPairProvider(store(), preferences(),
                                                         m_collaborators.appPreferencesDomain)
                .copyKeyPair();
        };
    }
    if (!m_collaborators.random)
        m_collaborators.random = processRandom;
    if (!m_collaborators.pairedDeviceHasAllPublicKeys) {
        m_collaborators.pairedDeviceHasAllPublicKeys = [] {
            SVXPairingManager& pairing = SVXPairingManager::sharedInstance();
            return pairing.pairedDevicePublicKey() && pairing.pairedDevicePublicClassAKey() &&
                   pairing.pairedDevicePublicClassCKey();
        };
    }
    if (!m_collaborators.resumeOTRSessionNegotiation)
        m_collaborators.resumeOTRSessionNegotiation = [] {
            SVXOTRController::sharedInstance().resumeSessionNegotiation();
        };
}

std::shared_ptr<SVXOrvaleRegistrationKeyManager> SVXOrvaleRegistrationKeyManager::create(
    Collaborators collaborators) {
    std::shared_ptr<SVXOrvaleRegistrationKeyManager> manager(
        new SVXOrvaleRegistrationKeyManager(std::move(collaborators)));
    manager->m_monitor.addListener(manager);
    manager->m_monitor.setActive(true);
    manager->m_monitor.setWatchesDataProtectionLockState(true);
    return manager;
}

SVXOrvaleRegistrationKeyManager::~SVXOrvaleRegistrationKeyManager() {
    m_monitor.removeListener(this);
    m_monitor.removeEarlyListener(this);
    for (auto* timer : {&m_purgeTimer, &m_cleanupOldIdentityTimer, &m_regenerateIdentityTimer})
        if (*timer)
            (*timer)->invalidate();
}

SVXOrvaleRegistrationKeyManager& SVXOrvaleRegistrationKeyManager::sharedInstance() {
    static auto* instance = new std::shared_ptr<SVXOrvaleRegistrationKeyManager>(create(Collaborators{}));
    return **instance;
}

bool SVXOrvaleRegistrationKeyManager::setupKeys() {
    sharedInstance().scheduleFirstLoad();
    return true;
}

void SVXOrvaleRegistrationKeyManager::scheduleFirstLoad() {
    std::weak_ptr<SVXOrvaleRegistrationKeyManager> weak = weak_from_this();
    platform::Queue::global(platform::QoS::UserInitiated).async([weak] {
        if (auto self = weak.lock())
            self->loadIfNeeded(true);
    });
}

// ----- small helpers -------------------------------------------------------------------------

platform::CredentialStore& SVXOrvaleRegistrationKeyManager::store() {
    return m_collaborators.store ? *m_collaborators.store : platform::CredentialStore::shared();
}

platform::Preferences& SVXOrvaleRegistrationKeyManager::preferences() {
    return m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
}

CredentialRead SVXOrvaleRegistrationKeyManager::readItem(const char* itemName) {
    return store().readItem(platform::kSVXVelkorServiceName,
                            platform::registrationVelkorItemName(std::nullopt, itemName));
}

bool SVXOrvaleRegistrationKeyManager::readTellsWhatIsStored(std::int32_t status) {
    return status == platform::kCredentialStatusSuccess || status == platform::kCredentialStatusItemNotFound;
}

std::int32_t SVXOrvaleRegistrationKeyManager::writeItem(std::string_view itemName, const Value::Data& bytes,
                                                        std::optional<std::int64_t> dataProtectionClass) {
    const std::string account = platform::registrationVelkorItemName(std::nullopt, itemName);
    auto written = dataProtectionClass
                       ? store().setItem(platform::kSVXVelkorServiceName, account, bytes,
                                         platform::credentialProtectionClassForNumber(*dataProtectionClass))
                       : store().setItem(platform::kSVXVelkorServiceName, account, bytes);
    return platform::credentialStatusOf(written);
}

std::int32_t SVXOrvaleRegistrationKeyManager::removeItem(const char* itemName) {
    return platform::credentialStatusOf(store().removeItem(
        platform::kSVXVelkorServiceName, platform::registrationVelkorItemName(std::nullopt, itemName)));
}

bool SVXOrvaleRegistrationKeyManager::appBool(const char* key) {
    const Value value = preferences().copyValue(key, m_collaborators.appPreferencesDomain);
    if (auto flag = value.asBool())
        return *flag;
    if (auto number = value.asInt())
        return *number != 0;
    return false;
}

void SVXOrvaleRegistrationKeyManager::setAppValue(const char* key, const Value& value) {
    if (auto set = preferences().setValue(key, value, m_collaborators.appPreferencesDomain); !set)
        SVX_LOG_ERROR(kLogCategory, "Could not set %s: %@", key, set.error());
}

void SVXOrvaleRegistrationKeyManager::onMain(std::function<void(SVXOrvaleRegistrationKeyManager&)> work,
                                             double delay) {
    std::weak_ptr<SVXOrvaleRegistrationKeyManager> weak = weak_from_this();
    auto task = [weak, work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    };
    if (delay > 0)
        platform::Queue::main().asyncAfter(delay, std::move(task));
    else
        platform::Queue::main().async(std::move(task));
}

void SVXOrvaleRegistrationKeyManager::post(const char* name) {
    std::string posted = name;
    onMain([posted](SVXOrvaleRegistrationKeyManager& self) { self.m_center.post(posted); });
}

bool SVXOrvaleRegistrationKeyManager::isUnderFirstDataProtectionLock() {
    return m_monitor.isUnderFirstDataProtectionLock();
}

void SVXOrvaleRegistrationKeyManager::detectMigrationNeeded() {
    m_detectedMigrationNeeded = true;
    m_monitor.addEarlyListener(weak_from_this());
}

void SVXOrvaleRegistrationKeyManager::setPurgeTimer() {
    // The in-memory state is dropped only by purgeObrelleIdentity(): reading the identities again
    // every minute buys nothing on a device that keeps the process for days.
}

// ----- load and save -------------------------------------------------------------------------

bool SVXOrvaleRegistrationKeyManager::reserializationDiffers(const Identity& identity,
                                                             const Value::Data& stored) {
    if (!m_collaborators.obrelle.appendSerialization)
        return false;
    Value::Data again;
    return m_collaborators.obrelle.appendSerialization(*identity, again) && again != stored;
}

void SVXOrvaleRegistrationKeyManager::decodeIdentity(const CredentialRead& read, Identity& slot,
                                                     const char* itemName, bool* rebuilt, bool* updated) {
    if (!read.data || read.data->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " ** No message protection identity found");
        return;
    }
    slot.reset();
    auto decode = [&](const Value::Data& bytes) -> platform::Result<Identity> {
        if (!m_collaborators.obrelle.createFromData)
            return missingOperation();
        return m_collaborators.obrelle.createFromData(bytes);
    };
    auto decoded = decode(*read.data);
    if (decoded) {
        slot = *decoded;
        const bool differs = reserializationDiffers(slot, *read.data);
        if (differs && updated)
            *updated = true;
        SVX_LOG_DEFAULT(kLogCategory, "Loaded message protection identity %@ from %s (updated: %s)", slot,
                        itemName, yesNo(differs));
        return;
    }
    SVX_LOG_ERROR(kLogCategory, "Could not load message protection identity from %s (error: %@)", itemName,
                  decoded.error());
    // A read that raced a write can give torn bytes: the item is read once more before it counts
    // as lost.
    CredentialRead again = readItem(itemName);
    if (!again.data) {
        SVX_LOG_DEFAULT(kLogCategory, " ** Failed to get velkor data the second time (error: %d)",
                        again.status);
    } else if (auto second = decode(*again.data)) {
        slot = *second;
        if (reserializationDiffers(slot, *again.data) && updated)
            *updated = true;
    }
    SVX_LOG_ERROR(kLogCategory, " ** Reloading identity %@ (Updated: %@)", itemName,
                  slot ? "SUCCEEDED" : "FAILED");
    if (slot)
        return;
    if (rebuilt)
        *rebuilt = true;
    // A new identity may take this item's place: what could not be read is kept beside it.
    const std::string aside = std::string(itemName) + "-unreadable";
    if (std::int32_t status = writeItem(aside, *read.data); status != platform::kCredentialStatusSuccess)
        SVX_LOG_ERROR(kLogCategory, "Could not keep the unreadable %s aside (error: %d)", itemName, status);
}

void SVXOrvaleRegistrationKeyManager::loadIfNeeded(bool withIdentities) {
    bool rebuilt = false;
    bool updated = false;
    if (!m_loaded.load()) {
        std::lock_guard readLock(m_keyPairReadLock);
        if (!m_loaded.load() && !m_readKeyPair)
            m_readKeyPair = m_copyKeyPair();
    }
    {
        std::lock_guard lock(m_lock);
        if (!m_loaded) {
            m_loaded = true;
            std::optional<platform::RegistrationKeyPairRead> read;
            {
                std::lock_guard readLock(m_keyPairReadLock);
                read.swap(m_readKeyPair);
            }
            // Read again when a purge or a migration check undid a load since the read above.
            platform::RegistrationKeyPairRead pair = read ? std::move(*read) : m_copyKeyPair();
            m_config.keyPair = pair.keys;
            m_config.signature = pair.signature.empty() ? std::nullopt : std::optional(pair.signature);
            m_config.isMigratedSignature = pair.isMigratedSignature;
            if (pair.needsMigration && isUnderFirstDataProtectionLock()) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " ******** Unable to get key pair, we're under lock, and this requires migration, we "
                    "need to migrate");
                detectMigrationNeeded();
                m_loaded = false;
            }
        }
        if (withIdentities && !m_identityLoaded) {
            m_identityLoaded = true;
            CredentialRead stored = readItem(kSVXMessageProtectionKeyItem);
            if (!stored.data)
                SVX_LOG_DEFAULT(kLogCategory,
                                " ** Unable to get velkor message protection data the first time (error: %d)",
                                stored.status);
            if (stored.status == platform::kCredentialStatusNeedsMigration &&
                isUnderFirstDataProtectionLock()) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " ******** We're under lock, and this requires migration, we need to migrate");
                detectMigrationNeeded();
            }
            if (m_detectedMigrationNeeded) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    " ** We're under first lock, and this requires migration, not doing anything here");
                m_identityLoaded = false;
            } else {
                CredentialRead unregistered = readItem(kSVXUnregisteredMessageProtectionKeyItem);
                if (!unregistered.data)
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        " ** Unable to get velkor unregistered message protection data the first time "
                        "(error: %d)",
                        unregistered.status);
                const std::int32_t failure = !readTellsWhatIsStored(stored.status) ? stored.status
                                             : !readTellsWhatIsStored(unregistered.status)
                                                 ? unregistered.status
                                                 : platform::kCredentialStatusSuccess;
                m_identityReadRefused = failure == platform::kCredentialStatusNotAvailable;
                if (failure != platform::kCredentialStatusSuccess) {
                    // An item out of reach is not an absent one: a rotation now would announce, and
                    // later save, a new identity over the stored one.
                    SVX_LOG_ERROR(kLogCategory,
                                  " ** Message protection identities not read (error: %d), reading them "
                                  "again at the next use",
                                  failure);
                    m_identityLoaded = false;
                } else {
                    decodeIdentity(stored, m_config.identity, kSVXMessageProtectionKeyItem, &rebuilt,
                                   &updated);
                    decodeIdentity(unregistered, m_config.unregisteredIdentity,
                                   kSVXUnregisteredMessageProtectionKeyItem, &rebuilt, &updated);
                }
                loadPairingIdentities(true);
                if (m_identityLoaded)
                    makeRotationDecision();
            }
        }
    }

    if (appBool(kSVXForceRefreshIdentityWithServerKey)) {
        setAppValue(kSVXForceRefreshIdentityWithServerKey, Value(false));
        SVX_LOG_DEFAULT(kLogCategory, "%s", kBannerLine);
        SVX_LOG_DEFAULT(kLogCategory,
                        " ********  DEFAULT SET TO FORCE IDENTITY REFRESH  *******************");
        SVX_LOG_DEFAULT(kLogCategory, "%s", kBannerLine);
        std::lock_guard lock(m_lock);
        if (!m_forcedRefreshSeen) {
            m_forcedRefreshSeen = true;
            updated = true;
        }
    }
    if (updated || rebuilt)
        save();
    if (updated) {
        SVX_LOG_DEFAULT(kLogCategory, "%s", kBannerLine);
        SVX_LOG_DEFAULT(kLogCategory,
                        " ************************  IDENTITY UPDATED  ************************");
        SVX_LOG_DEFAULT(kLogCategory, "%s", kBannerLine);
        std::lock_guard lock(m_lock);
        m_needsReRegister = true;
    }
    if (rebuilt) {
        SVX_LOG_DEFAULT(kLogCategory, "%s", kBannerLine);
        SVX_LOG_DEFAULT(kLogCategory,
                        " ***********************  IDENTITY RELOADED  ************************");
        SVX_LOG_DEFAULT(kLogCategory, "%s", kBannerLine);
        post(SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification);
    }
    setPurgeTimer();
}

void SVXOrvaleRegistrationKeyManager::saveIdentityItem(const Identity& identity, const char* itemName,
                                                       const char* what) {
    Value::Data bytes;
    auto serialized = m_collaborators.obrelle.appendSerialization
                          ? m_collaborators.obrelle.appendSerialization(*identity, bytes)
                          : platform::Result<void>(missingOperation());
    SVX_LOG_DEFAULT(kLogCategory, "Serialized %s message protection identity: %s (error: %@)", what,
                    yesNo(serialized.ok()),
                    serialized ? std::optional<platform::Error>() : serialized.error());
    if (serialized && !bytes.empty()) {
        if (std::int32_t status = writeItem(itemName, bytes); status != platform::kCredentialStatusSuccess)
            SVX_LOG_ERROR(kLogCategory,
                          " => Failed setting velkor data for %s message protection (error: %d)", what,
                          status);
    } else if (std::int32_t status = removeItem(itemName); status != platform::kCredentialStatusSuccess) {
        SVX_LOG_ERROR(kLogCategory, " => Failed removing velkor data for %s message protection (error: %d)",
                      what, status);
    }
}

void SVXOrvaleRegistrationKeyManager::save() {
    {
        std::lock_guard lock(m_lock);
        SVX_LOG_DEFAULT(kLogCategory, "Saving store: %@",
                        platform::format("identity %@, unregistered identity %@", m_config.identity,
                                         m_config.unregisteredIdentity));
        if (m_detectedMigrationNeeded) {
            SVX_LOG_DEFAULT(kLogCategory, "We need a velkor migration, not saving anything");
            return;
        }
        // Memory does not hold what the store does until the identities have been read.
        if (!m_identityLoaded) {
            SVX_LOG_DEFAULT(kLogCategory, "Message protection identities not read, not saving them");
            return;
        }
        if (m_config.identity)
            saveIdentityItem(m_config.identity, kSVXMessageProtectionKeyItem, "registered");
        if (m_config.unregisteredIdentity) {
            saveIdentityItem(m_config.unregisteredIdentity, kSVXUnregisteredMessageProtectionKeyItem,
                             "unregistered");
        } else if (std::int32_t status = removeItem(kSVXUnregisteredMessageProtectionKeyItem);
                   status != platform::kCredentialStatusSuccess) {
            SVX_LOG_ERROR(kLogCategory,
                          " => Failed removing velkor data for unregistered message protection (error: %d)",
                          status);
        }
    }
    setPurgeTimer();
}

void SVXOrvaleRegistrationKeyManager::generateIdentity(Identity& slot, std::int64_t dataProtectionClass) {
    std::lock_guard lock(m_lock);
    if (slot) {
        SVX_LOG_DEFAULT(kLogCategory, "Using existing message protection identity: %p", slot.get());
        return;
    }
    auto made = m_collaborators.obrelle.createWithProtectionClass
                    ? m_collaborators.obrelle.createWithProtectionClass(
                          platform::credentialProtectionClassForNumber(dataProtectionClass))
                    : platform::Result<Identity>(missingOperation());
    if (made) {
        slot = *made;
        SVX_LOG_DEFAULT(kLogCategory, "Created message protection identity: %p  (%@)", slot.get(), slot);
    } else {
        SVX_LOG_ERROR(
            kLogCategory,
            "ObrFullIdentityCreateWithProtClass failed to return a message protection identity!  (%@)",
            made.error());
    }
    save();
}

void SVXOrvaleRegistrationKeyManager::generateUnregisteredIdentity() {
    SVX_LOG_DEFAULT(kLogCategory, "Generating unregistered identity");
    std::lock_guard lock(m_lock);
    generateIdentity(m_config.unregisteredIdentity, kSVXDataProtectionClassD);
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::getPublicObrelleDataForIdentity(
    const Identity& identity) {
    if (!identity) {
        SVX_LOG_ERROR(kLogCategory, "No protection identity, not returning message protection data");
        return std::nullopt;
    }
    const auto& library = m_collaborators.obrelle;
    auto publicIdentity = library.publicIdentityCopyFromPrivate
                              ? library.publicIdentityCopyFromPrivate(*identity)
                              : platform::Result<platform::obrelle::PublicIdentityRef>(missingOperation());
    if (!publicIdentity) {
        SVX_LOG_ERROR(kLogCategory, "Failed to create public identity from full identity for public key (%@)",
                      publicIdentity.error());
        return std::nullopt;
    }
    Value::Data data;
    auto serialized = library.appendPublicSerialization
                          ? library.appendPublicSerialization(**publicIdentity, data)
                          : platform::Result<void>(missingOperation());
    if (!serialized) {
        SVX_LOG_ERROR(kLogCategory, "Failed to generate public identity data: %@    error: %@", Value(data),
                      serialized.error());
        return std::nullopt;
    }
    SVX_LOG_DEBUG(kLogCategory, "Returning public message protection data: %@ (%@)", Value(data), identity);
    return data;
}

void SVXOrvaleRegistrationKeyManager::purgeMap() {
    onMain([](SVXOrvaleRegistrationKeyManager& self) {
        if (self.m_purgeTimer)
            self.m_purgeTimer->invalidate();
        self.m_purgeTimer.reset();
    });
    std::lock_guard lock(m_lock);
    m_loaded = false;
    m_identityLoaded = false;
    m_config.keyPair.reset();
    m_config.signature.reset();
    m_config.identity.reset();
}

// ----- identities ----------------------------------------------------------------------------

SVXOrvaleRegistrationKeyManager::Identity SVXOrvaleRegistrationKeyManager::copyObrelleIdentity() {
    std::lock_guard lock(m_lock);
    loadIfNeeded(true);
    if (!m_config.identity) {
        SVX_LOG_ERROR(kLogCategory, "No protection identity, not returning message protection data");
        platform::Log::backtrace(kLogCategory);
    }
    return m_config.identity;
}

SVXOrvaleRegistrationKeyManager::Identity
SVXOrvaleRegistrationKeyManager::latestCopyObrelleIdentityForDataProtectionClass(
    std::int64_t dataProtectionClass) {
    std::lock_guard lock(m_lock);
    loadIfNeeded(true);
    std::int32_t status = 0;
    loadClassIdentityIfNeeded(dataProtectionClass, status);
    Identity identity = slotsForClass(dataProtectionClass).saved;
    if (!identity) {
        SVX_LOG_ERROR(kLogCategory, "No protection identity, not returning message protection data");
        platform::Log::backtrace(kLogCategory);
    }
    return identity;
}

SVXOrvaleRegistrationKeyManager::Identity SVXOrvaleRegistrationKeyManager::copyOldObrelleIdentity() {
    std::lock_guard lock(m_lock);
    loadIfNeeded(true);
    if (!m_config.oldIdentity)
        SVX_LOG_DEFAULT(kLogCategory, "No old protection identity, not returning message protection data");
    return m_config.oldIdentity;
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::publicObrelleData() {
    loadIfNeeded(true);
    Identity identity;
    {
        std::lock_guard lock(m_lock);
        identity = m_config.identity;
    }
    return getPublicObrelleDataForIdentity(identity);
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegister() {
    loadIfNeeded(true);
    Identity identity;
    {
        std::lock_guard lock(m_lock);
        identity = m_config.unregisteredIdentity ? m_config.unregisteredIdentity : m_config.identity;
    }
    return getPublicObrelleDataForIdentity(identity);
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassA() {
    std::lock_guard lock(m_lock);
    return getPublicObrelleDataForIdentity(
        latestCopyObrelleIdentityForDataProtectionClass(kSVXDataProtectionClassA));
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassC() {
    std::lock_guard lock(m_lock);
    return getPublicObrelleDataForIdentity(
        latestCopyObrelleIdentityForDataProtectionClass(kSVXDataProtectionClassC));
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::publicObrelleDataToRegisterForClassD() {
    std::lock_guard lock(m_lock);
    return getPublicObrelleDataForIdentity(
        latestCopyObrelleIdentityForDataProtectionClass(kSVXDataProtectionClassD));
}

void SVXOrvaleRegistrationKeyManager::purgeObrelleIdentity() {
    loadIfNeeded(true);
    purgeMap();
    if (std::int32_t status = removeItem(kSVXMessageProtectionKeyItem);
        status != platform::kCredentialStatusSuccess)
        SVX_LOG_ERROR(kLogCategory, "Failed purging message protection identity (error: %d)", status);
    loadIfNeeded(true);
}

bool SVXOrvaleRegistrationKeyManager::requiresVelkorMigration() {
    std::lock_guard lock(m_lock);
    return m_detectedMigrationNeeded;
}

// ----- registration key pair -----------------------------------------------------------------

std::shared_ptr<const platform::RSAKeyPair> SVXOrvaleRegistrationKeyManager::identityKeyPair() {
    std::lock_guard lock(m_lock);
    loadIfNeeded(false);
    return m_config.keyPair;
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::identityPrivateKey() {
    auto pair = identityKeyPair();
    if (!pair)
        return std::nullopt;
    return pair->privateKeyDER();
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::identityPublicKey() {
    auto pair = identityKeyPair();
    if (!pair)
        return std::nullopt;
    return pair->publicKeyDER();
}

std::optional<std::string> SVXOrvaleRegistrationKeyManager::keyPairSignature() {
    std::lock_guard lock(m_lock);
    loadIfNeeded(false);
    return m_config.signature;
}

bool SVXOrvaleRegistrationKeyManager::isMigratedKeyPairSignature() {
    std::lock_guard lock(m_lock);
    loadIfNeeded(false);
    return m_config.isMigratedSignature;
}

std::optional<Value::Data> SVXOrvaleRegistrationKeyManager::generateCSRForUserID(
    const std::optional<std::string>& userID) {
    auto pair = identityKeyPair();
    if (userID && pair) {
        const std::string commonName =
            platform::sha1HexString({reinterpret_cast<const std::uint8_t*>(userID->data()), userID->size()});
        auto request = platform::certificateRequest(commonName, *pair);
        if (request) {
            SVX_LOG_DEFAULT(kLogCategory, "Generated CSR: %@  with RSA public/private keypair",
                            Value(*request));
            return *request;
        }
        SVX_LOG_ERROR(kLogCategory, "Could not make the certificate request: %@", request.error());
    }
    SVX_LOG_ERROR(kLogCategory, "Failed generating CSR (userID: %@) (privateKey: %p) (publicKey: %@)", userID,
                  pair ? static_cast<const void*>(pair->key()) : nullptr, pair);
    return std::nullopt;
}

// ----- first unlock --------------------------------------------------------------------------

void SVXOrvaleRegistrationKeyManager::systemDidLeaveFirstDataProtectionLock() {
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory,
                    "System did leave first unlock, checking pending data protection migration: %@",
                    yesNo(m_detectedMigrationNeeded));
    if (!m_detectedMigrationNeeded) {
        SVX_LOG_DEFAULT(kLogCategory, "No migration needed");
        return;
    }
    m_detectedMigrationNeeded = false;
    SVX_LOG_DEFAULT(kLogCategory, "Migrating...");
    loadIfNeeded(true);
    SVX_LOG_DEFAULT(kLogCategory, "Done");
    post(SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete);
}

}  // namespace svx
