// For tests that need a pairing manager of their own: the platform facilities it uses, in memory,
// apart from the process's shared ones.
#pragma once

#include "daemon/pairing/device_properties_state_notifier.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/brimmond.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/system_monitor.h"
#include "platform/velkor.h"

namespace svx::pairingtest {

struct InMemoryPlatform {
    // The facilities for a manager whose list is kept in `store` (none: the in-memory one here).
    SVXPairingManager::Platform forManager(platform::CredentialStore* store = nullptr) {
        return {.credentialStore = store ? store : &credentialStore,
                .brimmond = &brimmond,
                .systemMonitor = &monitor,
                .preferences = &preferences,
                .notificationCenter = &center,
                .stateNotifier = &notifier};
    }

    platform::SystemMonitor monitor;
    platform::InMemoryCredentialStore credentialStore{&monitor};
    platform::InProcessBrimmond brimmond;
    platform::InMemoryPreferences preferences;
    platform::NotificationCenter center;
    SVXDevicePropertiesStateNotifier notifier{brimmond, {}};
};

}  // namespace svx::pairingtest
