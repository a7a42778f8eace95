// The pairing manager's side of the device-info exchange with the paired device: what this device
// tells about itself, and what it asks of the other.
#include <functional>
#include <limits>
#include <mutex>

#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/weak_link.h"

namespace svx {

namespace {

constexpr const char* kPairingProtocolLogCategory = "PairingProtocolDebug";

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

}  // namespace svx
