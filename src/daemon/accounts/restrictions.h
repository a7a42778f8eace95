// The restrictions watcher: decides whether the device may use video calling, calling and
// messaging at all. A service is off when the device does not support it, or supports it and its
// managed preferences block it. The watcher turns the accounts of an off service off, turns back
// on those it turned off itself once the service is allowed again, and posts
// kSVXRestrictionsChangedNotification when the picture changed.
//
// Main queue only, no lock: it is created, notified and asked there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/accounts/restrictions_service.h"
#include "platform/aggregate_fields.h"
#include "platform/device_support.h"
#include "platform/notification_center.h"

namespace svx {

class SVXDAccount;
class SVXDAccountController;
class SVXDService;

// Posted on the watcher's notification centre (no sender, no user info) when a later evaluation
// changed whether the watcher is active or whether a service is off.
inline constexpr const char* kSVXRestrictionsChangedNotification = "__kSVXRestrictionsChangedNotification";

class SVXRestrictions {
  public:
    struct Collaborators {
        // Whether each service is supported and blocked. Must be set.
        platform::DeviceSupport* deviceSupport = nullptr;
        // Where the four notices that trigger an evaluation are observed and the change is
        // posted. None: nothing is observed or posted.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The account registry, or none while it does not exist yet (its accounts count as not
        // loaded). Empty: never a registry.
        std::function<SVXDAccountController*()> accountController;
        // Called once as the watcher is made: starts the managed preferences' notice for changes
        // made while the daemon runs. Empty: changes count from the next evaluation.
        std::function<void()> startManagedPreferencesNotices;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, deviceSupport),
        SVX_NAMED_FIELD(Collaborators, notificationCenter),
        SVX_NAMED_FIELD(Collaborators, accountController),
        SVX_NAMED_FIELD(Collaborators, startManagedPreferencesNotices),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's device support and notification centre, the shared account registry once it
    // exists (the watcher is made before it), and the watch on the device's restrictions file.
    static Collaborators sharedCollaborators();

    // Observes the four notices, then makes the first evaluation without announcing it.
    explicit SVXRestrictions(Collaborators collaborators);
    ~SVXRestrictions();
    SVXRestrictions(const SVXRestrictions&) = delete;
    SVXRestrictions& operator=(const SVXRestrictions&) = delete;

    // Created on first use and never destroyed.
    static SVXRestrictions& sharedInstance();

    // Judges the three services again, announces a change (when announcing), then updates the
    // accounts.
    void updateParentalSettings();
    // Turns the enabled primary accounts of off services off, and the ones it turned off itself
    // of allowed services back on. Waits (does nothing) until the registry has loaded.
    void updateAccountActivation();

    // Whether the service / the account's service is off. None given: off. Before the first
    // evaluation: allowed. A service not judged here is never off.
    bool disableService(const std::shared_ptr<SVXDService>& service);
    bool disableAccount(const std::shared_ptr<SVXDAccount>& account);

    // The entry for the service identifier, made (allowed) when missing.
    SVXRestrictionsService& serviceWithName(std::string_view name);
    // One of the four notices arrived.
    void managedPrefsNotification(const platform::NotificationCenter::Notification& notification);

    bool active() const { return m_active; }
    bool shouldPostNotifications() const { return m_shouldPostNotifications; }
    void setShouldPostNotifications(bool value) { m_shouldPostNotifications = value; }
    const std::map<std::string, SVXRestrictionsService, std::less<>>& parentalControls() const {
        return m_parentalControls;
    }

  private:
    Collaborators m_collaborators;
    std::map<std::string, SVXRestrictionsService, std::less<>> m_parentalControls;
    bool m_active = false;
    bool m_shouldPostNotifications = false;
    std::vector<platform::ObserverToken> m_observers;
};

static_assert(platform::aggregateFieldCount<SVXRestrictions::Collaborators> ==
                  std::tuple_size_v<decltype(SVXRestrictions::kCollaboratorHooks)>,
              "every member of SVXRestrictions::Collaborators belongs in kCollaboratorHooks");

}  // namespace svx
