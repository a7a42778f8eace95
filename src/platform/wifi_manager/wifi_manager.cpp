#include "platform/wifi_manager.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

std::string settingsInterface() {
    const Value value = Preferences::shared().copyValue("WiFiInterface", "com.orvale.svx");
    const std::string* name = value.asString();
    return name ? *name : std::string();
}

bool interfaceIsUp(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
    ::close(fd);
    return up;
}

// The interface the settings name stands for the radio.
class SettingsWiFiManager final : public WiFiManager {
  public:
    bool isWiFiEnabled() override { return hasDevice(); }
    void addWoWClient(const void*) override {}
    void removeWoWClient(const void*) override {}
    void addWiFiAutoAssociationClientToken(const std::string& token) override {
        Queue* queue = nullptr;
        AutoJoinCallback callback;
        {
            std::lock_guard lock(m_mutex);
            m_tokens.insert(token);
            queue = m_queue;
            callback = m_callback;
        }
        if (!queue || !callback)
            return;
        const std::string name = settingsInterface();
        const WiFiAutoJoinStatus status =
            interfaceIsUp(name) ? WiFiAutoJoinStatus::Success : WiFiAutoJoinStatus::NetworkNotFound;
        queue->async([callback = std::move(callback), status, name] { callback(status, name); });
    }
    void removeWiFiAutoAssociationClientToken(const std::string& token) override {
        std::lock_guard lock(m_mutex);
        m_tokens.erase(token);
    }
    bool hasDevice() override {
        const std::string name = settingsInterface();
        return !name.empty() && ::if_nametoindex(name.c_str()) != 0;
    }
    bool registerAutoJoinNotificationCallback(Queue& queue, AutoJoinCallback callback) override {
        // Stopping the notifications always works, even once the interface has gone.
        if (callback && !hasDevice())
            return false;
        std::lock_guard lock(m_mutex);
        m_queue = &queue;
        m_callback = std::move(callback);
        return true;
    }

  private:
    std::mutex m_mutex;
    std::set<std::string> m_tokens;
    Queue* m_queue = nullptr;
    AutoJoinCallback m_callback;
};

}  // namespace

std::shared_ptr<WiFiManager> WiFiManager::sharedInstance() {
    static const std::shared_ptr<WiFiManager> manager = std::make_shared<SettingsWiFiManager>();
    return manager;
}

namespace {

constexpr const char* kKnownNetworksKey = "List of known networks";
constexpr const char* kPropertiesKey = "Properties";
constexpr const char* kAssociationModeKey = "JoinMode";
constexpr const char* kPowerKey = "Power";
constexpr std::size_t kMaxStoredSize = 4 * 1024 * 1024;
std::mutex gStoreMutex;

Result<Value::Dict> readStored() {
    return plist::readDictionaryFile(WiFiManager::wifiPreferencesPath(), kMaxStoredSize);
}

Value::Dict storedOrEmpty() {
    auto stored = readStored();
    if (!stored) {
        SVX_LOG_ERROR("WiFiManager", "Cannot read the Wi-Fi preferences: %@", stored.error());
        return {};
    }
    return std::move(*stored);
}

}  // namespace

std::filesystem::path WiFiManager::wifiPreferencesPath() {
    return Roots::devicePath("/Library/Preferences/SystemConfiguration/com.orvale.wifi.plist")
        .valueOr(std::filesystem::path());
}

Result<void> WiFiManager::changeStored(const std::function<bool(Value::Dict& stored)>& change) {
    std::lock_guard lock(gStoreMutex);
    auto stored = readStored();
    if (!stored)
        return stored.error();
    if (!change(*stored))
        return Error::withDescription("WiFiManagerErrorDomain", 2, "No such network");
    return plist::writeDictionaryFile(wifiPreferencesPath(), std::move(*stored), 0644);
}

std::vector<Value::Dict> WiFiManager::copyKnownNetworks() {
    std::lock_guard lock(gStoreMutex);
    std::vector<Value::Dict> networks;
    const Value::Dict stored = storedOrEmpty();
    const auto list = stored.find(kKnownNetworksKey);
    if (list == stored.end() || !list->second.asArray())
        return networks;
    for (const Value& network : *list->second.asArray()) {
        if (network.asDict() && network[kWiFiNetworkSSIDKey].asString())
            networks.push_back(*network.asDict());
    }
    return networks;
}

namespace {

// Replaces the stored record of the network with `network`'s SSID; false when none has it.
bool replaceNetwork(Value::Dict& stored, const Value::Dict& network) {
    const auto ssid = network.find(kWiFiNetworkSSIDKey);
    if (ssid == network.end() || !ssid->second.asString())
        return false;
    const Value* list = &stored[kKnownNetworksKey];
    if (!list->asArray())
        return false;
    Value::Array networks = *list->asArray();
    for (Value& each : networks) {
        if (each.asDict() && each[kWiFiNetworkSSIDKey] == ssid->second) {
            each = Value(network);
            stored[kKnownNetworksKey] = Value(std::move(networks));
            return true;
        }
    }
    return false;
}

void replaceProperty(Value::Dict& stored, const std::string& key, const Value& value) {
    Value::Dict properties = stored[kPropertiesKey].asDict() ? *stored[kPropertiesKey].asDict() : Value::Dict{};
    if (value.isNull())
        properties.erase(key);
    else
        properties.insert_or_assign(key, value);
    stored[kPropertiesKey] = Value(std::move(properties));
}

}  // namespace

Result<void> WiFiManager::updateNetwork(const Value::Dict& network) {
    return changeStored([&](Value::Dict& stored) { return replaceNetwork(stored, network); });
}

Result<void> WiFiManager::updateNetworksAndProperties(const std::vector<Value::Dict>& networks,
                                                      const Value::Dict& properties) {
    return changeStored([&](Value::Dict& stored) {
        for (const Value::Dict& network : networks) {
            if (!replaceNetwork(stored, network))
                return false;
        }
        for (const auto& [key, value] : properties)
            replaceProperty(stored, key, value);
        return true;
    });
}

Value WiFiManager::copyProperty(std::string_view key) {
    std::lock_guard lock(gStoreMutex);
    const Value::Dict stored = storedOrEmpty();
    const auto properties = stored.find(kPropertiesKey);
    return properties == stored.end() ? Value() : properties->second[key];
}

Result<void> WiFiManager::setProperty(std::string_view key, const Value& value) {
    return changeStored([&](Value::Dict& stored) {
        replaceProperty(stored, std::string(key), value);
        return true;
    });
}

std::int64_t WiFiManager::associationMode() {
    std::lock_guard lock(gStoreMutex);
    const Value::Dict stored = storedOrEmpty();
    const auto mode = stored.find(kAssociationModeKey);
    return mode == stored.end() ? 0 : mode->second.asIntegral().value_or(0);
}

Result<void> WiFiManager::setAssociationMode(std::int64_t mode) {
    return changeStored([&](Value::Dict& stored) {
        stored[kAssociationModeKey] = Value(static_cast<long long>(mode));
        return true;
    });
}

bool WiFiManager::power() {
    std::lock_guard lock(gStoreMutex);
    const Value::Dict stored = storedOrEmpty();
    const auto on = stored.find(kPowerKey);
    return on != stored.end() && on->second.asBool().value_or(false);
}

Result<void> WiFiManager::setPower(bool on) {
    return changeStored([&](Value::Dict& stored) {
        stored[kPowerKey] = Value(on);
        return true;
    });
}

}  // namespace svx::platform
