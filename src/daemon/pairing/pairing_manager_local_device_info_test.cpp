#include <gtest/gtest.h>

#include <cstdint>

#include "daemon/pairing/pairing_manager.h"
#include "platform/log.h"
#include "platform/weak_link.h"

namespace svx {
namespace {

struct Versions {
    std::uint32_t version = 7, min = 7, max = 7;
    friend bool operator==(const Versions&, const Versions&) = default;
};

Versions helloVersions() {
    Versions v;
    SVXPairingManager::devicePairingProtocolVersion(&v.version, &v.min, &v.max);
    return v;
}

// The registry, once found, is kept for the rest of the process: this is the only test that binds it.
TEST(PairingManagerLocalDeviceInfoTest, HelloVersionsComeFromTheRegistryOnceItIsFound) {
    platform::CapturedLog log;
    EXPECT_EQ(helloVersions(), (Versions{0, 4294967295u, 4294967295u}));
    EXPECT_TRUE(
        log.contains("devicePairingProtocolVersion reading version: 0, min/max: 4294967295/4294967295"));

    platform::bindWeakLinkFunctionForTesting(
        platform::kTuvoRegistryLibraryName, platform::kTqrPairedDeviceRegistryClassName,
        std::function<platform::weak_link::TqrPairedDeviceRegistry>([] {
            return platform::weak_link::PairingCompatibilityVersions{3, 1, 5};
        }));
    EXPECT_EQ(helloVersions(), (Versions{3, 1, 5}));
    platform::resetWeakLinkFunctionsForTesting();
    EXPECT_EQ(helloVersions(), (Versions{3, 1, 5}));
}

}  // namespace
}  // namespace svx
