#include "daemon/pairing/paired_device_repository.h"

#include "platform/format.h"
#include "platform/log.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "PairedDeviceRepo";
constexpr const char* kPutLogCategory = "DeviceState";

using platform::Value;

bool isDefaultPairedDeviceAlias(std::string_view hzquuid) {
    return platform::equalsIgnoringCase(hzquuid, platform::kSVXDefaultPairedDeviceID);
}

// A changed string: non-empty and not the current value, letter case ignored (an absent current
// value is never equal).
bool stringChanged(std::string_view reported, const std::optional<std::string>& current) {
    return !reported.empty() && !(current && platform::equalsIgnoringCase(reported, *current));
}

}  // namespace

SVXPairedDeviceRepository::SVXPairedDeviceRepository(std::shared_ptr<SVXPairedDevicePersister> persister)
    : m_persister(std::move(persister)) {}

void SVXPairedDeviceRepository::accessPairedDevicesInCriticalSectionWithBlock(
    const std::function<void()>& block) {
    std::lock_guard lock(m_pairedDevicesLock);
    block();
}

bool SVXPairedDeviceRepository::performTransactionInCriticalSectionWithBlock(
    const std::function<bool()>& block) {
    bool result = false;
    accessPairedDevicesInCriticalSectionWithBlock(
        [&] { result = criticalPerformTransactionWithBlock(block); });
    return result;
}

bool SVXPairedDeviceRepository::criticalPerformTransactionWithBlock(const std::function<bool()>& block) {
    Map before = m_pairedDevices;
    const bool committed = block();
    if (!committed)
        m_pairedDevices = std::move(before);
    return committed;
}

bool SVXPairedDeviceRepository::criticalPersistState() {
    return m_persister && m_persister->savePairedDevices(criticalAllPairedDevices());
}

bool SVXPairedDeviceRepository::loadPairedDevicesFromStorage() {
    // The store is read before the lock is taken.
    auto loaded = m_persister ? m_persister->loadPairedDevices() : std::nullopt;
    accessPairedDevicesInCriticalSectionWithBlock(
        [&] { criticalLoadPairedDeviceArray(loaded.value_or(std::vector<SVXPairedDevice::Ref>{})); });
    return loaded.has_value();
}

void SVXPairedDeviceRepository::criticalLoadPairedDeviceArray(
    const std::vector<SVXPairedDevice::Ref>& pairedDevices) {
    m_pairedDevices.clear();
    for (const auto& device : pairedDevices) {
        auto hzquuid = device ? device->hzquuid() : std::nullopt;
        if (!hzquuid || hzquuid->empty()) {
            SVX_LOG_ERROR(kLogCategory,
                          "Loaded a paired device from storage with an empty/missing HzqUUID: %@", device);
            continue;
        }
        m_pairedDevices[*hzquuid] = device;
    }
}

SVXPairedDevice::Ref SVXPairedDeviceRepository::criticalPairedDeviceWithHzqUUID(
    std::string_view hzquuid) const {
    if (isDefaultPairedDeviceAlias(hzquuid))
        return criticalActivePairedDevice();
    auto it = m_pairedDevices.find(hzquuid);
    return it == m_pairedDevices.end() ? nullptr : it->second;
}

void SVXPairedDeviceRepository::criticalPutPairedDevice(const SVXPairedDevice::Ref& pairedDevice) {
    SVX_LOG_DEFAULT(kPutLogCategory, "Putting paired device %@", pairedDevice);
    auto hzquuid = pairedDevice ? pairedDevice->hzquuid() : std::nullopt;
    if (!hzquuid || hzquuid->empty()) {
        SVX_LOG_ERROR(kLogCategory, "Cannot store a paired device with an empty HzqUUID. pairedDevice: %@",
                      pairedDevice);
        return;
    }
    m_pairedDevices[*hzquuid] = pairedDevice;
}

void SVXPairedDeviceRepository::criticalRemovePairedDeviceWithHzqUUID(std::string_view hzquuid) {
    if (auto it = m_pairedDevices.find(hzquuid); it != m_pairedDevices.end())
        m_pairedDevices.erase(it);
}

std::vector<SVXPairedDevice::Ref> SVXPairedDeviceRepository::criticalAllPairedDevices() const {
    std::vector<SVXPairedDevice::Ref> all;
    all.reserve(m_pairedDevices.size());
    for (const auto& [hzquuid, device] : m_pairedDevices)
        all.push_back(device);
    return all;
}

SVXPairedDevice::Ref SVXPairedDeviceRepository::criticalActivePairedDevice() const {
    for (const auto& [hzquuid, device] : m_pairedDevices)
        if (device->isActive())
            return device;
    return nullptr;
}

SVXPairedDevice::Ref SVXPairedDeviceRepository::pairedDeviceWithHzqUUID(std::string_view hzquuid) {
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Cannot retrieve a paired device with an empty HzqUUID.");
        return nullptr;
    }
    SVXPairedDevice::Ref found;
    accessPairedDevicesInCriticalSectionWithBlock([&] { found = criticalPairedDeviceWithHzqUUID(hzquuid); });
    if (!found)
        SVX_LOG_ERROR(kLogCategory, "Cannot retrieve a paired device with HzqUUID: %@", hzquuid);
    return found;
}

bool SVXPairedDeviceRepository::containsPairedDeviceWithHzqUUID(std::string_view hzquuid) {
    return pairedDeviceWithHzqUUID(hzquuid) != nullptr;
}

std::vector<SVXPairedDevice::Ref> SVXPairedDeviceRepository::allPairedDevices() {
    std::vector<SVXPairedDevice::Ref> all;
    accessPairedDevicesInCriticalSectionWithBlock([&] { all = criticalAllPairedDevices(); });
    return all;
}

std::vector<SVXPairedDevice::Ref> SVXPairedDeviceRepository::pairedDevicesWithIsPairingValue(bool isPairing) {
    std::vector<SVXPairedDevice::Ref> matching;
    for (auto& device : allPairedDevices())
        if (device->isPairing() == isPairing)
            matching.push_back(std::move(device));
    return matching;
}

bool SVXPairedDeviceRepository::isEmpty() {
    return allPairedDevices().empty();
}

SVXPairedDevice::Ref SVXPairedDeviceRepository::activePairedDevice() {
    SVXPairedDevice::Ref active;
    accessPairedDevicesInCriticalSectionWithBlock([&] { active = criticalActivePairedDevice(); });
    return active;
}

bool SVXPairedDeviceRepository::addPairedDeviceWithHzqUUID(std::string_view hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "Adding a paired device to the repository with HzqUUID: %@", hzquuid);
    return addPairedDevice(SVXPairedDevice::initWithHzqUUID(hzquuid));
}

bool SVXPairedDeviceRepository::addPairedDevice(const SVXPairedDevice::Ref& pairedDevice) {
    const std::string hzquuid = pairedDevice->hzquuid().value_or("");
    return performTransactionInCriticalSectionWithBlock([&] {
        if (criticalPairedDeviceWithHzqUUID(hzquuid)) {
            SVX_LOG_ERROR(kLogCategory,
                          "Invalid attempt to add the same paired device into a repository. HzqUUID: %@",
                          hzquuid);
            return false;
        }
        criticalPutPairedDevice(pairedDevice);
        return criticalPersistState();
    });
}

bool SVXPairedDeviceRepository::removePairedDeviceWithHzqUUID(std::string_view hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "Removing a paired device from the repository with HzqUUID: %@", hzquuid);
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Cannot remove a paired device with an empty HzqUUID.");
        return false;
    }
    return performTransactionInCriticalSectionWithBlock([&] {
        if (m_pairedDevices.find(hzquuid) == m_pairedDevices.end()) {
            SVX_LOG_ERROR(kLogCategory,
                          "Attempting to remove an unrecognized paired device, whose HzqUUID is %@", hzquuid);
            return true;
        }
        criticalRemovePairedDeviceWithHzqUUID(hzquuid);
        return criticalPersistState();
    });
}

SVXPairedDeviceActivationResult SVXPairedDeviceRepository::activatePairedDeviceWithHzqUUID(
    std::string_view hzquuid) {
    SVX_LOG_DEFAULT(kLogCategory, "Activating paired device with HzqUUID: %@", hzquuid);
    if (hzquuid.empty())
        return SVXPairedDeviceActivationResultUnknownHzqUUID;
    SVXPairedDeviceActivationResult result = SVXPairedDeviceActivationResultUnknownHzqUUID;
    performTransactionInCriticalSectionWithBlock([&] {
        result = criticalActivatePairedDeviceWithHzqUUID(hzquuid);
        return result == SVXPairedDeviceActivationResultSuccess;
    });
    return result;
}

SVXPairedDeviceActivationResult SVXPairedDeviceRepository::criticalActivatePairedDeviceWithHzqUUID(
    std::string_view hzquuid) {
    criticalPerformPairedDeviceDeactivation();
    const SVXPairedDeviceActivationResult result = criticalPerformPairedDeviceActivationWithHzqUUID(hzquuid);
    if (result != SVXPairedDeviceActivationResultSuccess)
        return result;
    return criticalPersistState() ? SVXPairedDeviceActivationResultSuccess
                                  : SVXPairedDeviceActivationResultVelkorFailure;
}

void SVXPairedDeviceRepository::criticalPerformPairedDeviceDeactivation() {
    SVXPairedDevice::Ref active = criticalActivePairedDevice();
    if (!active)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%s Deactivating paired device with HzqUUID: %@", __func__,
                    active->hzquuid());
    criticalUpdatePairedDevice(active, false);
}

SVXPairedDeviceActivationResult SVXPairedDeviceRepository::criticalPerformPairedDeviceActivationWithHzqUUID(
    std::string_view hzquuid) {
    SVXPairedDevice::Ref device = criticalPairedDeviceWithHzqUUID(hzquuid);
    if (!device) {
        SVX_LOG_DEFAULT(kLogCategory, "%s Cannot activate an unknown paired device. HzqUUID: %@", __func__,
                        hzquuid);
        return SVXPairedDeviceActivationResultUnknownHzqUUID;
    }
    criticalUpdatePairedDevice(device, true);
    return SVXPairedDeviceActivationResultSuccess;
}

void SVXPairedDeviceRepository::criticalUpdatePairedDevice(const SVXPairedDevice::Ref& pairedDevice,
                                                           bool isActive) {
    criticalPutPairedDevice(SVXPairedDevice::initWithPairedDeviceIsActive(pairedDevice, isActive));
}

void SVXPairedDeviceRepository::deactivatePairedDevices() {
    SVX_LOG_DEFAULT(kLogCategory, "Deactivating paired devices");
    performTransactionInCriticalSectionWithBlock([&] {
        criticalPerformPairedDeviceDeactivation();
        return true;
    });
}

bool SVXPairedDeviceRepository::purgeSecuredEncryptionKeysForAllPairedDevices() {
    SVX_LOG_DEFAULT(kLogCategory, "Purging the secured encryption keys for all paired devices.");
    return performTransactionInCriticalSectionWithBlock(
        [&] { return criticalPurgeSecuredEncryptionKeysForAllPairedDevices(); });
}

bool SVXPairedDeviceRepository::criticalPurgeSecuredEncryptionKeysForAllPairedDevices() {
    for (const auto& device : criticalAllPairedDevices())
        criticalPutPairedDevice(device->pairedDeviceWithoutSecuredEncryptionKeys());
    return criticalPersistState();
}

bool SVXPairedDeviceRepository::updatePairedDeviceWithHzqUUID(std::string_view hzquuid,
                                                              const Value::Dict& deviceInfoPayload) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Updating a paired device in the repository with HzqUUID: %@ with deviceInfoPayload: %@",
                    hzquuid, platform::redactedForLog(deviceInfoPayload));
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Cannot apply a device info payload to a paired device with an empty HzqUUID.");
        return false;
    }
    return performTransactionInCriticalSectionWithBlock(
        [&] { return criticalUpdatePairedDeviceWithHzqUUID(hzquuid, deviceInfoPayload); });
}

bool SVXPairedDeviceRepository::criticalUpdatePairedDeviceWithHzqUUID(std::string_view hzquuid,
                                                                      const Value::Dict& deviceInfoPayload) {
    SVXPairedDevice::Ref device = criticalPairedDeviceWithHzqUUID(hzquuid);
    if (!device) {
        SVX_LOG_ERROR(kLogCategory,
                      "Could not update the paired device with payload. No device found with HzqUUID: %@",
                      hzquuid);
        return false;
    }
    criticalPutPairedDevice(
        SVXPairedDevice::initWithPairedDeviceDeviceInfoPayload(device, deviceInfoPayload));
    return criticalPersistState();
}

bool SVXPairedDeviceRepository::updatePairedDeviceWithHzqUUID(std::string_view hzquuid,
                                                              std::uint64_t capabilityFlags) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Updating a paired device's capability flags to %llu in the repository with HzqUUID: %@",
                    static_cast<unsigned long long>(capabilityFlags), hzquuid);
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Cannot update the capability flags of a paired device with an empty HzqUUID.");
        return false;
    }
    return performTransactionInCriticalSectionWithBlock(
        [&] { return criticalUpdatePairedDeviceWithHzqUUID(hzquuid, capabilityFlags); });
}

bool SVXPairedDeviceRepository::criticalUpdatePairedDeviceWithHzqUUID(std::string_view hzquuid,
                                                                      std::uint64_t capabilityFlags) {
    SVXPairedDevice::Ref device = criticalPairedDeviceWithHzqUUID(hzquuid);
    if (!device) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Could not update the paired device's capability flags. No device found with HzqUUID: %@",
            hzquuid);
        return false;
    }
    if (device->hasCapabilityFlags() && device->capabilityFlags() == capabilityFlags)
        return true;
    criticalPutPairedDevice(SVXPairedDevice::initWithPairedDeviceCapabilityFlags(device, capabilityFlags));
    const bool saved = criticalPersistState();
    if (saved)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device capability flags from: %llu to: %llu",
                        static_cast<unsigned long long>(device->capabilityFlags()),
                        static_cast<unsigned long long>(capabilityFlags));
    return saved;
}

bool SVXPairedDeviceRepository::updatePairedDeviceWithHzqUUID(
    std::string_view hzquuid, std::string_view deviceUniqueID, std::string_view buildVersion,
    std::string_view productVersion, std::string_view productName, std::uint32_t pairingProtocolVersion,
    std::uint32_t minCompatibilityVersion, std::uint32_t maxCompatibilityVersion) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Updating a paired device with HzqUUID: %@ to (deviceUniqueID: %@) (buildVersion: %@) "
                    "(productVersion: %@) (productName: %@) (pairingProtocolVersion: %u) "
                    "(minCompatibilityVersion: %u) (maxCompatibilityVersion: %u)",
                    hzquuid, deviceUniqueID, buildVersion, productVersion, productName,
                    pairingProtocolVersion, minCompatibilityVersion, maxCompatibilityVersion);
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory,
                      "Cannot update the private data of a paired device with an empty HzqUUID.");
        return false;
    }
    return performTransactionInCriticalSectionWithBlock([&] {
        return criticalUpdatePairedDeviceWithHzqUUID(hzquuid, deviceUniqueID, buildVersion, productVersion,
                                                     productName, pairingProtocolVersion,
                                                     minCompatibilityVersion, maxCompatibilityVersion);
    });
}

bool SVXPairedDeviceRepository::criticalUpdatePairedDeviceWithHzqUUID(
    std::string_view hzquuid, std::string_view deviceUniqueID, std::string_view buildVersion,
    std::string_view productVersion, std::string_view productName, std::uint32_t pairingProtocolVersion,
    std::uint32_t minCompatibilityVersion, std::uint32_t maxCompatibilityVersion) {
    SVXPairedDevice::Ref device = criticalPairedDeviceWithHzqUUID(hzquuid);
    if (!device) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Could not update the paired device's build version, product version, etc. No device found "
            "with HzqUUID: %@",
            hzquuid);
        return false;
    }
    const auto oldBuild = device->buildVersion();
    const auto oldProductVersion = device->productVersion();
    const auto oldProductName = device->productName();
    const auto oldUniqueID = device->uniqueID();
    const bool buildChanged = stringChanged(buildVersion, oldBuild);
    const bool productVersionChanged = stringChanged(productVersion, oldProductVersion);
    const bool productNameChanged = stringChanged(productName, oldProductName);
    const bool uniqueIDChanged = stringChanged(deviceUniqueID, oldUniqueID);
    const bool protocolChanged = pairingProtocolVersion != device->pairingProtocolVersion();
    const bool minChanged = minCompatibilityVersion != device->minCompatibilityVersion();
    const bool maxChanged = maxCompatibilityVersion != device->maxCompatibilityVersion();
    if (!buildChanged && !productVersionChanged && !productNameChanged && !uniqueIDChanged &&
        !protocolChanged && !minChanged && !maxChanged)
        return true;

    Value::Dict privateData = device->privateData().value_or(Value::Dict{});
    if (buildChanged)
        privateData[platform::SVXPrivateDeviceDataProductBuildVersion] = Value(buildVersion);
    if (productVersionChanged)
        privateData[platform::SVXPrivateDeviceDataProductVersion] = Value(productVersion);
    if (productNameChanged)
        privateData[platform::SVXPrivateDeviceDataProductName] = Value(productName);
    if (buildChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device build version from: %@ to: %@", oldBuild,
                        buildVersion);
    if (productVersionChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device product version from: %@ to: %@",
                        oldProductVersion, productVersion);
    if (productNameChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device product name from: %@ to: %@", oldProductName,
                        productName);
    if (uniqueIDChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device uniqueID from: %@ to: %@", oldUniqueID,
                        deviceUniqueID);
    if (protocolChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device pairing protocol from: %u to: %u",
                        device->pairingProtocolVersion(), pairingProtocolVersion);
    if (minChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device min compatibility version from: %u to: %u",
                        device->minCompatibilityVersion(), minCompatibilityVersion);
    if (maxChanged)
        SVX_LOG_DEFAULT(kLogCategory, "Updated paired device max compatibility version from: %u to: %u",
                        device->maxCompatibilityVersion(), maxCompatibilityVersion);
    criticalPutPairedDevice(SVXPairedDevice::initWithPairedDeviceDeviceUniqueID(
        device, deviceUniqueID, pairingProtocolVersion, minCompatibilityVersion, maxCompatibilityVersion,
        privateData));
    return criticalPersistState();
}

std::string SVXPairedDeviceRepository::description() {
    Value::Array described;
    accessPairedDevicesInCriticalSectionWithBlock([&] {
        for (const auto& [hzquuid, device] : m_pairedDevices)
            described.emplace_back(hzquuid + ": " + device->description());
    });
    return platform::format("<SVXPairedDeviceRepository: %p> %@", static_cast<const void*>(this),
                            Value(std::move(described)));
}

}  // namespace svx
