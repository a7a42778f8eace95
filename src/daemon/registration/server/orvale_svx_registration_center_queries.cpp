// The registration center's side requests about a record: the account's handles (validated
// e-mails and the device's own handle), the dependent registrations with their expiry, spam
// reports, and whether a record waits in the center's queues.
//
// Concurrent asks for one user share one request: the waiting records and their blocks are kept
// until the reply and all of them are answered from it. Replies are outside input: entries of
// another kind than expected are skipped and a missing or mistyped number reads as 0.
#include <algorithm>
#include <cstdint>

#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "daemon/registration/server/reply_for_log.h"
#include "daemon/registration/server/report_spam_message.h"
#include "daemon/registration/server/request_metrics_codes.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/registration_metrics.h"
#include "platform/text.h"

namespace svx {

using platform::Value;

namespace {

constexpr const char* kLogCategory = "Registration";
constexpr std::int64_t kAlertSound = 1073;

// A handle the server has validated as an e-mail address of the account.
constexpr std::int64_t kHandleStatusValidated = 5051;
// The handles query's answer when the stored auth token is no longer accepted.
constexpr std::int64_t kResultReauthenticate = 5000;
// The dependent list is needed for a long time after a device wakes from a long sleep.
constexpr double kGetDependentTimeout = 36000.0;

using Registration = SVXOrvaleSVXRegistrationCenter::Registration;
using RegistrationList = SVXOrvaleSVXRegistrationCenter::RegistrationList;

std::function<void(double, const std::string&)>& sharedExpiryUpdater() {
    static auto* updater = new std::function<void(double, const std::string&)>();
    return *updater;
}

// The handle without its scheme ("mailto:", "tel:", "device:").
std::string withoutScheme(std::string_view uri) {
    for (std::string_view prefix :
         {std::string_view("mailto:"), std::string_view("tel:"), std::string_view("device:")})
        if (uri.size() >= prefix.size() && platform::equalsIgnoringCase(uri.substr(0, prefix.size()), prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

const std::string* stringAt(const Value::Dict& map, std::string_view key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.asString();
}

// A set of records under record equality: adding an equal record twice holds it once.
void addEqual(RegistrationList& set, const Registration& record) {
    if (std::none_of(set.begin(), set.end(),
                     [&](const Registration& r) { return r && r->isEqual(record.get()); }))
        set.push_back(record);
}

}  // namespace

void SVXOrvaleSVXRegistrationCenter::setSharedDeviceHeartbeatExpiryUpdater(
    std::function<void(double, const std::string&)> updater) {
    sharedExpiryUpdater() = std::move(updater);
}

bool SVXOrvaleSVXRegistrationCenter::hasSharedDeviceHeartbeatExpiryUpdater() {
    return static_cast<bool>(sharedExpiryUpdater());
}

// ----- validated e-mails -------------------------------------------------------------------

bool SVXOrvaleSVXRegistrationCenter::queryValidatedEmailsForRegistration(
    const Registration& registration, bool allowPasswordPrompt, QueryCompletionBlock completionBlock) {
    SVX_LOG_DEFAULT(kLogCategory, "Requesting validated emails for: %@", registration);
    if (!registration || !registration->authenticationCert()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Ignoring query, we have no auth cert");
        if (completionBlock)
            completionBlock(registration, false, std::nullopt);
        return false;
    }
    return queryValidatedEmailsForRegistrationInternal(registration, allowPasswordPrompt,
                                                       std::move(completionBlock));
}

bool SVXOrvaleSVXRegistrationCenter::queryValidatedEmailsForRegistrationInternal(
    const Registration& registration, bool allowPasswordPrompt, QueryCompletionBlock completionBlock) {
    if (!registration || registration->guid().empty() || !registration->svxUserID()) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Ignoring query, we have no registration, %@", registration);
        if (completionBlock)
            completionBlock(registration, false, std::nullopt);
        return false;
    }
    const std::string userID = *registration->svxUserID();
    if (!m_currentGetHandlesRegistrations)
        m_currentGetHandlesRegistrations.emplace();
    RegistrationList& waiting = (*m_currentGetHandlesRegistrations)[userID];
    const bool inFlight = !waiting.empty();
    addEqual(waiting, registration);
    if (completionBlock) {
        if (!m_currentGetHandlesBlocks)
            m_currentGetHandlesBlocks.emplace();
        (*m_currentGetHandlesBlocks)[registration->guid()].push_back(std::move(completionBlock));
    }
    if (inFlight)
        return true;

    auto message = std::make_shared<SVXProfileGetHandlesMessage>();
    if (registration->hasPushToken())
        message->setPushToken(registration->pushToken());
    attachPushIdentity(*message);
    if (const auto cert = registration->authenticationCert())
        message->addAuthUserID(userID, *cert, keyManager().identityPrivateKey().value_or(Value::Data{}),
                               keyManager().identityPublicKey().value_or(Value::Data{}));
    message->setVqdAuthID(SVXVqdAuthID(*registration));
    // The completion holds the record itself; the request names it by GUID.
    message->setUserInfo(Value::Dict{{"info", registration->guid()}});
    message->setCompletionBlock([weak = weak_from_this(), userID, allowPasswordPrompt](
                                    const std::shared_ptr<platform::SVXBaseMessage>& done,
                                    const std::optional<platform::Error>& error, std::int64_t resultCode) {
        if (auto self = weak.lock())
            self->handleGetHandlesReply(std::dynamic_pointer_cast<SVXProfileGetHandlesMessage>(done), userID,
                                        allowPasswordPrompt, error, resultCode);
    });
    SVX_LOG_DEFAULT(kLogCategory, "Sending email query for: %@", registration);
    sendMessage(message);
    return true;
}

void SVXOrvaleSVXRegistrationCenter::handleGetHandlesReply(
    const std::shared_ptr<SVXProfileGetHandlesMessage>& message, const std::string& userID,
    bool allowPasswordPrompt, const std::optional<platform::Error>& error, std::int64_t resultCode) {
    RegistrationList registrations;
    if (m_currentGetHandlesRegistrations) {
        if (auto it = m_currentGetHandlesRegistrations->find(userID);
            it != m_currentGetHandlesRegistrations->end()) {
            registrations = std::move(it->second);
            m_currentGetHandlesRegistrations->erase(it);
        }
    }
    const auto blocks =
        m_currentGetHandlesBlocks.value_or(std::map<std::string, std::vector<QueryCompletionBlock>>{});
    const std::optional<Value::Dict> reply = message ? message->responseDictionary() : std::nullopt;

    if (message)
        processGetHandlesMessage(*message, registrations, error, static_cast<std::int32_t>(resultCode),
                                 allowPasswordPrompt);

    for (const auto& record : registrations) {
        if (!record || record->guid().empty())
            continue;
        const auto found = blocks.find(record->guid());
        if (found == blocks.end())
            continue;
        // Only the blocks that were waiting for this reply leave: a block added while the reply
        // was processed belongs to the request that addition started.
        if (m_currentGetHandlesBlocks) {
            if (auto live = m_currentGetHandlesBlocks->find(record->guid());
                live != m_currentGetHandlesBlocks->end()) {
                auto& list = live->second;
                list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(list.size(), found->second.size())));
                if (list.empty())
                    m_currentGetHandlesBlocks->erase(live);
            }
        }
        for (const auto& block : found->second)
            if (block)
                block(record, !error, reply);
    }
    if (m_currentGetHandlesRegistrations && m_currentGetHandlesRegistrations->empty())
        m_currentGetHandlesRegistrations.reset();
    if (m_currentGetHandlesBlocks && m_currentGetHandlesBlocks->empty())
        m_currentGetHandlesBlocks.reset();
    SVX_LOG_DEFAULT(kLogCategory, "Processed getHandles queue");
}

void SVXOrvaleSVXRegistrationCenter::processGetHandlesMessage(
    const SVXProfileGetHandlesMessage& message, const RegistrationList& registrations,
    const std::optional<platform::Error>& deliveredWithError, std::int32_t resultCode,
    bool allowPasswordPrompt) {
    Value::Array emailInfo;
    std::vector<std::string> vettedEmails;
    const std::optional<Value::Array> handles = message.responseHandles();
    if (handles) {
        for (const Value& entry : *handles) {
            const Value::Dict* handle = entry.asDict();
            if (!handle)
                continue;
            const auto status = handle->find("status");
            if (status == handle->end() || status->second.asInt() != kHandleStatusValidated)
                continue;
            Value::Dict info;
            std::optional<std::string> stripped;
            if (const std::string* uri = stringAt(*handle, "uri")) {
                stripped = withoutScheme(*uri);
                info["uri"] = *stripped;
            }
            if (const std::string* name = stringAt(*handle, "device-name"))
                info["device-name"] = *name;
            emailInfo.emplace_back(std::move(info));
            if (stripped)
                vettedEmails.push_back(*stripped);
        }
    }
    std::optional<std::string> selfURI;
    if (const auto selfHandle = message.selfHandle())
        if (const std::string* uri = stringAt(*selfHandle, "uri"))
            selfURI = *uri;

    Value::Array vettedForLog;
    for (const auto& email : vettedEmails)
        vettedForLog.emplace_back(email);
    SVX_LOG_DEFAULT(kLogCategory,
                    "  Received handles query response with result: %d   handles: %@   selfHandle: %@   "
                    "(actual: %@)   (error: %@)",
                    resultCode, Value(vettedForLog), selfURI,
                    handles ? SVXReplyForLog(Value::Dict{{"handles", *handles}})["handles"] : Value(),
                    deliveredWithError);

    for (const auto& record : registrations) {
        if (!record)
            continue;
        SVX_LOG_DEFAULT(kLogCategory, "  Updating %@ with getHandles info", record);
        if (resultCode == 0) {
            record->setVettedEmails(vettedEmails);
            record->setVqdHandle(selfURI);
            notifyEmailQuerySuccess(record, emailInfo);
        } else if (resultCode == kResultReauthenticate) {
            postRegistrationAlert("Need to re-authenticate", kAlertSound);
            record->setAuthenticationToken(std::nullopt);
            SVXRemoveAuthTokenForRegistration(record.get(), m_collaborators.passwords);
            if (allowPasswordPrompt) {
                SVX_LOG_DEFAULT(kLogCategory, "Requesting new authentication for registration: %@", record);
                if (m_collaborators.authenticateWithProfileServer)
                    m_collaborators.authenticateWithProfileServer(record, true);
                else
                    SVXOrvaleIDRegistrationCenter::sharedInstance().authenticateRegistration(record, true);
            } else {
                postAlert("Email query failed");
                notifyEmailQueryFailure(record, resultCode, kSVXRegistrationErrorNewPasswordNeeded,
                                        deliveredWithError, message.responseAlertInfo());
            }
        } else {
            postAlert("Email query failed");
            notifyEmailQueryFailure(record, resultCode, kSVXRegistrationErrorServerError, deliveredWithError,
                                    message.responseAlertInfo());
        }
    }
}

// ----- dependent registrations -------------------------------------------------------------

bool SVXOrvaleSVXRegistrationCenter::getDependentRegistrations(const Registration& registration,
                                                               QueryCompletionBlock completionBlock) {
    if (!registration) {
        SVX_LOG_DEFAULT(kLogCategory, "Not getting dependent registrations, we don't have a registration");
        if (completionBlock)
            completionBlock(nullptr, false, std::nullopt);
        return false;
    }
    if (!registration->authenticationCert()) {
        SVX_LOG_DEFAULT(kLogCategory, "Not getting dependent registrations, we're not authenticated for: %@",
                        registration);
        if (completionBlock)
            completionBlock(registration, false, std::nullopt);
        return false;
    }
    const std::string userID = registration->svxUserID().value_or("");
    const bool outstanding =
        m_currentGetDependentRegistrations &&
        std::any_of(m_currentGetDependentRegistrations->begin(), m_currentGetDependentRegistrations->end(),
                    [&](const Registration& r) {
                        return r && r->svxUserID() && platform::equalsIgnoringCase(*r->svxUserID(), userID);
                    });
    if (!m_currentGetDependentRegistrations)
        m_currentGetDependentRegistrations.emplace();
    SVX_LOG_DEFAULT(kLogCategory, "Adding registration %p to getDependent queue", registration.get());
    addEqual(*m_currentGetDependentRegistrations, registration);
    if (completionBlock) {
        if (!m_currentGetDependentRegistrationBlocks)
            m_currentGetDependentRegistrationBlocks.emplace();
        (*m_currentGetDependentRegistrationBlocks)[registration->guid()].push_back(
            std::move(completionBlock));
    }
    if (outstanding) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "We have an outstanding getDependentRegistrations request for userID: %@", userID);
        return true;
    }

    SVX_LOG_DEFAULT(kLogCategory, "Requesting dependant device info for registration: %@", registration);
    auto message = std::make_shared<SVXGetDependentRegistrationMessage>();
    message->setPushToken(pushToken());
    attachPushIdentity(*message);
    message->addAuthUserID(userID, *registration->authenticationCert(),
                           keyManager().identityPrivateKey().value_or(Value::Data{}),
                           keyManager().identityPublicKey().value_or(Value::Data{}));
    message->setVqdAuthID(SVXVqdAuthID(*registration));
    message->setUserInfo(Value::Dict{{"info", registration->guid()}});
    message->setTimeout(kGetDependentTimeout);
    message->setCompletionBlock(
        [weak = weak_from_this()](const std::shared_ptr<platform::SVXBaseMessage>& done,
                                  const std::optional<platform::Error>& error, std::int64_t resultCode) {
            if (auto self = weak.lock())
                self->handleGetDependentReply(done, error, resultCode);
        });
    SVX_LOG_DEFAULT(kLogCategory, "Sending get dependant registration request: %@  (Environment: %@)",
                    registration, device().deviceInformationString());
    sendMessage(message);
    return true;
}

void SVXOrvaleSVXRegistrationCenter::handleGetDependentReply(
    const std::shared_ptr<platform::SVXBaseMessage>& message, const std::optional<platform::Error>& error,
    std::int64_t resultCode) {
    SVX_LOG_DEFAULT(kLogCategory, "  Received get dependant registration response with result: %d  error: %@",
                    resultCode, error);
    std::vector<std::string> userIDs;
    if (message)
        for (const auto& user : message->authUsers())
            userIDs.push_back(user.userID);
    const std::optional<Value::Dict> reply = message ? message->responseDictionary() : std::nullopt;

    platform::RegistrationMetricEvent event{
        .kind = platform::RegistrationMetricEvent::Kind::GetDependentRegistrations,
        .success = resultCode == 0,
        .connectionType = connectionType(),
        .responseCode = SVXQldResponseCodeFromVroResponseCode(resultCode),
        .registrationError = SVXQldRegistrationErrorFromRegistrationError(kSVXRegistrationErrorNone)};
    if (!error)
        event.genericErrorCode = 0;
    else if (error->domain() == platform::kVroURLErrorDomain ||
             error->domain() == platform::kVroNetworkStackErrorDomain)
        event.urlErrorCode = error->code();
    else if (error->domain() == platform::kVroPOSIXErrorDomain)
        event.posixErrorCode = error->code();
    else
        event.genericErrorCode = error->code();
    metrics().log(event);

    if (error) {
        SVX_LOG_ERROR(kLogCategory, "DeviceHeartbeat - Not updating heartbeat date, device query failed");
    } else {
        // Milliseconds since 1970; anything but a non-negative integer reads as 0, which the
        // heartbeat replaces with a near date of its own.
        std::uint64_t milliseconds = 0;
        Value stamp;
        if (reply) {
            if (auto it = reply->find("expiry-epoch-milli-sec"); it != reply->end()) {
                stamp = it->second;
                milliseconds = it->second.asUInt().value_or(0);
            }
        }
        const double seconds = static_cast<double>(milliseconds) / 1000.0;
        SVX_LOG_DEFAULT(kLogCategory, "Converting timestamp: %@ to date", stamp);
        SVX_LOG_DEFAULT(kLogCategory, "  => seconds: %f", seconds);
        const auto& update = m_collaborators.updateDeviceHeartbeatExpiry
                                 ? m_collaborators.updateDeviceHeartbeatExpiry
                                 : sharedExpiryUpdater();
        for (const auto& userID : userIDs)
            if (update)
                update(seconds, userID);
    }

    // Every waiting record of the answered users is released, including those that joined while
    // the request was out.
    std::vector<std::pair<Registration, std::vector<QueryCompletionBlock>>> done;
    if (m_currentGetDependentRegistrations) {
        for (const auto& userID : userIDs) {
            for (const auto& record : *m_currentGetDependentRegistrations) {
                if (!record || !record->svxUserID() ||
                    !platform::equalsIgnoringCase(*record->svxUserID(), userID))
                    continue;
                if (std::any_of(done.begin(), done.end(), [&](const auto& d) { return d.first == record; }))
                    continue;
                if (record->guid().empty()) {
                    SVX_LOG_ERROR(
                        kLogCategory,
                        "No GUID for registration %@, when processing getDependentRegistration response",
                        record);
                    continue;
                }
                std::vector<QueryCompletionBlock> blocks;
                if (m_currentGetDependentRegistrationBlocks) {
                    if (auto it = m_currentGetDependentRegistrationBlocks->find(record->guid());
                        it != m_currentGetDependentRegistrationBlocks->end()) {
                        blocks = std::move(it->second);
                        m_currentGetDependentRegistrationBlocks->erase(it);
                    }
                }
                done.emplace_back(record, std::move(blocks));
            }
        }
        std::erase_if(*m_currentGetDependentRegistrations, [&](const Registration& r) {
            return std::any_of(done.begin(), done.end(), [&](const auto& d) { return d.first == r; });
        });
        if (m_currentGetDependentRegistrations->empty())
            m_currentGetDependentRegistrations.reset();
    }
    if (m_currentGetDependentRegistrationBlocks && m_currentGetDependentRegistrationBlocks->empty())
        m_currentGetDependentRegistrationBlocks.reset();

    for (const auto& [record, blocks] : done)
        for (const auto& block : blocks)
            if (block)
                block(record, !error, reply);
    SVX_LOG_DEFAULT(kLogCategory, "Processed getDependent queue");
    dequeuePendingRequestsIfNecessary();
}

// ----- spam reports and queue membership ---------------------------------------------------

void SVXOrvaleSVXRegistrationCenter::reportSpamWithMessages(const Value::Array& messages,
                                                            const std::optional<std::string>& selfURI,
                                                            const Registration& registration) {
    auto message = std::make_shared<SVXReportSpamMessage>();
    message->setPushToken(pushToken());
    if (registration && registration->hasRegistrationCert())
        message->setIDCertificate(registration->registrationCert());
    message->setIdentityPrivateKey(keyManager().identityPrivateKey());
    message->setSpamMessages(messages);
    message->setSelfURI(selfURI);
    message->setCompletionBlock([](const std::shared_ptr<platform::SVXBaseMessage>& done,
                                   const std::optional<platform::Error>& error, std::int64_t resultCode) {
        const auto spam = std::dynamic_pointer_cast<SVXReportSpamMessage>(done);
        // The reply may echo message content: only its shape reaches the log.
        SVX_LOG_DEFAULT(kLogCategory,
                        "Sent report spam message (responseMessage: %@) (error: %@) (resultCode: %d) "
                        "(resultDictionary: %@)",
                        spam ? spam->responseMessage() : std::nullopt, error, resultCode,
                        done && done->responseDictionary()
                            ? platform::format("<%zu keys>", done->responseDictionary()->size())
                            : std::string("(null)"));
    });
    SVX_LOG_DEFAULT(kLogCategory, "Sending report spam message");
    sendMessage(message);
}

bool SVXOrvaleSVXRegistrationCenter::isRegistering(const Registration& registration) const {
    return hasRegistrationInQueue(registration, m_queuedRegistrations) ||
           hasRegistrationInQueue(registration, m_queuedAuthentications);
}

}  // namespace svx
