// The registration heartbeat: a registration holds only until its next registration date, so the
// records kept here are sent again when they fall due, also when nothing else happens. One
// device-waking timer fires when the earliest record is due; each due record goes to the
// identity-server registration center, or through the registration controller when the center
// refuses it. Changes within 10 s restart the timer once.
//
// Main queue only, no lock: the timer, the delayed restart, the notification observers and the
// callers all run there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/notification_center.h"
#include "platform/power_log.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;

inline constexpr const char* kSVXRegistrationHeartbeatTimerName = "com.orvale.sorvex.registration-hbi";

class SVXOrvaleHeartbeatCenter {
  public:
    using Registration = std::shared_ptr<SVXOrvaleRegistration>;
    using RegistrationList = std::vector<Registration>;

    // The interval a registration holds when the server names none: 30 days.
    static constexpr double kDefaultRegistrationHBI = 2592000.0;
    // A server interval below this is not believed.
    static constexpr double kMinimumServerHBI = 580.0;
    // Changes within this many seconds restart the timer once.
    static constexpr double kRestartDelay = 10.0;
    // A record that cannot register now is looked at again no sooner than this.
    static constexpr double kSkippedRegistrationMinimumLeft = 14400.0;
    // The timer never fires sooner than this after a restart, so a past due date cannot spin it.
    static constexpr double kMinimumTimeToNextRegistration = 1.0;
    // The timer's interval when the computation gives nothing usable.
    static constexpr double kFallbackTimerInterval = 300.0;

    struct Collaborators {
        // The identity-server registration center: queues the record for HTTP registration
        // (true when it did), and whether the record waits in its queues. Empty: not sent, not
        // waiting.
        std::function<bool(const Registration&)> sendRegistration;
        std::function<bool(const Registration&)> isRegistering;
        // The registration controller: starts or resumes registering the record. Empty: nothing.
        std::function<void(const Registration&)> registerInfo;
        // Whether the SIM state allows phone-number registration. Empty: it does.
        std::function<bool()> validSIMStateForRegistration;
        // Where the server's interval is read. None: no server value.
        std::shared_ptr<platform::ServerBag> serverBag;
        // The cryptographic random number behind the random interval override. Empty: 0.
        std::function<std::uint32_t()> secureRandom;
        // The power log's event entry point. Empty: no event.
        platform::PowerLog::LogRegisteredEvent powerEvent;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, sendRegistration),
        SVX_NAMED_FIELD(Collaborators, isRegistering),
        SVX_NAMED_FIELD(Collaborators, registerInfo),
        SVX_NAMED_FIELD(Collaborators, validSIMStateForRegistration),
        SVX_NAMED_FIELD(Collaborators, serverBag),
        SVX_NAMED_FIELD(Collaborators, secureRandom),
        SVX_NAMED_FIELD(Collaborators, powerEvent),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the registration controller, the messaging bag, the power log, and the
    // registration center's two calls as installed below.
    static Collaborators sharedCollaborators();
    // The registration center lives in a library above this one: the program installs its calls
    // before the shared center is first used.
    static void setSharedRegistrationCenterCalls(std::function<bool(const Registration&)> sendRegistration,
                                                 std::function<bool(const Registration&)> isRegistering);

    // Listens to the process's system monitor for wake-ups.
    explicit SVXOrvaleHeartbeatCenter(Collaborators collaborators);
    ~SVXOrvaleHeartbeatCenter();
    SVXOrvaleHeartbeatCenter(const SVXOrvaleHeartbeatCenter&) = delete;
    SVXOrvaleHeartbeatCenter& operator=(const SVXOrvaleHeartbeatCenter&) = delete;

    // The process's center, created on first use and never destroyed.
    static SVXOrvaleHeartbeatCenter& sharedInstance();

    // Membership by record equality. Each change queues a restart of the timer.
    void addRegistrationInfo(const Registration& registration);
    void removeRegistrationInfo(const Registration& registration);
    // Queues a restart while records are kept, else stops everything.
    void updateHeartbeat();
    // Beats now when the timer's date has passed (the device slept through it).
    void checkHeartbeat();
    // Seconds between registrations, worked out afresh on every call.
    double registrationHBI() const;
    void systemDidWake() { checkHeartbeat(); }

    // For tests and the state dump.
    const std::optional<RegistrationList>& registrations() const { return m_registrations; }
    const std::optional<platform::Date>& registrationHeartbeatDate() const {
        return m_registrationHeartbeatDate;
    }
    // Seconds until the timer fires; none without a valid timer.
    std::optional<double> secondsUntilHeartbeat() const;
    bool pendingHeartbeat() const { return m_pendingHeartbeat; }

  private:
    class WakeListener;

    void registrationStateChangedNotification();
    void bagReloaded();
    void serverHeartBeatTimerHit(const std::shared_ptr<platform::Timer>& timer);
    // Whether the record is due now; `timeLeft` gets the seconds until it is.
    bool registrationNeedsRenewal(const SVXOrvaleRegistration& registration, double* timeLeft) const;
    // Whether the record is kept out of the timer's and the beat's reckoning, logged as such.
    bool skippedForHeartbeat(const SVXOrvaleRegistration& registration) const;
    static void logSkippedForSIM(const SVXOrvaleRegistration& registration);
    bool validSIMState() const;
    double nextRegistrationHeartbeatTime() const;
    RegistrationList registrationsPendingHeartbeat() const;
    void serverHeartBeat(const std::shared_ptr<platform::Timer>& timer);
    void updateRegistrationHeartbeat();
    void reallyUpdateRegistrationHeartbeat();
    void startRegistrationHeartbeat();
    void stopRegistrationHeartbeat();
    void invalidateTimer();
    void observeNotifications();
    void stopObservingNotifications();

    Collaborators m_collaborators;
    std::shared_ptr<WakeListener> m_wakeListener;
    std::optional<RegistrationList> m_registrations;
    std::optional<platform::Date> m_registrationHeartbeatDate;
    std::shared_ptr<platform::Timer> m_registrationHeartbeatTimer;
    double m_baseRegistrationHBI = 0;
    bool m_pendingHeartbeat = false;
    // The queued restart, a one-shot on the main queue; cancelled by invalidating it.
    std::shared_ptr<platform::Timer> m_pendingRestart;
    platform::ObserverToken m_bagObserver;
    platform::ObserverToken m_telephonyObserver;
};
static_assert(std::tuple_size_v<decltype(SVXOrvaleHeartbeatCenter::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOrvaleHeartbeatCenter::Collaborators>);

}  // namespace svx
