// Questions about a bundle's signed entitlements (the map code signing yields, or none). Malformed
// values give false or none, with a log line; an absent key is always false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace svx::installhelper {

using PqiEntitlements = platform::Value::Dict;

// A number's truth; `defaultValue` for a present value of another kind (logged at debug level).
bool PqiGetBooleanEntitlement(const PqiEntitlements* entitlements, std::string_view key, bool defaultValue);
bool PqiHasUpgradeEnabledEntitlement(const PqiEntitlements* entitlements);
bool PqiHasContainerRequiredEntitlement(const PqiEntitlements* entitlements);
bool PqiHasNoContainerEntitlement(const PqiEntitlements* entitlements);
bool PqiHasPlatformApplicationEntitlement(const PqiEntitlements* entitlements);
bool PqiHasSystemContainerEntitlement(const PqiEntitlements* entitlements);
bool PqiHasQLMServicesAllowedEntitlement(const PqiEntitlements* entitlements);
bool PqiHasBetaReportsActiveEntitlement(const PqiEntitlements* entitlements);
// Distinct strings, in no defined order.
std::optional<std::vector<std::string>> PqiCopyApplicationGroupEntitlement(
    const PqiEntitlements* entitlements);
bool PqiHasAnyApplicationGroupEntitlements(const PqiEntitlements* entitlements);
std::optional<std::vector<std::string>> PqiCopySystemGroupEntitlement(const PqiEntitlements* entitlements);
bool PqiHasAnySystemGroupEntitlements(const PqiEntitlements* entitlements);
std::optional<std::string> PqiCopyApplicationIdentifierEntitlement(const PqiEntitlements* entitlements);
std::optional<platform::Value::Array> PqiCopyPreviousApplicationIdentifiersEntitlement(
    const PqiEntitlements* entitlements);
// Presence of either VPN key, whatever its value.
bool PqiHasVPNEntitlement(const PqiEntitlements* entitlements);
// "PlaceholderEntitlements.plist" at the top of the bundle, when it is a map.
std::optional<PqiEntitlements> PqiCopyPlaceholderEntitlements(const std::filesystem::path& bundle);

}  // namespace svx::installhelper
