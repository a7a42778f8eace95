// The Wi-Fi manager: whether Wi-Fi is on, the clients that ask for automatic association with a
// known network and for wake-on-wireless, and the auto-join progress of the Wi-Fi device.
//
// Linux has no such service. The process's manager counts Wi-Fi as on when the interface named by
// the setting "WiFiInterface" (domain "com.orvale.svx") exists; that interface is its one device,
// which answers an association request at once: joined when the interface is up, else no network
// found. Clients are recorded only.
//
// The manager's stored configuration (known networks, their properties, the manager's properties,
// association mode and power) is a property list under the root that production and tests share,
// wifiPreferencesPath(); each change is written through atomically. A file that cannot be read or
// is not a dictionary reads as empty and is never replaced (changes fail).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// The auto-join progress of the Wi-Fi device. 0 stands for a status the platform did not name.
enum class WiFiAutoJoinStatus : std::int32_t {
    Invalid = 0,
    Associating = 1,
    Success = 2,
    NotEnabled = 3,
    NotPermitted = 4,
    NetworkNotFound = 5,
    AssociationFailure = 6,
    Aborted = 7,
    WaitingForUser = 8,
};

// The manager's property that holds the version of its stored preferences (an integer).
inline constexpr const char* kWiFiPreferencesVersion = "version";
inline constexpr const char* kWiFiPreferenceEnhancedWoWEnabledKey = "EnhancedWoWEnabled";
// Keys of a known network's record.
inline constexpr const char* kWiFiNetworkSSIDKey = "SSID_STR";
inline constexpr const char* kWiFiNetworkAdHocKey = "IsAdHoc";
inline constexpr const char* kWiFiNetworkEAPKey = "IsEAP";
inline constexpr const char* kWiFiNetworkProfileBasedKey = "IsProfileBased";
inline constexpr const char* kWiFiNetworkAutoJoinKey = "AutoJoinState";

class WiFiManager {
  public:
    using AutoJoinCallback = std::function<void(WiFiAutoJoinStatus status, std::optional<std::string> ssid)>;

    virtual ~WiFiManager() = default;

    static std::shared_ptr<WiFiManager> sharedInstance();

    virtual bool isWiFiEnabled() = 0;
    // A client (identified by its address) that wants the device woken by wireless traffic.
    virtual void addWoWClient(const void* client) = 0;
    virtual void removeWoWClient(const void* client) = 0;
    virtual void addWiFiAutoAssociationClientToken(const std::string& token) = 0;
    virtual void removeWiFiAutoAssociationClientToken(const std::string& token) = 0;

    // Whether there is a Wi-Fi device whose auto-join progress can be watched.
    virtual bool hasDevice() = 0;
    // The device's auto-join notifications, each on `queue`; an empty callback stops them.
    // Answers false (and registers nothing) without a device.
    virtual bool registerAutoJoinNotificationCallback(Queue& queue, AutoJoinCallback callback) = 0;

    // The stored configuration.
    static std::filesystem::path wifiPreferencesPath();
    // The known networks' records, in stored order; each has a string kWiFiNetworkSSIDKey.
    virtual std::vector<Value::Dict> copyKnownNetworks();
    // Replaces the stored record of the network with the record's SSID.
    virtual Result<void> updateNetwork(const Value::Dict& network);
    virtual Value copyProperty(std::string_view key);
    // A null value removes the property.
    virtual Result<void> setProperty(std::string_view key, const Value& value);
    // Several networks' records and properties (a null value removes one) in one write: all of them
    // or none, as a process killed at any point leaves the stored configuration.
    virtual Result<void> updateNetworksAndProperties(const std::vector<Value::Dict>& networks,
                                                     const Value::Dict& properties);
    // 0 asks to join new networks, 1 does not.
    virtual std::int64_t associationMode();
    virtual Result<void> setAssociationMode(std::int64_t mode);
    virtual bool power();
    virtual Result<void> setPower(bool on);

  private:
    Result<void> changeStored(const std::function<bool(Value::Dict& stored)>& change);
};

}  // namespace svx::platform
