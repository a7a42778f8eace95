// Which paired device is active, changed in memory.
#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "WatchPairing";

}  // namespace

std::int32_t SVXPairingManager::activatePairedDeviceWithHzqUUID(std::string_view hzquuid) {
    std::lock_guard lock(m_mutex);
    PairedDeviceRecord* found = nullptr;
    for (auto& record : m_records)
        if (record.bluetoothUUID && *record.bluetoothUUID == hzquuid)
            found = &record;
    if (!found)
        return 2;
    if (found == activeRecordLocked())
        return 1;
    for (auto& record : m_records)
        record.isActive = &record == found;
    return 0;
}

void SVXPairingManager::deactivatePairedDevices() {
    std::lock_guard lock(m_mutex);
    for (auto& record : m_records)
        record.isActive = false;
}

void SVXPairingManager::ensureCommunicationWithActivePairedDeviceIsPossible() {
    const bool hasKeys =
        pairedDevicePublicKey() && pairedDevicePublicClassAKey() && pairedDevicePublicClassCKey();
    // The info request to the paired device comes with the device-info exchange.
    if (!hasKeys)
        SVX_LOG_DEFAULT(kLogCategory, "Active paired device is missing public keys, its info is needed");
}

}  // namespace svx
