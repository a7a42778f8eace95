#include "daemon/registration/control/orvale_id_registration_center.h"

#include <algorithm>
#include <cctype>

#include "daemon/registration/control/orvale_email_interface.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/profile_message.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_delivery.h"
#include "platform/password_manager.h"
#include "platform/push_identity.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Registration";

bool sameRecord(const SVXOrvaleRegistration* a, const SVXOrvaleRegistration* b) {
    return a == b || (a && b && *a == *b);
}

SVXOrvaleIDRegistrationCenter::RequestMaker& sharedRequestMaker() {
    static SVXOrvaleIDRegistrationCenter::RequestMaker maker;
    return maker;
}
SVXOrvaleIDRegistrationCenter::DeliveryMaker& sharedDeliveryMaker() {
    static SVXOrvaleIDRegistrationCenter::DeliveryMaker maker;
    return maker;
}
}  // namespace

void SVXOrvaleIDRegistrationCenter::setSharedRequestMakers(RequestMaker makeRequest,
                                                           DeliveryMaker makeDelivery) {
    sharedRequestMaker() = std::move(makeRequest);
    sharedDeliveryMaker() = std::move(makeDelivery);
}

SVXOrvaleIDRegistrationCenter::Collaborators SVXOrvaleIDRegistrationCenter::sharedCollaborators() {
    Collaborators c;
    c.delivery = sharedDeliveryMaker() ? sharedDeliveryMaker()()
                                       : platform::VroMessageDelivery::createHTTP(kSVXProfileCenterUserAgent,
                                                                                  platform::Queue::main());
    c.makeRequest = sharedRequestMaker();
    c.passwords = &platform::PasswordManager::shared();
    c.pushIdentity = &platform::PushIdentitySource::shared();
    c.deviceSupport = &platform::DeviceSupport::shared();
    c.emailInterface = &SVXOrvaleEmailInterface::sharedInstance();
    c.setTemporaryPassword = [](const std::string& password, const std::string& serviceType,
                                const std::string& username) {
        (void)platform::YrxSetTemporaryVelkorPassword(password, serviceType, username);
    };
    return c;
}

SVXOrvaleIDRegistrationCenter::SVXOrvaleIDRegistrationCenter() = default;

SVXOrvaleIDRegistrationCenter::SVXOrvaleIDRegistrationCenter(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    if (m_collaborators.delivery)
        m_collaborators.delivery->setProtocolVersion(platform::VroProfileVersionNumber);
    // The reply side reaches the same password manager, device and watcher.
    m_replyCollaborators.passwordManager = m_collaborators.passwords;
    m_replyCollaborators.deviceSupport = m_collaborators.deviceSupport;
    m_replyCollaborators.emailInterface = m_collaborators.emailInterface;
    m_replyCollaborators.supportsAuthTokenRequests = [this] {
        return passwords().supportsAuthTokenRequests();
    };
    // The watcher holds its listeners weakly: the handle lives exactly as long as the center.
    if (m_collaborators.emailInterface)
        m_collaborators.emailInterface->addListener(
            std::shared_ptr<SVXOrvaleEmailInterfaceListener>(m_lifetime, this));
}

SVXOrvaleIDRegistrationCenter::~SVXOrvaleIDRegistrationCenter() {
    // The watcher holds its listeners weakly; nothing to undo there.
    if (m_collaborators.delivery)
        m_collaborators.delivery->invalidate();
}

SVXOrvaleIDRegistrationCenter& SVXOrvaleIDRegistrationCenter::sharedInstance() {
    static SVXOrvaleIDRegistrationCenter* const instance =
        new SVXOrvaleIDRegistrationCenter(sharedCollaborators());
    return *instance;
}

platform::PasswordManager& SVXOrvaleIDRegistrationCenter::passwords() const {
    return m_collaborators.passwords ? *m_collaborators.passwords : platform::PasswordManager::shared();
}

platform::DeviceSupport& SVXOrvaleIDRegistrationCenter::deviceSupport() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

void SVXOrvaleIDRegistrationCenter::addListener(
    const std::shared_ptr<SVXOrvaleIDRegistrationCenterListener>& listener) {
    m_handlers.add(listener);
}

void SVXOrvaleIDRegistrationCenter::removeListener(const SVXOrvaleIDRegistrationCenterListener* listener) {
    m_handlers.remove(listener);
}

// ----- queues ------------------------------------------------------------------------------

SVXOrvaleIDRegistrationCenter::Queue* SVXOrvaleIDRegistrationCenter::queueForKey(std::string_view key) {
    if (key.empty())
        return nullptr;
    if (!m_queues)
        m_queues.emplace();
    auto it = m_queues->find(key);
    if (it == m_queues->end())
        it = m_queues->emplace(std::string(key), Queue{}).first;
    return &it->second;
}

void SVXOrvaleIDRegistrationCenter::setQueueForKey(std::optional<Queue> queue, std::string_view key) {
    if (key.empty())
        return;
    if (!queue) {
        if (m_queues)
            if (auto it = m_queues->find(key); it != m_queues->end())
                m_queues->erase(it);
        return;
    }
    if (!m_queues)
        m_queues.emplace();
    (*m_queues)[std::string(key)] = std::move(*queue);
}

bool SVXOrvaleIDRegistrationCenter::haveQueuedMessageForRegistration(const Registration& registration,
                                                                     std::string_view key) const {
    if (key.empty() || !registration || !m_queues)
        return false;
    const auto it = m_queues->find(key);
    if (it == m_queues->end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const QueueEntry& entry) {
        return sameRecord(entry.registration.get(), registration.get());
    });
}

void SVXOrvaleIDRegistrationCenter::removeMessageForRegistration(const Registration& registration,
                                                                 std::string_view key) {
    if (key.empty() || !registration)
        return;
    Queue copy = *queueForKey(key);
    std::erase_if(copy, [&](const QueueEntry& entry) {
        return sameRecord(entry.registration.get(), registration.get());
    });
    setQueueForKey(std::move(copy), key);
}

void SVXOrvaleIDRegistrationCenter::serviceQueueForKey(std::string_view key) {
    Queue* queue = queueForKey(key);
    if (!queue)
        return;
    const Queue snapshot = *queue;
    for (const QueueEntry& entry : snapshot) {
        if (!entry.message)
            continue;
        if (const Registration& registration = entry.registration) {
            entry.message->setAuthToken(registration->authenticationToken());
            entry.message->setProfileID(registration->profileID());
            if (registration->hasPushToken())
                entry.message->setPushToken(registration->pushToken());
            entry.message->setVqdAuthID(SVXVqdAuthID(*registration));
        }
        send(entry.message);
    }
    // Sending may have queued more (a completion never runs inside sendMessage, but be exact).
    if (Queue* after = queueForKey(key))
        after->erase(after->begin(),
                     after->begin() + static_cast<std::ptrdiff_t>(std::min(after->size(), snapshot.size())));
}

// ----- authenticating set ------------------------------------------------------------------

bool SVXOrvaleIDRegistrationCenter::registrationIsAuthenticating(const Registration& registration) const {
    return haveQueuedMessageForRegistration(registration, kSVXAuthenticationQueue);
}

bool SVXOrvaleIDRegistrationCenter::enterAuthenticatingSet(const Registration& registration) {
    if (registrationIsAuthenticating(registration)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Not adding this to the queue, we're already trying to authenticate: %@",
                        registration);
        return false;
    }
    queueForKey(kSVXAuthenticationQueue)->push_back(QueueEntry{nullptr, registration});
    return true;
}

void SVXOrvaleIDRegistrationCenter::removeRegistrationFromAuthenticationQueue(
    const Registration& registration) {
    removeMessageForRegistration(registration, kSVXAuthenticationQueue);
}

bool SVXOrvaleIDRegistrationCenter::registrationNeedsAuthentication(const Registration& registration) const {
    if (!registration)
        return false;
    const auto token = registration->authenticationToken();
    const auto& profileID = registration->profileID();
    if (token && !token->empty() && profileID && !profileID->empty())
        return false;
    return registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID;
}

// ----- sending -----------------------------------------------------------------------------

void SVXOrvaleIDRegistrationCenter::send(const std::shared_ptr<SVXProfileMessage>& message) {
    if (!m_collaborators.delivery) {
        SVX_LOG_ERROR(kLogCategory, "No delivery for profile request: %@", message->description());
        return;
    }
    m_collaborators.delivery->sendMessage(message);
}

void SVXOrvaleIDRegistrationCenter::prepareRequest(SVXProfileMessage& message,
                                                   const Registration& registration) const {
    message.setVqdAuthID(SVXVqdAuthID(*registration));
    if (registration->hasPushToken())
        message.setPushToken(registration->pushToken());
    message.setProfileID(registration->profileID());
    message.setAuthToken(registration->authenticationToken());
    // The record itself travels in the completion; the request names it.
    message.setUserInfo(platform::Value::Dict{{"info", registration->guid()}});
}

void SVXOrvaleIDRegistrationCenter::sendOrQueue(const std::shared_ptr<SVXProfileMessage>& message,
                                                const Registration& registration, std::string_view queueKey,
                                                const std::function<void()>& logSend) {
    if (registrationNeedsAuthentication(registration)) {
        queueForKey(queueKey)->push_back(QueueEntry{message, registration});
        if (!registrationIsAuthenticating(registration))
            sendAuthenticationRequest(registration, false);
        return;
    }
    logSend();
    send(message);
}

void SVXOrvaleIDRegistrationCenter::attachPushIdentity(SVXProfileMessage& message) {
    platform::PushIdentitySource& source =
        m_collaborators.pushIdentity ? *m_collaborators.pushIdentity : platform::PushIdentitySource::shared();
    const std::optional<platform::PushIdentity> identity = source.copyIdentity();
    if (!identity) {
        SVX_LOG_DEFAULT(kLogCategory, "  Missing push identity");
        return;
    }
    // The source reports no status of its own: -1 stands for "not there".
    // The base keeps the key where the delivery signs with it.
    if (identity->privateKey && !identity->privateKey->empty())
        static_cast<platform::SVXBaseMessage&>(message).setPushPrivateKey(identity->privateKey);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Failed to copy private key: %d", -1);
    if (identity->certificate && !identity->certificate->empty())
        message.setPushCertificate(identity->certificate);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Failed to copy certificate: %d", -1);
}

}  // namespace svx
