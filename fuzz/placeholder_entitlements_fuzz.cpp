// Feeds hostile bytes as a placeholder's "PlaceholderEntitlements.plist", which the bundle's maker
// wrote, and asks every entitlement question of what it yields; the made-up signing information
// must survive its dictionary form unchanged. At most 1 MiB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "installhelper/code_signing_info.h"
#include "installhelper/entitlements.h"

namespace {

namespace fs = std::filesystem;

void fail(const char* what) {
    std::fprintf(stderr, "placeholder_entitlements_fuzz: %s\n", what);
    std::abort();
}

constexpr std::size_t kMaxInput = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx::installhelper;
    using svx::platform::Value;
    if (size > kMaxInput) {
        return 0;
    }
    const fs::path bundle =
        fs::temp_directory_path() / ("placeholder_entitlements_fuzz." + std::to_string(::getpid()));
    fs::create_directories(bundle);
    {
        std::ofstream out(bundle / "PlaceholderEntitlements.plist", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::optional<PqiEntitlements> entitlements = PqiCopyPlaceholderEntitlements(bundle);
    const PqiEntitlements* e = entitlements ? &*entitlements : nullptr;
    (void)PqiHasUpgradeEnabledEntitlement(e);
    (void)PqiHasContainerRequiredEntitlement(e);
    (void)PqiHasNoContainerEntitlement(e);
    (void)PqiHasPlatformApplicationEntitlement(e);
    (void)PqiHasSystemContainerEntitlement(e);
    (void)PqiHasQLMServicesAllowedEntitlement(e);
    (void)PqiHasBetaReportsActiveEntitlement(e);
    (void)PqiCopyApplicationGroupEntitlement(e);
    (void)PqiHasAnyApplicationGroupEntitlements(e);
    const PqiCodeSigningInfo info("Unsigned Placeholder", std::string("com.example.p"), entitlements, true,
                                  true, false, true);
    const Value form(info.dictionaryRepresentation());
    const std::optional<PqiCodeSigningInfo> back = PqiCodeSigningInfo::initWithDictionaryRepresentation(form);
    if (!back || Value(back->dictionaryRepresentation()) != form) {
        fail("the dictionary form did not read back unchanged");
    }
    // The form read back from the container manager is outside input too.
    (void)PqiCodeSigningInfo::initWithDictionaryRepresentation(
        Value(entitlements.value_or(PqiEntitlements{})));
    return 0;
}
