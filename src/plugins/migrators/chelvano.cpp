/*
 * Upgrades the stored Wi-Fi preferences through one client, which performMigration obtains and
 * hands to each step. The stored version picks the steps: 0 takes them all, 1 skips the ad-hoc
 * step, 2 also skips the ask-to-join step, and anything above 2 skips the upgrade. The new version
 * is written last of the preference changes, so an interrupted run starts again from the old one.
 * Failed writes are logged and do not change the result, which is true on both return paths.
 */
#include "plugins/migrators/chelvano.h"

#include <algorithm>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/system_configuration_preferences.h"

namespace svx::migrators {

using platform::Value;

namespace {

constexpr const char* kCategory = "Chelvano";
constexpr const char* kChannelListKey = "networkChannelListKey";
constexpr const char* kAcceptEAPTypesKey = "AcceptEAPTypes";

void logFailedWrite(const platform::Result<void>& written) {
    if (!written)
        SVX_LOG_ERROR(kCategory, "Chelvano: cannot write the Wi-Fi preferences: %@", written.error());
}

// A missing key and a value that does not read as a boolean both count as false.
bool flag(const Value::Dict& network, const char* key) {
    const auto found = network.find(key);
    return found != network.end() && found->second.asBool().value_or(false);
}

// None when the preferences cannot be opened; false when the key is missing.
std::optional<bool> airplaneMode() {
    const auto path = Chelvano::radiosPreferencesPath();
    // The opened preferences serve only as a check; the value itself is decoded from the file at
    // the same path.
    if (!platform::SystemConfigurationPreferences::createForFile(kChelvanoRadiosPreferencesName, path))
        return std::nullopt;
    auto bytes = platform::files::readFile(path, 1024 * 1024);
    if (!bytes)
        return false;
    auto decoded = platform::plist::decode(*bytes);
    return decoded && (*decoded)["AirplaneMode"].asBool().value_or(false);
}

}  // namespace

Chelvano::Chelvano(std::function<std::shared_ptr<platform::WiFiManager>()> createClient)
    : m_createClient(std::move(createClient)) {
    // An empty function would throw when called, so the shared manager stands in for it.
    if (!m_createClient)
        m_createClient = [] { return platform::WiFiManager::sharedInstance(); };
}

std::filesystem::path Chelvano::radiosPreferencesPath() {
    return platform::Roots::devicePath(std::string("/Library/Preferences/SystemConfiguration/") +
                                       kChelvanoRadiosFile)
        .valueOr(std::filesystem::path());
}

void Chelvano::disableAutoJoinAdhocNetworks(platform::WiFiManager& client) {
    // Each record is a copy: an edit reaches the store only through updateNetwork.
    for (Value::Dict network : client.copyKnownNetworks()) {
        if (!flag(network, platform::kWiFiNetworkAdHocKey))
            continue;
        network[platform::kWiFiNetworkAutoJoinKey] = Value(0);
        logFailedWrite(client.updateNetwork(network));
    }
}

void Chelvano::disableAskToJoin(platform::WiFiManager& client) {
    logFailedWrite(client.setAssociationMode(1));
}

void Chelvano::removeNetworkChannelList(platform::WiFiManager& client) {
    for (Value::Dict network : client.copyKnownNetworks()) {
        // Erasing a missing key does nothing, so a repeated run leaves the same records; each
        // record is written back either way.
        network.erase(kChannelListKey);
        logFailedWrite(client.updateNetwork(network));
    }
}

std::vector<Value::Dict> Chelvano::removeDefaultAcceptedTypeLEAP(platform::WiFiManager& client) {
    std::vector<Value::Dict> changed;
    for (Value::Dict network : client.copyKnownNetworks()) {
        if (!flag(network, platform::kWiFiNetworkEAPKey) ||
            flag(network, platform::kWiFiNetworkProfileBasedKey))
            continue;
        const auto types = network.find(kAcceptEAPTypesKey);
        if (types == network.end() || !types->second.asArray())
            continue;
        Value::Array copy = *types->second.asArray();
        // Only the first match goes: [17, 25, 17] becomes [25, 17], and a second pass would leave
        // [25]. An entry that is not a number compares unequal and stays.
        const auto leap = std::find_if(copy.begin(), copy.end(),
                                       [](const Value& type) { return type.asIntegral() == kChelvanoLEAP; });
        if (leap == copy.end())
            continue;
        copy.erase(leap);
        // The iterator points into network, so the shortened array must be put back before the
        // record is moved away.
        types->second = Value(std::move(copy));
        changed.push_back(std::move(network));
    }
    return changed;
}

void Chelvano::turnWiFiOn(platform::WiFiManager& client) {
    logFailedWrite(client.setPower(true));
}

bool Chelvano::performMigration() {
    const std::shared_ptr<platform::WiFiManager> client = m_createClient();
    if (!client) {
        SVX_LOG_DEFAULT(kCategory, "Chelvano: unable to create WiFiManager Client");
        return true;
    }
    std::int64_t version = 0;
    const Value stored = client->copyProperty(platform::kWiFiPreferencesVersion);
    // A missing, non-numeric or out-of-range version leaves 0, which selects every step. The
    // 32-bit limits also keep the casts to int in the log below exact: 3000000000 is taken as 0,
    // not wrapped.
    if (stored.isNull())
        SVX_LOG_DEFAULT(kCategory, "Chelvano: unable to read WiFi Preferences version. Assuming version 0.");
    else if (const auto number = stored.asIntegral(); number && *number >= INT32_MIN && *number <= INT32_MAX)
        version = *number;
    else
        SVX_LOG_DEFAULT(kCategory,
                        "Chelvano: unable to convert WiFi Preferences version.. Assuming version 0.");

    if (version > 2) {
        SVX_LOG_DEFAULT(kCategory, "Chelvano: WiFi Preferences is up to date");
    } else {
        if (version <= 0)
            disableAutoJoinAdhocNetworks(*client);
        if (version <= 1)
            disableAskToJoin(*client);
        // Writing a null value clears the property; when nothing is stored, the write is skipped.
        if (!client->copyProperty(platform::kWiFiPreferenceEnhancedWoWEnabledKey).isNull())
            logFailedWrite(client->setProperty(platform::kWiFiPreferenceEnhancedWoWEnabledKey, Value()));
        removeNetworkChannelList(*client);
        // The removal takes one LEAP entry a run: it is stored with the new version in one write, so
        // that no run finds it done without the version that says so.
        logFailedWrite(client->updateNetworksAndProperties(
            removeDefaultAcceptedTypeLEAP(*client),
            {{platform::kWiFiPreferencesVersion, Value(kChelvanoPreferencesVersion)}}));
        SVX_LOG_DEFAULT(kCategory, "Chelvano: updated preferences version from %d to %d",
                        static_cast<int>(version), static_cast<int>(kChelvanoPreferencesVersion));
    }

    // This runs for up-to-date preferences too. An unknown airplane state counts as off, so Wi-Fi
    // is then turned on.
    if (airplaneMode().value_or(false))
        SVX_LOG_DEFAULT(kCategory, "Chelvano: in airplane mode, not turning WiFi on");
    else
        turnWiFiOn(*client);
    SVX_LOG_DEFAULT(kCategory, "Chelvano:data migration complete");
    return true;
}

}  // namespace svx::migrators
