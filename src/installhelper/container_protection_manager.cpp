#include "installhelper/container_protection_manager.h"

#include <array>
#include <utility>

#include "containers/client/container_functions.h"
#include "installhelper/data_container.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/logging.h"

namespace svx::installhelper {

using platform::Value;

PqiContainerProtectionManager& PqiContainerProtectionManager::defaultManager() {
    static PqiContainerProtectionManager manager;
    return manager;
}

std::int32_t PqiContainerProtectionManager::dataProtectionClassForEntitlements(
    const PqiEntitlements* entitlements) {
    const std::string* level = nullptr;
    for (const char* key :
         {"com.orvale.developer.default-data-protection", "data-protection-class", "DataProtectionClass"}) {
        if (entitlements && entitlements->contains(key) && entitlements->at(key).asString()) {
            level = entitlements->at(key).asString();
            break;
        }
    }
    if (!level) {
        return 0;
    }
    static constexpr std::array<std::pair<const char*, std::int32_t>, 6> kLevels{{
        {kPqiFileProtectionComplete, 1},
        {kPqiFileProtectionCompleteUnlessOpen, 2},
        {kPqiFileProtectionCompleteUntilFirstUserAuthentication, 3},
        {kPqiFileProtectionNone, 4},
        {kPqiFileProtectionWriteOnly, 2},
        {kPqiFileProtectionCompleteUntilUserAuthentication, 3},
    }};
    for (const auto& [name, protectionClass] : kLevels) {
        if (*level == name) {
            return protectionClass;
        }
    }
    PQI_LOG_ERROR("Unknown value for DataProtectionClass entitlement: %@; defaulting to class %d", *level, 0);
    return 0;
}

void PqiContainerProtectionManager::setDataProtectionOnDataContainer(PqiDataContainer& container,
                                                                     PqiExecutableBundle& bundle,
                                                                     bool retryIfLocked) {
    std::optional<PqiCodeSigningInfo> info =
        bundle.codeSigningInfoByValidatingResources(false, false, false, nullptr);
    const std::int32_t protectionClass =
        dataProtectionClassForEntitlements(info && info->entitlements() ? &*info->entitlements() : nullptr);
    const PqiBundleType type = bundle.bundleType();
    const bool secondOrThirdParty =
        type == PqiBundleTypeUserApp || type == PqiBundleTypeVPNPlugin || type == PqiBundleTypeAppExtension;
    const std::string identifier = bundle.identifier();
    containers::container_set_data_protection_for_current_user(
        container.contentClass(), identifier.c_str(), protectionClass, secondOrThirdParty, retryIfLocked,
        [description = container.description(), protectionClass](std::uint64_t result) {
            if (result != 1) {
                PQI_LOG_ERROR_IN("setDataProtectionOnDataContainer",
                                 "Failed to set data protection on container %@ to %d: %llu", description,
                                 protectionClass, static_cast<unsigned long long>(result));
            }
        });
}

}  // namespace svx::installhelper
