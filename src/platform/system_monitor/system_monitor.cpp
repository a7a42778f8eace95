#include "platform/system_monitor.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/roots.h"

namespace svx::platform {

namespace {
constexpr const char* kShuttingDownFileName = "shutting-down";

using ListenerList = std::vector<std::weak_ptr<SystemMonitorListener>>;

void addTo(ListenerList& list, std::weak_ptr<SystemMonitorListener> listener) {
    auto added = listener.lock();
    if (!added)
        return;
    std::erase_if(list, [](const auto& entry) { return entry.expired(); });
    const bool known =
        std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.lock() == added; });
    if (!known)
        list.push_back(std::move(listener));
}

void removeFrom(ListenerList& list, const SystemMonitorListener* listener) {
    std::erase_if(list, [listener](const auto& entry) {
        auto live = entry.lock();
        return !live || live.get() == listener;
    });
}

std::vector<std::shared_ptr<SystemMonitorListener>> liveIn(const ListenerList& list) {
    std::vector<std::shared_ptr<SystemMonitorListener>> live;
    for (const auto& entry : list)
        if (auto listener = entry.lock())
            live.push_back(std::move(listener));
    return live;
}
}  // namespace

SystemMonitor& SystemMonitor::shared() {
    static SystemMonitor* monitor = new SystemMonitor();
    return *monitor;
}

bool SystemMonitor::systemIsShuttingDown() const {
    std::error_code ec;
    return std::filesystem::exists(Roots::runtimeDir() / kShuttingDownFileName, ec);
}

bool SystemMonitor::isUnderFirstDataProtectionLock() const {
    std::lock_guard lock(m_mutex);
    return m_underFirstDataProtectionLock;
}

void SystemMonitor::setUnderFirstDataProtectionLockForTesting(bool locked) {
    std::lock_guard lock(m_mutex);
    m_underFirstDataProtectionLock = locked;
}

// --- velkor ---
bool SystemMonitor::isLocked() const {
    std::lock_guard lock(m_mutex);
    return m_locked || m_underFirstDataProtectionLock;
}

void SystemMonitor::setLockedForTesting(bool locked) {
    std::lock_guard lock(m_mutex);
    m_locked = locked;
}
// --- end velkor ---

// --- fast user switch ---
bool SystemMonitor::isFastUserSwitched() const {
    std::lock_guard lock(m_mutex);
    return m_fastUserSwitched;
}

void SystemMonitor::setFastUserSwitchedForTesting(bool switched) {
    std::lock_guard lock(m_mutex);
    m_fastUserSwitched = switched;
}
// --- end fast user switch ---

void SystemMonitor::setActive(bool active) {
    std::lock_guard lock(m_mutex);
    m_active = active;
}

bool SystemMonitor::isActive() const {
    std::lock_guard lock(m_mutex);
    return m_active;
}

void SystemMonitor::setReceivesMemoryWarnings(bool receives) {
    std::lock_guard lock(m_mutex);
    m_receivesMemoryWarnings = receives;
}

bool SystemMonitor::receivesMemoryWarnings() const {
    std::lock_guard lock(m_mutex);
    return m_receivesMemoryWarnings;
}

void SystemMonitor::setUsePowerNotifications(bool use) {
    std::lock_guard lock(m_mutex);
    m_usePowerNotifications = use;
}

bool SystemMonitor::usePowerNotifications() const {
    std::lock_guard lock(m_mutex);
    return m_usePowerNotifications;
}

void SystemMonitor::setWatchesSystemLockState(bool watches) {
    std::lock_guard lock(m_mutex);
    m_watchesSystemLockState = watches;
}

bool SystemMonitor::watchesSystemLockState() const {
    std::lock_guard lock(m_mutex);
    return m_watchesSystemLockState;
}

void SystemMonitor::setWatchesDataProtectionLockState(bool watches) {
    std::lock_guard lock(m_mutex);
    m_watchesDataProtectionLockState = watches;
}

bool SystemMonitor::watchesDataProtectionLockState() const {
    std::lock_guard lock(m_mutex);
    return m_watchesDataProtectionLockState;
}

void SystemMonitor::addListener(std::weak_ptr<SystemMonitorListener> listener) {
    auto added = listener.lock();
    if (!added) {
        return;
    }
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [](const auto& entry) { return entry.expired(); });
    const bool known = std::any_of(m_listeners.begin(), m_listeners.end(),
                                   [&](const auto& entry) { return entry.lock() == added; });
    if (!known) {
        m_listeners.push_back(std::move(listener));
    }
}

void SystemMonitor::removeListener(const SystemMonitorListener* listener) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_listeners, [listener](const auto& entry) {
        auto live = entry.lock();
        return !live || live.get() == listener;
    });
}

std::vector<std::shared_ptr<SystemMonitorListener>> SystemMonitor::listeners() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SystemMonitorListener>> live;
    for (const auto& entry : m_listeners) {
        if (auto listener = entry.lock()) {
            live.push_back(std::move(listener));
        }
    }
    return live;
}

bool SystemMonitor::isUnderMemoryPressure() const {
    std::lock_guard lock(m_mutex);
    return m_underMemoryPressure;
}

void SystemMonitor::setUnderMemoryPressure(bool under) {
    {
        std::lock_guard lock(m_mutex);
        if (m_underMemoryPressure == under)
            return;
        m_underMemoryPressure = under;
    }
    for (const auto& listener : listeners()) {
        if (under)
            listener->systemDidEnterMemoryPressure();
        else
            listener->systemDidLeaveMemoryPressure();
    }
}

}  // namespace svx::platform

namespace svx::platform {

// --- lock state ---
bool SystemMonitor::isSetup() const {
    std::lock_guard lock(m_mutex);
    return m_setup;
}

void SystemMonitor::setSetupForTesting(bool setup) {
    std::lock_guard lock(m_mutex);
    m_setup = setup;
}

bool SystemMonitor::isDataMigrationFinished() const {
    std::lock_guard lock(m_mutex);
    return m_dataMigrationFinished;
}

void SystemMonitor::setDataMigrationFinishedForTesting(bool finished) {
    std::lock_guard lock(m_mutex);
    m_dataMigrationFinished = finished;
}

void SystemMonitor::addEarlyListener(std::weak_ptr<SystemMonitorListener> listener) {
    std::lock_guard lock(m_mutex);
    addTo(m_earlyListeners, std::move(listener));
}

void SystemMonitor::removeEarlyListener(const SystemMonitorListener* listener) {
    std::lock_guard lock(m_mutex);
    removeFrom(m_earlyListeners, listener);
}

std::vector<std::shared_ptr<SystemMonitorListener>> SystemMonitor::earlyListeners() const {
    std::lock_guard lock(m_mutex);
    return liveIn(m_earlyListeners);
}

void SystemMonitor::simulateLockForTesting() {
    setLockedForTesting(true);
    const auto early = earlyListeners();
    const auto others = listeners();
    for (const auto& listener : early)
        listener->systemDidLock();
    for (const auto& listener : others)
        listener->systemDidLock();
    for (const auto& listener : early)
        listener->systemDidEnterDataProtectionLock();
    for (const auto& listener : others)
        listener->systemDidEnterDataProtectionLock();
}

bool SystemMonitor::isScreenLit() const {
    std::lock_guard lock(m_mutex);
    return m_screenLit;
}

void SystemMonitor::setWatchesScreenLightState(bool watches) {
    std::lock_guard lock(m_mutex);
    m_watchesScreenLightState = watches;
}

bool SystemMonitor::watchesScreenLightState() const {
    std::lock_guard lock(m_mutex);
    return m_watchesScreenLightState;
}

void SystemMonitor::simulateScreenPowerDownForTesting() {
    {
        std::lock_guard lock(m_mutex);
        m_screenLit = false;
    }
    for (const auto& listener : listeners())
        listener->systemScreenDidPowerDown();
}

void SystemMonitor::simulateScreenPowerUpForTesting() {
    std::lock_guard lock(m_mutex);
    m_screenLit = true;
}

void SystemMonitor::simulateUnlockForTesting() {
    bool wasUnderFirstLock = false;
    {
        std::lock_guard lock(m_mutex);
        wasUnderFirstLock = m_underFirstDataProtectionLock;
        m_underFirstDataProtectionLock = false;
        m_locked = false;
    }
    const auto early = earlyListeners();
    const auto others = listeners();
    if (wasUnderFirstLock) {
        for (const auto& listener : early)
            listener->systemDidLeaveFirstDataProtectionLock();
        for (const auto& listener : others)
            listener->systemDidLeaveFirstDataProtectionLock();
    }
    for (const auto& listener : early)
        listener->systemDidLeaveDataProtectionLock();
    for (const auto& listener : others)
        listener->systemDidLeaveDataProtectionLock();
}
// --- end lock state ---

void SystemMonitor::simulateDataMigrationFinishedForTesting() {
    setDataMigrationFinishedForTesting(true);
    for (const auto& listener : earlyListeners())
        listener->systemDidFinishDataMigration();
    for (const auto& listener : listeners())
        listener->systemDidFinishDataMigration();
}

// --- backup and restore ---
void SystemMonitor::simulateBackupStartedForTesting() {
    for (const auto& listener : earlyListeners())
        listener->systemDidStartBackup();
    for (const auto& listener : listeners())
        listener->systemDidStartBackup();
}

void SystemMonitor::simulateRestoreStateChangeForTesting(bool setup) {
    setSetupForTesting(setup);
    for (const auto& listener : earlyListeners())
        listener->systemRestoreStateDidChange();
    for (const auto& listener : listeners())
        listener->systemRestoreStateDidChange();
}
// --- end backup and restore ---

}  // namespace svx::platform
