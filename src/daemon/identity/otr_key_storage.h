// The OTR key storage: the serialized OTR sessions (session keys) of every OTR token, kept across
// restarts in the credential store, one item per data-protection class, each a map from token to
// the hexadecimal text of the serialized session.
//
// The maps are loaded on first use and follow the device's lock state: class A is not loaded while
// the device is locked, class C not before the first unlock after boot; class D always. When a
// class's map has been loaded the storage posts SVXOTRKeyStorageClassStorageIsAvailableNotification.
// Changes are written on quiet: each arms or pushes back a 3-second save timer on the main queue.
//
// Stored items are outside input. An item that cannot be taken in whole (it does not decode, or
// holds entries that are not a token and hexadecimal text) is kept beside its item
// ("<account>-unreadable") before anything replaces it; while that copy cannot be made, or while
// the store fails to read the item, the class is never written, so nothing replaces what could not
// be read. A class that has not been loaded is never written either: keys stored for it meanwhile
// join what is loaded later (they are newer), and keys removed meanwhile stay removed. Removing every
// key removes the kept-aside copies as well: they hold private keys.
//
// Every operation holds the storage's own recursive lock for its whole body; lock()/unlock() let a
// caller hold it across several calls. The availability notification is posted holding it, so its
// observers run holding it. Apart from the topic-to-class lookup and those observers, nothing else
// is called while it is held; callers may hold their own locks when they call in, never the reverse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/aggregate_fields.h"
#include "platform/notification_center.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx {

// Posted with the storage as object and {SVXOTRKeyStorageClassKey: class string} when the map of
// that class has become available.
inline constexpr const char* SVXOTRKeyStorageClassStorageIsAvailableNotification =
    "__kSVXOTRKeyStorageClassStorageIsAvailableNotification";
inline constexpr const char* SVXOTRKeyStorageClassKey = "__kSVXOTRKeyStorageClassKey";
// The credential-store account of a class's item is "<prefix>-<class string>".
inline constexpr const char* kSVXOTRKeyStorageAccountPrefix = "svx-otr-key-storage";
inline constexpr const char* kSVXOTRKeyStorageSaveTimerName = "com.orvale.sorvex.otr-save-store";
inline constexpr double kSVXOTRKeyStorageSaveDelay = 3.0;

class SVXOTRKeyStorage : public platform::SystemMonitorListener,
                         public std::enable_shared_from_this<SVXOTRKeyStorage> {
  public:
    struct Collaborators {
        // Where the items are kept; asked on every use, so that it follows a store a test installs.
        std::function<platform::CredentialStore&()> credentialStore;
        // The lock state, and who tells the storage of its changes.
        platform::SystemMonitor* systemMonitor = nullptr;
        // Where the availability notification is posted.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The data-protection class of the service whose push topic this is; 0 (class C) when
        // none has it.
        std::function<std::uint32_t(std::string_view pushTopic)> dataProtectionClassForPushTopic;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, credentialStore),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
        SVX_NAMED_FIELD(Collaborators, notificationCenter),
        SVX_NAMED_FIELD(Collaborators, dataProtectionClassForPushTopic),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: its credential store, system monitor and notification centre, and the
    // daemon's service registry.
    static Collaborators sharedCollaborators();

    // The single storage, made on first use with sharedCollaborators().
    static SVXOTRKeyStorage& sharedInstance();
    // Tells the system monitor to be active and to watch the data-protection lock state, and
    // listens to it. Nothing is loaded yet.
    static std::shared_ptr<SVXOTRKeyStorage> create(Collaborators collaborators);
    ~SVXOTRKeyStorage() override;
    SVXOTRKeyStorage(const SVXOTRKeyStorage&) = delete;
    SVXOTRKeyStorage& operator=(const SVXOTRKeyStorage&) = delete;

    // The credential-store account of a class's item.
    static std::string accountForDataProtectionClass(std::uint32_t dataProtectionClass);

    void lock();
    void unlock();
    // Whether the device is under its data-protection lock.
    bool isUnderLock() const;
    // Whether the class's map has been loaded (class 1 A, 0 C, 2 D; any other never is).
    bool isSessionStoreAvailableForDataProtectionClass(std::uint32_t dataProtectionClass);

    // The serialized session of the token, or none (also for an empty or malformed token).
    std::optional<platform::Value::Data> sessionKeyForToken(const std::string& token);
    // Keeps the serialized session under the token; no bytes (or empty ones) remove its key.
    void storeSessionKey(const std::optional<platform::Value::Data>& sessionKey, const std::string& token);
    void removeSessionKeyForToken(const std::string& token);
    // A session whose state moved only in ways a restart can do without for a moment (the messages
    // it opened): its key is brought up to date from `serialize` just before the next save, which
    // this arms when the token had nothing waiting. While something waits for the token, a
    // further call costs a look-up. `serialize` runs without the storage's lock; none of its
    // bytes, or a token whose key is gone by then, store nothing.
    using SessionSerializer = std::function<std::optional<platform::Value::Data>()>;
    void storeSessionKeyBeforeNextSave(const std::string& token, SessionSerializer serialize);
    // Writes every class now, after the keys waiting for the save are brought up to date. Call it
    // without holding the storage's lock.
    void saveNow();
    // Forgets every key and removes the three items with the copies of damaged ones kept aside (an
    // item the store failed to read stays); the next access loads the classes again.
    void removeSessionKeyForAllTokenFromMainQueue();
    // Loads the class's item into memory, unless its class keeps it closed now.
    void loadStoreForDataProtectionClass(std::uint32_t dataProtectionClass);

    void systemDidLeaveFirstDataProtectionLock() override;
    void systemDidLeaveDataProtectionLock() override;
    void systemDidEnterDataProtectionLock() override;

  private:
    using SessionMap = std::map<std::string, platform::Value::Data, std::less<>>;  // by OTR token

    explicit SVXOTRKeyStorage(Collaborators collaborators);

    bool isUnderFirstDataProtectionLock() const;
    void loadIfNeeded();
    // The token's store class: the class of the service of its topic (class C for the reserved
    // topic and for a topic that names no service); none for a malformed token (logged).
    std::optional<std::uint32_t> storeClassForToken(std::string_view token) const;
    void setObject(const platform::Value::Data& sessionKey, const std::string& token);
    std::optional<platform::Value::Data> objectForKey(const std::string& token);
    void removeObjectForKey(const std::string& token);
    void setSaveTimer();
    // Brings the keys waiting for the save up to date; without the storage's lock held.
    void takeWaitingSessionKeys();
    void dropWaitingSessionKey(const std::string& token);
    void save();
    // Writes the class's map, or removes its item when the map is empty; whether that succeeded.
    bool saveStoreForDataProtectionClass(std::uint32_t dataProtectionClass);
    void postAvailability(std::uint32_t dataProtectionClass);

    // Reads the class's item. Returns false when the read was refused because the class is closed
    // now; otherwise takes what could be read into memory and marks the class held when something
    // could not be read and could not be kept aside.
    bool readStore(std::uint32_t dataProtectionClass);
    // Keeps bytes that could not be read beside the class's item; whether that succeeded.
    bool keepUnreadableAside(std::uint32_t dataProtectionClass, const platform::Value::Data& bytes);
    // Removes every copy of a damaged item of the class kept aside before.
    void removeUnreadableCopies(std::uint32_t dataProtectionClass);
    // The class may be written: it has been loaded and nothing unread is in the way.
    bool mayWrite(std::uint32_t dataProtectionClass);

    static int slot(std::uint32_t dataProtectionClass);

    const Collaborators m_collaborators;
    mutable std::recursive_mutex m_lock;
    // By data-protection class; none until a map is loaded with content or a key is stored.
    std::optional<std::map<std::uint32_t, SessionMap>> m_sessionKeyStorage;
    // Only on the main queue.
    std::shared_ptr<platform::Timer> m_saveTimer;
    bool m_isClassStoreAvailable[3] = {false, false, false};  // by slot(): C, A, D
    // Classes whose last key was removed since their previous write: written once more, so their
    // item goes.
    std::set<std::uint32_t> m_emptiedClasses;
    // Tokens removed since their class's last write, so that a load does not bring them back.
    std::map<std::uint32_t, std::set<std::string, std::less<>>> m_removedSinceWrite;
    // Classes whose stored item could not be read: a store fault (no bytes), or bytes that could not
    // be taken in whole and are not yet kept aside.
    std::map<std::uint32_t, std::optional<platform::Value::Data>> m_unread;
    // Tokens whose keys are brought up to date at the next save (storeSessionKeyBeforeNextSave);
    // a key stored or removed outright drops its token from here.
    std::mutex m_waitingLock;
    std::map<std::string, SessionSerializer, std::less<>> m_waitingForSave;
};
static_assert(std::tuple_size_v<decltype(SVXOTRKeyStorage::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOTRKeyStorage::Collaborators>);

}  // namespace svx
