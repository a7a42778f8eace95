// The Wi-Fi settings migrator: brings the Wi-Fi manager's stored preferences up to version 3, one
// step at a time, then turns Wi-Fi on unless the device is in airplane mode.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/wifi_manager.h"
#include "plugins/migrators/telvane.h"

namespace svx::migrators {

inline constexpr std::int64_t kChelvanoPreferencesVersion = 3;
inline constexpr std::int64_t kChelvanoLEAP = 17;
inline constexpr const char* kChelvanoRadiosPreferencesName = "com.orvale.wifi.manager";
inline constexpr const char* kChelvanoRadiosFile = "com.orvale.radios.plist";

class Chelvano final : public Telvane {
  public:
    // `createClient` makes the Wi-Fi manager client (the process's manager when none; none when it
    // answers nullptr).
    explicit Chelvano(std::function<std::shared_ptr<platform::WiFiManager>()> createClient = nullptr);

    std::string dataClassName() override { return "WiFiManager"; }
    float estimatedDuration() override { return 10.0f; }
    bool performMigration() override;
    float migrationProgress() override { return -1.0f; }

    void disableAutoJoinAdhocNetworks(platform::WiFiManager& client);
    void disableAskToJoin(platform::WiFiManager& client);
    void removeNetworkChannelList(platform::WiFiManager& client);
    // The known networks' records with their first LEAP entry taken out, to be stored by the caller.
    std::vector<platform::Value::Dict> removeDefaultAcceptedTypeLEAP(platform::WiFiManager& client);
    void turnWiFiOn(platform::WiFiManager& client);

    // The system configuration file that holds "AirplaneMode".
    static std::filesystem::path radiosPreferencesPath();

  private:
    std::function<std::shared_ptr<platform::WiFiManager>()> m_createClient;
};

}  // namespace svx::migrators
