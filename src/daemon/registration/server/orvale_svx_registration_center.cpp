#include "daemon/registration/server/orvale_svx_registration_center.h"

#include <algorithm>
#include <cstdlib>

#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/message_delivery_factory.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/registration_request_body.h"
#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/request_metrics_codes.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/mobile_network_manager.h"
#include "platform/queue.h"
#include "platform/registration_metrics.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr const char* kAlertTitle = "Registration";
constexpr std::int64_t kAlertSound = 1073;

using RegistrationList = SVXOrvaleSVXRegistrationCenter::RegistrationList;
using Registration = SVXOrvaleSVXRegistrationCenter::Registration;

// A list for log lines: each record's description (which shows secrets only as present).
struct ListForLog {
    const RegistrationList* list;
    std::string description() const {
        if (!list)
            return "(null)";
        std::string out = "(";
        for (std::size_t i = 0; i < list->size(); ++i) {
            out += i == 0 ? " " : ", ";
            out += (*list)[i] ? (*list)[i]->description() : std::string("(null)");
        }
        out += list->empty() ? ")" : " )";
        return out;
    }
};
ListForLog forLog(const RegistrationList& list) {
    return {&list};
}
ListForLog forLog(const std::optional<RegistrationList>& list) {
    return {list ? &*list : nullptr};
}

bool containsEqual(const RegistrationList& list, const SVXOrvaleRegistration& record) {
    return std::any_of(list.begin(), list.end(),
                       [&](const Registration& r) { return r && r->isEqual(&record); });
}
bool removeEqual(RegistrationList& list, const SVXOrvaleRegistration& record) {
    return std::erase_if(list, [&](const Registration& r) { return r && r->isEqual(&record); }) > 0;
}
bool removeEqual(std::optional<RegistrationList>& list, const SVXOrvaleRegistration& record) {
    return list && removeEqual(*list, record);
}
void removeIdentical(RegistrationList& list, const Registration& record) {
    std::erase(list, record);
}
void removeIdentical(std::optional<RegistrationList>& list, const Registration& record) {
    if (list)
        std::erase(*list, record);
}
void noneIfEmpty(std::optional<RegistrationList>& list) {
    if (list && list->empty())
        list.reset();
}

template <class T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The metrics event of a failed request: its codes, and the error that ended it sorted by domain.
platform::RegistrationMetricEvent failureEvent(platform::RegistrationMetricEvent::Kind kind,
                                               std::int64_t connectionType, std::int64_t responseCode,
                                               std::int64_t registrationError,
                                               const std::optional<platform::Error>& error) {
    platform::RegistrationMetricEvent event{
        .kind = kind,
        .success = false,
        .connectionType = connectionType,
        .responseCode = SVXQldResponseCodeFromVroResponseCode(responseCode),
        .registrationError = SVXQldRegistrationErrorFromRegistrationError(registrationError)};
    if (!error)
        return event;
    if (error->domain() == platform::kVroPOSIXErrorDomain)
        event.posixErrorCode = error->code();
    else if (error->domain() == platform::kVroURLErrorDomain ||
             error->domain() == platform::kVroNetworkStackErrorDomain)
        event.urlErrorCode = error->code();
    else
        event.genericErrorCode = error->code();
    return event;
}

}  // namespace

// ----- set-up ------------------------------------------------------------------------------

SVXOrvaleSVXRegistrationCenter::SVXOrvaleSVXRegistrationCenter(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_replyProcessing(m_collaborators.reply) {
    m_httpMessageDelivery =
        m_collaborators.httpDelivery
            ? m_collaborators.httpDelivery
            : SVXCreateHTTPMessageDelivery(kSVXRegistrationCenterUserAgent, platform::Queue::main());
}

SVXOrvaleSVXRegistrationCenter::~SVXOrvaleSVXRegistrationCenter() {
    if (m_registeredWithPushHandler)
        pushHandler().removeListener(this);
    for (auto& token : m_pendingSendAuthentications)
        *token = true;
    if (m_pendingSendRegistration)
        *m_pendingSendRegistration = true;
    if (m_pendingSendDeregistration)
        *m_pendingSendDeregistration = true;
}

std::shared_ptr<SVXOrvaleSVXRegistrationCenter> SVXOrvaleSVXRegistrationCenter::create(
    Collaborators collaborators) {
    auto center = std::make_shared<SVXOrvaleSVXRegistrationCenter>(std::move(collaborators));
    // No topics and no commands: the center only wants to hear of push-token changes.
    center->m_registeredWithPushHandler =
        center->pushHandler().addListener(center, {}, {}, platform::Queue::main());
    return center;
}

SVXOrvaleSVXRegistrationCenter& SVXOrvaleSVXRegistrationCenter::sharedInstance() {
    static std::shared_ptr<SVXOrvaleSVXRegistrationCenter>* instance = [] {
        Collaborators collaborators;
        collaborators.reply.registrationHBI = [] {
            return SVXOrvaleHeartbeatCenter::sharedInstance().registrationHBI();
        };
        collaborators.reply.updateHeartbeat = [] {
            SVXOrvaleHeartbeatCenter::sharedInstance().updateHeartbeat();
        };
        return new std::shared_ptr<SVXOrvaleSVXRegistrationCenter>(create(std::move(collaborators)));
    }();
    return **instance;
}

platform::PushHandler& SVXOrvaleSVXRegistrationCenter::pushHandler() const {
    return m_collaborators.pushHandler ? *m_collaborators.pushHandler
                                       : platform::PushHandler::sharedInstance();
}

platform::RegistrationMetricsLogger& SVXOrvaleSVXRegistrationCenter::metrics() const {
    return m_collaborators.metrics ? *m_collaborators.metrics : platform::RegistrationMetricsLogger::shared();
}

std::optional<platform::Value::Data> SVXOrvaleSVXRegistrationCenter::pushToken() const {
    return pushHandler().pushToken();
}

std::int64_t SVXOrvaleSVXRegistrationCenter::connectionType() const {
    platform::MobileNetworkManager& network =
        m_collaborators.network ? *m_collaborators.network : platform::MobileNetworkManager::shared();
    return network.isWiFiUsable() ? 2 : 1;
}

void SVXOrvaleSVXRegistrationCenter::postAlert(const char* message) const {
    postRegistrationAlert(message, kAlertSound);
}

void SVXOrvaleSVXRegistrationCenter::postRegistrationAlert(std::string_view message,
                                                           std::int64_t soundID) const {
    SVXPostRegistrationAlert(false, kAlertTitle, message, soundID, m_collaborators.alertPreferences,
                             m_collaborators.alertNotifications);
}

void SVXOrvaleSVXRegistrationCenter::removeFromRegistrationLists(const Registration& registration) {
    if (!registration)
        return;
    removeEqual(m_currentRegistrations, *registration);
    removeEqual(m_queuedRegistrations, *registration);
}

// ----- delayed calls -----------------------------------------------------------------------

SVXOrvaleSVXRegistrationCenter::DelayedCallToken SVXOrvaleSVXRegistrationCenter::scheduleDelayedCall(
    double seconds, void (SVXOrvaleSVXRegistrationCenter::*call)()) {
    auto cancelled = std::make_shared<bool>(false);
    platform::Queue::main().asyncAfter(seconds, [weak = weak_from_this(), cancelled, call] {
        if (*cancelled)
            return;
        if (auto self = weak.lock())
            ((*self).*call)();
    });
    return cancelled;
}

void SVXOrvaleSVXRegistrationCenter::cancelDelayedRegistrationSends() {
    for (DelayedCallToken* token : {&m_pendingSendDeregistration, &m_pendingSendRegistration})
        if (*token) {
            **token = true;
            token->reset();
        }
}

void SVXOrvaleSVXRegistrationCenter::afterDelay(double seconds,
                                                void (SVXOrvaleSVXRegistrationCenter::*call)()) {
    platform::Queue::main().asyncAfter(seconds, [weak = weak_from_this(), call] {
        if (auto self = weak.lock())
            ((*self).*call)();
    });
}

// ----- sending -----------------------------------------------------------------------------

void SVXOrvaleSVXRegistrationCenter::sendMessage(const std::shared_ptr<platform::SVXBaseMessage>& message) {
    if (!message)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "*** Sending message: %@", message);
    // The request leaves the state dump's "queued" once its reply (or failure) is in.
    auto original = message->completionBlock();
    message->setCompletionBlock([weak = weak_from_this(), original](
                                    const std::shared_ptr<platform::SVXBaseMessage>& done,
                                    const std::optional<platform::Error>& error, std::int64_t resultCode) {
        if (auto self = weak.lock())
            std::erase_if(self->m_messagesOut, [&](const auto& m) { return m.get() == done.get(); });
        if (original)
            original(done, error, resultCode);
    });
    m_messagesOut.push_back(message);
    m_httpMessageDelivery->sendMessage(message);
    m_dateSentLastHTTPMessage = platform::Clock::now();
    dumpState();
}

// ----- authentications ---------------------------------------------------------------------

bool SVXOrvaleSVXRegistrationCenter::authenticateRegistration(const Registration& registration) {
    if (!registration)
        return false;
    if (!registration->mainID()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Not sending SVX authentication, we have no main ID for registration: %@",
                        registration);
        return false;
    }
    if (registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID &&
        registration->profileID().value_or("").empty()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Not sending SVX authentication, we have no profile ID for registration: %@",
                        registration);
        return false;
    }
    if (!registration->authenticationToken()) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Not sending SVX authentication, we have no auth token for registration: %@",
                        registration);
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Adding SVX authentication to the queue: %@", registration);
    SVX_LOG_DEFAULT(kLogCategory, " => Really adding");
    if (!m_queuedAuthentications)
        m_queuedAuthentications.emplace();
    if (removeEqual(*m_queuedAuthentications, *registration))
        SVX_LOG_DEFAULT(kLogCategory, " => Removing old registration info object: %@", registration);
    else
        SVX_LOG_DEFAULT(kLogCategory, " => Simply adding registration info object: %@", registration);
    m_queuedAuthentications->push_back(registration);
    // Earlier delayed sends stay: each finds the one in flight and defers.
    std::erase_if(m_pendingSendAuthentications, [](const DelayedCallToken& t) { return t.use_count() == 1; });
    m_pendingSendAuthentications.push_back(
        scheduleDelayedCall(kSendDelay, &SVXOrvaleSVXRegistrationCenter::reallySendAuthenticateRegistration));
    return true;
}

void SVXOrvaleSVXRegistrationCenter::reallySendAuthenticateRegistration() {
    SVX_LOG_DEFAULT(kLogCategory, "Sending authenticate registration now...");
    if (m_queuedAuthentications && !m_queuedAuthentications->empty())
        sendAuthenticateRegistration(m_queuedAuthentications->back());
}

bool SVXOrvaleSVXRegistrationCenter::hasOngoingAuthentications() const {
    return (m_queuedAuthentications && !m_queuedAuthentications->empty()) ||
           !m_currentAuthentications.empty();
}

// ----- registrations -----------------------------------------------------------------------

bool SVXOrvaleSVXRegistrationCenter::sendRegistration(const Registration& registration) {
    if (!registration)
        return false;
    if (!registration->authenticationCert()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not registering, we have no cert for: %@", registration);
        return false;
    }
    if (!registration->canSendRegistration()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not registering, not able to register: %@", registration);
        // An account the server answered with no vetted handle has nothing to register, and never
        // will until the account changes: it fails, so that its client hears why.
        const auto hasText = [](const std::optional<std::string>& text) { return text && !text->empty(); };
        if (registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID &&
            registration->vettedEmails() && hasText(registration->regionID()) &&
            hasText(registration->regionBasePhoneNumber())) {
            SVX_LOG_DEFAULT(kLogCategory, "No vetted handle to register, failing the registration: %@",
                            registration);
            platform::Queue::main().async([weak = weak_from_this(), registration] {
                if (auto self = weak.lock())
                    self->notifyRegistrationFailure(registration, 0, kSVXRegistrationErrorNoAliasesSet,
                                                    std::nullopt, std::nullopt);
            });
        }
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Sending registration for %@", registration);
    // A registered record keeps its status while it registers again.
    if (registration->registrationStatus() < kSVXDRegistrationStatusRegistered)
        registration->setRegistrationStatus(kSVXDRegistrationStatusHTTPRegistering);
    if (!m_queuedRegistrations)
        m_queuedRegistrations.emplace();
    if (removeEqual(*m_queuedRegistrations, *registration))
        SVX_LOG_DEFAULT(kLogCategory, "Updating registration to the queue (replacing existing): %@",
                        registration);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Adding registration to the queue: %@", registration);
    m_queuedRegistrations->push_back(registration);
    // A burst goes out as one request, 3 s after its last record.
    if (m_pendingSendRegistration)
        *m_pendingSendRegistration = true;
    m_pendingSendRegistration =
        scheduleDelayedCall(kSendDelay, &SVXOrvaleSVXRegistrationCenter::reallySendRegistration);
    return true;
}

void SVXOrvaleSVXRegistrationCenter::reallySendRegistration() {
    m_pendingSendRegistration.reset();
    SVX_LOG_DEFAULT(kLogCategory, "Sending registrations now...");
    sendRegistrationAsDeregister(false);
}

void SVXOrvaleSVXRegistrationCenter::reallySendDeregistration() {
    SVX_LOG_DEFAULT(kLogCategory, "Sending deregistration now...");
    // Stays set while the request has to wait, so that every dequeue pass tries again.
    m_pendingDeregistration = true;
    sendRegistrationAsDeregister(true);
}

bool SVXOrvaleSVXRegistrationCenter::sendRequest(const std::shared_ptr<platform::SVXBaseMessage>& message) {
    if (!message)
        return false;
    sendMessage(message);
    return true;
}

void SVXOrvaleSVXRegistrationCenter::sendRegistrationAsDeregister(bool isDeregister) {
    if (isDeregister && !m_pendingDeregistration) {
        SVX_LOG_DEFAULT(kLogCategory, "This is a deregister, and we have no pending deregistration, bailing");
        return;
    }
    const auto token = pushToken();
    if (!token || token->empty()) {
        // The dequeue pass comes back every 2 s until there is one: logged once.
        if (!m_loggedDeferringForPushToken)
            SVX_LOG_DEFAULT(kLogCategory, "Push handler returned push token: %@, deferring (%@)", "(null)",
                            forLog(m_currentRegistrations));
        m_loggedDeferringForPushToken = true;
        dequeuePendingRequestsIfNecessary();
        return;
    }
    m_loggedDeferringForPushToken = false;
    if (!m_currentRegistrations.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "*** We have current (de)registrations, deferring (%@)",
                        forLog(m_currentRegistrations));
        dequeuePendingRequestsIfNecessary();
        return;
    }
    if (deferWhileOverLimit())
        return;
    if (hasOngoingAuthentications()) {
        SVX_LOG_DEFAULT(kLogCategory, "*** We have an ongoing authentication, deferring register");
        afterDelay(kDequeueDelay, &SVXOrvaleSVXRegistrationCenter::dequeuePendingRequestsIfNecessary);
        return;
    }
    // The records to send: those queued that can still register. They leave the queue; the
    // reply reports each of them.
    RegistrationList records;
    if (m_queuedRegistrations)
        for (const auto& record : *m_queuedRegistrations)
            if (record && record->canSendRegistration())
                records.push_back(record);
    // Any request that gets this far carries the wanted deregistration too.
    m_pendingDeregistration = false;
    if (records.empty() && !isDeregister)
        return;
    RegistrationRequestBuilder build = m_collaborators.buildRegistrationRequest;
    if (!build)
        build = SVXMakeRegistrationRequestBuilder({});
    std::shared_ptr<SVXRegistrationMessage> message = build(*this, records, isDeregister);
    if (!message)
        return;
    m_queuedRegistrations.reset();
    m_currentRegistrations = records;
    message->setCompletionBlock([weak = weak_from_this(), records, isDeregister](
                                    const std::shared_ptr<platform::SVXBaseMessage>& done,
                                    const std::optional<platform::Error>& error, std::int64_t resultCode) {
        if (auto self = weak.lock())
            self->processRegistrationMessage(std::dynamic_pointer_cast<SVXRegistrationMessage>(done), records,
                                             isDeregister, error, resultCode);
    });
    sendMessage(message);
}

void SVXOrvaleSVXRegistrationCenter::processRegistrationMessage(
    const std::shared_ptr<SVXRegistrationMessage>& message, const RegistrationList& sentRegistrations,
    bool isDeregister, const std::optional<platform::Error>& error, std::int64_t resultCode) {
    const std::optional<platform::Value::Dict> reply = message ? message->responseDictionary() : std::nullopt;
    SVX_LOG_DEFAULT(kLogCategory, "****** Received registration response: %@",
                    reply ? SVXReplyForLog(*reply) : platform::Value());
    // The answered records are in flight no longer, whether or not the reply names them.
    for (const auto& record : sentRegistrations) {
        removeIdentical(m_currentRegistrations, record);
        removeIdentical(m_queuedRegistrations, record);
    }
    m_replyProcessing.processRegistrationMessage(
        *this, {.message = message,
                .sentRegistrations = sentRegistrations,
                .descriptionString = isDeregister ? "deregistration" : "registration",
                .actionID = message ? message->actionID() : std::nullopt,
                .deliveredWithError = error,
                .resultCode = static_cast<std::int32_t>(resultCode),
                .resultDictionary = reply});
}

// ----- cancels and queries -----------------------------------------------------------------

void SVXOrvaleSVXRegistrationCenter::cancelRegisterActionsForRegistrationInfo(
    const Registration& registration) {
    if (!registration)
        return;
    // Requests already handed to the delivery do not name their records, so none is withdrawn.
    if (containsEqual(m_currentRegistrations, *registration)) {
        removeEqual(m_currentRegistrations, *registration);
        SVX_LOG_DEFAULT(kLogCategory, "Removing current registration: %@", registration);
    }
    if (m_queuedRegistrations && containsEqual(*m_queuedRegistrations, *registration)) {
        removeEqual(m_queuedRegistrations, *registration);
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling queued registration: %@", registration);
    }
    dequeuePendingRequestsIfNecessary();
}

void SVXOrvaleSVXRegistrationCenter::cancelActionsForRegistrationInfo(const Registration& registration) {
    if (!registration)
        return;
    if (removeEqual(m_currentRegistrations, *registration))
        SVX_LOG_DEFAULT(kLogCategory, "Removing current registration");
    if (removeEqual(m_currentAuthentications, *registration))
        SVX_LOG_DEFAULT(kLogCategory, "Removing current authentication");
    if (removeEqual(m_queuedAuthentications, *registration))
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling queued authentications");
    if (removeEqual(m_queuedRegistrations, *registration))
        SVX_LOG_DEFAULT(kLogCategory, "Cancelling queued registration");
    dequeuePendingRequestsIfNecessary();
}

std::optional<RegistrationList> SVXOrvaleSVXRegistrationCenter::activeRegistrations() const {
    RegistrationList out;
    if (m_queuedRegistrations)
        out.insert(out.end(), m_queuedRegistrations->begin(), m_queuedRegistrations->end());
    if (m_queuedAuthentications)
        out.insert(out.end(), m_queuedAuthentications->begin(), m_queuedAuthentications->end());
    if (out.empty())
        return std::nullopt;
    return out;
}

bool SVXOrvaleSVXRegistrationCenter::hasRegistrationInQueue(
    const Registration& registration, const std::optional<RegistrationList>& queue) const {
    if (!registration || !queue)
        return false;
    const std::optional<platform::Value::Data> token =
        registration->hasPushToken() ? std::optional(registration->pushToken()) : std::nullopt;
    for (const auto& entry : *queue) {
        if (!entry)
            continue;
        const std::optional<platform::Value::Data> entryToken =
            entry->hasPushToken() ? std::optional(entry->pushToken()) : std::nullopt;
        if (sameOptional(entryToken, token) && sameOptional(entry->mainID(), registration->mainID()) &&
            entry->registrationType() == registration->registrationType() &&
            entry->serviceType() == registration->serviceType()) {
            SVX_LOG_DEFAULT(kLogCategory, " => Has registration in queue: %@", entry);
            return true;
        }
    }
    return false;
}

void SVXOrvaleSVXRegistrationCenter::addListener(
    const std::shared_ptr<SVXOrvaleSVXRegistrationCenterListener>& listener) {
    m_handlers.add(listener);
}

void SVXOrvaleSVXRegistrationCenter::removeListener(const SVXOrvaleSVXRegistrationCenterListener* listener) {
    m_handlers.remove(listener);
}

void SVXOrvaleSVXRegistrationCenter::pushHandlerPushTokenChanged(
    const std::optional<platform::Value::Data>& token) {
    if (!token || token->empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Token changed, _dequeuePendingRequestsIfNecessary");
    dequeuePendingRequestsIfNecessary();
}

// ----- dequeue pass and rate limit ---------------------------------------------------------

// Over the rate limit: says so and looks again later. True when the caller must wait.
bool SVXOrvaleSVXRegistrationCenter::deferWhileOverLimit() {
    if (!checkOverRegistrations())
        return false;
    SVX_LOG_ERROR(
        kLogCategory,
        " *** Too many registrations this last while, we need to come back to try later  (%d of %d)",
        m_registrations, kRateLimit);
    afterDelay(kOverLimitRetryDelay, &SVXOrvaleSVXRegistrationCenter::dequeuePendingRequestsIfNecessary);
    return true;
}

void SVXOrvaleSVXRegistrationCenter::dequeuePendingRequestsIfNecessary() {
    if (m_pendingDequeue)
        return;
    if (deferWhileOverLimit())
        return;
    m_pendingDequeue = true;
    SVX_LOG_DEFAULT(kLogCategory, "Kicking dequeue of pending requests");
    afterDelay(kDequeueDelay, &SVXOrvaleSVXRegistrationCenter::runDequeuePass);
}

void SVXOrvaleSVXRegistrationCenter::runDequeuePass() {
    m_pendingDequeue = false;

    if (!m_queuedAuthentications || m_queuedAuthentications->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " No pending authentication");
    } else if (!m_currentAuthentications.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " ** Not sending, we have current authentications in flight, %@",
                        forLog(m_currentAuthentications));
        dumpState();
    } else {
        const Registration record = m_queuedAuthentications->back();
        SVX_LOG_DEFAULT(kLogCategory, " Sending pending authentication: %@", record);
        sendAuthenticateRegistration(record);
    }

    if (!m_queuedRegistrations || m_queuedRegistrations->empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " No pending registration");
    } else if (!m_currentRegistrations.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, " ** Not sending, we have current registrations in flight, %@",
                        forLog(m_currentRegistrations));
        dumpState();
    } else {
        const Registration record = m_queuedRegistrations->back();
        if (record && record->canSendRegistration()) {
            SVX_LOG_DEFAULT(kLogCategory, " Sending pending registration: %@", record);
            sendRegistration(record);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, " Removing pending registration, can't register: %@", record);
            removeIdentical(m_queuedRegistrations, record);
            if (m_queuedRegistrations && !m_queuedRegistrations->empty())
                afterDelay(kDroppedRegistrationRetryDelay,
                           &SVXOrvaleSVXRegistrationCenter::dequeuePendingRequestsIfNecessary);
        }
    }

    if (m_pendingDeregistration) {
        SVX_LOG_DEFAULT(kLogCategory, " Sending pending deregistration...");
        sendRegistrationAsDeregister(true);
    }
    dumpState();
}

bool SVXOrvaleSVXRegistrationCenter::checkOverRegistrations() {
    const platform::Date now = platform::Clock::now();
    const double since =
        m_accountingHour
            ? std::abs(now.secondsSinceReferenceDate - m_accountingHour->secondsSinceReferenceDate)
            : 0.0;
    // The window is fixed from its first counted reply; an absent start counts as no time at all.
    if (since >= kRateLimitWindow) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "  * Forcing a reset on the registration count, enough time has passed   %d -> 0",
                        m_registrations);
        m_accountingHour.reset();
        m_registrations = 0;
    }
    return m_registrations > kRateLimit;
}

void SVXOrvaleSVXRegistrationCenter::noteRegistration() {
    const platform::Date now = platform::Clock::now();
    if (!m_accountingHour)
        m_accountingHour = now;
    if (std::abs(now.secondsSinceReferenceDate - m_accountingHour->secondsSinceReferenceDate) <
        kRateLimitWindow) {
        ++m_registrations;
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Noting another registration in the last %d minutes, we're now at %d registrations  (Max: %d)",
            30, m_registrations, kRateLimit);
    } else {
        m_accountingHour = now;
        m_registrations = 1;
        SVX_LOG_DEFAULT(kLogCategory, "Restarting number of registrations at %d (Max: %d)", 1, kRateLimit);
    }
}

// ----- result notifications ----------------------------------------------------------------

void SVXOrvaleSVXRegistrationCenter::notifyProvisionFailure(
    const Registration& registration, std::int32_t responseCode, SVXRegistrationError registrationError,
    const std::optional<platform::Error>& error, bool fatal,
    const std::optional<platform::Value::Dict>& info) {
    removeIdentical(m_queuedRegistrations, registration);
    removeIdentical(m_queuedAuthentications, registration);
    removeIdentical(m_currentRegistrations, registration);
    removeIdentical(m_currentAuthentications, registration);
    if (registration && fatal && registration->registrationStatus() < kSVXDRegistrationStatusRegistered)
        registration->setRegistrationStatus(kSVXDRegistrationStatusFailed);
    postAlert("SVX Authentication failure");
    m_handlers.notify("center:failedSVXAuthentication:error:info:",
                      [&](SVXOrvaleSVXRegistrationCenterListener& l) {
                          l.centerFailedSVXAuthentication(*this, registration, registrationError, info);
                      });
    auto event = failureEvent(platform::RegistrationMetricEvent::Kind::Authenticate, connectionType(),
                              responseCode, registrationError, error);
    event.isPhoneNumber =
        registration && registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber;
    event.isAccount = registration && registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID;
    metrics().log(event);
    dequeuePendingRequestsIfNecessary();
}

void SVXOrvaleSVXRegistrationCenter::notifySVXAuthenticationSuccess(const Registration& registration) {
    removeIdentical(m_queuedAuthentications, registration);
    removeIdentical(m_currentAuthentications, registration);
    noneIfEmpty(m_queuedAuthentications);
    m_handlers.notify("center:succeededSVXAuthentication:", [&](SVXOrvaleSVXRegistrationCenterListener& l) {
        l.centerSucceededSVXAuthentication(*this, registration);
    });
    metrics().log(
        {.kind = platform::RegistrationMetricEvent::Kind::Authenticate,
         .success = true,
         .connectionType = connectionType(),
         .responseCode = SVXQldResponseCodeFromVroResponseCode(0),
         .registrationError = SVXQldRegistrationErrorFromRegistrationError(kSVXRegistrationErrorNone),
         .isPhoneNumber =
             registration && registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber,
         .isAccount = registration && registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID});
    dequeuePendingRequestsIfNecessary();
}

void SVXOrvaleSVXRegistrationCenter::notifyRegistrationFailure(
    const Registration& registration, std::int32_t responseCode, SVXRegistrationError registrationError,
    const std::optional<platform::Error>& error, const std::optional<platform::Value::Dict>& info) {
    removeIdentical(m_queuedRegistrations, registration);
    removeIdentical(m_queuedAuthentications, registration);
    removeIdentical(m_currentRegistrations, registration);
    removeIdentical(m_currentAuthentications, registration);
    noneIfEmpty(m_queuedRegistrations);
    if (registration) {
        // A phone record needs a new identification before it may authenticate again.
        if (registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
            registration->setMainID(std::nullopt);
            registration->setAuthenticationToken(std::nullopt);
        }
        registration->setUris(std::nullopt);
        registration->setVettedEmails(std::nullopt);
        registration->setRegistrationCert(std::nullopt);
        registration->saveToVelkor();
    }
    postAlert("SVX registration failure");
    m_handlers.notify("center:failedRegistration:error:info:",
                      [&](SVXOrvaleSVXRegistrationCenterListener& l) {
                          l.centerFailedRegistration(*this, registration, registrationError, info);
                      });
    metrics().log(failureEvent(platform::RegistrationMetricEvent::Kind::Register, connectionType(),
                               responseCode, registrationError, error));
    dequeuePendingRequestsIfNecessary();
}

void SVXOrvaleSVXRegistrationCenter::notifyRegistrationSuccess(const Registration& registration) {
    removeIdentical(m_queuedRegistrations, registration);
    removeIdentical(m_currentRegistrations, registration);
    noneIfEmpty(m_queuedRegistrations);
    if (registration)
        registration->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    SVX_LOG_DEFAULT(kLogCategory, "SVX registration success");
    m_handlers.notify("center:succeededRegistration:", [&](SVXOrvaleSVXRegistrationCenterListener& l) {
        l.centerSucceededRegistration(*this, registration);
    });
    metrics().log(
        {.kind = platform::RegistrationMetricEvent::Kind::Register,
         .success = true,
         .connectionType = connectionType(),
         .responseCode = SVXQldResponseCodeFromVroResponseCode(0),
         .registrationError = SVXQldRegistrationErrorFromRegistrationError(kSVXRegistrationErrorNone)});
    dequeuePendingRequestsIfNecessary();
}

void SVXOrvaleSVXRegistrationCenter::notifyAllSuccessfulRegistrations(
    const std::optional<RegistrationList>& registrations) {
    if (!registrations || registrations->empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "All SVX registrations success");
    const RegistrationList list = *registrations;
    m_handlers.notify("center:allSucceededRegistrations:", [&](SVXOrvaleSVXRegistrationCenterListener& l) {
        l.centerAllSucceededRegistrations(*this, list);
    });
}

void SVXOrvaleSVXRegistrationCenter::notifyEmailQueryFailure(
    const Registration& registration, std::int32_t responseCode, SVXRegistrationError registrationError,
    const std::optional<platform::Error>& error, const std::optional<platform::Value::Dict>& info) {
    if (registration && registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not reflecting back email query failure, registration is disabled: %@",
                        registration);
        return;
    }
    postAlert("Email query failure");
    m_handlers.notify("center:failedCurrentEmailsRequest:error:info:",
                      [&](SVXOrvaleSVXRegistrationCenterListener& l) {
                          l.centerFailedCurrentEmailsRequest(*this, registration, registrationError, info);
                      });
    metrics().log(failureEvent(platform::RegistrationMetricEvent::Kind::GetHandles, connectionType(),
                               responseCode, registrationError, error));
}

void SVXOrvaleSVXRegistrationCenter::notifyEmailQuerySuccess(const Registration& registration,
                                                             const platform::Value::Array& emailInfo) {
    if (registration && registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not reflecting back email query success, registration is disabled: %@",
                        registration);
        return;
    }
    m_handlers.notify("center:succeededCurrentEmailsRequest:emailInfo:",
                      [&](SVXOrvaleSVXRegistrationCenterListener& l) {
                          l.centerSucceededCurrentEmailsRequest(*this, registration, emailInfo);
                      });
    metrics().log(
        {.kind = platform::RegistrationMetricEvent::Kind::GetHandles,
         .success = true,
         .connectionType = connectionType(),
         .responseCode = SVXQldResponseCodeFromVroResponseCode(0),
         .registrationError = SVXQldRegistrationErrorFromRegistrationError(kSVXRegistrationErrorNone)});
}

// ----- state dump --------------------------------------------------------------------------

std::vector<std::string> SVXOrvaleSVXRegistrationCenter::stateLines() const {
    const auto messageList = [](auto begin, auto end) {
        std::string out = "(";
        for (auto it = begin; it != end; ++it) {
            out += it == begin ? " " : ", ";
            out += (*it)->description();
        }
        out += begin == end ? ")" : " )";
        return out;
    };
    const std::shared_ptr<platform::SVXBaseMessage> inFlight =
        m_messagesOut.empty() ? nullptr : m_messagesOut.front();
    const auto queuedBegin = m_messagesOut.empty() ? m_messagesOut.end() : m_messagesOut.begin() + 1;
    return {
        "======= Registration State =======",
        platform::format("     Last sent message: %@", m_dateSentLastHTTPMessage),
        platform::format("       Last registered: %@", m_dateLastRegistered),
        "",
        platform::format("     Message in Flight: %@", inFlight),
        platform::format("       Messages queued: %@", messageList(queuedBegin, m_messagesOut.end())),
        "",
        platform::format("          Queued Auths: %@", forLog(m_queuedAuthentications)),
        platform::format("            Queued Reg: %@", forLog(m_queuedRegistrations)),
        platform::format("         Current Auths: %@", forLog(m_currentAuthentications)),
        platform::format("           Current Reg: %@", forLog(m_currentRegistrations)),
        "",
        platform::format("  Recent Registrations: %d", m_registrations),
        "==================================",
    };
}

void SVXOrvaleSVXRegistrationCenter::dumpState() const {
    for (const std::string& line : stateLines())
        SVX_LOG_DEBUG(kLogCategory, "%s", line);
}

void SVXOrvaleSVXRegistrationCenter::logState() {
    for (const std::string& line : stateLines())
        SVX_LOG_DEFAULT(kLogCategory, "%s", line);
}

}  // namespace svx
