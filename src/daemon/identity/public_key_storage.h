// The public key store: the public message-protection keys of peer devices, per push token, learned
// from identity queries, and the keys of the account's own other devices (the personal key cache)
// with a map from each such device's unique ID to its push token.
//
// Peer keys live in memory only and are trimmed to kPeerEntryThreshold entries by dropping entries
// whose URI no longer has peer tokens. The personal key cache is kept in one credential-store item
// (a binary property list: push token in hexadecimal text -> key bytes), written on quiet by a
// named timer on the main queue kSaveDelay seconds after the last change, and removed when the
// cache is empty. Before the device's first unlock it is neither loaded nor saved.
//
// A stored cache is outside input: one that does not decode, or holds entries of the wrong kind
// (which are skipped), is copied beside its item ("<item>-unreadable") before anything replaces
// it, and a read the store refuses for any reason but a missing item leaves the cache unloaded and
// writing nothing, so a passing fault never replaces what is stored.
//
// Thread-safe: every access to the maps, the loaded flag and the save runs under the store's one
// recursive lock (operations nest); the save timer lives on the main queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "daemon/core/priority_queue_controller.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/obrelle.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx {

// The keys one local URI learned for one peer URI on one service.
struct SVXPublicKeyCacheEntry {
    std::string fromURI;
    std::string forURI;
    std::string forService;
    // Push token -> public key.
    std::map<platform::Value::Data, platform::Value::Data> map;
};

class SVXPublicKeyStorage {
  public:
    using Data = platform::Value::Data;

    // Peer entries beyond this many are trimmed (down to it) when their URI has no peer tokens.
    static constexpr std::size_t kPeerEntryThreshold = 300;
    // Seconds of quiet after the last change of the personal key cache before it is saved.
    static constexpr double kSaveDelay = 5.0;
    static constexpr const char* kSaveTimerName = "com.orvale.sorvex.public-key-store";
    // The name of the cache's item (service platform::kSVXVelkorServiceName).
    static constexpr const char* kPersonalKeyCacheItemName = "personal-public-key-cache";
    // Keys learned for one's own URI on this service are not personal keys.
    static constexpr const char* kTextMessagingService = "com.orvale.tesmor";

    struct Collaborators {
        // Where the personal key cache is kept. Empty: nowhere (memory only).
        std::function<platform::CredentialStore&()> credentialStore;
        // Whether the device has been unlocked since it started. None: the process's monitor.
        platform::SystemMonitor* systemMonitor = nullptr;
        // The account registry's device unique ID for a push token, from any thread.
        std::function<std::optional<std::string>(const Data& pushToken)> deviceIDForPushToken;
        // The peer ID cache: whether the peer URI still has tokens for that local URI and service.
        // Empty: every entry counts as having them, so nothing is trimmed.
        std::function<bool(const std::string& forURI, const std::string& fromURI, const std::string& service)>
            hasPeerTokensForURI;
        // The encryption controller's check that the caller runs on the queue of that priority (it
        // only logs).
        std::function<void(SVXMessagePriority priority)> checkThreadPriority;
        // The message-protection call that builds a public identity from key bytes. Empty: the
        // library lacks it, and no identity is built.
        std::function<platform::Result<platform::obrelle::PublicIdentityRef>(std::span<const std::uint8_t>)>
            publicIdentityCreateFromData;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, credentialStore),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
        SVX_NAMED_FIELD(Collaborators, deviceIDForPushToken),
        SVX_NAMED_FIELD(Collaborators, hasPeerTokensForURI),
        SVX_NAMED_FIELD(Collaborators, checkThreadPriority),
        SVX_NAMED_FIELD(Collaborators, publicIdentityCreateFromData),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: its credential store and system monitor, the shared peer ID cache and
    // encryption controller, the linked message-protection library, and the account registry's
    // look-up as installed below.
    static Collaborators sharedCollaborators();
    // The account registry lives in a library above this one: the program installs its look-up.
    // Until then no device ID is known.
    static void setSharedDeviceIDForPushToken(std::function<std::optional<std::string>(const Data&)> lookup);
    static bool hasSharedDeviceIDForPushToken();

    // Nothing is loaded yet; the monitor is asked to watch the data-protection lock state.
    explicit SVXPublicKeyStorage(Collaborators collaborators);
    ~SVXPublicKeyStorage();
    SVXPublicKeyStorage(const SVXPublicKeyStorage&) = delete;
    SVXPublicKeyStorage& operator=(const SVXPublicKeyStorage&) = delete;

    // The process's store, created on first use and never destroyed.
    static SVXPublicKeyStorage& sharedInstance();

    // --- peer keys ---
    // Keeps the key of a peer's token for (fromURI, forURI, service); an empty key removes it, an
    // empty token does nothing. For one's own URI (from equals for, not on the text-messaging
    // service) the key is also a personal key. Trims the store afterwards.
    void storePublicKey(const Data& key, const Data& token, const std::string& forURI,
                        const std::string& fromURI, const std::string& forService);
    // Removes the key of a peer's token and, for one's own URI, its personal key.
    void removePublicKeyForToken(const Data& token, const std::string& forURI, const std::string& fromURI,
                                 const std::string& forService);
    std::optional<Data> publicKeyForToken(const Data& token, const std::string& forURI,
                                          const std::string& fromURI, const std::string& forService);
    bool hasPublicKeyForToken(const Data& token, const std::string& forURI, const std::string& fromURI,
                              const std::string& forService);
    // A new public identity built from the stored key, or none (no key, or one that does not build).
    platform::obrelle::PublicIdentityRef copyPublicIdentityForToken(const Data& token,
                                                                    const std::string& forURI,
                                                                    const std::string& fromURI,
                                                                    const std::string& forService,
                                                                    SVXMessagePriority priority);

    // --- personal keys ---
    // Stores (or, with an empty key, removes) the personal key of a device's token and the mapping
    // of its unique ID; none or empty: the account registry's ID for the token, and without one
    // nothing is stored.
    void storePersonalPublicKey(const Data& key, const Data& token,
                                const std::optional<std::string>& uniqueID);
    // A new public identity of that own device, or none.
    platform::obrelle::PublicIdentityRef copyPersonalPublicIdentityForUniqueID(const std::string& uniqueID,
                                                                               SVXMessagePriority priority);
    // The personal key of a token, or of a device named by its unique ID (loaded first if needed).
    std::optional<Data> personalPublicKeyForToken(const Data& token);
    std::optional<Data> personalPublicKeyForUniqueID(const std::string& uniqueID);
    // The token a unique ID maps to.
    std::optional<Data> pushTokenForUniqueID(const std::string& uniqueID) const;
    // Empties the personal key cache (the unique-ID map stays) and arms the save.
    void emptyPersonalPublicKeyCache();

    // Drops every peer key, personal key and unique-ID mapping, then arms the save (which removes
    // the stored item).
    void clearCache();
    // Writes the whole store to the warning log. Keys are public: they are shown in full.
    void logState();

    // --- state, for tests and the state dump ---
    std::size_t peerEntryCount() const;
    bool isLoaded() const;
    // Whether the save timer is armed (main queue only).
    bool hasSaveTimer() const { return m_saveTimer != nullptr; }

  private:
    using Lock = std::lock_guard<std::recursive_mutex>;

    SVXPublicKeyCacheEntry* entryFromURI(const std::string& fromURI, const std::string& forURI,
                                         const std::string& forService);
    SVXPublicKeyCacheEntry* existingEntryFromURI(const std::string& fromURI, const std::string& forURI,
                                                 const std::string& forService);
    void purgeEntryIfNecessaryWithFromURI(const std::string& fromURI, const std::string& forURI,
                                          const std::string& forService, const Data& token);
    void purgeOrphanedKeysToThreshold();
    void updateUniqueIDToTokenMap();
    std::optional<Data> publicKeyInternal(const Data& token, const std::string& forURI,
                                          const std::string& fromURI, const std::string& forService);
    platform::obrelle::PublicIdentityRef identityFromKey(const std::optional<Data>& key);

    void loadIfNeeded();
    // Reads and merges the stored cache; false when it must stay unloaded.
    bool loadStored(platform::CredentialStore& store);
    bool keepAside(platform::CredentialStore& store, const Data& stored);
    void save();
    void setSaveTimer();
    void setSaveTimerOnMain();
    bool isUnderFirstDataProtectionLock() const;
    platform::SystemMonitor& monitor() const;

    Collaborators m_collaborators;
    mutable std::recursive_mutex m_lock;
    std::shared_ptr<platform::Timer> m_saveTimer;  // main queue only
    // Entry key "<from>-<for>-<service>" -> entry; memory only.
    std::optional<std::map<std::string, SVXPublicKeyCacheEntry>> m_publicKeyStorage;
    std::optional<std::map<Data, Data>> m_personalKeyStorage;             // push token -> key
    std::optional<std::map<std::string, Data>> m_uniqueIDToPushTokenMap;  // unique ID -> push token
    bool m_loaded = false;
    // A save was skipped while the cache could not be loaded: the load arms it again.
    bool m_saveWanted = false;
    // The cache was cleared before it could be loaded: the stored one is dropped when it loads.
    bool m_discardStoredOnLoad = false;
    // Work queued for the main queue runs only while this lives.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
static_assert(std::tuple_size_v<decltype(SVXPublicKeyStorage::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXPublicKeyStorage::Collaborators>);

}  // namespace svx
