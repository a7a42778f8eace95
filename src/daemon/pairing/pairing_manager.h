// The pairing manager: the daemon's one facade over the devices paired with this one. It owns the
// paired-device repository (kept in the credential store), answers which device is the active
// one and what is known of it, carries out adds, removals and activations, takes in what the
// paired device reports about itself, publishes the paired state and the default device's last
// activity as named notifications, and tells its delegates when a device comes, goes or changes.
//
// Changes, start-up work and the lock-state callbacks run on the main thread; queries come from
// any thread (the repository locks itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/pairing/countdown.h"
#include "daemon/pairing/paired_device.h"
#include "daemon/pairing/paired_device_repository.h"
#include "platform/aggregate_fields.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx {

class SVXDevicePropertiesStateNotifier;

// The preference that holds the default paired device's Bluetooth UUID, and its domain.
inline constexpr const char* kSVXPipePeripheralUUIDKey = "PipePeripheralUUID";
inline constexpr const char* kSVXPairingPreferencesDomain = "com.orvale.svx";
// The key manager's in-process notification after it saved newly generated class keys.
inline constexpr const char* kSVXSavedGeneratedClassKeysNotification =
    "__kSVXOrvaleRegistrationKeyManagerSavedGeneratedClassKeys";

// Told with the client form of a device record; each callback is optional.
class SVXPairingManagerDelegate {
  public:
    virtual ~SVXPairingManagerDelegate() = default;
    virtual void didAddPairedDevice(const platform::Value& /*device*/) {}
    virtual void didRemovePairedDevice(const platform::Value& /*device*/) {}
    virtual void didUpdatePairedDevice(const platform::Value& /*device*/) {}
    virtual void didUpdateProtocolForPairedDevice(const platform::Value& /*device*/) {}
};

// The state of the stored key-regeneration flag.
enum SVXKeyRegenerationFlagState : std::int32_t {
    SVXKeyRegenerationFlagStateUndetermined = 0,
    SVXKeyRegenerationFlagStateRegenerated = 1,
    SVXKeyRegenerationFlagStateNotRegenerated = 2,
};
// Whether the local keys must be regenerated against the paired device.
enum SVXKeyRegenerationStatus : std::int32_t {
    SVXKeyRegenerationStatusUndetermined = 0,
    SVXKeyRegenerationStatusUnnecessary = 1,
    SVXKeyRegenerationStatusNecessaryButProhibited = 2,
    SVXKeyRegenerationStatusNecessary = 3,
};
// The credential-store item (service platform::kSVXVelkorServiceName, no access group) whose data
// records that the local class A and class C keys were regenerated against the paired device.
inline constexpr const char* kSVXHasRegeneratedSecuredEncryptionKeysAccount =
    "has-regenerated-secured-encryption-keys";
enum SVXSecuredKeyMigrationResult : std::int32_t {
    SVXSecuredKeyMigrationResultNothingToMigrate = 0,
    SVXSecuredKeyMigrationResultProhibited = 1,
    SVXSecuredKeyMigrationResultFailed = 2,
    SVXSecuredKeyMigrationResultMigrated = 3,
};

class SVXPairingManager {
  public:
    // What the manager asks of the subsystems above it (the key manager, the current device and
    // the OTR controller and key storage). An empty member gives the "nothing known" answer.
    struct Collaborators {
        // New pairing identities of classes A and C, and D when asked.
        std::function<void(bool includeClassD)> regeneratePairingIdentitiesIncludingClassD;
        // Whether the class A (class C) identity is kept with the protection of its class (asked
        // on a worker when the list loads, so callable from any thread), and saving it again that
        // way (main queue).
        std::function<bool()> isUsingSecureStorageForClassA;
        std::function<bool()> isUsingSecureStorageForClassC;
        std::function<bool()> migrateToSecureStorageForClassA;
        std::function<bool()> migrateToSecureStorageForClassC;
        // The local device's unique ID, and the public data of its class A, C or D identity.
        std::function<std::string()> localDeviceIdentifier;
        std::function<std::optional<platform::Value::Data>(std::uint32_t dataProtectionClass)>
            localDeviceEncryptionKey;
        // All three of the local device's keys exist.
        std::function<bool()> localDeviceHasAllEncryptionKeys;
        // OTR: resume every suspended negotiation; suspend one token's; drop one token's stored
        // session key; the token of a priority and class.
        std::function<void()> resumeSessionNegotiation;
        std::function<void(const std::string& token)> suspendSessionNegotiation;
        std::function<void(const std::string& token)> removeSessionKeyForToken;
        std::function<std::string(std::uint32_t priority, std::uint32_t dataProtectionClass)>
            otrTokenForPriorityAndDataProtectionClass;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, regeneratePairingIdentitiesIncludingClassD),
        SVX_NAMED_FIELD(Collaborators, isUsingSecureStorageForClassA),
        SVX_NAMED_FIELD(Collaborators, isUsingSecureStorageForClassC),
        SVX_NAMED_FIELD(Collaborators, migrateToSecureStorageForClassA),
        SVX_NAMED_FIELD(Collaborators, migrateToSecureStorageForClassC),
        SVX_NAMED_FIELD(Collaborators, localDeviceIdentifier),
        SVX_NAMED_FIELD(Collaborators, localDeviceEncryptionKey),
        SVX_NAMED_FIELD(Collaborators, localDeviceHasAllEncryptionKeys),
        SVX_NAMED_FIELD(Collaborators, resumeSessionNegotiation),
        SVX_NAMED_FIELD(Collaborators, suspendSessionNegotiation),
        SVX_NAMED_FIELD(Collaborators, removeSessionKeyForToken),
        SVX_NAMED_FIELD(Collaborators, otrTokenForPriorityAndDataProtectionClass),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // What the shared manager is made with: set by the program before the manager's first use.
    static void setSharedCollaborators(Collaborators collaborators);
    static Collaborators sharedCollaborators();

    // The platform facilities; each left none is the process's shared one, looked up at each use.
    struct Platform {
        platform::CredentialStore* credentialStore = nullptr;
        platform::Brimmond* brimmond = nullptr;
        platform::SystemMonitor* systemMonitor = nullptr;
        platform::Preferences* preferences = nullptr;
        platform::NotificationCenter* notificationCenter = nullptr;
        // Where the per-device state is published.
        SVXDevicePropertiesStateNotifier* stateNotifier = nullptr;
        // What the local device tells about itself.
        platform::DeviceSupport* deviceSupport = nullptr;
    };

    // Loads the list when the credential store is readable, publishes the paired state and binds
    // the last-activity notification to the active device. Main thread.
    explicit SVXPairingManager(Collaborators collaborators);
    SVXPairingManager(Collaborators collaborators, Platform platform);
    ~SVXPairingManager();
    SVXPairingManager(const SVXPairingManager&) = delete;
    SVXPairingManager& operator=(const SVXPairingManager&) = delete;

    // Made on first use with sharedCollaborators(); never released.
    static SVXPairingManager& sharedInstance();

    // --- the active paired device; none (or 0) without one ---
    std::optional<std::string> pairedDeviceUUIDString() const;
    std::optional<std::string> pairedDeviceUniqueID() const;
    std::optional<std::string> pairedDeviceBuildVersion() const;
    std::optional<std::string> pairedDeviceProductVersion() const;
    std::optional<std::string> pairedDeviceProductName() const;
    std::uint32_t pairedDevicePairingProtocolVersion() const;
    std::uint32_t pairedDeviceMinCompatibilityVersion() const;
    std::uint32_t pairedDeviceMaxCompatibilityVersion() const;
    // Its client form, only while paired.
    std::optional<platform::Value::Dict> pairedDevice() const;
    // The public keys; none when absent or empty.
    std::optional<platform::Value::Data> pairedDevicePublicKey() const;
    std::optional<platform::Value::Data> pairedDevicePublicClassAKey() const;
    std::optional<platform::Value::Data> pairedDevicePublicClassCKey() const;
    std::optional<platform::Value::Data> pairedDevicePushToken() const;
    // Empty when it has none.
    platform::Value::Dict pairedDevicePrivateData() const;
    // The active record has a Bluetooth UUID, a unique ID and a class D key.
    bool isPaired() const;

    // --- all devices ---
    // The unique IDs of the records that are paired.
    std::set<std::string> allPairedUniqueIDs() const;
    // The first paired record with that unique ID (letter case ignored), or none.
    SVXPairedDevice::Ref pairedDeviceForUniqueID(std::string_view uniqueID) const;
    // Whether any device is paired or still pairing.
    bool isCurrentDevicePairedOrPairing() const;
    std::set<std::string> hzquuidsOfPairingDevices() const;
    std::set<std::string> hzquuidsOfPairedDevices() const;
    // A UUID without a record counts as missing keys.
    bool isMissingAnyPublicKeyForPairedDeviceWithHzqUUID(std::string_view hzquuid) const;
    // The unique ID of the record with that Bluetooth UUID (matched exactly, as the list's key);
    // none without a record or while the record has none.
    std::optional<std::string> uniqueIDForHzqUUID(std::string_view hzquuid) const;
    std::string description() const;

    // --- changes: main thread ---
    // True when a new record was stored and made active.
    bool addLocalPairedDevice(std::string_view hzquuid);
    bool removeLocalPairedDevice(std::string_view hzquuid);
    SVXPairedDeviceActivationResult activatePairedDeviceWithHzqUUID(std::string_view hzquuid);
    void deactivatePairedDevices();
    // Asks the active device for its info when one of its keys is missing.
    void ensureCommunicationWithActivePairedDeviceIsPossible();
    // The paired device's answer to an info request; true when the active record took it.
    bool setPairedDeviceInfo(const platform::Value& info);
    // What the paired device's Hello reported; true when the repository took the update.
    bool updatePairedDeviceBuildVersion(std::string_view buildVersion, std::string_view productVersion,
                                        std::string_view productName, std::uint32_t pairingProtocolVersion,
                                        std::uint32_t minCompatibilityVersion,
                                        std::uint32_t maxCompatibilityVersion, std::uint64_t capabilityFlags,
                                        std::string_view deviceUniqueID);
    // Any thread: the default device's last activity, now.
    void noteDefaultDeviceActivity();

    // Held weakly; adding one twice keeps one entry. Main thread.
    void addDelegate(const std::shared_ptr<SVXPairingManagerDelegate>& delegate);
    void removeDelegate(const SVXPairingManagerDelegate* delegate);

    // The text of an activation result, "%@ (%d)".
    static std::string activationResultDescription(SVXPairedDeviceActivationResult result);

    // --- device keys against the paired device ---
    static bool isEncryptionKeyRegenerationSupportedByCapabilityFlags(std::uint64_t capabilityFlags);
    // The system monitor's callback after an unlock.
    void systemDidLeaveDataProtectionLock();

    // --- local device info ---
    // Fills in the pairing protocol versions this device speaks.
    static void devicePairingProtocolVersion(std::uint32_t* pairingProtocolVersion,
                                             std::uint32_t* minCompatibilityVersion,
                                             std::uint32_t* maxCompatibilityVersion);
    // The key manager saved new class keys.
    void savedGeneratedClassKeys(const platform::NotificationCenter::Notification& notification);
    // This device's unique ID, public keys of classes A, C and D, private data, name and hardware
    // model; each entry only when its source gives one.
    platform::Value::Dict localDevice();
    // Answers the paired device's request for this device's info: at once when the local keys are
    // all there, the paired device's capability flags are known and no key regeneration is
    // pending (or only the class D key is missing); otherwise later, when the keys are saved or
    // the regeneration question is settled. A later gathering replaces a waiting one, which is
    // then never answered. Main thread.
    using LocalDeviceInfoCompletion = std::function<void(const platform::Value::Dict& localDevice)>;
    void gatherLocalDeviceInfoWithCompletionBlock(LocalDeviceInfoCompletion completion);

  private:
    class MonitorListener;

    void systemDidLeaveFirstDataProtectionLock();
    void loadPairedDevicePropertiesIfNeeded();
    void updatePairedState(bool isPaired);
    void updateActiveStateForAllPairedDevices(bool synchronous = false);
    SVXPairedDevice::Ref activeDevice() const;
    std::optional<platform::Value::Data> activeDeviceKey(
        std::optional<platform::Value::Data> (SVXPairedDevice::*accessor)() const) const;
    std::optional<std::string> activePairedDeviceHzqUUID() const;
    static bool isPairedToDevice(const SVXPairedDevice::Ref& device);
    bool hasAllEncryptionKeys() const;
    std::set<std::string> hzquuidsWithIsPairingValue(bool isPairing) const;
    void notifyDelegatesWithBlock(const std::function<void(SVXPairingManagerDelegate&)>& block);
    void notifyDelegatesDevicePairedToDevice(const SVXPairedDevice::Ref& device);
    void notifyDelegatesDeviceUnpairedFromDevice(const SVXPairedDevice::Ref& device);

    // --- device keys against the paired device ---
    // The data-protection classes of the local identities and of their keys.
    static constexpr std::uint32_t kDataProtectionClassC = 0;
    static constexpr std::uint32_t kDataProtectionClassA = 1;
    static constexpr std::uint32_t kDataProtectionClassD = 2;
    bool hasPairedDeviceCapabilityFlags() const;
    std::uint64_t pairedDeviceCapabilityFlags() const;
    void setPairedDeviceCapabilityFlags(std::uint64_t capabilityFlags);
    SVXKeyRegenerationFlagState hasRegeneratedSecuredEncryptionKeys();
    bool markSecuredEncryptionKeysAsRegenerated(bool regenerated);
    SVXKeyRegenerationStatus statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(
        std::uint64_t capabilityFlags);
    void regenerateSecuredEncryptionKeysWithCapabilityFlags(std::uint64_t capabilityFlags);
    SVXSecuredKeyMigrationResult migrateSecuredEncryptionKeys();
    // migrateSecuredEncryptionKeys() with its check on a worker: the check reads the class A and C
    // identities from the credential store, milliseconds at start-up, and nearly always finds both
    // in their class; only a migration comes back to the main queue.
    void migrateSecuredEncryptionKeysSoon();
    void regenerateSecuredEncryptionKeys();
    void suspendOTRSessionsWithProtectionClass(std::uint32_t dataProtectionClass);
    bool purgeSecuredEncryptionKeysForAllPairedDevices();

    // --- local device info ---
    platform::Value::Dict localDevicePrivateData();
    // Runs the waiting gathering, if any, again.
    void continuePendingLocalDeviceInfoGathering();
    // Starts a chain of info requests after `delay`, repeated every 30 s while the active device
    // is not paired with all three keys.
    void requestPairedDeviceInfoAfterDelay(double delay);
    void requestPairedDeviceInfo();

    platform::Brimmond& brimmond() const;
    platform::SystemMonitor& systemMonitor() const;
    platform::Preferences& preferences() const;
    platform::NotificationCenter& notificationCenter() const;
    SVXDevicePropertiesStateNotifier& stateNotifier() const;
    platform::CredentialStore& credentialStore() const;
    platform::DeviceSupport& deviceSupport() const;

    const Collaborators m_collaborators;
    const Platform m_platform;

    mutable std::mutex m_delegatesMutex;
    std::vector<std::weak_ptr<SVXPairingManagerDelegate>> m_delegateMap;
    // Locks itself: queries read it from any thread.
    mutable SVXPairedDeviceRepository m_pairedDeviceRepository;
    bool m_hasLoadedPairedDevices = false;
    int m_pairingStateToken = -1;
    std::mutex m_defaultDeviceLastActivityLock;
    // Unset (-1) for the life of the process when the active device had no unique ID at creation.
    int m_defaultDeviceLastActivityToken = -1;
    // The state last written to that token, under the same lock.
    std::optional<std::uint64_t> m_defaultDeviceLastActivityWritten;
    bool m_isPendingResetOfKeyRegenerationFlag = false;
    // The gathering waiting for keys or capability flags; main thread.
    LocalDeviceInfoCompletion m_block;
    // At most one info request to the paired device per window.
    SVXCountdown m_pairedDeviceInfoRequestCountdown{20.0};
    // Delayed work holds it weakly, so that none of it runs after the manager is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);

    std::shared_ptr<MonitorListener> m_monitorListener;
    platform::ObserverToken m_savedClassKeysObserver{};
};
static_assert(std::tuple_size_v<decltype(SVXPairingManager::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXPairingManager::Collaborators>);

}  // namespace svx
