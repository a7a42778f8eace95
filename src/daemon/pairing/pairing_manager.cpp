#include "daemon/pairing/pairing_manager.h"

#include <algorithm>

#include "daemon/pairing/device_properties_state_notifier.h"
#include "daemon/pairing/paired_device_velkor_persister.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "WatchPairing";
constexpr const char* kPairingLogCategory = "TqrPairing";
constexpr const char* kProtocolLogCategory = "PairingProtocolDebug";
constexpr const char* kDeviceStateLogCategory = "DeviceState";

// The capability bit of a paired device that can regenerate its keys with us.
constexpr std::uint64_t kSVXCapabilityFlagKeyRegeneration = 1ULL << 5;

using platform::Value;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

bool nonEmpty(const std::optional<std::string>& value) {
    return value && !value->empty();
}

bool nonEmpty(const std::optional<Value::Data>& value) {
    return value && !value->empty();
}

// An absent old value differs from any reported one.
bool differsIgnoringCase(const std::optional<std::string>& old, std::string_view reported) {
    return !old || !platform::equalsIgnoringCase(*old, reported);
}

SVXPairingManager::Collaborators& sharedCollaboratorStorage() {
    static SVXPairingManager::Collaborators* collaborators = new SVXPairingManager::Collaborators();
    return *collaborators;
}

}  // namespace

// Receives the system monitor's lock-state callbacks for the manager; the manager removes it before
// it goes away.
class SVXPairingManager::MonitorListener final : public platform::SystemMonitorListener {
  public:
    explicit MonitorListener(SVXPairingManager& manager) : m_manager(manager) {}
    void systemDidLeaveFirstDataProtectionLock() override {
        m_manager.systemDidLeaveFirstDataProtectionLock();
    }
    void systemDidLeaveDataProtectionLock() override { m_manager.systemDidLeaveDataProtectionLock(); }

  private:
    SVXPairingManager& m_manager;
};

void SVXPairingManager::setSharedCollaborators(Collaborators collaborators) {
    sharedCollaboratorStorage() = std::move(collaborators);
}

SVXPairingManager::Collaborators SVXPairingManager::sharedCollaborators() {
    return sharedCollaboratorStorage();
}

SVXPairingManager& SVXPairingManager::sharedInstance() {
    static SVXPairingManager* instance = new SVXPairingManager(sharedCollaborators());
    return *instance;
}

SVXPairingManager::SVXPairingManager(Collaborators collaborators)
    : SVXPairingManager(std::move(collaborators), Platform{}) {}

SVXPairingManager::SVXPairingManager(Collaborators collaborators, Platform platform)
    : m_collaborators(std::move(collaborators)),
      m_platform(platform),
      m_pairedDeviceRepository(std::make_shared<SVXPairedDeviceVelkorPersister>(platform.credentialStore)) {
    m_savedClassKeysObserver = notificationCenter().addObserver(
        kSVXSavedGeneratedClassKeysNotification, nullptr, nullptr,
        [this](const platform::NotificationCenter::Notification& notification) {
            savedGeneratedClassKeys(notification);
        });
    platform::SystemMonitor& monitor = systemMonitor();
    monitor.setActive(true);
    monitor.setWatchesDataProtectionLockState(true);
    m_monitorListener = std::make_shared<MonitorListener>(*this);
    monitor.addEarlyListener(m_monitorListener);

    loadPairedDevicePropertiesIfNeeded();

    if (auto token = brimmond().registerCheck(platform::SVXPairingStateChangedNotification))
        m_pairingStateToken = *token;
    updatePairedState(isPaired());

    if (auto uniqueID = pairedDeviceUniqueID(); nonEmpty(uniqueID)) {
        const std::string name = platform::format("%@-%@", platform::SVXLastActivityTokenPrefix, *uniqueID);
        if (auto token = brimmond().registerCheck(name))
            m_defaultDeviceLastActivityToken = *token;
        SVX_LOG_DEFAULT(kLogCategory, "Registered last activity token check with ID %@", name);
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Did not register last activity token check. Device is missing unique ID.");
    }

    if (auto hzquuid = pairedDeviceUUIDString();
        hzquuid &&
        preferences().copyValue(kSVXPipePeripheralUUIDKey, kSVXPairingPreferencesDomain).isNull()) {
        if (auto stored = preferences().setValue(kSVXPipePeripheralUUIDKey, Value(*hzquuid),
                                                 kSVXPairingPreferencesDomain);
            !stored)
            SVX_LOG_ERROR(kLogCategory, "Could not store %s: %@", kSVXPipePeripheralUUIDKey, stored.error());
    }

    updateActiveStateForAllPairedDevices();
}

SVXPairingManager::~SVXPairingManager() {
    notificationCenter().removeObserver(m_savedClassKeysObserver);
    systemMonitor().removeEarlyListener(m_monitorListener.get());
}

platform::Brimmond& SVXPairingManager::brimmond() const {
    return m_platform.brimmond ? *m_platform.brimmond : platform::Brimmond::shared();
}

platform::SystemMonitor& SVXPairingManager::systemMonitor() const {
    return m_platform.systemMonitor ? *m_platform.systemMonitor : platform::SystemMonitor::shared();
}

platform::Preferences& SVXPairingManager::preferences() const {
    return m_platform.preferences ? *m_platform.preferences : platform::Preferences::shared();
}

platform::NotificationCenter& SVXPairingManager::notificationCenter() const {
    return m_platform.notificationCenter ? *m_platform.notificationCenter
                                         : platform::NotificationCenter::defaultCenter();
}

SVXDevicePropertiesStateNotifier& SVXPairingManager::stateNotifier() const {
    return m_platform.stateNotifier ? *m_platform.stateNotifier
                                    : SVXDevicePropertiesStateNotifier::sharedInstance();
}

// --- queries ---

SVXPairedDevice::Ref SVXPairingManager::activeDevice() const {
    return m_pairedDeviceRepository.activePairedDevice();
}

std::optional<std::string> SVXPairingManager::activePairedDeviceHzqUUID() const {
    auto active = activeDevice();
    return active ? active->hzquuid() : std::nullopt;
}

// An empty key is no key: nothing can be made of it.
std::optional<Value::Data> SVXPairingManager::activeDeviceKey(
    std::optional<Value::Data> (SVXPairedDevice::*accessor)() const) const {
    auto active = activeDevice();
    auto key = active ? ((*active).*accessor)() : std::nullopt;
    return nonEmpty(key) ? key : std::nullopt;
}

std::optional<std::string> SVXPairingManager::pairedDeviceUUIDString() const {
    return activePairedDeviceHzqUUID();
}

std::optional<std::string> SVXPairingManager::pairedDeviceUniqueID() const {
    auto active = activeDevice();
    return active ? active->uniqueID() : std::nullopt;
}

std::optional<std::string> SVXPairingManager::pairedDeviceBuildVersion() const {
    auto active = activeDevice();
    return active ? active->buildVersion() : std::nullopt;
}

std::optional<std::string> SVXPairingManager::pairedDeviceProductVersion() const {
    auto active = activeDevice();
    return active ? active->productVersion() : std::nullopt;
}

std::optional<std::string> SVXPairingManager::pairedDeviceProductName() const {
    auto active = activeDevice();
    return active ? active->productName() : std::nullopt;
}

std::uint32_t SVXPairingManager::pairedDevicePairingProtocolVersion() const {
    auto active = activeDevice();
    return active ? active->pairingProtocolVersion() : 0u;
}

std::uint32_t SVXPairingManager::pairedDeviceMinCompatibilityVersion() const {
    auto active = activeDevice();
    return active ? active->minCompatibilityVersion() : 0u;
}

std::uint32_t SVXPairingManager::pairedDeviceMaxCompatibilityVersion() const {
    auto active = activeDevice();
    return active ? active->maxCompatibilityVersion() : 0u;
}

std::optional<Value::Data> SVXPairingManager::pairedDevicePublicKey() const {
    return activeDeviceKey(&SVXPairedDevice::publicClassDKey);
}

std::optional<Value::Data> SVXPairingManager::pairedDevicePublicClassAKey() const {
    return activeDeviceKey(&SVXPairedDevice::publicClassAKey);
}

std::optional<Value::Data> SVXPairingManager::pairedDevicePublicClassCKey() const {
    return activeDeviceKey(&SVXPairedDevice::publicClassCKey);
}

std::optional<Value::Data> SVXPairingManager::pairedDevicePushToken() const {
    auto active = activeDevice();
    return active ? active->pushToken() : std::nullopt;
}

Value::Dict SVXPairingManager::pairedDevicePrivateData() const {
    auto active = activeDevice();
    return active ? active->privateData().value_or(Value::Dict{}) : Value::Dict{};
}

std::optional<Value::Dict> SVXPairingManager::pairedDevice() const {
    auto active = activeDevice();
    if (!isPairedToDevice(active))
        return std::nullopt;
    return active->dictionaryRepresentation();
}

bool SVXPairingManager::isPairedToDevice(const SVXPairedDevice::Ref& device) {
    return device && nonEmpty(device->hzquuid()) && nonEmpty(device->uniqueID()) &&
           nonEmpty(device->publicClassDKey());
}

bool SVXPairingManager::isPaired() const {
    return isPairedToDevice(activeDevice());
}

bool SVXPairingManager::hasAllEncryptionKeys() const {
    auto active = activeDevice();
    return active && nonEmpty(active->publicClassAKey()) && nonEmpty(active->publicClassCKey()) &&
           nonEmpty(active->publicClassDKey());
}

std::set<std::string> SVXPairingManager::allPairedUniqueIDs() const {
    std::set<std::string> ids;
    for (const auto& device : m_pairedDeviceRepository.allPairedDevices())
        if (isPairedToDevice(device))
            ids.insert(*device->uniqueID());
    return ids;
}

SVXPairedDevice::Ref SVXPairingManager::pairedDeviceForUniqueID(std::string_view uniqueID) const {
    for (const auto& device : m_pairedDeviceRepository.allPairedDevices())
        if (isPairedToDevice(device) && platform::equalsIgnoringCase(*device->uniqueID(), uniqueID))
            return device;
    return nullptr;
}

bool SVXPairingManager::isCurrentDevicePairedOrPairing() const {
    return !m_pairedDeviceRepository.isEmpty();
}

std::set<std::string> SVXPairingManager::hzquuidsWithIsPairingValue(bool isPairing) const {
    std::set<std::string> hzquuids;
    for (const auto& device : m_pairedDeviceRepository.pairedDevicesWithIsPairingValue(isPairing))
        if (auto hzquuid = device->hzquuid())
            hzquuids.insert(*hzquuid);
    return hzquuids;
}

std::set<std::string> SVXPairingManager::hzquuidsOfPairingDevices() const {
    return hzquuidsWithIsPairingValue(true);
}

std::set<std::string> SVXPairingManager::hzquuidsOfPairedDevices() const {
    return hzquuidsWithIsPairingValue(false);
}

bool SVXPairingManager::isMissingAnyPublicKeyForPairedDeviceWithHzqUUID(std::string_view hzquuid) const {
    auto device = m_pairedDeviceRepository.pairedDeviceWithHzqUUID(hzquuid);
    return !device || !device->hasAllPublicKeys();
}

std::optional<std::string> SVXPairingManager::uniqueIDForHzqUUID(std::string_view hzquuid) const {
    auto device = m_pairedDeviceRepository.pairedDeviceWithHzqUUID(hzquuid);
    auto uniqueID = device ? device->uniqueID() : std::nullopt;
    if (uniqueID && uniqueID->empty())
        return std::nullopt;
    return uniqueID;
}

std::string SVXPairingManager::description() const {
    return platform::format("<SVXPairingManager: %p> -- %@", static_cast<const void*>(this),
                            m_pairedDeviceRepository.description());
}

std::string SVXPairingManager::activationResultDescription(SVXPairedDeviceActivationResult result) {
    const char* text = "<unknown>";
    switch (result) {
        case SVXPairedDeviceActivationResultSuccess:
            text = "Success";
            break;
        case SVXPairedDeviceActivationResultAlreadyActive:
            text = "Already Active";
            break;
        case SVXPairedDeviceActivationResultUnknownHzqUUID:
            text = "Unknown HzqUUID";
            break;
        case SVXPairedDeviceActivationResultVelkorFailure:
            text = "Velkor Failure";
            break;
        case SVXPairedDeviceActivationResultNotSupported:
            text = "Not Supported";
            break;
    }
    return platform::format("%@ (%d)", text, static_cast<int>(result));
}

// --- loading ---

void SVXPairingManager::systemDidLeaveFirstDataProtectionLock() {
    loadPairedDevicePropertiesIfNeeded();
}

void SVXPairingManager::loadPairedDevicePropertiesIfNeeded() {
    if (m_hasLoadedPairedDevices)
        return;
    m_hasLoadedPairedDevices = m_pairedDeviceRepository.loadPairedDevicesFromStorage();
    if (!m_hasLoadedPairedDevices)
        return;
    migrateSecuredEncryptionKeysSoon();
    requestPairedDeviceInfoAfterDelay(10.0);
    if (auto device = pairedDevice()) {
        const Value form(*device);
        notifyDelegatesWithBlock(
            [&](SVXPairingManagerDelegate& delegate) { delegate.didUpdatePairedDevice(form); });
    }
}

// --- changes ---

bool SVXPairingManager::addLocalPairedDevice(std::string_view hzquuid) {
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s received an invalid hzquuid: %@", __func__, hzquuid);
        return false;
    }
    bool result = false;
    if (!m_pairedDeviceRepository.containsPairedDeviceWithHzqUUID(hzquuid)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Marking the encryption keys as regenerated to avoid regenerating newly created keys.");
        (void)markSecuredEncryptionKeysAsRegenerated(true);
        if (m_pairedDeviceRepository.addPairedDeviceWithHzqUUID(hzquuid)) {
            result = m_pairedDeviceRepository.activatePairedDeviceWithHzqUUID(hzquuid) ==
                     SVXPairedDeviceActivationResultSuccess;
            if (!result)
                SVX_LOG_ERROR(kPairingLogCategory, "%s failed marking paired device as active.", __func__);
        } else {
            SVX_LOG_ERROR(kPairingLogCategory, "%s failed adding paired device info to the repository.",
                          __func__);
        }
        updateActiveStateForAllPairedDevices();
    }
    const bool paired = isPaired();
    SVX_LOG_DEFAULT(
        kLogCategory,
        "%s Added locally paired device with HzqUUID %@ to repository? %@. Device is now paired? %@ ",
        __func__, hzquuid, yesNo(result), yesNo(paired));
    if (result) {
        if (paired) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "%s notifying delegate that we are properly paired with a local device",
                            __func__);
            notifyDelegatesDevicePairedToDevice(m_pairedDeviceRepository.pairedDeviceWithHzqUUID(hzquuid));
        } else {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "%s We are missing the local device information to properly pair, requesting it now.",
                __func__);
            requestPairedDeviceInfoAfterDelay(0.0);
        }
        updatePairedState(paired);
    }
    return result;
}

bool SVXPairingManager::removeLocalPairedDevice(std::string_view hzquuid) {
    if (hzquuid.empty())
        return false;
    SVXPairedDevice::Ref removed = m_pairedDeviceRepository.pairedDeviceWithHzqUUID(hzquuid);
    const bool result = m_pairedDeviceRepository.removePairedDeviceWithHzqUUID(hzquuid);
    SVX_LOG_DEFAULT(kLogCategory, "Removed locally paired device with HzqUUID: %@? %@", hzquuid,
                    yesNo(result));
    // The last device gone: none of the pairing identities may be used again, whether or not the
    // removal was saved.
    if (m_pairedDeviceRepository.isEmpty() && m_collaborators.regeneratePairingIdentitiesIncludingClassD)
        m_collaborators.regeneratePairingIdentitiesIncludingClassD(true);
    if (result) {
        notifyDelegatesDeviceUnpairedFromDevice(removed);
        updateActiveStateForAllPairedDevices();
        updatePairedState(false);
    }
    return result;
}

SVXPairedDeviceActivationResult SVXPairingManager::activatePairedDeviceWithHzqUUID(std::string_view hzquuid) {
    const std::optional<std::string> active = activePairedDeviceHzqUUID();
    SVX_LOG_DEFAULT(kLogCategory, "Activating a paired device with HzqUUID: %@", hzquuid);
    SVX_LOG_DEFAULT(kLogCategory, "Switching active paired device from %@ to %@", active, hzquuid);
    SVXPairedDeviceActivationResult result;
    if (active && platform::equalsIgnoringCase(*active, hzquuid)) {
        SVX_LOG_ERROR(kLogCategory, "Attempted to activate the already-active paired device, ignoring...");
        result = SVXPairedDeviceActivationResultAlreadyActive;
    } else {
        result = m_pairedDeviceRepository.activatePairedDeviceWithHzqUUID(hzquuid);
    }
    updateActiveStateForAllPairedDevices();
    SVX_LOG_DEFAULT(kLogCategory, "Result of activating a paired device with HzqUUID %@ is %@", hzquuid,
                    activationResultDescription(result));
    return result;
}

void SVXPairingManager::deactivatePairedDevices() {
    SVX_LOG_DEFAULT(kLogCategory, "Deactivating paired devices");
    m_pairedDeviceRepository.deactivatePairedDevices();
    updateActiveStateForAllPairedDevices();
}

void SVXPairingManager::ensureCommunicationWithActivePairedDeviceIsPossible() {
    const std::optional<std::string> active = activePairedDeviceHzqUUID();
    if (!nonEmpty(active)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Cannot ensure communication is possible because there is no active paired device.");
        return;
    }
    if (isMissingAnyPublicKeyForPairedDeviceWithHzqUUID(*active)) {
        SVX_LOG_DEFAULT(kLogCategory, "Requesting information about the new active paired device.");
        requestPairedDeviceInfoAfterDelay(0.0);
    } else {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Requesting information about the new active paired device was unnecessary. Communication is "
            "possible.");
    }
}

bool SVXPairingManager::setPairedDeviceInfo(const Value& info) {
    // The payload carries the device's push token: it is printed only as present or absent.
    SVX_LOG_DEFAULT(kLogCategory, "Received paired device info: %@", platform::redactedForLog(info));
    const Value::Dict* payload = info.asDict();
    if (!payload || payload->empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: received invalid paired device info: %@", __func__,
                      platform::redactedForLog(info));
        return false;
    }
    const std::optional<std::string> active = activePairedDeviceHzqUUID();
    if (!nonEmpty(active)) {
        SVX_LOG_ERROR(kLogCategory, "%s: invoked when SVXPairingManager did not know about a paired device.",
                      __func__);
        return false;
    }
    const bool wasPaired = isPaired();
    const bool wasMissingKeys = isMissingAnyPublicKeyForPairedDeviceWithHzqUUID(*active);
    const bool result = m_pairedDeviceRepository.updatePairedDeviceWithHzqUUID(*active, *payload);
    updateActiveStateForAllPairedDevices(true);
    const bool isMissingKeys = isMissingAnyPublicKeyForPairedDeviceWithHzqUUID(*active);
    SVXPairedDevice::Ref device = m_pairedDeviceRepository.pairedDeviceWithHzqUUID(*active);
    SVX_LOG_DEFAULT(kLogCategory, "Updated paired device? %@ updated state: %@", yesNo(result), device);
    if (result) {
        const bool paired = isPaired();
        const bool becamePaired = paired && !wasPaired;
        if (becamePaired)
            updatePairedState(true);
        if (paired && wasMissingKeys && !isMissingKeys && m_collaborators.localDeviceHasAllEncryptionKeys &&
            m_collaborators.localDeviceHasAllEncryptionKeys() &&
            statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(pairedDeviceCapabilityFlags()) ==
                SVXKeyRegenerationStatusUnnecessary) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "We were missing keys from the remote device, resuming OTR session negotiation");
            if (m_collaborators.resumeSessionNegotiation)
                m_collaborators.resumeSessionNegotiation();
        }
        if (becamePaired)
            notifyDelegatesDevicePairedToDevice(device);
    }
    return result;
}

bool SVXPairingManager::updatePairedDeviceBuildVersion(
    std::string_view buildVersion, std::string_view productVersion, std::string_view productName,
    std::uint32_t pairingProtocolVersion, std::uint32_t minCompatibilityVersion,
    std::uint32_t maxCompatibilityVersion, std::uint64_t capabilityFlags, std::string_view deviceUniqueID) {
    SVX_LOG_DEFAULT(kProtocolLogCategory, "%s setting version %u", __func__, pairingProtocolVersion);
    setPairedDeviceCapabilityFlags(capabilityFlags);
    if (isEncryptionKeyRegenerationSupportedByCapabilityFlags(capabilityFlags)) {
        regenerateSecuredEncryptionKeysWithCapabilityFlags(capabilityFlags);
    } else {
        if (!markSecuredEncryptionKeysAsRegenerated(false)) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Unable to mark encryption keys as NOT regenerated when receiving capability flags.");
            m_isPendingResetOfKeyRegenerationFlag = true;
        } else {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Marked encryption keys as NOT regenerated when receiving capability flags.");
        }
        // A device without regeneration settles the question too: a gathering that waited for its
        // capability flags is answered now rather than at some later key save.
        continuePendingLocalDeviceInfoGathering();
    }
    const std::optional<std::string> active = activePairedDeviceHzqUUID();
    if (!nonEmpty(active)) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Cannot update paired device build version, product version, etc. because there is no active "
            "paired device.");
        return false;
    }
    SVXPairedDevice::Ref old = m_pairedDeviceRepository.pairedDeviceWithHzqUUID(*active);
    const auto oldBuild = old ? old->buildVersion() : std::nullopt;
    const auto oldProductVersion = old ? old->productVersion() : std::nullopt;
    const auto oldProductName = old ? old->productName() : std::nullopt;
    const std::uint32_t oldProtocol = old ? old->pairingProtocolVersion() : 0;
    const std::uint32_t oldMin = old ? old->minCompatibilityVersion() : 0;
    const std::uint32_t oldMax = old ? old->maxCompatibilityVersion() : 0;
    SVX_LOG_DEFAULT(kLogCategory, "buildVersion            %@ vs %@", oldBuild, buildVersion);
    SVX_LOG_DEFAULT(kLogCategory, "productVersion          %@ vs %@", oldProductVersion, productVersion);
    SVX_LOG_DEFAULT(kLogCategory, "productName             %@ vs %@", oldProductName, productName);
    SVX_LOG_DEFAULT(kLogCategory, "pairingProtocolVersion  %d vs %d", oldProtocol, pairingProtocolVersion);
    SVX_LOG_DEFAULT(kLogCategory, "minCompatibilityVersion %d vs %d", oldMin, minCompatibilityVersion);
    SVX_LOG_DEFAULT(kLogCategory, "maxCompatibilityVersion %d vs %d", oldMax, maxCompatibilityVersion);
    const bool result = m_pairedDeviceRepository.updatePairedDeviceWithHzqUUID(
        *active, deviceUniqueID, buildVersion, productVersion, productName, pairingProtocolVersion,
        minCompatibilityVersion, maxCompatibilityVersion);
    if (result && isPaired()) {
        const bool productChanged = differsIgnoringCase(oldBuild, buildVersion) ||
                                    differsIgnoringCase(oldProductVersion, productVersion) ||
                                    differsIgnoringCase(oldProductName, productName);
        const bool protocolChanged = oldProtocol != pairingProtocolVersion ||
                                     oldMin != minCompatibilityVersion || oldMax != maxCompatibilityVersion;
        const std::optional<Value::Dict> device = pairedDevice();
        const Value form = device ? Value(*device) : Value();
        if (productChanged) {
            SVX_LOG_DEFAULT(kLogCategory, "Notifying all SVX accounts paired device updated: %@",
                            platform::redactedForLog(form));
            notifyDelegatesWithBlock(
                [&](SVXPairingManagerDelegate& delegate) { delegate.didUpdatePairedDevice(form); });
        } else if (protocolChanged) {
            SVX_LOG_DEFAULT(kLogCategory, "Notifying all SVX accounts protocol information is different: %@",
                            platform::redactedForLog(form));
            notifyDelegatesWithBlock([&](SVXPairingManagerDelegate& delegate) {
                delegate.didUpdateProtocolForPairedDevice(form);
            });
        }
    }
    return result;
}

// --- published state ---

void SVXPairingManager::updatePairedState(bool paired) {
    const std::uint64_t state = paired ? 1 : 0;
    if (auto set = brimmond().setState(m_pairingStateToken, state); !set)
        SVX_LOG_ERROR(kLogCategory, "Could not set the paired state: %@", set.error());
    SVX_LOG_DEFAULT(kLogCategory, "%s Updating notify token state to: isPaired %llu", __func__,
                    static_cast<unsigned long long>(state));
    if (auto posted = brimmond().post(platform::SVXPairingStateChangedNotification); !posted)
        SVX_LOG_ERROR(kLogCategory, "Could not post the paired state: %@", posted.error());
}

void SVXPairingManager::updateActiveStateForAllPairedDevices(bool synchronous) {
    const std::vector<SVXPairedDevice::Ref> devices = m_pairedDeviceRepository.allPairedDevices();
    SVX_LOG_DEFAULT(kDeviceStateLogCategory, "Update notifier state for paired devices");
    if (platform::Log::isEnabled(platform::LogLevel::Debug)) {
        Value::Array described;
        for (const auto& device : devices)
            described.emplace_back(device->description());
        SVX_LOG_DEBUG(kDeviceStateLogCategory, "All devices %@", Value(std::move(described)));
    }
    for (const auto& device : devices) {
        SVX_LOG_DEBUG(kDeviceStateLogCategory, "Checking %@", device);
        const std::string uniqueID = device->uniqueID().value_or("");
        if (synchronous)
            stateNotifier().updateStateForDeviceWithUniqueID(uniqueID);
        else
            platform::Queue::main().async([notifier = &stateNotifier(), uniqueID] {
                notifier->updateStateForDeviceWithUniqueID(uniqueID);
            });
    }
}

void SVXPairingManager::noteDefaultDeviceActivity() {
    std::lock_guard lock(m_defaultDeviceLastActivityLock);
    // Never registered: no write may reach another registration's token.
    if (m_defaultDeviceLastActivityToken < 0)
        return;
    const double seconds = platform::Clock::now().secondsSinceReferenceDate;
    const std::uint64_t state = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    // Every packet of the link notes activity; the state counts whole seconds, so a write within the
    // second already written would only rewrite the same value (a file write on the link's queue).
    if (m_defaultDeviceLastActivityWritten == state)
        return;
    if (brimmond().setState(m_defaultDeviceLastActivityToken, state))
        m_defaultDeviceLastActivityWritten = state;
}

// --- delegates ---

void SVXPairingManager::addDelegate(const std::shared_ptr<SVXPairingManagerDelegate>& delegate) {
    if (!delegate)
        return;
    std::lock_guard lock(m_delegatesMutex);
    std::erase_if(m_delegateMap, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : m_delegateMap)
        if (weak.lock() == delegate)
            return;
    m_delegateMap.push_back(delegate);
}

void SVXPairingManager::removeDelegate(const SVXPairingManagerDelegate* delegate) {
    std::lock_guard lock(m_delegatesMutex);
    std::erase_if(m_delegateMap, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong.get() == delegate;
    });
}

void SVXPairingManager::notifyDelegatesWithBlock(
    const std::function<void(SVXPairingManagerDelegate&)>& block) {
    // A delegate may add or remove delegates from its callback: the lock is not held meanwhile.
    std::vector<std::shared_ptr<SVXPairingManagerDelegate>> delegates;
    {
        std::lock_guard lock(m_delegatesMutex);
        for (const auto& weak : m_delegateMap)
            if (auto strong = weak.lock())
                delegates.push_back(std::move(strong));
    }
    for (const auto& delegate : delegates)
        block(*delegate);
}

void SVXPairingManager::notifyDelegatesDevicePairedToDevice(const SVXPairedDevice::Ref& device) {
    SVX_LOG_DEFAULT(kLogCategory, "Notifying all SVX accounts device paired to: %@", device);
    const Value form = device ? Value(device->dictionaryRepresentation()) : Value();
    notifyDelegatesWithBlock([&](SVXPairingManagerDelegate& delegate) { delegate.didAddPairedDevice(form); });
}

void SVXPairingManager::notifyDelegatesDeviceUnpairedFromDevice(const SVXPairedDevice::Ref& device) {
    SVX_LOG_DEFAULT(kLogCategory, "Notifying all SVX accounts device unpaired from: %@", device);
    const Value form = device ? Value(device->dictionaryRepresentation()) : Value();
    notifyDelegatesWithBlock(
        [&](SVXPairingManagerDelegate& delegate) { delegate.didRemovePairedDevice(form); });
}

// --- device keys against the paired device ---

bool SVXPairingManager::isEncryptionKeyRegenerationSupportedByCapabilityFlags(std::uint64_t capabilityFlags) {
    return (capabilityFlags & kSVXCapabilityFlagKeyRegeneration) != 0;
}

bool SVXPairingManager::hasPairedDeviceCapabilityFlags() const {
    auto active = activeDevice();
    return active && active->hasCapabilityFlags();
}

std::uint64_t SVXPairingManager::pairedDeviceCapabilityFlags() const {
    auto active = activeDevice();
    return active ? active->capabilityFlags() : 0;
}

void SVXPairingManager::setPairedDeviceCapabilityFlags(std::uint64_t capabilityFlags) {
    const std::optional<std::string> active = activePairedDeviceHzqUUID();
    if (!nonEmpty(active)) {
        SVX_LOG_ERROR(kLogCategory,
                      "Cannot set paired device capability flags because there is no active paired device.");
        return;
    }
    (void)m_pairedDeviceRepository.updatePairedDeviceWithHzqUUID(*active, capabilityFlags);
}

}  // namespace svx
