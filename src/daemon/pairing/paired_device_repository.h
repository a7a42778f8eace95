// The daemon's one list of paired and pairing devices, keyed by exact Bluetooth UUID, at most one
// of them active. Each change and the save of the whole list run as one transaction under the
// repository's lock (not re-entrant): a failed save puts the list back as it was. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pairing/paired_device.h"
#include "daemon/pairing/paired_device_persister.h"

namespace svx {

// What an activation gave: 0 and 2 and 3 come from the repository, 1 and 4 from the pairing
// manager.
enum SVXPairedDeviceActivationResult : std::int32_t {
    SVXPairedDeviceActivationResultSuccess = 0,
    SVXPairedDeviceActivationResultAlreadyActive = 1,
    SVXPairedDeviceActivationResultUnknownHzqUUID = 2,
    SVXPairedDeviceActivationResultVelkorFailure = 3,
    SVXPairedDeviceActivationResultNotSupported = 4,
};

class SVXPairedDeviceRepository {
  public:
    // Starts empty; nothing is loaded yet.
    explicit SVXPairedDeviceRepository(std::shared_ptr<SVXPairedDevicePersister> persister);
    SVXPairedDeviceRepository(const SVXPairedDeviceRepository&) = delete;
    SVXPairedDeviceRepository& operator=(const SVXPairedDeviceRepository&) = delete;

    // Replaces the list with the stored one; false (and an empty list) when the store gave none.
    bool loadPairedDevicesFromStorage();

    // Lookups take a Bluetooth UUID exactly, or kSVXDefaultPairedDeviceID (any letter case) for
    // the active record.
    SVXPairedDevice::Ref pairedDeviceWithHzqUUID(std::string_view hzquuid);
    bool containsPairedDeviceWithHzqUUID(std::string_view hzquuid);
    std::vector<SVXPairedDevice::Ref> allPairedDevices();
    std::vector<SVXPairedDevice::Ref> pairedDevicesWithIsPairingValue(bool isPairing);
    bool isEmpty();
    SVXPairedDevice::Ref activePairedDevice();

    // Stores a new pairing record; false for a UUID already present or a failed save.
    bool addPairedDeviceWithHzqUUID(std::string_view hzquuid);
    // Removing a UUID that is not in the list succeeds without a save. The alias is not used here.
    bool removePairedDeviceWithHzqUUID(std::string_view hzquuid);
    // Success, UnknownHzqUUID or VelkorFailure; on the latter two the old active record stays.
    SVXPairedDeviceActivationResult activatePairedDeviceWithHzqUUID(std::string_view hzquuid);
    // Not saved: a restart brings the stored active flag back until the next saved change.
    void deactivatePairedDevices();
    // Every record without its class A and C keys (so all are pairing), saved.
    bool purgeSecuredEncryptionKeysForAllPairedDevices();
    bool updatePairedDeviceWithHzqUUID(std::string_view hzquuid,
                                       const platform::Value::Dict& deviceInfoPayload);
    // Equal flags already present: success without a save.
    bool updatePairedDeviceWithHzqUUID(std::string_view hzquuid, std::uint64_t capabilityFlags);
    // Empty strings change nothing; nothing changed: success without a save.
    bool updatePairedDeviceWithHzqUUID(std::string_view hzquuid, std::string_view deviceUniqueID,
                                       std::string_view buildVersion, std::string_view productVersion,
                                       std::string_view productName, std::uint32_t pairingProtocolVersion,
                                       std::uint32_t minCompatibilityVersion,
                                       std::uint32_t maxCompatibilityVersion);

    std::string description();

  private:
    using Map = std::map<std::string, SVXPairedDevice::Ref, std::less<>>;

    void accessPairedDevicesInCriticalSectionWithBlock(const std::function<void()>& block);
    // Runs `block` under the lock; when it gives false, the list is put back as it was.
    bool performTransactionInCriticalSectionWithBlock(const std::function<bool()>& block);
    bool criticalPerformTransactionWithBlock(const std::function<bool()>& block);
    bool criticalPersistState();
    bool addPairedDevice(const SVXPairedDevice::Ref& pairedDevice);

    // Only with the lock held.
    void criticalLoadPairedDeviceArray(const std::vector<SVXPairedDevice::Ref>& pairedDevices);
    SVXPairedDevice::Ref criticalPairedDeviceWithHzqUUID(std::string_view hzquuid) const;
    void criticalPutPairedDevice(const SVXPairedDevice::Ref& pairedDevice);
    void criticalRemovePairedDeviceWithHzqUUID(std::string_view hzquuid);
    std::vector<SVXPairedDevice::Ref> criticalAllPairedDevices() const;
    SVXPairedDevice::Ref criticalActivePairedDevice() const;
    SVXPairedDeviceActivationResult criticalActivatePairedDeviceWithHzqUUID(std::string_view hzquuid);
    void criticalPerformPairedDeviceDeactivation();
    SVXPairedDeviceActivationResult criticalPerformPairedDeviceActivationWithHzqUUID(
        std::string_view hzquuid);
    void criticalUpdatePairedDevice(const SVXPairedDevice::Ref& pairedDevice, bool isActive);
    bool criticalPurgeSecuredEncryptionKeysForAllPairedDevices();
    bool criticalUpdatePairedDeviceWithHzqUUID(std::string_view hzquuid,
                                               const platform::Value::Dict& deviceInfoPayload);
    bool criticalUpdatePairedDeviceWithHzqUUID(std::string_view hzquuid, std::uint64_t capabilityFlags);
    bool criticalUpdatePairedDeviceWithHzqUUID(std::string_view hzquuid, std::string_view deviceUniqueID,
                                               std::string_view buildVersion, std::string_view productVersion,
                                               std::string_view productName,
                                               std::uint32_t pairingProtocolVersion,
                                               std::uint32_t minCompatibilityVersion,
                                               std::uint32_t maxCompatibilityVersion);

    Map m_pairedDevices;
    std::mutex m_pairedDevicesLock;
    const std::shared_ptr<SVXPairedDevicePersister> m_persister;
};

}  // namespace svx
