// The pairing manager: the devices paired with this one and which of them is active.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace svx {

class SVXPairingManager {
  public:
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
};

}  // namespace svx
