#include "platform/power_state.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/log.h"

namespace svx::platform {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs attribute; none when it cannot be read.
std::optional<std::string> attribute(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    if (line.size() > 256)
        line.resize(256);
    return line;
}

std::optional<long long> number(const fs::path& path) {
    auto text = attribute(path);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (end == text->c_str())
        return std::nullopt;
    return value;
}

// Whether the zone is hotter than its first passive trip point.
bool pastPassiveTrip(const fs::path& zone) {
    const auto temp = number(zone / "temp");
    if (!temp)
        return false;
    for (int i = 0; i < 64; ++i) {
        const auto type = attribute(zone / ("trip_point_" + std::to_string(i) + "_type"));
        if (!type)
            return false;
        if (*type != "passive")
            continue;
        const auto trip = number(zone / ("trip_point_" + std::to_string(i) + "_temp"));
        return trip && *temp > *trip;
    }
    return false;
}

}  // namespace

fs::path PowerState::sysfsBase() {
    const char* base = std::getenv("SORVEX_SYSFS_DIR");
    return base && *base ? fs::path(base) : fs::path("/sys");
}

PowerState::Facts PowerState::read(const fs::path& base) {
    Facts facts;
    std::error_code ec;
    bool anyBattery = false;
    bool externalOnline = false;
    bool batteriesCharging = true;
    bool batteriesFull = true;
    for (const auto& entry : fs::directory_iterator(base / "class" / "power_supply", ec)) {
        const auto type = attribute(entry.path() / "type");
        if (!type)
            continue;
        if (*type == "Battery") {
            anyBattery = true;
            const auto status = attribute(entry.path() / "status").value_or("Unknown");
            batteriesFull = batteriesFull && status == "Full";
            batteriesCharging =
                batteriesCharging && (status == "Charging" || status == "Full" || status == "Not charging");
        } else if (number(entry.path() / "online").value_or(0) != 0) {
            externalOnline = true;
        }
    }
    if (anyBattery) {
        facts.onPower = externalOnline || batteriesCharging;
        facts.fullyCharged = batteriesFull;
    }
    for (const auto& entry : fs::directory_iterator(base / "class" / "thermal", ec)) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) == 0 && pastPassiveTrip(entry.path()))
            facts.thermalPressure = true;
    }
    return facts;
}

std::vector<std::int64_t> PowerState::thermalSensorValues(const fs::path& base) {
    std::vector<fs::path> zones;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base / "class" / "thermal", ec)) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) == 0)
            zones.push_back(entry.path());
    }
    std::sort(zones.begin(), zones.end());
    std::vector<std::int64_t> values;
    for (const auto& zone : zones) {
        if (auto temp = number(zone / "temp"))
            values.push_back(*temp);
    }
    return values;
}

PowerState::PowerState(Brimmond& brimmond, Queue& queue, fs::path base, double interval)
    : m_brimmond(brimmond), m_base(std::move(base)) {
    const char* names[] = {kPowerStatePluggedInNotification, kPowerStateLockStateNotification,
                           kPowerStateFullyChargedNotification, kOSThermalNotificationPressureLevelName};
    for (int i = 0; i < 4; ++i) {
        auto token = m_brimmond.registerCheck(names[i]);
        if (token)
            m_tokens[i] = token.value();
        else
            SVX_LOG_ERROR("PowerState", "Cannot publish %s: %@", names[i], token.error().description());
    }
    refresh();
    m_timer = Timer::create(
        queue, interval, true, [this] { refresh(); }, Timer::Options{.name = "PowerState"});
}

PowerState::~PowerState() {
    if (m_timer)
        m_timer->invalidate();
    for (int token : m_tokens) {
        if (token != -1)
            (void)m_brimmond.cancel(token);
    }
}

void PowerState::refresh() {
    const Facts facts = read(m_base);
    const char* names[] = {kPowerStatePluggedInNotification, kPowerStateLockStateNotification,
                           kPowerStateFullyChargedNotification, kOSThermalNotificationPressureLevelName};
    const bool values[] = {facts.onPower, facts.screenLocked, facts.fullyCharged, facts.thermalPressure};
    const bool before[] = {m_published ? m_published->onPower : !facts.onPower,
                           m_published ? m_published->screenLocked : !facts.screenLocked,
                           m_published ? m_published->fullyCharged : !facts.fullyCharged,
                           m_published ? m_published->thermalPressure : !facts.thermalPressure};
    for (int i = 0; i < 4; ++i) {
        if (m_tokens[i] == -1 || values[i] == before[i])
            continue;
        (void)m_brimmond.setState(m_tokens[i], values[i] ? 1 : 0);
        (void)m_brimmond.post(names[i]);
    }
    m_published = facts;
}

}  // namespace svx::platform
