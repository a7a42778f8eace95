// The device heartbeat: the identity server says until when each user's list of dependent
// registrations (the account's other devices) stays valid. The center keeps that expiry per user
// ID and runs one timer for the earliest of them; when it fires, the accounts whose list has
// expired fetch it again, which brings a new expiry. The same timer then serves as a rescue: when
// no reply comes, it fires again one rescue interval later and starts the next round.
//
// Main queue only, no lock: the calls, the timer and the wake callback all run there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/power_log.h"
#include "platform/server_bag.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

inline constexpr const char* kSVXDeviceHeartbeatTimerName = "com.orvale.sorvex.device-hbi";

class SVXDeviceHeartbeatCenter {
  public:
    // An expiry earlier than now is taken as now plus this many seconds.
    static constexpr double kPastExpiryDelay = 60.0;
    // The rescue firing never comes sooner than this after the expiry firing, whatever the bag
    // says, so the two never follow each other without pause.
    static constexpr double kMinimumRescueInterval = 60.0;

    // What the center reads of an account that takes part (enabled, registered, not ad hoc).
    struct DependentAccount {
        std::string description;
        std::optional<std::string> userID;
        // When its list of dependent registrations expires.
        std::optional<platform::Date> dependantRegistrationsTTL;
    };

    struct Collaborators {
        // The accounts that take part, in the registry's order. Empty: none.
        std::function<std::vector<DependentAccount>()> dependentAccounts;
        // Every such account fetches its list again / only those whose list has expired.
        // Empty: nothing.
        std::function<void()> issueGetDependentRequest;
        std::function<void()> updateExpiredDependent;
        // Where the rescue interval is read. None: no server value.
        std::shared_ptr<platform::ServerBag> serverBag;
        // The cryptographic random number behind the random interval override. Empty: 0.
        std::function<std::uint32_t()> secureRandom;
        // The power log's event entry point. Empty: no event.
        platform::PowerLog::LogRegisteredEvent powerEvent;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, dependentAccounts),
        SVX_NAMED_FIELD(Collaborators, issueGetDependentRequest),
        SVX_NAMED_FIELD(Collaborators, updateExpiredDependent),
        SVX_NAMED_FIELD(Collaborators, serverBag),
        SVX_NAMED_FIELD(Collaborators, secureRandom),
        SVX_NAMED_FIELD(Collaborators, powerEvent),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the account registry, the server bag, the power log.
    static Collaborators sharedCollaborators();

    // Listens to the process's system monitor for wake-ups; no timer, an empty map.
    explicit SVXDeviceHeartbeatCenter(Collaborators collaborators);
    ~SVXDeviceHeartbeatCenter();
    SVXDeviceHeartbeatCenter(const SVXDeviceHeartbeatCenter&) = delete;
    SVXDeviceHeartbeatCenter& operator=(const SVXDeviceHeartbeatCenter&) = delete;

    // Created on first use and never destroyed.
    static SVXDeviceHeartbeatCenter& sharedInstance();

    // Only the first call does anything: fills the map from the accounts, arms the timer (or asks
    // for the lists when registered accounts have no expiry at all) and drops the old stored date.
    void setup();
    // Rebuilds the map from the accounts. Ignored before setup().
    void accountsChanged();
    // Records the user's expiry (seconds since 1970) and re-arms the timer. Ignored before
    // setup() and for an empty user ID; a past or unusable expiry becomes now plus 60 s.
    void updateExpiry(double expiry, const std::string& forUser);
    void systemDidWake() { heartBeat(); }
    // Logs the map and the next firing.
    void printInfo() const;
    void invalidateTimer();

    // For tests and the state dump.
    bool isSetup() const { return m_isSetup; }
    const std::map<std::string, double>& usersToHeartbeatDatesMap() const {
        return m_usersToHeartbeatDatesMap;
    }
    // Seconds until the timer fires; none without a valid timer.
    std::optional<double> secondsUntilHeartbeat() const;

  private:
    class WakeListener;

    void heartBeat();
    bool scheduleDependantRegistrations();
    void scheduleRescueHeartBeat();
    void updateDependantRegistrations();
    std::optional<double> getNextExpirationDate() const;
    double rescueInterval() const;
    bool fetchExpiryDatesIfNecessary();
    void cleanupVelkor();
    void armTimer(double seconds, void (SVXDeviceHeartbeatCenter::*action)());

    Collaborators m_collaborators;
    std::shared_ptr<WakeListener> m_wakeListener;
    // User ID (case-sensitive) -> expiry in seconds since 1970.
    std::map<std::string, double> m_usersToHeartbeatDatesMap;
    std::shared_ptr<platform::Timer> m_getDependantHeartbeatTimer;
    bool m_isSetup = false;
    std::once_flag m_setupOnce;
};
static_assert(std::tuple_size_v<decltype(SVXDeviceHeartbeatCenter::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXDeviceHeartbeatCenter::Collaborators>);

}  // namespace svx
