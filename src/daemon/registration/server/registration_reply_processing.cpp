#include "daemon/registration/server/registration_reply_processing.h"

#include <algorithm>
#include <string_view>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_debug_switches.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/reply_for_log.h"
#include "platform/clock.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/preferences.h"
#include "platform/queue.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::Value;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;
using RegistrationList = std::vector<Registration>;

constexpr const char* kLogCategory = "Registration";
constexpr double kShortestRegistrationInterval = 60.0;

constexpr std::int32_t kResultRateLimit = 5068;
constexpr std::int32_t kResultNewSignatureRequired = 5033;
constexpr std::int32_t kResultBadSignature = 5032;
constexpr std::int32_t kResultAuthenticateAgain = 5000;
constexpr std::int32_t kResultRegistrationUnsupported = 5092;
constexpr std::int32_t kResultBadPushToken = 5006;
constexpr std::int32_t kResultNoStatusCode = 1;
constexpr std::int64_t kStatusNewLinkedSignatureRequired = 5099;
constexpr std::int64_t kStatusNewRegistrationRequired = 5034;

// A list of records for log lines: each record's description shows secrets only as present.
std::string recordsForLog(const RegistrationList& list) {
    std::string out = "(";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += i == 0 ? " " : ", ";
        out += list[i] ? list[i]->description() : std::string("(null)");
    }
    return out + (list.empty() ? ")" : " )");
}

Value forLog(const std::optional<Value::Array>& array) {
    if (!array)
        return Value();
    return SVXReplyForLog(Value::Dict{{"services", Value(*array)}})["services"];
}

Value forLog(const std::optional<Value::Dict>& dict) {
    return dict ? SVXReplyForLog(*dict) : Value();
}

// The reply's values, each of the kind the layout expects or none.
const Value::Dict* dictOf(const Value& v) {
    return v.asDict();
}
std::optional<std::string> stringOf(const Value& v) {
    if (const std::string* s = v.asString())
        return *s;
    return std::nullopt;
}
std::optional<double> numberOf(const Value& v) {
    return v.isNumber() ? v.asReal() : std::nullopt;
}
std::optional<std::int64_t> integerOf(const Value& v) {
    if (!v.isNumber())
        return std::nullopt;
    if (auto i = v.asInt())
        return i;
    // A number that is no 64-bit integer is no status the server sends.
    return std::nullopt;
}
const Value& lookup(const Value::Dict& dict, std::string_view key) {
    static const Value kNull;
    auto it = dict.find(key);
    return it == dict.end() ? kNull : it->second;
}

// The plain ID of a registered URI.
std::string idFromURI(std::string_view uri) {
    for (std::string_view prefix : {std::string_view("mailto:"), std::string_view("tel:")})
        if (uri.size() >= prefix.size() && platform::equalsIgnoringCase(uri.substr(0, prefix.size()), prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::int64_t applicationVersionForServiceType(std::string_view serviceType) {
    if (SVXIsVistroRegistrationServiceType(serviceType) || SVXIsCallingRegistrationServiceType(serviceType))
        return platform::SVXInvitationProtocolVersionNumber;
    if (SVXIsQuilloRegistrationServiceType(serviceType))
        return platform::SVXQuilloProtocolVersionNumber;
    return platform::SVXZelkinProtocolVersionNumber;
}

// The overall result code's row: log lines, alert and registration error.
struct OverallFailure {
    SVXRegistrationError error;
    const char* alert = nullptr;
};

Value::Dict sampleUnsupportedAlert() {
    return {{kSVXRegistrationFailedAlertTitleKey, Value(kSVXSampleUnsupportedAlertTitle)},
            {kSVXRegistrationFailedAlertMessageKey, Value(kSVXSampleUnsupportedAlertBody)},
            {kSVXRegistrationFailedAlertButtonKey, Value("Close")},
            {kSVXRegistrationFailedActionInfoKey,
             Value(Value::Dict{{kSVXRegistrationFailedActionButtonKey, Value("Contact Support...")},
                               {"type", Value(1)},
                               {kSVXRegistrationFailedActionURLKey, Value(kSVXSampleUnsupportedAlertURL)}})}};
}

}  // namespace

platform::Preferences& SVXRegistrationReplyProcessing::preferences() const {
    return m_collaborators.preferences ? *m_collaborators.preferences : platform::Preferences::shared();
}

platform::DeviceSupport& SVXRegistrationReplyProcessing::device() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

std::int32_t SVXRegistrationReplyProcessing::overriddenResultCode(const SVXRegistrationReply& reply) {
    if (!m_overrideResponseCode)
        m_overrideResponseCode =
            preferences()
                .copyValue(kSVXOverrideRegistrationResponseCodeKey, kSVXRegistrationDebugDomain)
                .asBool()
                .value_or(false);
    if (!*m_overrideResponseCode)
        return reply.resultCode;
    const Value stored = preferences().copyValue(kSVXRegisterCodeOverrideKey, kSVXRegistrationDebugDomain);
    const auto code = static_cast<std::int32_t>(integerOf(stored).value_or(0));
    SVX_LOG_ERROR(kLogCategory, "Overriding response code for %@ with: %d   remove %@: %@    to stop this",
                  reply.descriptionString, code, kSVXRegistrationDebugDomain,
                  kSVXOverrideRegistrationResponseCodeKey);
    if (code == kResultRegistrationUnsupported && reply.message)
        reply.message->setResponseAlertInfo(sampleUnsupportedAlert());
    return code;
}

void SVXRegistrationReplyProcessing::processRegistrationMessage(SVXOrvaleSVXRegistrationCenter& center,
                                                                const SVXRegistrationReply& reply) {
    center.noteRegistration();
    const RegistrationList records = reply.sentRegistrations.value_or(RegistrationList{});
    SVX_LOG_DEFAULT(kLogCategory, "Final Active registrations: %@  (For: %@)", recordsForLog(records),
                    reply.actionID);
    SVX_LOG_DEFAULT(kLogCategory, "Message class: %@  delivered with error: %@  code: %d result: %@   ID: %@",
                    reply.message ? reply.message->className() : std::string("(null)"),
                    reply.deliveredWithError, reply.resultCode, forLog(reply.resultDictionary),
                    reply.actionID);

    const std::int32_t resultCode = overriddenResultCode(reply);
    if (resultCode != 0)
        SVX_LOG_DEFAULT(kLogCategory, "  Message delivery failed with code: %d", resultCode);
    if (reply.deliveredWithError)
        SVX_LOG_DEFAULT(kLogCategory, "  Message delivery failed with result code: %d  error: %@", resultCode,
                        reply.deliveredWithError);

    if (resultCode != 0)
        failAll(center, reply, records, resultCode);
    else
        readServices(center, reply, records, resultCode);
    center.dequeuePendingRequestsIfNecessary();
}

void SVXRegistrationReplyProcessing::failAll(SVXOrvaleSVXRegistrationCenter& center,
                                             const SVXRegistrationReply& reply,
                                             const RegistrationList& records, std::int32_t resultCode) {
    OverallFailure failure{kSVXRegistrationErrorServerError};
    bool clearsAuthenticationCert = false;
    switch (resultCode) {
        case kResultRateLimit:
            SVX_LOG_ERROR(kLogCategory, " *** Rate limit Error from Server ***");
            failure = {kSVXRegistrationErrorRateLimit};
            break;
        case kResultNewSignatureRequired:
            SVX_LOG_DEFAULT(kLogCategory, "New signature required, will register with SMS again");
            failure = {kSVXRegistrationErrorNewSignatureRequired, "New Signature Needed, need to send SMS"};
            break;
        case kResultBadSignature:
            SVX_LOG_DEFAULT(kLogCategory, "Bogus signature, will register from scratch");
            failure = {kSVXRegistrationErrorBadSignature, "Bad Signature, need to send SMS"};
            break;
        case kResultAuthenticateAgain:
            SVX_LOG_DEFAULT(kLogCategory, "Server says registration we need to authenticate again");
            failure = {kSVXRegistrationErrorLoginFailed};
            break;
        case kResultRegistrationUnsupported:
            SVX_LOG_DEFAULT(kLogCategory, "Server says registration is unsupported");
            failure = {kSVXRegistrationErrorServerRegistrationUnsupported};
            break;
        case kResultBadPushToken:
            SVX_LOG_DEFAULT(kLogCategory, "Bogus push token, failed - clearing auth cert");
            failure = {kSVXRegistrationErrorBadPushToken, "Bad Push Token, failing"};
            clearsAuthenticationCert = true;
            break;
        default:
            if (resultCode == kResultNoStatusCode && !reply.deliveredWithError) {
                SVX_LOG_DEFAULT(kLogCategory, "Registration attempt failed with no status code");
                failure = {kSVXRegistrationErrorEmptyResultCode};
            } else {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Registration attempt failed with status code: %d   error: %@   result: %@",
                                resultCode, reply.deliveredWithError, forLog(reply.resultDictionary));
                SVX_LOG_DEFAULT(kLogCategory, "Communicating with registration server failed");
            }
            break;
    }
    if (failure.alert)
        center.postAlert(failure.alert);
    // The server asked us to back off: neither a registration nor a deregistration waiting to go
    // out may go in a moment.
    if (resultCode == kResultRateLimit)
        center.cancelDelayedRegistrationSends();
    const auto info = reply.message ? reply.message->responseAlertInfo() : std::nullopt;
    for (const Registration& record : records) {
        if (clearsAuthenticationCert && record)
            record->setAuthenticationCert(std::nullopt);
        center.notifyRegistrationFailure(record, resultCode, failure.error, reply.deliveredWithError, info);
    }
}

void SVXRegistrationReplyProcessing::readServices(SVXOrvaleSVXRegistrationCenter& center,
                                                  const SVXRegistrationReply& reply,
                                                  const RegistrationList& records, std::int32_t resultCode) {
    const std::string deviceName = device().deviceName();
    // A store that refuses the write is already logged; the reply is read all the same.
    (void)preferences().setValue(kSVXRestoredFromBackupKey, Value(false), kSVXConferencePreferencesDomain);
    if (m_collaborators.didRegisterIdentity)
        m_collaborators.didRegisterIdentity();
    else
        SVXOrvaleRegistrationKeyManager::sharedInstance().didRegisterIdentity();

    const auto services = reply.message ? reply.message->responseServices() : std::nullopt;
    const auto topHBI = reply.message ? reply.message->responseHBI() : std::nullopt;
    SVX_LOG_DEFAULT(kLogCategory, "Received registration response for: %@   HBI: %@  services: %@",
                    reply.actionID, topHBI ? *topHBI : Value(), forLog(services));
    const bool isC2K = m_collaborators.isC2KEquipment ? m_collaborators.isC2KEquipment() : false;
    const auto responseAlertInfo = reply.message ? reply.message->responseAlertInfo() : std::nullopt;
    RegistrationList unhandled = records;

    std::optional<double> interval = topHBI ? numberOf(*topHBI) : std::nullopt;
    for (const Value& serviceValue : services.value_or(Value::Array{})) {
        const Value::Dict* service = dictOf(serviceValue);
        if (!service)
            continue;
        const std::optional<std::string> serviceID = stringOf(lookup(*service, "service"));
        SVX_LOG_DEFAULT(kLogCategory, "Service: %@   Status: %@", serviceID, lookup(*service, "status"));
        const Value::Array* users = lookup(*service, "users").asArray();
        if (!users)
            continue;
        for (const Value& userValue : *users) {
            const Value::Dict* user = dictOf(userValue);
            if (!user)
                continue;
            const std::optional<std::string> userID = stringOf(lookup(*user, "user-id"));
            std::int64_t status = integerOf(lookup(*user, "status")).value_or(0);
            if (userID &&
                ((userID->starts_with("P:") &&
                  SVXRegistrationDebugSwitchIsOn(kSVXFakePhoneNumberChallengeSwitch, device(),
                                                 preferences())) ||
                 (userID->starts_with("D:") &&
                  SVXRegistrationDebugSwitchIsOn(kSVXFakeEmailChallengeSwitch, device(), preferences()))))
                status = kResultNewSignatureRequired;
            const Value::Dict* alertMap = dictOf(lookup(*user, "alert"));
            const std::optional<Value::Dict> info = alertMap ? std::optional(*alertMap) : responseAlertInfo;
            const Value::Data* certValue = lookup(*user, "cert").asData();
            const std::optional<Value::Data> cert = certValue ? std::optional(*certValue) : std::nullopt;
            const Value::Array* uris = lookup(*user, "uris").asArray();

            if (!interval)
                interval = numberOf(lookup(*user, "next-hbi"));
            double seconds = interval.value_or(0.0);
            if (seconds < kShortestRegistrationInterval) {
                seconds = m_collaborators.registrationHBI ? m_collaborators.registrationHBI()
                                                          : kSVXDefaultRegistrationHBI;
                SVX_LOG_DEFAULT(kLogCategory, "No value in response, we're using HBI: %f", seconds);
            }
            std::optional<platform::Date> nextRegistrationDate;
            if (seconds > kShortestRegistrationInterval) {
                nextRegistrationDate =
                    platform::Date{platform::Clock::now().secondsSinceReferenceDate + seconds};
                SVX_LOG_DEFAULT(kLogCategory, "Success, next registration date is: %@",
                                *nextRegistrationDate);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Success, Using fallback registration date");
            }

            for (const Registration& record : records) {
                if (!record || !serviceID || !userID ||
                    !platform::equalsIgnoringCase(
                        *serviceID, SVXServiceIdentifierForServiceType(record->serviceType())) ||
                    (record->svxUserID() != userID && record->profileID() != userID))
                    continue;
                std::erase(center.m_currentRegistrations, record);
                std::erase(unhandled, record);
                SVX_LOG_DEFAULT(kLogCategory, "*** Matched registration user ID: %@ for user ID: %@",
                                record->svxUserID(), userID);
                SVX_LOG_DEFAULT(kLogCategory, " Marking as C2K: %@", isC2K ? "YES" : "NO");
                SVX_LOG_DEFAULT(kLogCategory, " Result status: %@", Value(status));

                std::optional<SVXRegistrationError> failure;
                switch (status) {
                    case 0:
                        SVX_LOG_DEFAULT(kLogCategory, " Success!");
                        break;
                    case kResultBadSignature:
                        SVX_LOG_DEFAULT(kLogCategory, " *** Bad signature for: %@", record);
                        failure = kSVXRegistrationErrorBadSignature;
                        break;
                    case kResultNewSignatureRequired:
                        SVX_LOG_DEFAULT(kLogCategory, " *** New signature required for: %@", record);
                        failure = kSVXRegistrationErrorNewSignatureRequired;
                        break;
                    case kStatusNewLinkedSignatureRequired:
                        SVX_LOG_DEFAULT(kLogCategory, " *** New linked signature required for: %@", record);
                        failure = kSVXRegistrationErrorNewSignatureRequired;
                        break;
                    case kResultRegistrationUnsupported:
                        SVX_LOG_DEFAULT(kLogCategory, " *** Registration unsupported for: : %@", record);
                        failure = kSVXRegistrationErrorServerRegistrationUnsupported;
                        break;
                    case kStatusNewRegistrationRequired: {
                        SVX_LOG_DEFAULT(kLogCategory, " *** New registration required, clearing cert");
                        record->setAuthenticationCert(std::nullopt);
                        record->setRegistrationCert(std::nullopt);
                        record->saveToVelkor();
                        SVX_LOG_DEFAULT(kLogCategory, " *** Sending authentication");
                        // After this reply is over: the failure below must reach the listeners first.
                        platform::Queue::main().async([registerInfo = m_collaborators.registerInfo, record] {
                            if (registerInfo)
                                registerInfo(record);
                            else
                                SVXOrvaleRegistrationController::sharedInstance().registerInfo(record);
                        });
                        failure = kSVXRegistrationErrorCancelled;
                        break;
                    }
                    default:
                        SVX_LOG_DEFAULT(kLogCategory, " *** Unhandled status code: %@", Value(status));
                        if (cert && !cert->empty()) {
                            SVX_LOG_DEFAULT(kLogCategory, " => We have a cert, treating as success");
                        } else {
                            SVX_LOG_DEFAULT(kLogCategory, " => We have no cert, treating as failure");
                            failure = kSVXRegistrationErrorServerError;
                        }
                        break;
                }

                if (failure) {
                    SVX_LOG_DEFAULT(kLogCategory, " ***** Notifying for failure (code: %@:%d) of: %@",
                                    Value(status), *failure, record);
                    center.notifyRegistrationFailure(record, resultCode, *failure, reply.deliveredWithError,
                                                     info);
                    continue;
                }

                const platform::Date now = platform::Clock::now();
                center.m_dateLastRegistered = now;
                std::optional<std::vector<std::string>> registered;
                if (uris) {
                    registered.emplace();
                    for (const Value& entryValue : *uris) {
                        const Value::Dict* entry = dictOf(entryValue);
                        if (!entry)
                            continue;
                        const std::optional<std::string> uri = stringOf(lookup(*entry, "uri"));
                        if (uri && numberOf(lookup(*entry, "status")).value_or(0.0) == 0.0)
                            registered->push_back(*uri);
                    }
                }
                record->setRegistrationCert(cert);
                record->setRegistrationDate(now);
                record->setNextRegistrationDate(nextRegistrationDate);
                std::optional<std::string> environment =
                    m_collaborators.pushEnvironmentName
                        ? m_collaborators.pushEnvironmentName()
                        : std::optional<std::string>(kSVXDefaultPushEnvironmentName);
                record->setEnvironment(std::move(environment));
                record->setPushToken(reply.message ? reply.message->pushToken() : std::nullopt);
                record->setApplicationVersion(Value(applicationVersionForServiceType(record->serviceType())));
                record->setIdentityVersion(Value(platform::SVXIdentityVersionNumber));
                record->setSVXVersion(Value(platform::SVXIDProtocolVersionNumber));
                record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
                record->setDeviceName(deviceName);
                record->setIsCDMA(Value(isC2K));
                record->saveToVelkor();

                bool emptyURIResponse = false;
                if (record->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
                    SVX_LOG_DEFAULT(kLogCategory, "Extracted IDs from bindings");
                    const std::string first =
                        registered && !registered->empty() ? idFromURI(registered->front()) : "";
                    if (!first.empty()) {
                        SVX_LOG_DEFAULT(kLogCategory, "Setting number: %@  on registration: %@", first,
                                        record);
                        record->setPhoneNumber(first);
                    } else {
                        SVX_LOG_DEFAULT(kLogCategory, "Number is empty, not adjusting");
                    }
                } else if (record->registrationType() == kSVXOrvaleRegistrationTypeVqdID &&
                           (!registered || registered->empty())) {
                    const std::string sentinel = lowercased(kSVXServiceDefaultsSentinelAlias);
                    if (record->shouldRegisterUsingVqdHandle()) {
                        if (record->vqdHandle()) {
                            SVX_LOG_DEFAULT(kLogCategory, " => Adding self handle");
                            registered = std::vector<std::string>{*record->vqdHandle()};
                        } else {
                            SVX_LOG_DEFAULT(
                                kLogCategory,
                                " => Adding sentinel, registration doesn't have a self-handle yet");
                            registered = std::vector<std::string>{sentinel};
                        }
                    } else if (device().supportsSMSIdentification()) {
                        SVX_LOG_DEFAULT(kLogCategory, " => Adding sentinel binding");
                        registered = std::vector<std::string>{sentinel};
                    } else {
                        SVX_LOG_DEFAULT(kLogCategory,
                                        " => ***** No registered identities, failing registration: %@ ******",
                                        record);
                        emptyURIResponse = true;
                    }
                }
                if (emptyURIResponse) {
                    SVX_LOG_DEFAULT(kLogCategory, "***** Notifying, empty URI response: %@ *****", record);
                    center.notifyRegistrationFailure(record, resultCode, kSVXRegistrationErrorNoAliasesSet,
                                                     reply.deliveredWithError, info);
                    continue;
                }
                SVX_LOG_DEFAULT(
                    kLogCategory, "Success, registered URIs are: %@",
                    registered ? Value(Value::Array(registered->begin(), registered->end())) : Value());
                record->setUris(registered);
                SVX_LOG_DEFAULT(kLogCategory, " Notifying for success of: %@", record);
                SVX_LOG_WITH("SVXFoundation", kLogCategory, platform::LogLevel::Default,
                             "Registration SUCCESS for %@ on %@", record->mainID(),
                             record->serviceIdentifier());
                center.notifyRegistrationSuccess(record);
                if (!center.m_successfulRegistrations)
                    center.m_successfulRegistrations.emplace();
                center.m_successfulRegistrations->push_back(record);
            }
        }
    }

    center.notifyAllSuccessfulRegistrations(center.m_successfulRegistrations);
    center.m_successfulRegistrations.reset();
    if (!unhandled.empty())
        SVX_LOG_DEFAULT(kLogCategory, " *** We have %d unhandled registrations leftover from this: %@",
                        static_cast<int>(unhandled.size()), recordsForLog(unhandled));
    else
        SVX_LOG_DEFAULT(kLogCategory, " All registrations were handled, we're good to go");
    if (m_collaborators.updateHeartbeat)
        m_collaborators.updateHeartbeat();
}

}  // namespace svx
