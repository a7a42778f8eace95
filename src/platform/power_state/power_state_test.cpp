#include "platform/power_state.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/manual_dispatcher.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

struct Supply {
    const char* name;
    const char* type;
    const char* online;  // nullptr: no such attribute
    const char* status;
};

// The facts a sysfs tree gives: power supplies and thermal zones as the kernel lays them out.
TEST(PowerStateTest, ReadsTheFactsOfASysfsTree) {
    struct Case {
        const char* what;
        std::vector<Supply> supplies;
        long long zoneTemp;  // 0: no zone
        PowerState::Facts expected;
    };
    const Case cases[] = {
        {"no battery: on power and full", {{"AC", "Mains", "0", nullptr}}, 0, {true, true, false, true}},
        {"on battery",
         {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "Discharging"}},
         0,
         {false, false, false, true}},
        {"charging on the mains",
         {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Charging"}},
         0,
         {true, false, false, true}},
        {"full on the mains",
         {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Full"}},
         0,
         {true, true, false, true}},
        {"hot: past the passive trip point", {}, 96000, {true, true, true, true}},
        {"warm: below it", {}, 80000, {true, true, false, true}},
    };
    for (const Case& c : cases) {
        ScopedTestRoot root;
        const fs::path base = root.path() / "sys";
        fs::create_directories(base / "class" / "power_supply");
        for (const Supply& s : c.supplies) {
            const fs::path dir = base / "class" / "power_supply" / s.name;
            write(dir / "type", s.type);
            if (s.online)
                write(dir / "online", s.online);
            if (s.status)
                write(dir / "status", s.status);
        }
        if (c.zoneTemp) {
            const fs::path zone = base / "class" / "thermal" / "thermal_zone0";
            write(zone / "temp", std::to_string(c.zoneTemp));
            write(zone / "trip_point_0_type", "critical");
            write(zone / "trip_point_0_temp", "90000");
            write(zone / "trip_point_1_type", "passive");
            write(zone / "trip_point_1_temp", "85000");
        }
        EXPECT_EQ(PowerState::read(base), c.expected) << c.what;
    }
}

// The facts are set and posted on change only, re-read at each interval.
TEST(PowerStateTest, PublishesChangesIntoTheNotifications) {
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    const fs::path base = root.path() / "sys";
    write(base / "class" / "power_supply" / "BAT0" / "type", "Battery");
    write(base / "class" / "power_supply" / "BAT0" / "status", "Full");
    InProcessBrimmond brimmond;
    const int token = brimmond.registerCheck(kPowerStatePluggedInNotification).value();
    int posts = 0;
    (void)brimmond.registerDispatch(kPowerStatePluggedInNotification, Queue::main(), [&](int) { ++posts; });
    PowerState state(brimmond, Queue::main(), base);
    dispatcher.runUntilIdle();
    EXPECT_EQ(brimmond.getState(token).value(), 1u);
    EXPECT_EQ(posts, 1);

    dispatcher.advance(PowerState::kRefreshInterval);
    EXPECT_EQ(posts, 1) << "nothing changed";

    write(base / "class" / "power_supply" / "BAT0" / "status", "Discharging");
    dispatcher.advance(PowerState::kRefreshInterval);
    EXPECT_EQ(brimmond.getState(token).value(), 0u);
    EXPECT_EQ(posts, 2);
}

}  // namespace
}  // namespace svx::platform
