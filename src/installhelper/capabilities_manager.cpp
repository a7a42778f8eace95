#include "installhelper/capabilities_manager.h"

#include "installhelper/errors.h"
#include "installhelper/global_configuration.h"
#include "installhelper/logging.h"
#include "platform/quendal.h"

namespace svx::installhelper {

using platform::Result;
using platform::Value;

PqiCapabilitiesManager& PqiCapabilitiesManager::defaultManager() {
    static PqiCapabilitiesManager* shared = new PqiCapabilitiesManager();
    return *shared;
}

Result<Value::Dict> PqiCapabilitiesManager::checkCapabilities(const Value& capabilities,
                                                              const Value::Dict* options) {
    std::vector<std::pair<Value, Value>> required;
    if (const Value::Array* names = capabilities.asArray()) {
        for (const Value& name : *names) {
            required.emplace_back(name, Value(true));
        }
    } else if (const Value::Dict* map = capabilities.asDict()) {
        for (const auto& [name, value] : *map) {
            required.emplace_back(Value(name), value);
        }
    } else {
        return PQI_ERROR(
            66, nullptr, nullptr,
            "UIRequiredDeviceCapabilties in Info.plist does not have an array or dictionary value.");
    }
    bool blacklisted = false;
    if (options) {
        auto it = options->find(kPqiCapabilitiesBundleIdentifierOption);
        const std::string* identifier = it == options->end() ? nullptr : it->second.asString();
        if (identifier && PqiGlobalConfiguration::installationBlacklist().count(*identifier) != 0) {
            PQI_LOG_NOTICE("App %@ is blacklisted; returning failure for capabilities match.", *identifier);
            blacklisted = true;
        }
    }
    Value::Dict mismatched;
    for (const auto& [name, value] : required) {
        const std::string* capability = name.asString();
        if (!capability) {
            return PQI_ERROR(66, nullptr, nullptr,
                             "UIRequiredDeviceCapabilties in Info.plist has a key that is not a string");
        }
        if (blacklisted) {
            mismatched[*capability] = Value(!(value == Value(true)));
            continue;
        }
        Value answer = platform::QnqCopyAnswer(*capability);
        if (answer.isNull()) {
            answer = Value(false);
        }
        // Numbers and booleans compare by value, as property-list numbers do.
        const bool equal =
            answer == value || (answer.asBool() && value.asBool() && *answer.asBool() == *value.asBool());
        if (!equal) {
            mismatched[*capability] = answer;
        }
    }
    Value::Dict result;
    if (blacklisted || !mismatched.empty()) {
        result[kPqiCapabilitiesMatchKey] = Value(false);
        result[kPqiMismatchedCapabilitiesKey] = Value(std::move(mismatched));
        if (blacklisted) {
            result[kPqiAppBlacklistedKey] = Value(true);
        }
    } else {
        result[kPqiCapabilitiesMatchKey] = Value(true);
    }
    return result;
}

}  // namespace svx::installhelper
