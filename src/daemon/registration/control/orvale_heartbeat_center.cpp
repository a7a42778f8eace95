#include "daemon/registration/control/orvale_heartbeat_center.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/device_support.h"
#include "platform/dunmara.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Heartbeat";

constexpr const char* kForceRandomHeartbeatIntervalKey = "forceRandomHeartbeatInterval";
constexpr const char* kForceHeartbeatIntervalKey = "forceHeartbeatInterval";
constexpr const char* kForceHeartbeatKey = "forceHeartbeat";
constexpr const char* kRegistrationHBIBagKey = "vc-registration-hbi";

constexpr std::int32_t kPowerLogAgent = 13;
constexpr const char* kPowerLogEvent = "SorvexHeartbeat";
constexpr std::int64_t kHeartbeatAlertSoundID = 1109;

struct SharedCenterCalls {
    std::mutex mutex;
    std::function<bool(const SVXOrvaleHeartbeatCenter::Registration&)> sendRegistration;
    std::function<bool(const SVXOrvaleHeartbeatCenter::Registration&)> isRegistering;
};

SharedCenterCalls& sharedCenterCalls() {
    static auto* calls = new SharedCenterCalls();
    return *calls;
}

double now() {
    return platform::Clock::now().secondsSinceReferenceDate;
}

std::string describe(const SVXOrvaleHeartbeatCenter::RegistrationList& list) {
    std::string text = "(";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            text += ", ";
        text += list[i]->description();
    }
    return text + ")";
}

}  // namespace

// Forwards wake-ups; the monitor holds listeners weakly, and the center is not shared-owned.
class SVXOrvaleHeartbeatCenter::WakeListener : public platform::SystemMonitorListener {
  public:
    explicit WakeListener(SVXOrvaleHeartbeatCenter* center) : m_center(center) {}
    void systemDidWake() override { m_center->systemDidWake(); }

  private:
    SVXOrvaleHeartbeatCenter* m_center;
};

void SVXOrvaleHeartbeatCenter::setSharedRegistrationCenterCalls(
    std::function<bool(const Registration&)> sendRegistration,
    std::function<bool(const Registration&)> isRegistering) {
    auto& calls = sharedCenterCalls();
    std::lock_guard lock(calls.mutex);
    calls.sendRegistration = std::move(sendRegistration);
    calls.isRegistering = std::move(isRegistering);
}

SVXOrvaleHeartbeatCenter::Collaborators SVXOrvaleHeartbeatCenter::sharedCollaborators() {
    Collaborators c;
    {
        auto& calls = sharedCenterCalls();
        std::lock_guard lock(calls.mutex);
        c.sendRegistration = calls.sendRegistration;
        c.isRegistering = calls.isRegistering;
    }
    c.registerInfo = [](const Registration& registration) {
        SVXOrvaleRegistrationController::sharedInstance().registerInfo(registration);
    };
    c.validSIMStateForRegistration = [] {
        return SVXOrvaleRegistrationController::validSIMStateForRegistration();
    };
    c.serverBag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    c.secureRandom = [] { return platform::secureRandomUInt32(); };
    c.powerEvent = [](std::int32_t agent, std::string_view event, const platform::Value& payload,
                      std::int32_t options) {
        // Absent, no event is written.
        const auto& entry = platform::PowerLog::processLogRegisteredEvent();
        if (entry)
            entry(agent, event, payload, options);
    };
    return c;
}

SVXOrvaleHeartbeatCenter& SVXOrvaleHeartbeatCenter::sharedInstance() {
    static SVXOrvaleHeartbeatCenter* instance = new SVXOrvaleHeartbeatCenter(sharedCollaborators());
    return *instance;
}

SVXOrvaleHeartbeatCenter::SVXOrvaleHeartbeatCenter(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_wakeListener(std::make_shared<WakeListener>(this)) {
    platform::SystemMonitor::shared().addListener(m_wakeListener);
}

SVXOrvaleHeartbeatCenter::~SVXOrvaleHeartbeatCenter() {
    platform::SystemMonitor::shared().removeListener(m_wakeListener.get());
    stopObservingNotifications();
    invalidateTimer();
    if (m_pendingRestart)
        m_pendingRestart->invalidate();
}

// --- records ---

void SVXOrvaleHeartbeatCenter::addRegistrationInfo(const Registration& registration) {
    if (!registration)
        return;
    if (!m_registrations)
        m_registrations.emplace();
    const bool present = std::ranges::any_of(
        *m_registrations, [&](const Registration& each) { return each->isEqual(registration.get()); });
    if (present)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Adding registration info to heartbeat: %@", registration);
    m_registrations->push_back(registration);
    updateHeartbeat();
}

void SVXOrvaleHeartbeatCenter::removeRegistrationInfo(const Registration& registration) {
    if (!registration || !m_registrations)
        return;
    const auto equal = [&](const Registration& each) { return each->isEqual(registration.get()); };
    if (std::ranges::any_of(*m_registrations, equal)) {
        SVX_LOG_DEFAULT(kLogCategory, "Removing registration info from heartbeat: %@", registration);
        std::erase_if(*m_registrations, equal);
        updateHeartbeat();
    }
    if (m_registrations && m_registrations->empty())
        m_registrations.reset();
}

void SVXOrvaleHeartbeatCenter::updateHeartbeat() {
    SVX_LOG_DEFAULT(kLogCategory, "Updating heartbeats if necessary");
    if (m_registrations && !m_registrations->empty())
        updateRegistrationHeartbeat();
    else
        stopRegistrationHeartbeat();
}

void SVXOrvaleHeartbeatCenter::checkHeartbeat() {
    if (!m_registrationHeartbeatDate || m_registrationHeartbeatDate->secondsSinceReferenceDate >= now())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "We missed a heartbeat, we should fire");
    serverHeartBeatTimerHit(m_registrationHeartbeatTimer);
}

std::optional<double> SVXOrvaleHeartbeatCenter::secondsUntilHeartbeat() const {
    if (!m_registrationHeartbeatTimer || !m_registrationHeartbeatTimer->isValid())
        return std::nullopt;
    return m_registrationHeartbeatTimer->secondsUntilFire();
}

// --- the interval ---

double SVXOrvaleHeartbeatCenter::registrationHBI() const {
    if (SVXConferenceBoolForKey(kForceRandomHeartbeatIntervalKey)) {
        const std::uint32_t random = m_collaborators.secureRandom ? m_collaborators.secureRandom() : 0;
        const auto interval = SVXRandomHeartbeatOverrideSeconds(random);
        SVX_LOG_ERROR(kLogCategory, "Using random heartbeat override value of %d seconds", interval);
        return interval;
    }
    if (const std::int64_t forced = SVXConferenceIntForKey(kForceHeartbeatIntervalKey); forced >= 1) {
        SVX_LOG_ERROR(kLogCategory, "Using heartbeat override value of %d seconds", static_cast<int>(forced));
        return static_cast<double>(forced);
    }
    const platform::Value bagValue = m_collaborators.serverBag
                                         ? m_collaborators.serverBag->objectForKey(kRegistrationHBIBagKey)
                                         : platform::Value();
    const double hbi = bagValue.asReal().value_or(-1.0);
    // A NaN from a bag fails the comparison as well.
    if (!(hbi >= kMinimumServerHBI)) {
        SVX_LOG_ERROR(kLogCategory, "Non-sensical heartbeat value: %@ from server, using default: %f",
                      bagValue, kDefaultRegistrationHBI);
        return kDefaultRegistrationHBI;
    }
    return hbi;
}

// --- what is due ---

bool SVXOrvaleHeartbeatCenter::validSIMState() const {
    return !m_collaborators.validSIMStateForRegistration || m_collaborators.validSIMStateForRegistration();
}

bool SVXOrvaleHeartbeatCenter::skippedForHeartbeat(const SVXOrvaleRegistration& registration) const {
    if (registration.registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
        if (validSIMState())
            return false;
        logSkippedForSIM(registration);
        return true;
    }
    if (registration.canSendRegistration())
        return false;
    SVX_LOG_DEFAULT(kLogCategory,
                    "Skipping this registration for heartbeat consideration, it is an Orvale ID one - and "
                    "it apparently can't register: %@",
                    registration.description());
    return true;
}

void SVXOrvaleHeartbeatCenter::logSkippedForSIM(const SVXOrvaleRegistration& registration) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Skipping this registration for heartbeat consideration, it is an SMS one - and the SIM "
                    "is not present: %@",
                    registration.description());
}

bool SVXOrvaleHeartbeatCenter::registrationNeedsRenewal(const SVXOrvaleRegistration& registration,
                                                        double* timeLeft) const {
    const double hbi = registrationHBI();
    const double current = now();
    double left = hbi;
    if (const auto& registered = registration.registrationDate()) {
        left = hbi - std::fabs(current - registered->secondsSinceReferenceDate);
        if (const auto& next = registration.nextRegistrationDate())
            left = next->secondsSinceReferenceDate - current;
    }
    const auto report = [&](double value) {
        if (timeLeft)
            *timeLeft = value;
    };
    if (skippedForHeartbeat(registration)) {
        report(std::max(left, kSkippedRegistrationMinimumLeft));
        return false;
    }
    report(left);
    if (left < 0) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "*************** Heartbeat: We need to register now now! (Missed by: %f seconds) "
                        "*********************",
                        std::fabs(left));
        return true;
    }
    return false;
}

double SVXOrvaleHeartbeatCenter::nextRegistrationHeartbeatTime() const {
    double least = registrationHBI();
    if (m_registrations) {
        for (const auto& registration : *m_registrations) {
            if (m_collaborators.isRegistering && m_collaborators.isRegistering(registration))
                continue;
            if (skippedForHeartbeat(*registration))
                continue;
            double left = least;
            registrationNeedsRenewal(*registration, &left);
            least = std::min(least, left);
        }
    }
    return std::max(least, kMinimumTimeToNextRegistration);
}

SVXOrvaleHeartbeatCenter::RegistrationList SVXOrvaleHeartbeatCenter::registrationsPendingHeartbeat() const {
    RegistrationList pending;
    if (m_registrations) {
        for (const auto& registration : *m_registrations) {
            if (m_collaborators.isRegistering && m_collaborators.isRegistering(registration)) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "  => *NOT* adding pending registration: %@, we're currently registering",
                                registration);
            } else if (registrationNeedsRenewal(*registration, nullptr)) {
                SVX_LOG_DEFAULT(kLogCategory, "  => adding pending registration: %@", registration);
                pending.push_back(registration);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "  => *NOT* adding pending registration: %@", registration);
            }
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Registrations pending heartbeat: %@", describe(pending));
    return pending;
}

// --- the beat ---

void SVXOrvaleHeartbeatCenter::registrationStateChangedNotification() {
    SVX_LOG_DEFAULT(kLogCategory, "Registration state changed, re-checking registrations");
    serverHeartBeat(m_registrationHeartbeatTimer);
}

void SVXOrvaleHeartbeatCenter::serverHeartBeatTimerHit(const std::shared_ptr<platform::Timer>& timer) {
    SVX_LOG_DEFAULT(kLogCategory, "Server heartbeat hit");
    SVXPostRegistrationAlert(false, "Server Heartbeat", "Need to re-register now", kHeartbeatAlertSoundID);
    serverHeartBeat(timer);
}

void SVXOrvaleHeartbeatCenter::serverHeartBeat(const std::shared_ptr<platform::Timer>& timer) {
    // Held here: the beat's own restart may drop the member that `timer` refers to.
    const std::shared_ptr<platform::Timer> beating = timer;
    if (beating)
        beating->invalidate();
    SVX_LOG_DEFAULT(kLogCategory, "Starting pending registrations...");
    bool active = false;
    for (const auto& registration : registrationsPendingHeartbeat()) {
        if (registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber && !validSIMState()) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Skipping this registration for heartbeat consideration, it is an SMS one - and the "
                "SIM is not present: %@",
                registration);
            continue;
        }
        active = true;
        SVX_LOG_DEFAULT(kLogCategory, "    => %@", registration);
        if (m_collaborators.sendRegistration && m_collaborators.sendRegistration(registration)) {
            SVX_LOG_DEFAULT(kLogCategory, "   * sent");
        } else if (registration->canSendRegistration()) {
            SVX_LOG_DEFAULT(kLogCategory, "   * NOT sent, forcing through the registration controller");
            if (m_collaborators.registerInfo)
                m_collaborators.registerInfo(registration);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "   * Registration says it can't register, not registering: %@",
                            registration);
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "...Done");
    if (active && m_collaborators.powerEvent)
        m_collaborators.powerEvent(
            kPowerLogAgent, kPowerLogEvent,
            platform::Value(platform::Value::Dict{{"action", "sending Sorvex Heartbeat"}}), 0);
    updateHeartbeat();
}

// --- the timer ---

void SVXOrvaleHeartbeatCenter::updateRegistrationHeartbeat() {
    if (m_pendingHeartbeat)
        return;
    m_pendingHeartbeat = true;
    if (m_pendingRestart)
        m_pendingRestart->invalidate();
    m_pendingRestart = platform::Timer::create(platform::Queue::main(), kRestartDelay, false,
                                               [this] { reallyUpdateRegistrationHeartbeat(); },
                                               {.name = "com.orvale.sorvex.registration-hbi-restart"});
    SVX_LOG_DEFAULT(kLogCategory, "Posting pending registration heartbeat update");
}

void SVXOrvaleHeartbeatCenter::reallyUpdateRegistrationHeartbeat() {
    m_pendingHeartbeat = false;
    m_pendingRestart.reset();
    SVX_LOG_DEFAULT(kLogCategory, "Updating registration heartbeat");
    startRegistrationHeartbeat();
}

void SVXOrvaleHeartbeatCenter::startRegistrationHeartbeat() {
    invalidateTimer();
    const double hbi = registrationHBI();
    double next = nextRegistrationHeartbeatTime();
    observeNotifications();
    SVX_LOG_DEFAULT(kLogCategory, "Starting registration heartbeat with interval: %f", hbi);
    SVX_LOG_DEFAULT(kLogCategory, "                    Time to next registration: %f", next);
    if (const std::int64_t forced = SVXConferenceIntForKey(kForceHeartbeatKey); forced > 0)
        next = static_cast<double>(forced);
    if (!(next > 0))
        next = kFallbackTimerInterval;
    SVX_LOG_DEFAULT(kLogCategory, "                  Setting heartbeat timer for: %f", next);
    m_registrationHeartbeatDate = platform::Date{now() + next};
    // The handler reaches the timer through the member: the member is what it was made into.
    m_registrationHeartbeatTimer =
        platform::Timer::create(platform::Queue::main(), next, false,
                                [this] { serverHeartBeatTimerHit(m_registrationHeartbeatTimer); },
                                {.name = kSVXRegistrationHeartbeatTimerName, .wakesDevice = true});
}

void SVXOrvaleHeartbeatCenter::stopRegistrationHeartbeat() {
    SVX_LOG_DEFAULT(kLogCategory, "Stopping registration heartbeat");
    invalidateTimer();
    m_pendingHeartbeat = false;
    if (m_pendingRestart) {
        m_pendingRestart->invalidate();
        m_pendingRestart.reset();
    }
    stopObservingNotifications();
}

void SVXOrvaleHeartbeatCenter::invalidateTimer() {
    if (m_registrationHeartbeatTimer) {
        m_registrationHeartbeatTimer->invalidate();
        m_registrationHeartbeatTimer.reset();
    }
}

void SVXOrvaleHeartbeatCenter::bagReloaded() {
    if (!m_registrationHeartbeatTimer)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Bag reloaded, checking intervals");
    const double hbi = registrationHBI();
    if (std::floor(hbi) == std::floor(m_baseRegistrationHBI))
        return;
    m_baseRegistrationHBI = hbi;
    SVX_LOG_DEFAULT(kLogCategory, "These differ, reseting timer!");
    updateHeartbeat();
}

void SVXOrvaleHeartbeatCenter::observeNotifications() {
    stopObservingNotifications();
    auto& center = platform::NotificationCenter::defaultCenter();
    m_bagObserver = center.addObserver(platform::SVXServerBagFinishedLoadingNotification, nullptr,
                                       &platform::Queue::main(), [this](const auto&) { bagReloaded(); });
    m_telephonyObserver = center.addObserver(platform::VroDqtRegistrationStatusChangedNotification, nullptr,
                                             &platform::Queue::main(),
                                             [this](const auto&) { registrationStateChangedNotification(); });
}

void SVXOrvaleHeartbeatCenter::stopObservingNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    center.removeObserver(m_bagObserver);
    center.removeObserver(m_telephonyObserver);
    m_bagObserver = {};
    m_telephonyObserver = {};
}

}  // namespace svx
