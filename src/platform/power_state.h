// The device's power facts: whether it is on power, fully charged, under thermal pressure and
// whether its screen is locked, as named notifications with a 64-bit state (1 true, 0 false).
//
// Nothing on Linux posts them. PowerState reads them from sysfs: on power and fully charged from
// <base>/class/power_supply (a machine without a battery is on power and full), thermal pressure
// when a thermal zone of <base>/class/thermal is past its first passive trip point. There is no
// device screen: it counts as locked. A PowerState re-reads them every interval into a Brimmond
// instance, setting each state and posting its name when it changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/brimmond.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx::platform {

inline constexpr const char* kPowerStatePluggedInNotification = "com.orvale.harrowin.pluggedin";
inline constexpr const char* kPowerStateLockStateNotification = "com.orvale.harrowin.lockstate";
inline constexpr const char* kPowerStateFullyChargedNotification = "com.orvale.harrowin.fullycharged";
// The thermal pressure level: 0 nominal, non-zero under pressure.
inline constexpr const char* kOSThermalNotificationPressureLevelName =
    "com.orvale.system.thermalpressurelevel";

class PowerState {
  public:
    struct Facts {
        bool onPower = true;
        bool fullyCharged = true;
        bool thermalPressure = false;
        bool screenLocked = true;
        friend bool operator==(const Facts&, const Facts&) = default;
    };

    // $SORVEX_SYSFS_DIR, else "/sys".
    static std::filesystem::path sysfsBase();
    // The facts as sysfs below `base` tells them now.
    static Facts read(const std::filesystem::path& base);
    // The temperatures (millidegrees Celsius) of the thermal zones below `base`, in the zones' order.
    static std::vector<std::int64_t> thermalSensorValues(const std::filesystem::path& base);

    static constexpr double kRefreshInterval = 10;

    // Publishes the facts of `base` into `brimmond` now and every `interval` seconds on `queue`,
    // until destroyed.
    PowerState(Brimmond& brimmond, Queue& queue, std::filesystem::path base,
               double interval = kRefreshInterval);
    ~PowerState();
    PowerState(const PowerState&) = delete;
    PowerState& operator=(const PowerState&) = delete;

    // Reads and publishes once (what the timer does).
    void refresh();

  private:
    Brimmond& m_brimmond;
    std::filesystem::path m_base;
    int m_tokens[4] = {-1, -1, -1, -1};
    std::optional<Facts> m_published;
    std::shared_ptr<Timer> m_timer;
};

}  // namespace svx::platform
