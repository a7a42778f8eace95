#include "daemon/identity/otr_key_storage.h"

#include <utility>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "daemon/core/service_controller.h"
#include "daemon/identity/otr_token.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/registration_key_pair.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "OTRStore";
constexpr const char* kOwnName = "OTRStore";
// Copies of unreadable items are never written over one another: the first free name of these.
constexpr int kMaxUnreadableCopies = 9;

std::string classString(std::uint32_t dataProtectionClass) {
    return SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass);
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

// The name of the copy-th kept-aside copy of an item: "<account>-unreadable", then "-unreadable-2"...
std::string unreadableCopyAccount(const std::string& account, int copy) {
    return copy == 1 ? account + "-unreadable" : platform::format("%@-unreadable-%d", account, copy);
}

}  // namespace

SVXOTRKeyStorage::Collaborators SVXOTRKeyStorage::sharedCollaborators() {
    return Collaborators{
        .credentialStore = []() -> platform::CredentialStore& { return platform::CredentialStore::shared(); },
        .systemMonitor = &platform::SystemMonitor::shared(),
        .notificationCenter = &platform::NotificationCenter::defaultCenter(),
        .dataProtectionClassForPushTopic = [](std::string_view pushTopic) -> std::uint32_t {
            auto service = SVXDServiceController::sharedInstance().serviceWithPushTopic(pushTopic);
            return service ? service->dataProtectionClass() : std::uint32_t{kSVXDataProtectionClassC};
        },
    };
}

SVXOTRKeyStorage& SVXOTRKeyStorage::sharedInstance() {
    static std::shared_ptr<SVXOTRKeyStorage>* instance =
        new std::shared_ptr<SVXOTRKeyStorage>(create(sharedCollaborators()));
    return **instance;
}

std::shared_ptr<SVXOTRKeyStorage> SVXOTRKeyStorage::create(Collaborators collaborators) {
    std::shared_ptr<SVXOTRKeyStorage> storage(new SVXOTRKeyStorage(std::move(collaborators)));
    platform::SystemMonitor& monitor = *storage->m_collaborators.systemMonitor;
    monitor.setActive(true);
    monitor.setWatchesDataProtectionLockState(true);
    monitor.addListener(storage);
    return storage;
}

SVXOTRKeyStorage::SVXOTRKeyStorage(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {}

SVXOTRKeyStorage::~SVXOTRKeyStorage() {
    m_collaborators.systemMonitor->removeListener(this);
    if (m_saveTimer)
        m_saveTimer->invalidate();
}

std::string SVXOTRKeyStorage::accountForDataProtectionClass(std::uint32_t dataProtectionClass) {
    return platform::format("%s-%@", kSVXOTRKeyStorageAccountPrefix, classString(dataProtectionClass));
}

int SVXOTRKeyStorage::slot(std::uint32_t dataProtectionClass) {
    return dataProtectionClass <= kSVXDataProtectionClassD ? static_cast<int>(dataProtectionClass) : -1;
}

void SVXOTRKeyStorage::lock() {
    m_lock.lock();
}

void SVXOTRKeyStorage::unlock() {
    m_lock.unlock();
}

bool SVXOTRKeyStorage::isUnderLock() const {
    return m_collaborators.systemMonitor->isUnderDataProtectionLock();
}

bool SVXOTRKeyStorage::isUnderFirstDataProtectionLock() const {
    return m_collaborators.systemMonitor->isUnderFirstDataProtectionLock();
}

bool SVXOTRKeyStorage::isSessionStoreAvailableForDataProtectionClass(std::uint32_t dataProtectionClass) {
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    const int index = slot(dataProtectionClass);
    return index >= 0 && m_isClassStoreAvailable[index];
}

// Loading.

void SVXOTRKeyStorage::loadIfNeeded() {
    std::lock_guard guard(m_lock);
    if (m_sessionKeyStorage)
        return;
    for (std::uint32_t dataProtectionClass :
         {std::uint32_t{kSVXDataProtectionClassC}, std::uint32_t{kSVXDataProtectionClassA},
          std::uint32_t{kSVXDataProtectionClassD}})
        loadStoreForDataProtectionClass(dataProtectionClass);
}

void SVXOTRKeyStorage::loadStoreForDataProtectionClass(std::uint32_t dataProtectionClass) {
    std::lock_guard guard(m_lock);
    const int index = slot(dataProtectionClass);
    if (dataProtectionClass == kSVXDataProtectionClassA && isUnderLock()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Device is under data protection lock, not loading class A session keys");
        m_isClassStoreAvailable[index] = false;
        return;
    }
    if (dataProtectionClass == kSVXDataProtectionClassC && isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Device is under first data protection lock, not loading class C session keys");
        m_isClassStoreAvailable[index] = false;
        return;
    }
    if (index >= 0 && m_isClassStoreAvailable[index]) {
        switch (dataProtectionClass) {
            case kSVXDataProtectionClassA:
                SVX_LOG_DEFAULT(kLogCategory, "Class A store is already loaded ignoring...");
                break;
            case kSVXDataProtectionClassC:
                SVX_LOG_DEFAULT(kLogCategory, "Class C store is already loaded ignoring...");
                break;
            default:
                SVX_LOG_DEFAULT(kLogCategory, "Class D store is already loaded ignoring...");
                break;
        }
        return;
    }
    if (!readStore(dataProtectionClass)) {
        if (index >= 0)
            m_isClassStoreAvailable[index] = false;
        return;
    }
    if (index >= 0)
        m_isClassStoreAvailable[index] = true;
    postAvailability(dataProtectionClass);
}

bool SVXOTRKeyStorage::readStore(std::uint32_t dataProtectionClass) {
    const std::string name = classString(dataProtectionClass);
    const platform::CredentialRead read = m_collaborators.credentialStore().readItem(
        platform::kSVXVelkorServiceName, accountForDataProtectionClass(dataProtectionClass));
    if (read.status == platform::kCredentialStatusNotAvailable) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Device is under data protection lock, not loading class %@ session keys", name);
        return false;
    }
    if (!read.data) {
        if (read.status == platform::kCredentialStatusItemNotFound) {
            m_unread.erase(dataProtectionClass);
            SVX_LOG_DEFAULT(kLogCategory, "Did not find class %@ store to load", name);
        } else {
            // The item may be sound: it is left as it is, and the class is not written, until a
            // read succeeds.
            m_unread[dataProtectionClass] = std::nullopt;
            SVX_LOG_ERROR(kLogCategory,
                          "Could not read the class %@ session store (error: %d); it is kept and not written",
                          name, read.status);
        }
        return true;
    }

    SessionMap loaded;
    bool whole = false;
    if (auto decoded = platform::plist::decode(*read.data); decoded.ok()) {
        if (const platform::Value::Dict* entries = decoded->asDict()) {
            whole = true;
            for (const auto& [token, text] : *entries) {
                const std::string* hex = text.asString();
                std::optional<platform::Value::Data> bytes =
                    hex ? platform::VroDataFromHexString(*hex) : std::nullopt;
                if (token.empty() || !bytes || bytes->empty()) {
                    whole = false;
                    continue;
                }
                loaded.emplace(token, std::move(*bytes));
            }
        }
    }
    if (whole) {
        m_unread.erase(dataProtectionClass);
    } else {
        SVX_LOG_ERROR(kLogCategory,
                      "The class %@ session store could not be read in whole (%zu sessions read)", name,
                      loaded.size());
        if (keepUnreadableAside(dataProtectionClass, *read.data))
            m_unread.erase(dataProtectionClass);
        else
            m_unread[dataProtectionClass] = *read.data;
    }
    if (loaded.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "Did not find class %@ store to load", name);
        return true;
    }

    // What was stored or removed since the class was last written is newer than the item.
    SessionMap merged = loaded;
    if (auto removed = m_removedSinceWrite.find(dataProtectionClass); removed != m_removedSinceWrite.end())
        for (const std::string& token : removed->second)
            merged.erase(token);
    if (m_sessionKeyStorage)
        if (auto held = m_sessionKeyStorage->find(dataProtectionClass); held != m_sessionKeyStorage->end())
            for (const auto& [token, bytes] : held->second)
                merged.insert_or_assign(token, bytes);
    const bool changed = merged != loaded;
    if (!m_sessionKeyStorage)
        m_sessionKeyStorage.emplace();
    if (merged.empty()) {
        m_sessionKeyStorage->erase(dataProtectionClass);
        m_emptiedClasses.insert(dataProtectionClass);
    } else {
        (*m_sessionKeyStorage)[dataProtectionClass] = std::move(merged);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Loaded stored class %@ session store", name);
    if (changed)
        setSaveTimer();
    return true;
}

bool SVXOTRKeyStorage::keepUnreadableAside(std::uint32_t dataProtectionClass,
                                           const platform::Value::Data& bytes) {
    platform::CredentialStore& store = m_collaborators.credentialStore();
    const std::string account = accountForDataProtectionClass(dataProtectionClass);
    for (int copy = 1; copy <= kMaxUnreadableCopies; ++copy) {
        const std::string aside = unreadableCopyAccount(account, copy);
        const platform::CredentialRead existing = store.readItem(platform::kSVXVelkorServiceName, aside);
        if (existing.data && *existing.data == bytes)
            return true;
        if (existing.data || existing.status != platform::kCredentialStatusItemNotFound)
            continue;
        const auto written = store.setItem(platform::kSVXVelkorServiceName, aside, bytes,
                                           platform::credentialProtectionClassForNumber(dataProtectionClass));
        if (written.ok()) {
            SVX_LOG_DEFAULT(kLogCategory, "Kept the unreadable class %@ session store aside as %@",
                            classString(dataProtectionClass), aside);
            return true;
        }
        SVX_LOG_ERROR(kLogCategory, "Could not keep the unreadable class %@ session store aside (error: %d)",
                      classString(dataProtectionClass), platform::credentialStatusOf(written));
        return false;
    }
    SVX_LOG_ERROR(kLogCategory, "Could not keep the unreadable class %@ session store aside: no free copy",
                  classString(dataProtectionClass));
    return false;
}

void SVXOTRKeyStorage::removeUnreadableCopies(std::uint32_t dataProtectionClass) {
    platform::CredentialStore& store = m_collaborators.credentialStore();
    const std::string account = accountForDataProtectionClass(dataProtectionClass);
    for (int copy = 1; copy <= kMaxUnreadableCopies; ++copy) {
        const std::string aside = unreadableCopyAccount(account, copy);
        if (const auto removed = store.removeItem(platform::kSVXVelkorServiceName, aside); !removed.ok())
            SVX_LOG_ERROR(kLogCategory,
                          "Could not remove %@, a copy of a damaged class %@ session store (error: %d)",
                          aside, classString(dataProtectionClass), platform::credentialStatusOf(removed));
    }
}

void SVXOTRKeyStorage::postAvailability(std::uint32_t dataProtectionClass) {
    m_collaborators.notificationCenter->post(
        SVXOTRKeyStorageClassStorageIsAvailableNotification, this,
        platform::Value(platform::Value::Dict{{SVXOTRKeyStorageClassKey, classString(dataProtectionClass)}}));
}

// Keys.

std::optional<std::uint32_t> SVXOTRKeyStorage::storeClassForToken(std::string_view token) const {
    std::optional<std::string> topic = SVXOTRTopicFromTokenQuietly(token);
    if (!topic) {
        SVX_LOG_ERROR(kLogCategory, "OTRStore: invalid OTR token %@", token);
        return std::nullopt;
    }
    if (*topic == kSVXOTRReservedTopic)
        return kSVXDataProtectionClassC;
    return m_collaborators.dataProtectionClassForPushTopic(*topic);
}

std::optional<platform::Value::Data> SVXOTRKeyStorage::sessionKeyForToken(const std::string& token) {
    if (token.empty())
        return std::nullopt;
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    return objectForKey(token);
}

std::optional<platform::Value::Data> SVXOTRKeyStorage::objectForKey(const std::string& token) {
    if (!m_sessionKeyStorage)
        return std::nullopt;
    const std::optional<std::uint32_t> dataProtectionClass = storeClassForToken(token);
    if (!dataProtectionClass) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Missing service in token, can't retrieve session key", kOwnName);
        return std::nullopt;
    }
    auto map = m_sessionKeyStorage->find(*dataProtectionClass);
    if (map == m_sessionKeyStorage->end())
        return std::nullopt;
    auto entry = map->second.find(token);
    if (entry == map->second.end())
        return std::nullopt;
    SVX_LOG_DEFAULT(kLogCategory, "Found session key %p for topic %@", entry->second.data(),
                    SVXOTRTopicFromTokenQuietly(token));
    return entry->second;
}

void SVXOTRKeyStorage::storeSessionKey(const std::optional<platform::Value::Data>& sessionKey,
                                       const std::string& token) {
    if (token.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Storing session key for %@.", token);
    dropWaitingSessionKey(token);
    if (!sessionKey || sessionKey->empty()) {
        removeSessionKeyForToken(token);
        return;
    }
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    setObject(*sessionKey, token);
    setSaveTimer();
}

void SVXOTRKeyStorage::storeSessionKeyBeforeNextSave(const std::string& token, SessionSerializer serialize) {
    if (token.empty() || !serialize)
        return;
    {
        std::lock_guard waiting(m_waitingLock);
        if (!m_waitingForSave.try_emplace(token, std::move(serialize)).second)
            return;
    }
    setSaveTimer();
}

// A key stored or removed outright is newer than what waits for the save.
void SVXOTRKeyStorage::dropWaitingSessionKey(const std::string& token) {
    std::lock_guard waiting(m_waitingLock);
    m_waitingForSave.erase(token);
}

void SVXOTRKeyStorage::takeWaitingSessionKeys() {
    std::map<std::string, SessionSerializer, std::less<>> waiting;
    {
        std::lock_guard guard(m_waitingLock);
        waiting.swap(m_waitingForSave);
    }
    for (auto& [token, serialize] : waiting) {
        std::optional<platform::Value::Data> bytes = serialize();
        if (!bytes || bytes->empty())
            continue;
        std::lock_guard guard(m_lock);
        // A key removed meanwhile stays removed.
        const std::optional<std::uint32_t> dataProtectionClass = storeClassForToken(token);
        if (!m_sessionKeyStorage || !dataProtectionClass)
            continue;
        const auto map = m_sessionKeyStorage->find(*dataProtectionClass);
        if (map != m_sessionKeyStorage->end() && map->second.contains(token))
            setObject(*bytes, token);
    }
}

void SVXOTRKeyStorage::setObject(const platform::Value::Data& sessionKey, const std::string& token) {
    const std::optional<std::uint32_t> dataProtectionClass = storeClassForToken(token);
    if (!dataProtectionClass) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Missing service in token, can't store session key", kOwnName);
        return;
    }
    if (!m_sessionKeyStorage)
        m_sessionKeyStorage.emplace();
    (*m_sessionKeyStorage)[*dataProtectionClass].insert_or_assign(token, sessionKey);
    if (auto removed = m_removedSinceWrite.find(*dataProtectionClass); removed != m_removedSinceWrite.end())
        removed->second.erase(token);
}

void SVXOTRKeyStorage::removeSessionKeyForToken(const std::string& token) {
    if (token.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Removing session key for %@.", token);
    dropWaitingSessionKey(token);
    std::lock_guard guard(m_lock);
    loadIfNeeded();
    removeObjectForKey(token);
    setSaveTimer();
}

void SVXOTRKeyStorage::removeObjectForKey(const std::string& token) {
    if (!m_sessionKeyStorage)
        return;
    const std::optional<std::uint32_t> dataProtectionClass = storeClassForToken(token);
    if (!dataProtectionClass) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Missing service in token, can't remove session key", kOwnName);
        return;
    }
    // Remembered until the class is written, so that a load of its item does not bring it back.
    m_removedSinceWrite[*dataProtectionClass].insert(token);
    auto map = m_sessionKeyStorage->find(*dataProtectionClass);
    if (map == m_sessionKeyStorage->end())
        return;
    map->second.erase(token);
    if (map->second.empty()) {
        m_sessionKeyStorage->erase(map);
        m_emptiedClasses.insert(*dataProtectionClass);
    }
}

void SVXOTRKeyStorage::removeSessionKeyForAllTokenFromMainQueue() {
    SVX_LOG_DEFAULT(kLogCategory, "removeSessionKeyForAllTokenFromMainQueue");
    {
        std::lock_guard waiting(m_waitingLock);
        m_waitingForSave.clear();
    }
    std::lock_guard guard(m_lock);
    m_sessionKeyStorage.reset();
    m_emptiedClasses.clear();
    m_removedSinceWrite.clear();
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up velkor");
    platform::Queue::main().async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->m_saveTimer) {
            self->m_saveTimer->invalidate();
            self->m_saveTimer.reset();
        }
    });
    for (std::uint32_t dataProtectionClass :
         {std::uint32_t{kSVXDataProtectionClassA}, std::uint32_t{kSVXDataProtectionClassC},
          std::uint32_t{kSVXDataProtectionClassD}}) {
        // The copies of damaged items hold private keys too: they go with the sessions.
        removeUnreadableCopies(dataProtectionClass);
        // An item the store failed to read may be sound and is left; damaged bytes go with their copies.
        if (auto unread = m_unread.find(dataProtectionClass); unread != m_unread.end()) {
            if (!unread->second) {
                SVX_LOG_ERROR(kLogCategory, "Not removing the class %@ session store: it could not be read",
                              classString(dataProtectionClass));
                continue;
            }
            m_unread.erase(unread);
        }
        saveStoreForDataProtectionClass(dataProtectionClass);
    }
    for (bool& available : m_isClassStoreAvailable)
        available = false;
}

// Saving.

void SVXOTRKeyStorage::setSaveTimer() {
    platform::Queue::main().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->m_saveTimer && self->m_saveTimer->isValid()) {
            self->m_saveTimer->setNextFire(kSVXOTRKeyStorageSaveDelay);
            return;
        }
        self->m_saveTimer = platform::Timer::create(
            platform::Queue::main(), kSVXOTRKeyStorageSaveDelay, false,
            [weak] {
                if (auto owner = weak.lock())
                    owner->saveNow();
            },
            platform::Timer::Options{.name = kSVXOTRKeyStorageSaveTimerName, .wakesDevice = false});
    });
}

void SVXOTRKeyStorage::saveNow() {
    SVX_LOG_DEFAULT(kLogCategory, "Saving now");
    takeWaitingSessionKeys();
    platform::Queue::main().async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->m_saveTimer) {
            self->m_saveTimer->invalidate();
            self->m_saveTimer.reset();
        }
    });
    save();
}

bool SVXOTRKeyStorage::mayWrite(std::uint32_t dataProtectionClass) {
    const int index = slot(dataProtectionClass);
    if (index < 0 || !m_isClassStoreAvailable[index]) {
        // Its item has not been read: writing would replace what is stored with part of it.
        SVX_LOG_DEFAULT(kLogCategory, "Not saving the class %@ session store: it has not been loaded",
                        classString(dataProtectionClass));
        return false;
    }
    auto unread = m_unread.find(dataProtectionClass);
    if (unread == m_unread.end())
        return true;
    if (unread->second) {
        if (keepUnreadableAside(dataProtectionClass, *unread->second))
            m_unread.erase(unread);
    } else {
        readStore(dataProtectionClass);
    }
    if (!m_unread.contains(dataProtectionClass))
        return true;
    SVX_LOG_ERROR(kLogCategory, "Not saving the class %@ session store: its stored item could not be read",
                  classString(dataProtectionClass));
    return false;
}

void SVXOTRKeyStorage::save() {
    std::lock_guard guard(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Saving OTR session key store");
    std::set<std::uint32_t> classes = m_emptiedClasses;
    if (m_sessionKeyStorage)
        for (const auto& [dataProtectionClass, map] : *m_sessionKeyStorage)
            classes.insert(dataProtectionClass);
    for (std::uint32_t dataProtectionClass : classes) {
        if (!mayWrite(dataProtectionClass))
            continue;
        if (saveStoreForDataProtectionClass(dataProtectionClass)) {
            m_emptiedClasses.erase(dataProtectionClass);
            m_removedSinceWrite.erase(dataProtectionClass);
        }
    }
}

bool SVXOTRKeyStorage::saveStoreForDataProtectionClass(std::uint32_t dataProtectionClass) {
    std::lock_guard guard(m_lock);
    platform::Value::Dict entries;
    if (m_sessionKeyStorage)
        if (auto map = m_sessionKeyStorage->find(dataProtectionClass); map != m_sessionKeyStorage->end())
            for (const auto& [token, bytes] : map->second)
                // A token that a property list cannot carry (not UTF-8) is left out.
                if (!token.empty() && !bytes.empty() &&
                    platform::plist::encodeBinary(platform::Value(token)).ok())
                    entries.emplace(token, platform::VroHexStringFromData(bytes));
    platform::CredentialStore& store = m_collaborators.credentialStore();
    const std::string account = accountForDataProtectionClass(dataProtectionClass);
    bool success = false;
    if (entries.empty()) {
        success = store.removeItem(platform::kSVXVelkorServiceName, account).ok();
    } else if (auto encoded = platform::plist::encodeBinary(platform::Value(std::move(entries)));
               encoded.ok()) {
        success = store
                      .setItem(platform::kSVXVelkorServiceName, account, *encoded,
                               platform::credentialProtectionClassForNumber(dataProtectionClass))
                      .ok();
    }
    SVX_LOG_DEFAULT(kLogCategory, "Saving OTR session class %@ store (Success: %@)",
                    classString(dataProtectionClass), yesNo(success));
    return success;
}

// Lock state.

void SVXOTRKeyStorage::systemDidLeaveFirstDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory, "Device first unlocked");
    loadStoreForDataProtectionClass(kSVXDataProtectionClassC);
}

void SVXOTRKeyStorage::systemDidLeaveDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory, "Device unlocked");
    bool loaded = false;
    {
        std::lock_guard guard(m_lock);
        loaded = m_isClassStoreAvailable[kSVXDataProtectionClassA];
        if (!loaded)
            loadStoreForDataProtectionClass(kSVXDataProtectionClassA);
    }
    // Saved without the lock: the waiting keys are serialized by their sessions' owner, which
    // takes its own locks before this storage's.
    if (loaded) {
        saveNow();
        postAvailability(kSVXDataProtectionClassA);
    }
}

void SVXOTRKeyStorage::systemDidEnterDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory, "Device locked");
    saveNow();
}

}  // namespace svx
