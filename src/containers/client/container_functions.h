// The container client's plain functions: each one command of the container manager. Result codes
// are the daemon's ("KqmErrorDomain"), 1 meaning success.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/value.h"

namespace svx::containers {

// Stores `codeSigningInfo` as the identifier's code-signing information with the options the
// daemon knows ("com.orvale.Kestrin.DataContainerClass", "...ParentBundleID",
// "...PlaceholderEntitlements").
std::uint64_t container_set_code_signing_info_for_identifier(const char* identifier,
                                                             const platform::Value::Dict& codeSigningInfo,
                                                             const platform::Value::Dict& options);

// The stored code-signing information of the identifier, or none with the code in `result` (21 when
// nothing usable is stored).
std::optional<platform::Value::Dict> container_copy_code_signing_info_for_identifier(const char* identifier,
                                                                                     std::uint64_t* result);

// The daemon's data migration; `error` (preset to 1 by the caller) gets the failing step's code.
bool container_perform_data_migration(std::uint64_t* error);

// The application-group identifiers recorded for the identifier, in the message-object form (an
// array of strings as the daemon sent it), or none with the code in `error`.
std::optional<platform::Value> container_group_container_identifiers_for_current_user(const char* identifier,
                                                                                      std::uint64_t* error);

// Asks the daemon to give the identifier's data container of the class the protection class; returns
// at once. The completion, on the client's completion queue, gets the daemon's code (1: success).
void container_set_data_protection_for_current_user(std::uint64_t containerClass, const char* identifier,
                                                    std::int32_t dataProtectionClass,
                                                    bool isSecondOrThirdPartyApp, bool retryIfLocked,
                                                    std::function<void(std::uint64_t)> completion);

}  // namespace svx::containers
