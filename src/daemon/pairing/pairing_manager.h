// The pairing manager: the devices paired with this one, which of them is active, and the parties
// that want to hear when a paired device comes, goes or changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/pairing/paired_device.h"
#include "platform/value.h"

namespace svx {

// The paired device's public message-protection keys in its device-info payload: class D, A and C.
inline constexpr const char* SVXDevicePropertyEncryptionKey = "EncryptionKey";
inline constexpr const char* SVXDevicePropertyEncryptionClassAKey =
    kSVXPairedDevicePropertyEncryptionClassAKey;
inline constexpr const char* SVXDevicePropertyEncryptionClassCKey = "EncryptionClassCKey";

// Told with the device's property map; each callback is optional (the bodies ignore the change).
class SVXPairingManagerDelegate {
  public:
    virtual ~SVXPairingManagerDelegate() = default;
    virtual void didAddPairedDevice(const platform::Value& /*device*/) {}
    virtual void didRemovePairedDevice(const platform::Value& /*device*/) {}
    virtual void didUpdatePairedDevice(const platform::Value& /*device*/) {}
    virtual void didUpdateProtocolForPairedDevice(const platform::Value& /*device*/) {}
};

class SVXPairingManager {
  public:
    // One device of the paired-device repository. There is no repository on this platform yet:
    // the records are whatever was set with setPairedDeviceRecords() (none in production, so the
    // device is paired with nothing).
    struct PairedDeviceRecord {
        std::string uniqueID;
        // The Bluetooth UUID; none while it is not known.
        std::optional<std::string> bluetoothUUID;
        // The device's property map, its public keys among them.
        platform::Value::Dict properties;
        // Whether this is the active paired device (at most one is; the first so marked wins).
        bool isActive = false;
    };

    SVXPairingManager() = default;
    SVXPairingManager(const SVXPairingManager&) = delete;
    SVXPairingManager& operator=(const SVXPairingManager&) = delete;

    static SVXPairingManager& sharedInstance();

    // The unique ID of the active paired device; none when no device is active.
    std::optional<std::string> pairedDeviceUniqueID() const;
    // The unique IDs of the devices that count as paired.
    std::set<std::string> allPairedUniqueIDs() const;
    // Whether the active paired device is paired (not only pairing).
    bool isPaired() const;
    // Whether any device is paired or still pairing.
    bool isCurrentDevicePairedOrPairing() const;

    // The active paired device: its property map (none when not paired), its Bluetooth UUID, its
    // protocol versions (0: not known) and its private data.
    std::optional<platform::Value::Dict> pairedDevice() const;
    std::optional<std::string> pairedDeviceUUIDString() const;
    std::uint64_t pairedDevicePairingProtocolVersion() const;
    std::uint64_t pairedDeviceMinCompatibilityVersion() const;
    std::uint64_t pairedDeviceMaxCompatibilityVersion() const;
    platform::Value::Dict pairedDevicePrivateData() const;
    // The paired device with that unique ID (letter case ignored), or none.
    std::shared_ptr<const SVXPairedDevice> pairedDeviceForUniqueID(std::string_view uniqueID) const;
    // --- device keys ---
    // The active paired device's public keys (class D, A, C); none when there is no active
    // paired device or the key is not known yet.
    std::optional<platform::Value::Data> pairedDevicePublicKey() const;
    std::optional<platform::Value::Data> pairedDevicePublicClassAKey() const;
    std::optional<platform::Value::Data> pairedDevicePublicClassCKey() const;
    // Takes the paired device's answer to an info request: each key it holds replaces the known
    // one, none is removed. False when the payload is empty or there is no active paired device.
    bool setPairedDeviceInfo(const platform::Value& info);
    // --- end device keys ---

    // Replaces the known paired devices. Any thread.
    void setPairedDeviceRecords(std::vector<PairedDeviceRecord> records);

    // --- activation ---
    // Makes the device with that Bluetooth UUID (matched exactly) the active one, in memory: 0
    // done, 1 already active, 2 no such device (3, a failed save, and 4, not supported, come with
    // the stored repository). Main queue.
    std::int32_t activatePairedDeviceWithHzqUUID(std::string_view hzquuid);
    // No device is active afterwards; the devices stay paired. Main queue.
    void deactivatePairedDevices();
    // Asks the active device for its info when one of its public keys is missing. Main queue.
    void ensureCommunicationWithActivePairedDeviceIsPossible();
    // --- end activation ---

    // Delegates are held weakly; adding one twice keeps one entry. Any thread.
    void addDelegate(const std::shared_ptr<SVXPairingManagerDelegate>& delegate);
    void removeDelegate(const SVXPairingManagerDelegate* delegate);

    // What the paired-device repository reports: every living delegate is told, in the order
    // they were added, outside the lock (a delegate may add or remove delegates). Main queue.
    enum class DeviceEvent { Added, Removed, Updated, ProtocolUpdated };
    void deviceEvent(DeviceEvent event, const platform::Value& device);

  private:
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<SVXPairingManagerDelegate>> m_delegates;
    // The active record, or none; m_mutex held.
    const PairedDeviceRecord* activeRecordLocked() const;
    std::vector<PairedDeviceRecord> m_records;  // guarded by m_mutex
    // --- device keys ---
    std::optional<platform::Value::Data> activeDeviceKey(const char* key) const;
    // --- end device keys ---
};

}  // namespace svx
