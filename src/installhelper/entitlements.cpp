#include "installhelper/entitlements.h"

#include <set>

#include "installhelper/logging.h"
#include "installhelper/utilities.h"

namespace svx::installhelper {

using platform::Value;

namespace {

const Value* valueFor(const PqiEntitlements* entitlements, std::string_view key) {
    if (!entitlements) {
        return nullptr;
    }
    auto it = entitlements->find(key);
    return it == entitlements->end() ? nullptr : &it->second;
}

std::optional<std::vector<std::string>> groupEntitlement(const PqiEntitlements* entitlements,
                                                         std::string_view key) {
    const Value* value = valueFor(entitlements, key);
    if (!value) {
        return std::nullopt;
    }
    if (const std::string* single = value->asString()) {
        return std::vector<std::string>{*single};
    }
    const Value::Array* array = value->asArray();
    if (!array) {
        PQI_LOG_ERROR_IN("_CopyGroupEntitlement",
                         "Entitlement %@ does not contain supported types; ignoring.", std::string(key));
        return std::nullopt;
    }
    if (!PqiArrayContainsOnlyClass(*array, Value::Kind::String)) {
        PQI_LOG_ERROR_IN("_CopyGroupEntitlement", "Entitlement %@ contains non-string values; ignoring.",
                         std::string(key));
        return std::nullopt;
    }
    std::set<std::string> distinct;
    for (const Value& element : *array) {
        distinct.insert(*element.asString());
    }
    return std::vector<std::string>(distinct.begin(), distinct.end());
}

}  // namespace

bool PqiGetBooleanEntitlement(const PqiEntitlements* entitlements, std::string_view key, bool defaultValue) {
    const Value* value = valueFor(entitlements, key);
    if (!value) {
        return false;
    }
    if (value->isNumber() || value->kind() == Value::Kind::Bool) {
        return PqiBooleanValue(value, false);
    }
    PQI_LOG_DEBUG("Found non-boolean value for boolean entitlement %@: %@ ; assuming %s.", std::string(key),
                  *value, defaultValue ? "true" : "false");
    return defaultValue;
}

bool PqiHasUpgradeEnabledEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "com.orvale.private.plenthorin.upgrade-enabled", false);
}
bool PqiHasContainerRequiredEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "com.orvale.private.security.container-required", true);
}
bool PqiHasNoContainerEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "com.orvale.private.security.no-container", false);
}
bool PqiHasPlatformApplicationEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "platform-application", false);
}
bool PqiHasSystemContainerEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "com.orvale.security.system-container", false);
}
bool PqiHasQLMServicesAllowedEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "com.orvale.private.plenthorin.qlm-services-enabled", false);
}
bool PqiHasBetaReportsActiveEntitlement(const PqiEntitlements* e) {
    return PqiGetBooleanEntitlement(e, "beta-reports-active", false);
}

std::optional<std::vector<std::string>> PqiCopyApplicationGroupEntitlement(const PqiEntitlements* e) {
    return groupEntitlement(e, "com.orvale.security.application-groups");
}
bool PqiHasAnyApplicationGroupEntitlements(const PqiEntitlements* e) {
    return PqiCopyApplicationGroupEntitlement(e).has_value();
}
std::optional<std::vector<std::string>> PqiCopySystemGroupEntitlement(const PqiEntitlements* e) {
    return groupEntitlement(e, "com.orvale.security.system-group-containers");
}
bool PqiHasAnySystemGroupEntitlements(const PqiEntitlements* e) {
    return PqiCopySystemGroupEntitlement(e).has_value();
}

std::optional<std::string> PqiCopyApplicationIdentifierEntitlement(const PqiEntitlements* e) {
    const Value* value = valueFor(e, "application-identifier");
    if (!value || !value->asString()) {
        return std::nullopt;
    }
    return *value->asString();
}

std::optional<Value::Array> PqiCopyPreviousApplicationIdentifiersEntitlement(const PqiEntitlements* e) {
    return PqiArrayifyThing(valueFor(e, "previous-application-identifiers"), Value::Kind::String);
}

bool PqiHasVPNEntitlement(const PqiEntitlements* e) {
    return valueFor(e, "com.orvale.networking.vpn.configuration") != nullptr ||
           valueFor(e, "com.orvale.networking.filtering.configuration") != nullptr;
}

std::optional<PqiEntitlements> PqiCopyPlaceholderEntitlements(const std::filesystem::path& bundle) {
    auto dict = PqiDictionaryWithContentsOfURL(bundle / "PlaceholderEntitlements.plist");
    if (!dict) {
        return std::nullopt;
    }
    return *dict;
}

}  // namespace svx::installhelper
