// The system monitor: whether the system is going down, and the switches a process sets to say
// which system events it wants to hear about (lock state, sleep and wake, memory warnings, ...).
//
// On Linux nothing reports lock, sleep or memory pressure yet: the switches are recorded and the
// listeners kept, so the callers are wired the day a source exists. Linux seals no data behind a
// lock screen, so the monitor reports a device that is set up, has finished its data migration
// and is unlocked from the start; tests drive lock, unlock and first unlock with the
// simulate...ForTesting() calls, which tell the listeners as the device would.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace svx::platform {

// Told of system events on a queue of the monitor's choosing. Every operation has an empty
// default, so a listener implements only what it reacts to.
class SystemMonitorListener {
  public:
    virtual ~SystemMonitorListener() = default;
    virtual void systemDidLock() {}
    virtual void systemWillSleep() {}
    virtual void systemDidWake() {}
    // --- repair ---
    // The device was unlocked for the first time since it booted.
    virtual void systemDidLeaveFirstDataProtectionLock() {}
    // --- end repair ---
    // --- lock state ---
    // The device was unlocked (also at the first unlock, after the call above).
    virtual void systemDidLeaveDataProtectionLock() {}
    // The device was locked: what is readable only while unlocked is about to close.
    virtual void systemDidEnterDataProtectionLock() {}
    // --- end lock state ---
    // The data migration after an update has finished: stores that waited for it can be read.
    virtual void systemDidFinishDataMigration() {}
    // --- backup and restore ---
    // A backup of the device has started.
    virtual void systemDidStartBackup() {}
    // The device's restore (and with it its set-up) changed state; isSetup() tells the new one.
    virtual void systemRestoreStateDidChange() {}
    // --- end backup and restore ---
    // The system is short of memory (see platform/memory_pressure.h for what says so on Linux),
    // and no longer so. Told on the thread that noticed it.
    virtual void systemDidEnterMemoryPressure() {}
    virtual void systemDidLeaveMemoryPressure() {}
    // The screen went dark.
    virtual void systemScreenDidPowerDown() {}
};

class SystemMonitor {
  public:
    SystemMonitor() = default;
    SystemMonitor(const SystemMonitor&) = delete;
    SystemMonitor& operator=(const SystemMonitor&) = delete;

    // The process's monitor, created on first use and never destroyed.
    static SystemMonitor& shared();

    // True while the system is shutting down: on Linux, while the file "shutting-down" exists in
    // the runtime directory (whatever stops the system creates it first). Looked up on every call.
    bool systemIsShuttingDown() const;

    // True while the device has not been unlocked since it booted (protected data still sealed).
    // Linux seals no data behind the first unlock: false unless a test says otherwise.
    bool isUnderFirstDataProtectionLock() const;
    void setUnderFirstDataProtectionLockForTesting(bool locked);

    // --- velkor ---
    // True while the device is locked, which it also is until its first unlock. Linux has no lock
    // screen: false unless a test says otherwise.
    bool isLocked() const;
    void setLockedForTesting(bool locked);
    // --- end velkor ---

    // --- lock state ---
    // The data-protection lock as the key store sees it: the same as isLocked().
    bool isUnderDataProtectionLock() const { return isLocked(); }
    // Whether the device's set-up has been completed, and whether its data migration after an
    // update has finished. Always true on Linux unless a test says otherwise.
    bool isSetup() const;
    void setSetupForTesting(bool setup);
    bool isDataMigrationFinished() const;
    void setDataMigrationFinishedForTesting(bool finished);

    // Early listeners hear of an event before the listeners do (what must be ready before others
    // react, such as the key store after the first unlock). Held weakly, once each.
    void addEarlyListener(std::weak_ptr<SystemMonitorListener> listener);
    void removeEarlyListener(const SystemMonitorListener* listener);
    std::vector<std::shared_ptr<SystemMonitorListener>> earlyListeners() const;

    // The device events, for tests: each changes the state and then tells the early listeners and
    // the listeners, on the calling thread, outside the monitor's lock. An unlock that ends the
    // first lock tells systemDidLeaveFirstDataProtectionLock() and then
    // systemDidLeaveDataProtectionLock(); a lock tells systemDidLock() and then
    // systemDidEnterDataProtectionLock().
    void simulateLockForTesting();
    void simulateUnlockForTesting();
    // --- end lock state ---
    // Marks the data migration finished and tells systemDidFinishDataMigration() the same way.
    void simulateDataMigrationFinishedForTesting();
    // --- backup and restore ---
    // Linux has neither backups nor restores: nothing tells these but tests. The first tells
    // systemDidStartBackup(); the second sets the set-up state and tells
    // systemRestoreStateDidChange(), both the same way as above.
    void simulateBackupStartedForTesting();
    void simulateRestoreStateChangeForTesting(bool setup);
    // --- end backup and restore ---

    // True while the system is short of memory. A change tells the listeners
    // systemDidEnterMemoryPressure() or systemDidLeaveMemoryPressure() on the calling thread;
    // setting the state it already has tells nobody.
    bool isUnderMemoryPressure() const;
    void setUnderMemoryPressure(bool under);
    void setActive(bool active);
    bool isActive() const;
    void setReceivesMemoryWarnings(bool receives);
    bool receivesMemoryWarnings() const;
    void setUsePowerNotifications(bool use);
    bool usePowerNotifications() const;
    void setWatchesSystemLockState(bool watches);
    bool watchesSystemLockState() const;
    void setWatchesDataProtectionLockState(bool watches);
    bool watchesDataProtectionLockState() const;
    // --- screen ---
    // Whether the screen is lit. Linux has no screen of ours: lit unless a test says otherwise.
    bool isScreenLit() const;
    void setWatchesScreenLightState(bool watches);
    bool watchesScreenLightState() const;
    // The screen goes dark: the state changes and the listeners hear systemScreenDidPowerDown() on
    // the calling thread, outside the monitor's lock. The second lights it again, telling nobody.
    void simulateScreenPowerDownForTesting();
    void simulateScreenPowerUpForTesting();
    // --- end screen ---

    // --- fast user switch ---
    // Whether the user of this process has been switched out for another. Linux runs one user's
    // session here: false unless a test says otherwise.
    bool isFastUserSwitched() const;
    void setFastUserSwitchedForTesting(bool switched);
    // The locked state as callers outside the credential store ask it: the same as isLocked().
    bool isSystemLocked() const { return isLocked(); }
    // --- end fast user switch ---

    // Listeners are held weakly; adding one twice keeps one entry.
    void addListener(std::weak_ptr<SystemMonitorListener> listener);
    void removeListener(const SystemMonitorListener* listener);
    // The listeners still alive, in the order they were added.
    std::vector<std::shared_ptr<SystemMonitorListener>> listeners() const;

  private:
    mutable std::mutex m_mutex;
    bool m_active = false;
    bool m_underFirstDataProtectionLock = false;
    // --- velkor ---
    bool m_locked = false;
    // --- end velkor ---
    bool m_receivesMemoryWarnings = false;
    bool m_underMemoryPressure = false;
    bool m_usePowerNotifications = false;
    bool m_watchesSystemLockState = false;
    bool m_screenLit = true;
    bool m_watchesScreenLightState = false;
    bool m_watchesDataProtectionLockState = false;
    bool m_fastUserSwitched = false;
    std::vector<std::weak_ptr<SystemMonitorListener>> m_listeners;
    // --- lock state ---
    bool m_setup = true;
    bool m_dataMigrationFinished = true;
    std::vector<std::weak_ptr<SystemMonitorListener>> m_earlyListeners;
    // --- end lock state ---
};

}  // namespace svx::platform
