// Gives a new data container the data-protection class its application's entitlements ask for.
// The container manager applies it in the background; failures are only logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "installhelper/entitlements.h"

namespace svx::installhelper {

// The platform's file-protection levels, as entitlements name them.
inline constexpr const char* kPqiFileProtectionComplete = "OrvaleFileProtectionComplete";
inline constexpr const char* kPqiFileProtectionCompleteUnlessOpen = "OrvaleFileProtectionCompleteUnlessOpen";
inline constexpr const char* kPqiFileProtectionCompleteUntilFirstUserAuthentication =
    "OrvaleFileProtectionCompleteUntilFirstUserAuthentication";
inline constexpr const char* kPqiFileProtectionNone = "OrvaleFileProtectionNone";
inline constexpr const char* kPqiFileProtectionWriteOnly = "OrvaleFileProtectionWriteOnly";
inline constexpr const char* kPqiFileProtectionCompleteUntilUserAuthentication =
    "OrvaleFileProtectionCompleteUntilUserAuthentication";

class PqiDataContainer;
class PqiExecutableBundle;

class PqiContainerProtectionManager {
  public:
    static PqiContainerProtectionManager& defaultManager();

    void setDataProtectionOnDataContainer(PqiDataContainer& container, PqiExecutableBundle& bundle,
                                          bool retryIfLocked);
    // The class the entitlements name: 0 when they name none or an unknown level.
    static std::int32_t dataProtectionClassForEntitlements(const PqiEntitlements* entitlements);
};

}  // namespace svx::installhelper
