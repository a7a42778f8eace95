// The pairing manager's side of the device-info exchange with the paired device: what this device
// tells about itself, and what it asks of the other.
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/pairing/pairing_manager.h"
#include "platform/device_properties.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/queue.h"
#include "platform/remote_credential.h"
#include "platform/weak_link.h"

namespace svx {

namespace {

constexpr const char* kPairingProtocolLogCategory = "PairingProtocolDebug";
constexpr const char* kLogCategory = "WatchPairing";
// Between two requests of one chain while the active device stays incomplete.
constexpr double kPairedDeviceInfoRequestRepeatInterval = 30.0;

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

void putIfPresent(platform::Value::Dict& map, const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty())
        map[key] = *value;
}

void putIfPresent(platform::Value::Dict& map, const char* key,
                  const std::optional<platform::Value::Data>& value) {
    if (value && !value->empty())
        map[key] = *value;
}

// A key of the local device map, when it is there with at least one byte.
const platform::Value::Data* presentKey(const platform::Value::Dict& device, const char* key) {
    auto it = device.find(key);
    const platform::Value::Data* data = it == device.end() ? nullptr : it->second.asData();
    return data && !data->empty() ? data : nullptr;
}

}  // namespace

void SVXPairingManager::devicePairingProtocolVersion(std::uint32_t* pairingProtocolVersion,
                                                     std::uint32_t* minCompatibilityVersion,
                                                     std::uint32_t* maxCompatibilityVersion) {
    platform::weak_link::PairingCompatibilityVersions versions{
        .pairingCompatibilityVersion = 0,
        .minPairingCompatibilityVersion = std::numeric_limits<std::uint32_t>::max(),
        .maxPairingCompatibilityVersion = std::numeric_limits<std::uint32_t>::max()};
    // The registry, once found, is kept for the process; while it is missing every call looks again.
    static std::mutex registryMutex;
    static std::function<platform::weak_link::TqrPairedDeviceRegistry> registry;
    std::function<platform::weak_link::TqrPairedDeviceRegistry> found;
    {
        std::lock_guard lock(registryMutex);
        if (!registry)
            registry = platform::YrxWeakLinkSymbol<platform::weak_link::TqrPairedDeviceRegistry>(
                platform::kTuvoRegistryLibraryName, platform::kTqrPairedDeviceRegistryClassName);
        found = registry;
    }
    if (found)
        versions = found();
    SVX_LOG_DEFAULT(kPairingProtocolLogCategory, "%s reading version: %u, min/max: %u/%u", __func__,
                    versions.pairingCompatibilityVersion, versions.minPairingCompatibilityVersion,
                    versions.maxPairingCompatibilityVersion);
    if (pairingProtocolVersion)
        *pairingProtocolVersion = versions.pairingCompatibilityVersion;
    if (minCompatibilityVersion)
        *minCompatibilityVersion = versions.minPairingCompatibilityVersion;
    if (maxCompatibilityVersion)
        *maxCompatibilityVersion = versions.maxPairingCompatibilityVersion;
}

platform::DeviceSupport& SVXPairingManager::deviceSupport() const {
    return m_platform.deviceSupport ? *m_platform.deviceSupport : platform::DeviceSupport::shared();
}

platform::Value::Dict SVXPairingManager::localDevice() {
    platform::Value::Dict device;
    if (m_collaborators.localDeviceIdentifier)
        putIfPresent(device, platform::SVXDevicePropertyIdentifier,
                     std::optional(m_collaborators.localDeviceIdentifier()));
    if (const auto& key = m_collaborators.localDeviceEncryptionKey) {
        putIfPresent(device, platform::SVXDevicePropertyEncryptionClassAKey, key(kDataProtectionClassA));
        putIfPresent(device, platform::SVXDevicePropertyEncryptionClassCKey, key(kDataProtectionClassC));
        putIfPresent(device, platform::SVXDevicePropertyEncryptionKey, key(kDataProtectionClassD));
    }
    device[platform::SVXDevicePropertyPrivateDeviceData] = localDevicePrivateData();
    platform::DeviceSupport& support = deviceSupport();
    putIfPresent(device, platform::SVXDevicePropertyName, support.deviceName());
    putIfPresent(device, platform::SVXDevicePropertyHardwareVersion, support.model());
    return device;
}

platform::Value::Dict SVXPairingManager::localDevicePrivateData() {
    platform::DeviceSupport& support = deviceSupport();
    const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
    platform::Value::Dict data{
        {platform::SVXPrivateDeviceDataVersion, std::to_string(platform::SVXPrivateDeviceDataVersionNumber)},
        {platform::SVXPrivateDeviceDataSupportsWendry, flag(support.supportsWendry())},
        {platform::SVXPrivateDeviceDataSupportsTethering, flag(support.supportsTethering())},
        {platform::SVXPrivateDeviceDataSupportsSMSRelay, flag(support.supportsSMS())},
        {platform::SVXPrivateDeviceDataSupportsMMSRelay, flag(support.supportsMMS())},
        {platform::SVXPrivateDeviceDataSupportsPhoneCalls, flag(support.isTelephonyDevice())},
    };
    putIfPresent(data, platform::SVXPrivateDeviceDataProductBuildVersion, support.productBuildVersion());
    putIfPresent(data, platform::SVXPrivateDeviceDataProductName, support.productName());
    putIfPresent(data, platform::SVXPrivateDeviceDataProductVersion, support.productVersion());
    putIfPresent(data, platform::SVXPrivateDeviceDataColor, support.deviceColor());
    putIfPresent(data, platform::SVXPrivateDeviceDataEnclosureColor, support.enclosureColor());
    return data;
}

void SVXPairingManager::gatherLocalDeviceInfoWithCompletionBlock(LocalDeviceInfoCompletion completion) {
    if (!completion)
        return;
    const platform::Value::Dict device = localDevice();
    const platform::Value::Data* classD = presentKey(device, platform::SVXDevicePropertyEncryptionKey);
    const platform::Value::Data* classA = presentKey(device, platform::SVXDevicePropertyEncryptionClassAKey);
    const platform::Value::Data* classC = presentKey(device, platform::SVXDevicePropertyEncryptionClassCKey);
    const bool pairedDeviceKeysMissing =
        !pairedDevicePublicKey() || !pairedDevicePublicClassAKey() || !pairedDevicePublicClassCKey();
    const SVXKeyRegenerationStatus status =
        statusOfSecuredEncryptionKeyRegenerationWithCapabilityFlags(pairedDeviceCapabilityFlags());
    const bool mightNeedToRegenerateMyKeys = status != SVXKeyRegenerationStatusUnnecessary;
    const bool isWaitingForCapabilityFlags = !hasPairedDeviceCapabilityFlags();

    if (classA && classC && classD && !isWaitingForCapabilityFlags && !mightNeedToRegenerateMyKeys) {
        SVX_LOG_DEFAULT(kLogCategory, "We have all the encryption keys, sending device info back");
        m_block = nullptr;
        completion(device);
        if (pairedDeviceKeysMissing) {
            SVX_LOG_DEFAULT(kLogCategory, "We're missing their keys but we sent our keys, requesting...");
            requestPairedDeviceInfoAfterDelay(0.0);
        }
        return;
    }

    platform::SystemMonitor& monitor = systemMonitor();
    SVX_LOG_DEFAULT(kLogCategory,
                    "We're missing some keys (A: %p) (C: %p) (D: %p) (locked: %@) (firstLocked: %@) "
                    "(isWaitingForCapabilityFlags: %@) (mightNeedToRegenerateMyKeys: %@)",
                    static_cast<const void*>(classA), static_cast<const void*>(classC),
                    static_cast<const void*>(classD), yesNo(monitor.isUnderDataProtectionLock()),
                    yesNo(monitor.isUnderFirstDataProtectionLock()), yesNo(isWaitingForCapabilityFlags),
                    yesNo(mightNeedToRegenerateMyKeys));
    const char* waiting = nullptr;
    if (isWaitingForCapabilityFlags)
        waiting = "Need to connect to the other device, waiting for capability flags...";
    else if (mightNeedToRegenerateMyKeys)
        waiting = "Might need to regenerate encryption keys, waiting...";
    else if (!classA)
        waiting = "Missing class A key, waiting for velkor save...";
    else if (!classC)
        waiting = "Missing class C key, waiting for velkor save...";
    if (waiting) {
        SVX_LOG_DEFAULT(kLogCategory, "%s", waiting);
        m_block = std::move(completion);  // a gathering kept before is dropped unanswered
        return;
    }
    SVX_LOG_ERROR(kLogCategory, "Pairing: Missing class D key");
    m_block = nullptr;
    completion(device);
}

void SVXPairingManager::continuePendingLocalDeviceInfoGathering() {
    if (LocalDeviceInfoCompletion pending = m_block)
        gatherLocalDeviceInfoWithCompletionBlock(std::move(pending));
}

void SVXPairingManager::savedGeneratedClassKeys(const platform::NotificationCenter::Notification&) {
    if (!m_block)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Device saved class keys sending pending device info");
    continuePendingLocalDeviceInfoGathering();
}

void SVXPairingManager::requestPairedDeviceInfoAfterDelay(double delay) {
    platform::Queue::main().asyncAfter(delay, [this, alive = std::weak_ptr(m_lifetime)] {
        if (alive.expired())
            return;
        if (!m_pairedDeviceRepository.activePairedDevice() || (isPaired() && hasAllEncryptionKeys()))
            return;  // the chain ends: nobody to ask, or nothing left to ask for
        requestPairedDeviceInfo();
        requestPairedDeviceInfoAfterDelay(kPairedDeviceInfoRequestRepeatInterval);
    });
}

void SVXPairingManager::requestPairedDeviceInfo() {
    const std::optional<std::string> hzquuid = activePairedDeviceHzqUUID();
    if (!hzquuid || hzquuid->empty()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s Cannot send paired device info request because we don't have the device's Bluetooth "
            "identifier.",
            __func__);
        return;
    }
    // The window is never cut short by an answer: one request per window, whoever asks.
    if (!m_pairedDeviceInfoRequestCountdown.startCountingDown()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s Ignoring paired device info request because another request is already in flight.", __func__);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%s Sending paired device info request.", __func__);
    const std::shared_ptr<platform::RemoteCredential> credential = platform::RemoteCredential::create();
    credential->setWantsRetries(true);
    // The credential keeps itself until it has answered; the answer says only whether the agent
    // took the request, and the device's info comes back as a request of its own.
    credential->sendSVXLocalDeviceInfoRequest([](const std::optional<platform::Error>&) {});
}

}  // namespace svx
