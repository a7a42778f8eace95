#include "daemon/identity/public_key_storage.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/identity/encryption_controller.h"
#include "daemon/identity/peer_id_manager.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/registration_key_pair.h"

namespace svx {

using platform::Value;
using Data = SVXPublicKeyStorage::Data;

namespace {

constexpr const char* kLogCategory = "PublicKeyStorage";
constexpr const char* kUnreadableSuffix = "-unreadable";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Keys learned for one's own URI are also personal keys, except on the text-messaging service.
bool isOwnTriple(const std::string& fromURI, const std::string& forURI, const std::string& service) {
    return equalsIgnoringCase(fromURI, forURI) &&
           !equalsIgnoringCase(service, SVXPublicKeyStorage::kTextMessagingService);
}

std::string entryKey(const std::string& fromURI, const std::string& forURI, const std::string& service) {
    return platform::format("%@-%@-%@", fromURI, forURI, service);
}

Value bytes(const Data& data) {
    return Value(data);
}

Value optionalBytes(const std::optional<Data>& data) {
    return data ? Value(*data) : Value();
}

Value tokenList(const std::optional<std::map<Data, Data>>& keys) {
    Value::Array tokens;
    if (keys)
        for (const auto& [token, key] : *keys)
            tokens.emplace_back(platform::redactedTokenForLog(token));
    return Value(std::move(tokens));
}

Value uniqueIDMapValue(const std::optional<std::map<std::string, Data>>& map) {
    if (!map)
        return Value();
    Value::Dict described;
    for (const auto& [uniqueID, token] : *map)
        described.emplace(uniqueID, Value(platform::redactedTokenForLog(token)));
    return Value(std::move(described));
}

const std::string& itemName() {
    static const std::string name =
        platform::registrationVelkorItemName(std::nullopt, SVXPublicKeyStorage::kPersonalKeyCacheItemName);
    return name;
}

struct SharedLookup {
    std::mutex mutex;
    std::function<std::optional<std::string>(const Data&)> deviceIDForPushToken;
};

SharedLookup& sharedLookup() {
    static SharedLookup* lookup = new SharedLookup();
    return *lookup;
}

}  // namespace

// ----- construction and wiring ---------------------------------------------------------------

void SVXPublicKeyStorage::setSharedDeviceIDForPushToken(
    std::function<std::optional<std::string>(const Data&)> lookup) {
    auto& shared = sharedLookup();
    std::lock_guard lock(shared.mutex);
    shared.deviceIDForPushToken = std::move(lookup);
}

bool SVXPublicKeyStorage::hasSharedDeviceIDForPushToken() {
    auto& shared = sharedLookup();
    std::lock_guard lock(shared.mutex);
    return static_cast<bool>(shared.deviceIDForPushToken);
}

SVXPublicKeyStorage::Collaborators SVXPublicKeyStorage::sharedCollaborators() {
    Collaborators c;
    // Looked up at each call, so that the store follows the store a test installs.
    c.credentialStore = []() -> platform::CredentialStore& { return platform::CredentialStore::shared(); };
    c.systemMonitor = &platform::SystemMonitor::shared();
    c.deviceIDForPushToken = [](const Data& token) -> std::optional<std::string> {
        std::function<std::optional<std::string>(const Data&)> lookup;
        {
            auto& shared = sharedLookup();
            std::lock_guard lock(shared.mutex);
            lookup = shared.deviceIDForPushToken;
        }
        return lookup ? lookup(token) : std::nullopt;
    };
    c.hasPeerTokensForURI = [](const std::string& forURI, const std::string& fromURI,
                               const std::string& service) {
        return !SVXPeerIDManager::sharedInstance().peerTokensForURI(forURI, fromURI, service).empty();
    };
    c.checkThreadPriority = [](SVXMessagePriority priority) {
        SVXEncryptionController::sharedInstance().checkThreadPriority(priority);
    };
    c.publicIdentityCreateFromData = platform::obrelle::Library::linked().publicIdentityCreateFromData;
    return c;
}

SVXPublicKeyStorage& SVXPublicKeyStorage::sharedInstance() {
    static SVXPublicKeyStorage* instance = new SVXPublicKeyStorage(sharedCollaborators());
    return *instance;
}

SVXPublicKeyStorage::SVXPublicKeyStorage(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    monitor().setActive(true);
    monitor().setWatchesDataProtectionLockState(true);
}

SVXPublicKeyStorage::~SVXPublicKeyStorage() {
    m_alive.reset();
    if (m_saveTimer)
        m_saveTimer->invalidate();
}

platform::SystemMonitor& SVXPublicKeyStorage::monitor() const {
    return m_collaborators.systemMonitor ? *m_collaborators.systemMonitor : platform::SystemMonitor::shared();
}

bool SVXPublicKeyStorage::isUnderFirstDataProtectionLock() const {
    return monitor().isUnderFirstDataProtectionLock();
}

// ----- peer keys -----------------------------------------------------------------------------

SVXPublicKeyCacheEntry* SVXPublicKeyStorage::entryFromURI(const std::string& fromURI,
                                                          const std::string& forURI,
                                                          const std::string& forService) {
    if (fromURI.empty() || forURI.empty())
        return nullptr;
    Lock lock(m_lock);
    if (!m_publicKeyStorage)
        m_publicKeyStorage.emplace();
    auto [it, created] = m_publicKeyStorage->try_emplace(entryKey(fromURI, forURI, forService));
    if (created) {
        it->second.fromURI = fromURI;
        it->second.forURI = forURI;
        it->second.forService = forService;
    }
    return &it->second;
}

SVXPublicKeyCacheEntry* SVXPublicKeyStorage::existingEntryFromURI(const std::string& fromURI,
                                                                  const std::string& forURI,
                                                                  const std::string& forService) {
    if (fromURI.empty() || forURI.empty())
        return nullptr;
    Lock lock(m_lock);
    if (!m_publicKeyStorage)
        return nullptr;
    auto it = m_publicKeyStorage->find(entryKey(fromURI, forURI, forService));
    return it == m_publicKeyStorage->end() ? nullptr : &it->second;
}

void SVXPublicKeyStorage::storePublicKey(const Data& key, const Data& token, const std::string& forURI,
                                         const std::string& fromURI, const std::string& forService) {
    SVX_LOG_DEFAULT(kLogCategory, "Storing key: %@ for token: %@  fromURI: %@  forURI: %@  forService: %@",
                    bytes(key), platform::redactedTokenForLog(token), fromURI, forURI, forService);
    if (token.empty())
        return;
    if (key.empty()) {
        removePublicKeyForToken(token, forURI, fromURI, forService);
        return;
    }
    {
        Lock lock(m_lock);
        if (isOwnTriple(fromURI, forURI, forService))
            storePersonalPublicKey(key, token, std::nullopt);
        if (SVXPublicKeyCacheEntry* entry = entryFromURI(fromURI, forURI, forService))
            entry->map[token] = key;
    }
    purgeOrphanedKeysToThreshold();
}

void SVXPublicKeyStorage::removePublicKeyForToken(const Data& token, const std::string& forURI,
                                                  const std::string& fromURI, const std::string& forService) {
    SVX_LOG_DEFAULT(kLogCategory, "Removing key for token: %@   fromURI: %@  forURI: %@  forService: %@",
                    platform::redactedTokenForLog(token), fromURI, forURI, forService);
    if (token.empty())
        return;
    Lock lock(m_lock);
    // An entry made here would only be dropped again by the purge below: look up, never create.
    if (SVXPublicKeyCacheEntry* entry = existingEntryFromURI(fromURI, forURI, forService))
        entry->map.erase(token);
    purgeEntryIfNecessaryWithFromURI(fromURI, forURI, forService, token);
}

void SVXPublicKeyStorage::purgeEntryIfNecessaryWithFromURI(const std::string& fromURI,
                                                           const std::string& forURI,
                                                           const std::string& forService, const Data& token) {
    Lock lock(m_lock);
    if (isOwnTriple(fromURI, forURI, forService)) {
        loadIfNeeded();
        if (m_personalKeyStorage) {
            m_personalKeyStorage->erase(token);
            if (m_personalKeyStorage->empty())
                m_personalKeyStorage.reset();
        }
        updateUniqueIDToTokenMap();
        setSaveTimer();
    }
    SVXPublicKeyCacheEntry* entry = existingEntryFromURI(fromURI, forURI, forService);
    if (entry && entry->map.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "No longer have any keys for fromURI %@ forURI %@", fromURI, forURI);
        m_publicKeyStorage->erase(entryKey(fromURI, forURI, forService));
        if (m_publicKeyStorage->empty())
            m_publicKeyStorage.reset();
    }
}

void SVXPublicKeyStorage::purgeOrphanedKeysToThreshold() {
    Lock lock(m_lock);
    std::size_t count = m_publicKeyStorage ? m_publicKeyStorage->size() : 0;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Checking whether there are keys we need to purge. Count is %lu, thresh is %lu",
                    static_cast<unsigned long>(count), static_cast<unsigned long>(kPeerEntryThreshold));
    if (count <= kPeerEntryThreshold)
        return;
    std::vector<std::string> snapshot;
    snapshot.reserve(count);
    for (const auto& [key, entry] : *m_publicKeyStorage)
        snapshot.push_back(key);
    for (const std::string& key : snapshot) {
        if (count <= kPeerEntryThreshold)
            break;
        auto it = m_publicKeyStorage->find(key);
        if (it == m_publicKeyStorage->end())
            continue;
        const SVXPublicKeyCacheEntry& entry = it->second;
        SVX_LOG_DEFAULT(kLogCategory, "Examining forURI %@ fromURI %@ for purge", entry.forURI,
                        entry.fromURI);
        // Without the peer ID cache every entry counts as having a session: nothing is trimmed.
        const bool hasTokens =
            !m_collaborators.hasPeerTokensForURI ||
            m_collaborators.hasPeerTokensForURI(entry.forURI, entry.fromURI, entry.forService);
        if (hasTokens)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "Found a key without a session fromURI: %@ forURI: %@ forService: %@",
                        entry.fromURI, entry.forURI, entry.forService);
        m_publicKeyStorage->erase(it);
        --count;
    }
    if (m_publicKeyStorage->empty())
        m_publicKeyStorage.reset();
    SVX_LOG_DEFAULT(kLogCategory, "After purge count is %lu", static_cast<unsigned long>(count));
}

std::optional<Data> SVXPublicKeyStorage::publicKeyInternal(const Data& token, const std::string& forURI,
                                                           const std::string& fromURI,
                                                           const std::string& forService) {
    Lock lock(m_lock);
    const SVXPublicKeyCacheEntry* entry = existingEntryFromURI(fromURI, forURI, forService);
    if (!entry)
        return std::nullopt;
    auto it = entry->map.find(token);
    return it == entry->map.end() ? std::nullopt : std::optional(it->second);
}

std::optional<Data> SVXPublicKeyStorage::publicKeyForToken(const Data& token, const std::string& forURI,
                                                           const std::string& fromURI,
                                                           const std::string& forService) {
    std::optional<Data> key = publicKeyInternal(token, forURI, fromURI, forService);
    SVX_LOG_DEFAULT(kLogCategory, "Found key: %@ for token: %@  fromURI: %@ forURI: %@ forService: %@",
                    optionalBytes(key), platform::redactedTokenForLog(token), fromURI, forURI, forService);
    return key;
}

bool SVXPublicKeyStorage::hasPublicKeyForToken(const Data& token, const std::string& forURI,
                                               const std::string& fromURI, const std::string& forService) {
    return publicKeyForToken(token, forURI, fromURI, forService).has_value();
}

platform::obrelle::PublicIdentityRef SVXPublicKeyStorage::copyPublicIdentityForToken(
    const Data& token, const std::string& forURI, const std::string& fromURI, const std::string& forService,
    SVXMessagePriority priority) {
    if (m_collaborators.checkThreadPriority)
        m_collaborators.checkThreadPriority(priority);
    return identityFromKey(publicKeyForToken(token, forURI, fromURI, forService));
}

platform::obrelle::PublicIdentityRef SVXPublicKeyStorage::identityFromKey(const std::optional<Data>& key) {
    if (!key || !m_collaborators.publicIdentityCreateFromData)
        return nullptr;
    auto identity = m_collaborators.publicIdentityCreateFromData(*key);
    if (!identity) {
        // The stored key stays: it may be one a later library understands.
        SVX_LOG_ERROR(kLogCategory, "Failed creating public identity from data: %@  (Error: %@)", bytes(*key),
                      identity.error());
        return nullptr;
    }
    return *identity;
}

// ----- personal keys -------------------------------------------------------------------------

void SVXPublicKeyStorage::storePersonalPublicKey(const Data& key, const Data& token,
                                                 const std::optional<std::string>& uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Storing personal key: %@ for token: %@ for uniqueID: %@", bytes(key),
                    platform::redactedTokenForLog(token), uniqueID);
    if (token.empty())
        return;
    {
        Lock lock(m_lock);
        loadIfNeeded();
        std::optional<std::string> deviceID = uniqueID;
        if ((!deviceID || deviceID->empty()) && m_collaborators.deviceIDForPushToken)
            deviceID = m_collaborators.deviceIDForPushToken(token);
        if (!deviceID || deviceID->empty())
            return;
        if (!key.empty()) {
            if (!m_personalKeyStorage)
                m_personalKeyStorage.emplace();
            (*m_personalKeyStorage)[token] = key;
            if (!m_uniqueIDToPushTokenMap)
                m_uniqueIDToPushTokenMap.emplace();
            (*m_uniqueIDToPushTokenMap)[*deviceID] = token;
        } else {
            if (m_personalKeyStorage) {
                m_personalKeyStorage->erase(token);
                if (m_personalKeyStorage->empty())
                    m_personalKeyStorage.reset();
            }
            if (m_uniqueIDToPushTokenMap) {
                m_uniqueIDToPushTokenMap->erase(*deviceID);
                if (m_uniqueIDToPushTokenMap->empty())
                    m_uniqueIDToPushTokenMap.reset();
            }
        }
        SVX_LOG_DEFAULT(kLogCategory, "UniqueIDToPushTokenMap STORE: %@",
                        uniqueIDMapValue(m_uniqueIDToPushTokenMap));
    }
    setSaveTimer();
}

std::optional<Data> SVXPublicKeyStorage::personalPublicKeyForToken(const Data& token) {
    Lock lock(m_lock);
    loadIfNeeded();
    std::optional<Data> key;
    if (m_personalKeyStorage)
        if (auto it = m_personalKeyStorage->find(token); it != m_personalKeyStorage->end())
            key = it->second;
    SVX_LOG_DEFAULT(kLogCategory, " => Returning personal key: %@ for token: %@ (tokens: %@)",
                    optionalBytes(key), platform::redactedTokenForLog(token),
                    tokenList(m_personalKeyStorage));
    return key;
}

std::optional<Data> SVXPublicKeyStorage::personalPublicKeyForUniqueID(const std::string& uniqueID) {
    Lock lock(m_lock);
    loadIfNeeded();
    std::optional<Data> key;
    if (m_uniqueIDToPushTokenMap && m_personalKeyStorage)
        if (auto token = m_uniqueIDToPushTokenMap->find(uniqueID); token != m_uniqueIDToPushTokenMap->end())
            if (auto it = m_personalKeyStorage->find(token->second); it != m_personalKeyStorage->end())
                key = it->second;
    SVX_LOG_DEFAULT(kLogCategory, " => Returning personal key: %@ for uniqueID: %@ (tokens: %@)",
                    optionalBytes(key), uniqueID, tokenList(m_personalKeyStorage));
    return key;
}

std::optional<Data> SVXPublicKeyStorage::pushTokenForUniqueID(const std::string& uniqueID) const {
    Lock lock(m_lock);
    if (!m_uniqueIDToPushTokenMap)
        return std::nullopt;
    auto it = m_uniqueIDToPushTokenMap->find(uniqueID);
    return it == m_uniqueIDToPushTokenMap->end() ? std::nullopt : std::optional(it->second);
}

platform::obrelle::PublicIdentityRef SVXPublicKeyStorage::copyPersonalPublicIdentityForUniqueID(
    const std::string& uniqueID, SVXMessagePriority priority) {
    if (m_collaborators.checkThreadPriority)
        m_collaborators.checkThreadPriority(priority);
    return identityFromKey(personalPublicKeyForUniqueID(uniqueID));
}

void SVXPublicKeyStorage::updateUniqueIDToTokenMap() {
    Lock lock(m_lock);
    loadIfNeeded();
    if (m_personalKeyStorage && m_uniqueIDToPushTokenMap) {
        std::vector<std::string> snapshot;
        for (const auto& [uniqueID, token] : *m_uniqueIDToPushTokenMap)
            snapshot.push_back(uniqueID);
        for (const std::string& uniqueID : snapshot)
            if (!m_personalKeyStorage->contains(m_uniqueIDToPushTokenMap->at(uniqueID)))
                m_uniqueIDToPushTokenMap->erase(uniqueID);
        if (m_uniqueIDToPushTokenMap->empty())
            m_uniqueIDToPushTokenMap.reset();
    } else if (!m_personalKeyStorage) {
        m_uniqueIDToPushTokenMap.reset();
    }
    SVX_LOG_DEFAULT(kLogCategory, "UniqueIDToPushTokenMap UPDATE: %@",
                    uniqueIDMapValue(m_uniqueIDToPushTokenMap));
}

void SVXPublicKeyStorage::emptyPersonalPublicKeyCache() {
    {
        Lock lock(m_lock);
        loadIfNeeded();
        // Still unloaded: the stored cache must not come back when it loads.
        if (!m_loaded)
            m_discardStoredOnLoad = true;
        m_personalKeyStorage.reset();
    }
    setSaveTimer();
}

void SVXPublicKeyStorage::clearCache() {
    SVX_LOG_DEFAULT(kLogCategory, "Clearing public and personal keys");
    {
        Lock lock(m_lock);
        loadIfNeeded();
        if (!m_loaded)
            m_discardStoredOnLoad = true;
        m_publicKeyStorage.reset();
        m_personalKeyStorage.reset();
        m_uniqueIDToPushTokenMap.reset();
    }
    setSaveTimer();
}

// ----- load and save -------------------------------------------------------------------------

void SVXPublicKeyStorage::loadIfNeeded() {
    Lock lock(m_lock);
    if (isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "We need a velkor unlock, not loading anything");
        return;
    }
    if (m_loaded)
        return;
    if (m_collaborators.credentialStore && !loadStored(m_collaborators.credentialStore()))
        return;
    m_loaded = true;
    if (m_personalKeyStorage) {
        if (m_collaborators.deviceIDForPushToken) {
            for (const auto& [token, key] : *m_personalKeyStorage) {
                std::optional<std::string> uniqueID = m_collaborators.deviceIDForPushToken(token);
                if (!uniqueID || uniqueID->empty())
                    continue;
                if (!m_uniqueIDToPushTokenMap)
                    m_uniqueIDToPushTokenMap.emplace();
                (*m_uniqueIDToPushTokenMap)[*uniqueID] = token;
            }
        }
        SVX_LOG_DEFAULT(kLogCategory, "UniqueIDToPushTokenMap LOAD: %@",
                        uniqueIDMapValue(m_uniqueIDToPushTokenMap));
    }
    if (m_saveWanted) {
        m_saveWanted = false;
        setSaveTimer();
    }
}

bool SVXPublicKeyStorage::loadStored(platform::CredentialStore& store) {
    const platform::CredentialRead read = store.readItem(platform::kSVXVelkorServiceName, itemName());
    if (read.status == platform::kCredentialStatusItemNotFound)
        return true;
    if (!read.data) {
        // Loading nothing now would let the next save replace what is stored: try again at the next use.
        SVX_LOG_ERROR(kLogCategory, " ** Unable to get personal public key store the first time (error: %d)",
                      read.status);
        return false;
    }
    auto decoded = platform::plist::decode(*read.data);
    const Value::Dict* stored = decoded ? decoded->asDict() : nullptr;
    if (!stored) {
        SVX_LOG_ERROR(kLogCategory, " ** The stored personal key cache does not decode, keeping it aside");
        return keepAside(store, *read.data);
    }
    std::map<Data, Data> keys;
    std::size_t skipped = 0;
    for (const auto& [hex, value] : *stored) {
        std::optional<Data> token = platform::VroDataFromHexString(hex);
        const Data* key = value.asData();
        if (!token || token->empty() || !key || key->empty()) {
            ++skipped;
            continue;
        }
        keys[*token] = *key;
    }
    if (skipped > 0) {
        SVX_LOG_ERROR(kLogCategory,
                      " ** Skipped %zu entries of the stored personal key cache, keeping it aside", skipped);
        if (!keepAside(store, *read.data))
            return false;
    }
    if (!stored->empty())
        SVX_LOG_DEFAULT(kLogCategory, " ** Loaded %d items for personal key cache",
                        static_cast<int>(keys.size()));
    if (m_discardStoredOnLoad) {
        // Cleared before the cache could be read: the next save removes or replaces the item.
        m_discardStoredOnLoad = false;
        m_saveWanted = true;
        return true;
    }
    if (!keys.empty()) {
        if (!m_personalKeyStorage)
            m_personalKeyStorage.emplace();
        for (auto& [token, key] : keys)
            (*m_personalKeyStorage)[token] = std::move(key);
    }
    return true;
}

bool SVXPublicKeyStorage::keepAside(platform::CredentialStore& store, const Data& stored) {
    const std::string aside = itemName() + kUnreadableSuffix;
    if (auto kept = store.setItem(platform::kSVXVelkorServiceName, aside, stored); !kept) {
        SVX_LOG_ERROR(kLogCategory, " ** Could not keep the stored personal key cache aside: %@",
                      kept.error());
        return false;
    }
    return true;
}

void SVXPublicKeyStorage::save() {
    if (m_saveTimer) {
        m_saveTimer->invalidate();
        m_saveTimer.reset();
    }
    Lock lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory, "Saving store: %@", tokenList(m_personalKeyStorage));
    if (isUnderFirstDataProtectionLock()) {
        SVX_LOG_DEFAULT(kLogCategory, "We need a velkor migration, not saving anything");
        m_saveWanted = true;
        return;
    }
    // What is in memory may be only part of the cache until the stored one is merged in. This
    // save covers whatever the load would arm a save for.
    m_saveWanted = false;
    loadIfNeeded();
    if (m_saveTimer) {
        m_saveTimer->invalidate();
        m_saveTimer.reset();
    }
    if (!m_loaded) {
        SVX_LOG_DEFAULT(kLogCategory, "The personal key cache is not loaded, not saving anything");
        m_saveWanted = true;
        return;
    }
    if (!m_collaborators.credentialStore)
        return;
    platform::CredentialStore& store = m_collaborators.credentialStore();
    const std::size_t count = m_personalKeyStorage ? m_personalKeyStorage->size() : 0;
    SVX_LOG_DEFAULT(kLogCategory, " => Will save %d personal keys for tokens: %@", static_cast<int>(count),
                    tokenList(m_personalKeyStorage));
    Data data;
    if (count > 0) {
        SVX_LOG_DEFAULT(kLogCategory, "  => encoding...");
        Value::Dict encoded;
        for (const auto& [token, key] : *m_personalKeyStorage)
            encoded.emplace(platform::VroHexStringFromData(token), Value(key));
        auto binary = platform::plist::encodeBinary(Value(std::move(encoded)));
        if (!binary) {
            // Never taken for an empty cache: that would remove the item.
            SVX_LOG_ERROR(kLogCategory, "  => Could not encode the personal key cache: %@", binary.error());
            return;
        }
        data = std::move(*binary);
        SVX_LOG_DEFAULT(kLogCategory, "  => done encoding: %@", platform::redactedForLog(Value(data)));
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "  => Skipping encoding, empty");
    }
    SVX_LOG_DEFAULT(kLogCategory, "  => Data result: %@", platform::redactedForLog(Value(data)));
    if (!data.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Will save %lu bytes", static_cast<unsigned long>(data.size()));
        if (auto written = store.setItem(platform::kSVXVelkorServiceName, itemName(), data); !written)
            SVX_LOG_ERROR(kLogCategory, " => Failed setting property list data data (error: %d)",
                          platform::credentialStatusOf(written));
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "  => Will clear velkor cache");
        if (auto removed = store.removeItem(platform::kSVXVelkorServiceName, itemName()); !removed)
            SVX_LOG_ERROR(kLogCategory, " => Failed removing property list data data (error: %d)",
                          platform::credentialStatusOf(removed));
    }
}

void SVXPublicKeyStorage::setSaveTimer() {
    platform::Queue& main = platform::Queue::main();
    if (main.isCurrent()) {
        setSaveTimerOnMain();
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    main.async([this, alive] {
        if (alive.lock())
            setSaveTimerOnMain();
    });
}

void SVXPublicKeyStorage::setSaveTimerOnMain() {
    if (m_saveTimer && m_saveTimer->isValid()) {
        // Pushed back: the save happens kSaveDelay after the last change.
        m_saveTimer->setNextFire(kSaveDelay);
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    m_saveTimer = platform::Timer::create(
        platform::Queue::main(), kSaveDelay, false,
        [this, alive] {
            if (alive.lock())
                save();
        },
        platform::Timer::Options{.name = kSaveTimerName, .wakesDevice = false});
}

// ----- state ---------------------------------------------------------------------------------

std::size_t SVXPublicKeyStorage::peerEntryCount() const {
    Lock lock(m_lock);
    return m_publicKeyStorage ? m_publicKeyStorage->size() : 0;
}

bool SVXPublicKeyStorage::isLoaded() const {
    Lock lock(m_lock);
    return m_loaded;
}

void SVXPublicKeyStorage::logState() {
    Lock lock(m_lock);
    loadIfNeeded();
    SVX_LOG_ERROR(kLogCategory, "====== Public Key Cache:");
    if (m_publicKeyStorage) {
        for (const auto& [key, entry] : *m_publicKeyStorage) {
            SVX_LOG_ERROR(kLogCategory, "   Service: %@  (%@", entry.forService, key);
            SVX_LOG_ERROR(kLogCategory, "       URI: %@", entry.forURI);
            SVX_LOG_ERROR(kLogCategory, "      From: %@", entry.fromURI);
            for (const auto& [token, publicKey] : entry.map)
                SVX_LOG_ERROR(kLogCategory, "      Token: %@    Key: %@",
                              platform::redactedTokenForLog(token), bytes(publicKey));
            SVX_LOG_ERROR(kLogCategory, "");
        }
    }
    SVX_LOG_ERROR(kLogCategory, "");
    SVX_LOG_ERROR(kLogCategory, "====== Personal Key Cache:");
    if (m_personalKeyStorage)
        for (const auto& [token, publicKey] : *m_personalKeyStorage)
            SVX_LOG_ERROR(kLogCategory, "   Token: %@    Key: %@", platform::redactedTokenForLog(token),
                          bytes(publicKey));
    SVX_LOG_ERROR(kLogCategory, "");
    SVX_LOG_ERROR(kLogCategory, "====== Unique ID to Token Map:");
    if (m_uniqueIDToPushTokenMap)
        for (const auto& [uniqueID, token] : *m_uniqueIDToPushTokenMap)
            SVX_LOG_ERROR(kLogCategory, "   Unique ID: %@    Token: %@", uniqueID,
                          platform::redactedTokenForLog(token));
    SVX_LOG_ERROR(kLogCategory, "====== Done");
}

}  // namespace svx
