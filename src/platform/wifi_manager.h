// The Wi-Fi manager: whether Wi-Fi is on, the clients that ask for automatic association with a
// known network and for wake-on-wireless, and the auto-join progress of the Wi-Fi device.
//
// Linux has no such service. The process's manager counts Wi-Fi as on when the interface named by
// the setting "WiFiInterface" (domain "com.orvale.svx") exists; that interface is its one device,
// which answers an association request at once: joined when the interface is up, else no network
// found. Clients are recorded only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/queue.h"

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
};

}  // namespace svx::platform
