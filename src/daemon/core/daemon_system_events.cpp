// The daemon's answers to the system monitor: the first unlock after boot, each end of the
// data-protection lock, sleep and wake. They finish what had to wait for protected data and keep
// the sleep state that the local-link receive path reads.
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";

constexpr const char* kDependentDevicesUpdatedSelector = "account:dependentDevicesUpdated:";

}  // namespace

void SVXDaemon::systemDidLeaveFirstDataProtectionLock() {
    SVX_LOG_DEFAULT(kLogCategory,
                    "System did leave first unlock, checking pending if we cloud paired before unlock");
    if (m_cloudPairingBeforeFirstUnlock) {
        m_cloudPairingBeforeFirstUnlock = false;
        SVX_LOG_DEFAULT(kLogCategory,
                        " => We cloud paired before first unlock, updating accounts in a few seconds");
        // The accounts' clients are only just coming up after the unlock: give them time to connect.
        platform::Queue::main().asyncAfter(kDeferredDeviceUpdateDelay, [weak = weak_from_this()] {
            if (auto daemon = weak.lock()) {
                daemon->postDeferredDeviceUpdate();
            }
        });
    }
    m_neighbours.processStoredIncomingMessages();
}

void SVXDaemon::postDeferredDeviceUpdate() {
    SVX_LOG_DEFAULT(kLogCategory, "   => posting deferred device update");
    for (const std::string& uniqueID : m_neighbours.enabledAccountUniqueIDs()) {
        const auto accounts = m_neighbours.accountAndAdHocAccountsWithUniqueID(uniqueID);
        if (!accounts || accounts->empty()) {
            continue;
        }
        const bool enabledAccountHasDevices = !accounts->front().dependentRegistrations.empty();
        for (const SVXDaemonNeighbours::AccountDevices& account : *accounts) {
            // Clients of the service hear of it whether or not they listen on it.
            auto proxy = broadcasterForTopicIgnoreServiceListener(account.pushTopic, true, std::nullopt);
            if (account.dependentRegistrations.empty() && enabledAccountHasDevices) {
                SVX_LOG_ERROR(kLogCategory, "Broadcasting no devices for account %@ even though we have some",
                              account.uniqueID);
            }
            auto sent = proxy.call(
                kDependentDevicesUpdatedSelector,
                {platform::Value(account.uniqueID), platform::Value(account.dependentRegistrations)});
            if (!sent) {
                SVX_LOG_ERROR(kLogCategory, "Could not send %s for account %@: %@",
                              kDependentDevicesUpdatedSelector, account.uniqueID, sent.error());
            }
        }
    }
}

void SVXDaemon::systemDidLeaveDataProtectionLock() {
    // Every later unlock finds the stores migrated and the stored messages replayed.
    if (m_hasProcessedMessagesAfterFirstUnlock) {
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "System has left data protection lock: Checking Migration Status");
    m_neighbours.migrateMessageStoreClassA();
    m_neighbours.migrateMessageStoreClassC();
    SVX_LOG_DEFAULT(kLogCategory, "System has left data protection lock: Processing stored messages.");
    // Class D messages were readable before the unlock and were replayed at start-up.
    m_neighbours.processStoredMessagesIncludingClassD(false);
    m_hasProcessedMessagesAfterFirstUnlock = true;
}

void SVXDaemon::systemWillSleep() {
    SVX_LOG_DEFAULT(kLogCategory, "System going to sleep");
    m_deviceIsAsleep.store(kSVXDeviceSleepStateAsleep);
}

void SVXDaemon::systemDidWake() {
    SVX_LOG_DEFAULT(kLogCategory, "System waking up");
    if (const std::uint8_t state = m_deviceIsAsleep.load(); state != kSVXDeviceSleepStateAsleep) {
        SVX_LOG_ERROR(kLogCategory, "SVXDaemon got a wake when it was not asleep! Current sleep state: %d",
                      static_cast<int>(state));
        SVX_LOG_ERROR(kTransportLogCategory,
                      "SVXDaemon got a wake when it was not asleep! Current sleep state: %d",
                      static_cast<int>(state));
    }
    // For a few seconds after a wake, a message from the paired device counts as having woken us.
    m_deviceIsAsleep.store(kSVXDeviceSleepStateAwake);
    platform::Queue::main().asyncAfter(kWakeSettleDelay, [weak = weak_from_this()] {
        auto daemon = weak.lock();
        if (!daemon) {
            return;
        }
        // A sleep in between keeps its state.
        std::uint8_t justWoken = kSVXDeviceSleepStateAwake;
        daemon->m_deviceIsAsleep.compare_exchange_strong(justWoken, kSVXDeviceSleepStateUnknown);
    });
}

}  // namespace svx
