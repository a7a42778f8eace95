// The owner of the device's own message-protection identities and of the registration key pair.
//
// It keeps them in the credential store, reads them into memory on first use and hands out
// shared references (which stay valid after the manager replaces its own), computes the public
// data that registration sends to the identity servers, rotates the registration identity
// (a new one is registered before it replaces the old, which is kept six hours for messages that
// were still encrypted to it), and keeps one pairing identity per data-protection class for the
// traffic with the paired device. An item that cannot be read (other than one that is absent)
// leaves its slot unread: nothing is made or written in its place, and the read is tried again at
// the next use.
//
// Any thread: one recursive lock guards the key material and the flags. Timers live on the main
// queue and notifications are posted there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_support.h"
#include "platform/notification_center.h"
#include "platform/obrelle.h"
#include "platform/preferences.h"
#include "platform/registration_key_pair.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx {

// Posted on the default centre, on the main queue, with no object.
// A stored identity could not be decoded even at a second read: the account side registers again.
inline constexpr const char* SVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification =
    "__kSVXOrvaleRegistrationKeyManagerPrivateIdentityRebuiltNotification";
// A new unregistered identity is due to be registered.
inline constexpr const char* SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification =
    "__kSVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification";
// The load that waited for the first unlock has run.
inline constexpr const char* SVXOrvaleRegistrationKeyManagerVelkorMigrationComplete =
    "__kSVXOrvaleRegistrationKeyManagerVelkorMigrationComplete";
// New pairing identities were written.
inline constexpr const char* SVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys =
    "__kSVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys";

// Credential-store items (service platform::kSVXVelkorServiceName).
inline constexpr const char* kSVXMessageProtectionKeyItem = "message-protection-key";
inline constexpr const char* kSVXUnregisteredMessageProtectionKeyItem = "unregistered-message-protection-key";
inline constexpr const char* kSVXMessageProtectionClassAKeyItem = "message-protection-class-a-key";
inline constexpr const char* kSVXMessageProtectionClassCKeyItem = "message-protection-class-c-key";
inline constexpr const char* kSVXMessageProtectionClassDKeyItem = "message-protection-class-d-key";
inline constexpr const char* kSVXMessageProtectionPublicDataRegisteredItem =
    "message-protection-public-data-registered";

// Application values (the daemon's own preferences).
inline constexpr const char* kSVXRegeneratedIdentityKey = "RegeneratedIdentity";
inline constexpr const char* kSVXRegenerationDateKey = "RegenerationDate";
inline constexpr const char* kSVXForceRefreshIdentityWithServerKey = "ForceRefreshIdentityWithServer";
inline constexpr const char* kSVXForceRegeneratedKeysKey = "ForceRegeneratedKeys3D14X";

// Data-protection class numbers.
inline constexpr std::int64_t kSVXDataProtectionClassC = 0;
inline constexpr std::int64_t kSVXDataProtectionClassA = 1;
inline constexpr std::int64_t kSVXDataProtectionClassD = 2;

// Times, in seconds.
inline constexpr double kSVXRegeneratedIdentityAnnouncementDelay = 60.0;
inline constexpr double kSVXOldIdentityLifetime = 21600.0;
inline constexpr std::int64_t kSVXIdentityRegenerationMinimumDelay = 2592000;  // 30 days
inline constexpr std::int64_t kSVXIdentityRegenerationSpread = 2592000;        // up to 30 more
inline constexpr std::int64_t kSVXFakedIdentityRegenerationSpread = 180;

class SVXOrvaleRegistrationKeyManager : public platform::SystemMonitorListener,
                                        public std::enable_shared_from_this<SVXOrvaleRegistrationKeyManager> {
  public:
    using Identity = platform::obrelle::FullIdentityRef;

    struct Collaborators {
        // Null: the process's own.
        platform::CredentialStore* store = nullptr;
        platform::Preferences* preferences = nullptr;
        platform::SystemMonitor* systemMonitor = nullptr;
        platform::NotificationCenter* notificationCenter = nullptr;
        platform::DeviceSupport* deviceSupport = nullptr;
        // The message-protection library.
        platform::obrelle::Library obrelle = platform::obrelle::Library::linked();
        // The key-pair provider; empty: a platform::RegistrationKeyPairProvider on the store and
        // the preferences.
        std::function<platform::RegistrationKeyPairRead()> copyKeyPair;
        // A uniformly random whole number in [0, bound); empty: the process's random source.
        std::function<std::int64_t(std::int64_t bound)> random;
        // Whether the pairing manager knows all three public keys of the paired device, and the
        // resumption of the OTR negotiations; empty: the process's pairing manager and OTR
        // controller.
        std::function<bool()> pairedDeviceHasAllPublicKeys;
        std::function<void()> resumeOTRSessionNegotiation;
        // Builds of internal installs on which the identity is rotated once more.
        std::vector<std::string> forcedRegenerationBuildPrefixes{"4A18", "4A19"};
        std::string appPreferencesDomain = "com.orvale.svx.daemon";
    };

    // Registers with the monitor; loads nothing.
    static std::shared_ptr<SVXOrvaleRegistrationKeyManager> create(Collaborators collaborators);
    ~SVXOrvaleRegistrationKeyManager() override;
    SVXOrvaleRegistrationKeyManager(const SVXOrvaleRegistrationKeyManager&) = delete;
    SVXOrvaleRegistrationKeyManager& operator=(const SVXOrvaleRegistrationKeyManager&) = delete;

    // The process's manager, created on first use and never destroyed.
    static SVXOrvaleRegistrationKeyManager& sharedInstance();
    // Queues the shared manager's first full load on the high-priority global queue; true.
    static bool setupKeys();
    // This manager's first full load, queued the same way.
    void scheduleFirstLoad();

    // --- identities ---
    Identity copyObrelleIdentity();
    // The stored pairing identity of the class (0 C, 1 A, any other D); one made but not written
    // yet is not handed out.
    Identity latestCopyObrelleIdentityForDataProtectionClass(std::int64_t dataProtectionClass);
    Identity copyOldObrelleIdentity();
    std::optional<platform::Value::Data> publicObrelleData();
    // The unregistered identity's public data when there is one, else the current identity's.
    std::optional<platform::Value::Data> publicObrelleDataToRegister();
    std::optional<platform::Value::Data> publicObrelleDataToRegisterForClassA();
    std::optional<platform::Value::Data> publicObrelleDataToRegisterForClassC();
    std::optional<platform::Value::Data> publicObrelleDataToRegisterForClassD();
    // Drops the current identity (memory and store); a new unregistered one is made and announced.
    void purgeObrelleIdentity();
    // True while the store cannot be read before the first unlock; nothing is saved meanwhile.
    bool requiresVelkorMigration();

    // --- registration key pair ---
    std::shared_ptr<const platform::RSAKeyPair> identityKeyPair();
    // Encoded forms: the private key (PKCS #8, a secret: never log it) and the public key.
    std::optional<platform::Value::Data> identityPrivateKey();
    std::optional<platform::Value::Data> identityPublicKey();
    std::optional<std::string> keyPairSignature();
    bool isMigratedKeyPairSignature();
    // A PKCS #10 request whose common name is the hexadecimal SHA-1 of the user ID; none without
    // a user ID or a key pair.
    std::optional<platform::Value::Data> generateCSRForUserID(const std::optional<std::string>& userID);

    // --- rotation ---
    // Asks the key-pair provider for a new registration key pair at its next read.
    void regenerateRegistrationIdentity();
    // After a successful registration: the unregistered identity becomes the current one and the
    // registered public data is recorded.
    void didRegisterIdentity();
    // Whether the account must register again to publish the current public data.
    bool needsPublicDataUpdated();
    bool needsReRegister();

    // --- pairing identities ---
    void loadPairingIdentities(bool generate);
    void generatePairingIdentitiesShouldRegenerateClassD(bool regenerateClassD);
    // Deferred to the next unlock while the device is locked (and then always with class D).
    void regeneratePairingIdentitiesIncludingClassD(bool includeClassD);
    bool isUsingSecureStorageForClassA();
    bool isUsingSecureStorageForClassC();
    bool migrateToSecureStorageForClassA();
    bool migrateToSecureStorageForClassC();
    bool pendingIdentityRegeneration();

    // --- system monitor ---
    void systemDidLeaveFirstDataProtectionLock() override;
    void systemDidLeaveDataProtectionLock() override;

  private:
    explicit SVXOrvaleRegistrationKeyManager(Collaborators collaborators);

    struct ClassSlots {
        Identity saved;
        Identity unsaved;
    };
    struct Config {
        Identity identity;
        Identity oldIdentity;
        Identity unregisteredIdentity;
        ClassSlots classA;
        ClassSlots classC;
        ClassSlots classD;
        std::shared_ptr<const platform::RSAKeyPair> keyPair;
        std::optional<std::string> signature;
        bool isMigratedSignature = false;
    };

    void loadIfNeeded(bool withIdentities);
    void save();
    void generateIdentity(Identity& slot, std::int64_t dataProtectionClass);
    void generateUnregisteredIdentity();
    std::optional<platform::Value::Data> getPublicObrelleDataForIdentity(const Identity& identity);
    void purgeMap();
    void setPurgeTimer();
    bool isUnderFirstDataProtectionLock();
    void detectMigrationNeeded();
    // Decodes what an item read gave into `slot`, reading the item a second time when the first
    // bytes do not decode. The flags are those of a load (none for pairing identities).
    void decodeIdentity(const platform::CredentialRead& read, Identity& slot, const char* itemName,
                        bool* rebuilt, bool* updated);
    bool reserializationDiffers(const Identity& identity, const platform::Value::Data& stored);
    platform::CredentialRead readItem(const char* itemName);
    // Whether a read's status tells what the store holds: the item, or that there is none. Any
    // other failure leaves the slot unread, so that nothing is made or written in its place.
    static bool readTellsWhatIsStored(std::int32_t status);
    std::int32_t writeItem(std::string_view itemName, const platform::Value::Data& bytes,
                           std::optional<std::int64_t> dataProtectionClass = std::nullopt);
    std::int32_t removeItem(const char* itemName);
    void saveIdentityItem(const Identity& identity, const char* itemName, const char* what);

    void makeRotationDecision();
    void notifyUnregisteredIdentityRegenerated();
    void regenerateIdentityTimerHit();
    void purgeOldIdentity();
    bool isForcedKeyRegenerationBuild();

    ClassSlots& slotsForClass(std::int64_t dataProtectionClass);
    void loadClassIdentityIfNeeded(std::int64_t dataProtectionClass, std::int32_t& status);
    void ensureIdentity(std::int64_t dataProtectionClass, bool& didSave);
    void saveClassIdentity(std::int64_t dataProtectionClass, bool& didSave);
    void purgeIdentity(const Identity& identity);
    bool isUsingSecureStorage(std::int64_t dataProtectionClass);
    bool migrateToSecureStorage(std::int64_t dataProtectionClass);

    bool appBool(const char* key);
    void setAppValue(const char* key, const platform::Value& value);
    void post(const char* name);
    void onMain(std::function<void(SVXOrvaleRegistrationKeyManager&)> work, double delay = 0);

    Collaborators m_collaborators;
    // The process's store and preferences are looked up at each use, so that a test may swap them.
    platform::CredentialStore& store();
    platform::Preferences& preferences();
    platform::SystemMonitor& m_monitor;
    platform::NotificationCenter& m_center;
    platform::DeviceSupport& m_device;
    std::function<platform::RegistrationKeyPairRead()> m_copyKeyPair;

    std::recursive_mutex m_lock;
    // Written under m_lock; read without it to decide whether the key pair must be read first.
    std::atomic<bool> m_loaded = false;
    // Lets one thread read (on a fresh root: make, up to a second) the key pair, outside m_lock, so
    // that callers that need only what is loaded already are not held up meanwhile. Never taken
    // while waiting for m_lock, and nothing under it takes m_lock.
    std::mutex m_keyPairReadLock;
    // Guarded by m_keyPairReadLock: the read key pair, until a load under m_lock takes it.
    std::optional<platform::RegistrationKeyPairRead> m_readKeyPair;
    // Guarded by m_lock.
    bool m_identityLoaded = false;
    // The last read of the registration identities was refused while locked: read again at unlock.
    bool m_identityReadRefused = false;
    bool m_detectedMigrationNeeded = false;
    bool m_needsReRegister = false;
    bool m_pendingIdentityRegeneration = false;
    bool m_forcedRefreshSeen = false;
    Config m_config;

    // Main queue only.
    std::shared_ptr<platform::Timer> m_purgeTimer;
    std::shared_ptr<platform::Timer> m_cleanupOldIdentityTimer;
    std::shared_ptr<platform::Timer> m_regenerateIdentityTimer;
};

}  // namespace svx
