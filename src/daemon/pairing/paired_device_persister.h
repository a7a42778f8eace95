// Where the paired-device repository keeps its list between starts.
#pragma once

#include <optional>
#include <vector>

#include "daemon/pairing/paired_device.h"

namespace svx {

class SVXPairedDevicePersister {
  public:
    virtual ~SVXPairedDevicePersister() = default;

    // The stored records, possibly none; nothing when the store cannot be read now.
    virtual std::optional<std::vector<SVXPairedDevice::Ref>> loadPairedDevices() = 0;
    // Writes the whole list; an empty list removes what is stored.
    virtual bool savePairedDevices(const std::vector<SVXPairedDevice::Ref>& pairedDevices) = 0;
};

}  // namespace svx
