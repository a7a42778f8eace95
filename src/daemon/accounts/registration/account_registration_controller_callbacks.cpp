// The account's answers to the registration controller's callbacks about its record.
//
// The controller tells every listener about every record it drives, so each callback first picks
// out the account's own record (the same object: an equal record of another account is not ours).
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/control/registration_error.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/registration_reply_processing.h"
#include "platform/application_workspace.h"
#include "platform/log.h"
#include "platform/user_notification.h"

namespace svx {

namespace {

using platform::Value;
using Registration = std::shared_ptr<SVXOrvaleRegistration>;

constexpr const char* kLogCategory = "Registration";

// The callbacks' full names, as their guard warnings give them.
constexpr const char* kWillStartMethod =
    "-[SVXDAccount(Registration) registrationController:registrationWillStart:]";
constexpr const char* kUpdatedMethod =
    "-[SVXDAccount(Registration) registrationController:registrationUpdated:]";
constexpr const char* kSucceededMethod =
    "-[SVXDAccount(Registration) registrationController:registrationSucceeded:]";
constexpr const char* kFailedMethod =
    "-[SVXDAccount(Registration) registrationController:registrationFailed:error:info:]";
constexpr const char* kDeregistrationWillStartMethod =
    "-[SVXDAccount(Registration) registrationController:deregistrationWillStart:]";
constexpr const char* kDeregistrationSucceededMethod =
    "-[SVXDAccount(Registration) registrationController:deregistrationSucceeded:]";

// An Orvale-ID record's signature is repaired this many times in a row before the account gives up.
constexpr std::int64_t kMaxSignatureRetries = 3;

// Whether a callback about `record` is the account's to act on: its own record (by identity;
// another's ends silently) while the registration guard lets it through (each refusal warns).
bool acceptsCallback(const SVXDAccount& account, const Registration& record, const char* method) {
    if (!record || record != account.registration())
        return false;
    if (!account.isRegistrationActive()) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...",
                      account.uniqueID());
        return false;
    }
    if (account.isAdHocAccount()) {
        SVX_LOG_ERROR(kLogCategory, "Ad hoc account %@, can't call %s, ignoring...", account.uniqueID(),
                      method);
        return false;
    }
    if (account.accountType() == SVXAccountTypeLocal) {
        SVX_LOG_ERROR(kLogCategory, "Local account %@, can't call %s, ignoring...", account.uniqueID(),
                      method);
        return false;
    }
    return true;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lowercased(text.substr(0, prefix.size())) == prefix;
}

// The bare identifier of a registered URI: without its "mailto:", "tel:" or "device:" prefix.
std::string bareIdentifier(std::string_view uri) {
    for (std::string_view prefix : {std::string_view("mailto:"), std::string_view("tel:")})
        if (startsWithIgnoringCase(uri, prefix))
            return std::string(uri.substr(prefix.size()));
    return SVXStripJqzIDPrefix(uri);
}

// An e-mail address: one "@" between a non-empty local part and a domain with an inner dot, and no
// white space.
bool isEmailAddress(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos)
        return false;
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return false;
    const std::string_view domain = text.substr(at + 1);
    const std::size_t dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && dot + 1 < domain.size();
}

std::string stringIn(const Value::Dict* dict, std::string_view key) {
    if (!dict)
        return {};
    auto it = dict->find(std::string(key));
    const std::string* text = it == dict->end() ? nullptr : it->second.asString();
    return text ? *text : std::string();
}

Value stringList(const std::vector<std::string>& list) {
    return Value(Value::Array(list.begin(), list.end()));
}

// The server's alert about a refused registration, with the action it offers: the action button
// opens the address the server gave (a support page); the other button only dismisses.
void postServerAlert(const std::optional<Value::Dict>& info) {
    const Value::Dict* failure = info ? &*info : nullptr;
    const std::string title = stringIn(failure, kSVXRegistrationFailedAlertTitleKey);
    const std::string message = stringIn(failure, kSVXRegistrationFailedAlertMessageKey);
    const std::string button = stringIn(failure, kSVXRegistrationFailedAlertButtonKey);
    Value::Dict actionInfo;
    if (failure)
        if (auto it = failure->find(kSVXRegistrationFailedActionInfoKey);
            it != failure->end() && it->second.asDict())
            actionInfo = *it->second.asDict();
    const std::string actionButton = stringIn(&actionInfo, kSVXRegistrationFailedActionButtonKey);
    if (title.empty() && message.empty() && button.empty())
        return;
    platform::UserNotificationCenter::shared().post(
        platform::UserNotice{.identifier = "ServerAlerts",
                             .title = title,
                             .message = message,
                             .defaultButton = actionButton,
                             .otherButton = button},
        [actionInfo = std::move(actionInfo)](platform::UserNoticeResponse response) {
            if (response != platform::UserNoticeResponse::Default) {
                SVX_LOG_DEFAULT(kLogCategory, " => User hit no, ignoring");
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, " => User hit url button, opening...");
            // The workspace opens only web addresses; anything else the server sent opens nothing.
            platform::ApplicationWorkspace::defaultWorkspace().openURL(
                stringIn(&actionInfo, kSVXRegistrationFailedActionURLKey));
        });
}

}  // namespace

void SVXDAccount::registrationControllerRegistrationWillStart(SVXOrvaleRegistrationController&,
                                                              const Registration& registration) {
    if (!acceptsCallback(*this, registration, kWillStartMethod))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Starting registration for: %@", registration);
    // A failed record that starts again shows as authenticating, not as failed.
    if (registration->registrationStatus() == kSVXDRegistrationStatusFailed)
        registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthentication);
    updateRegistrationStatusWithError(kSVXRegistrationErrorNone, std::nullopt);
}

void SVXDAccount::registrationControllerRegistrationUpdated(SVXOrvaleRegistrationController&,
                                                            const Registration& registration) {
    if (!acceptsCallback(*this, registration, kUpdatedMethod))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Updating registration for: %@", registration);
    updateRegistrationStatusWithError(kSVXRegistrationErrorNone, std::nullopt);
}

void SVXDAccount::registrationControllerDeregistrationWillStart(SVXOrvaleRegistrationController&,
                                                                const Registration& registration) {
    if (!acceptsCallback(*this, registration, kDeregistrationWillStartMethod))
        return;
    updateRegistrationStatusWithError(kSVXRegistrationErrorNone, std::nullopt);
}

void SVXDAccount::registrationControllerDeregistrationSucceeded(SVXOrvaleRegistrationController&,
                                                                const Registration& registration) {
    if (!acceptsCallback(*this, registration, kDeregistrationSucceededMethod))
        return;
    updateRegistrationStatusWithError(kSVXRegistrationErrorNone, std::nullopt);
    SVX_LOG_DEFAULT(kLogCategory, "Deregistration succeeded for %@ - %@", registration, m_uniqueID);
}

void SVXDAccount::registrationControllerNeedsNewRegistration(SVXOrvaleRegistrationController&) {
    if (!m_registration)
        return;
    if (m_registration->isDisabled()) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring re-identification request, registration is disabled: %@",
                        m_registration);
        return;
    }
    if (m_registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Registration controller requested new registration, starting from scratch");
        reregisterAndReidentify(true);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Ignoring re-identification request, this is an Orvale ID based account");
}

void SVXDAccount::registrationControllerRegistrationSucceeded(SVXOrvaleRegistrationController& controller,
                                                              const Registration& registration) {
    if (!acceptsCallback(*this, registration, kSucceededMethod))
        return;
    const auto& tracked = controller.trackedRegistrations();
    const bool newlyRegistered =
        !tracked || std::find(tracked->begin(), tracked->end(), registration) == tracked->end();
    SVX_LOG_DEFAULT(kLogCategory, "Succeeded registering: %@  (newly registered: %@)", registration,
                    newlyRegistered ? "YES" : "NO");
    // Read before anything below can change the record.
    const std::optional<std::string> phoneNumber = registration->phoneNumber();

    refreshRegistration();
    if (phoneNumber && !phoneNumber->empty())
        writeAccountDefaults({{kSVXServiceDefaultsLoginAsKey, Value(*phoneNumber)}});
    registration->saveToVelkor();
    const std::vector<std::string> vetted = vettedAliases();
    SVX_LOG_DEFAULT(kLogCategory, "Saved: %@", registration);
    SVX_LOG_DEFAULT(kLogCategory, "vettedAliases: %@", stringList(vetted));
    updateRegistrationStatusWithError(kSVXRegistrationErrorNone, std::nullopt);

    // An alias that is neither vetted nor validated: an e-mail address is validated again, any
    // other kind (a phone number the server no longer has) is dropped.
    SVX_LOG_DEFAULT(kLogCategory, "Checking to see if I should confirm aliases for: %@", registration);
    std::set<std::string> unvalidated;
    for (const std::string& alias : aliases())
        if (std::find(vetted.begin(), vetted.end(), alias) == vetted.end() &&
            validationStatusForAlias(alias) <= 1)
            unvalidated.insert(alias);
    SVX_LOG_DEFAULT(kLogCategory, "Aliases that are unvalidated: %@",
                    stringList({unvalidated.begin(), unvalidated.end()}));
    for (const std::string& alias : unvalidated) {
        if (isEmailAddress(alias))
            validateAliasesInternal({alias});
        else
            removeAliasesInternal({alias});
    }

    if (registration->registrationType() == kSVXOrvaleRegistrationTypeVqdID) {
        // What the server registered is validated; what it no longer registers waits for validation.
        std::set<std::string> registered;
        for (const std::string& uri : registration->uris()) {
            const std::string identifier = bareIdentifier(uri);
            if (identifier.empty())
                continue;
            registered.insert(identifier);
            const std::vector<std::string> current = aliases();
            if (std::find(current.begin(), current.end(), identifier) == current.end())
                addAliasesInternal({identifier});
            setValidationStatus(kSVXServiceDefaultsAliasStatusValidated, kSVXRegistrationErrorNone,
                                identifier, std::nullopt, true, false);
        }
        const std::vector<std::string> current = aliases();
        std::set<std::string> unregistered;
        for (const std::string& alias : current)
            if (!registered.contains(alias))
                unregistered.insert(alias);
        for (const std::string& alias : unregistered) {
            if (lowercased(alias) == lowercased(kSVXServiceDefaultsSentinelAlias))
                setValidationStatus(kSVXServiceDefaultsAliasStatusValidated, kSVXRegistrationErrorNone, alias,
                                    std::nullopt, true, true);
            else if (validationStatusForAliasInternal(alias) != 2)
                setValidationStatus(1, kSVXRegistrationErrorNone, alias, std::nullopt, true, true);
        }
    }

    if (m_shouldReQueryHandles) {
        m_shouldReQueryHandles = false;
        SVX_LOG_DEFAULT(kLogCategory,
                        "Forcing a handles query request post register to pull the current state");
        updateHandles(true);
    }
    issueDependantCheck();
    writeAccountDefaults({{kSVXServiceDefaultsHasEverRegistered, Value(true)}});
}

void SVXDAccount::registrationControllerRegistrationFailed(SVXOrvaleRegistrationController& controller,
                                                           const Registration& registration,
                                                           std::int64_t error,
                                                           const std::optional<platform::Value::Dict>& info) {
    if (!acceptsCallback(*this, registration, kFailedMethod))
        return;
    // Removing the account below may drop the registry's hold on it.
    const std::shared_ptr<SVXDAccount> keepAlive = weak_from_this().lock();
    SVX_LOG_ERROR(kLogCategory, "Registration failed for %@   (Error: %d)", registration,
                  static_cast<int>(error));
    // Clients see the failure first, also when a repair starts at once.
    updateRegistrationStatusWithError(error, info);
    SVX_LOG_ERROR(kLogCategory, "Failed, %@ => Disabling service", SVXStringFromRegistrationError(error));

    bool needsDeletion = false;
    bool keepEnabled = false;
    const auto publish = [this] {
        updateRegistrationStatusWithError(kSVXRegistrationErrorNone, std::nullopt);
    };
    // A new signature: a phone-number record identifies again by SMS; an account record gets a
    // fresh token from the profile server, a few times in a row at most.
    const auto repairSignature = [&] {
        if (registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber) {
            keepEnabled = true;
            registration->setMainID(std::nullopt);
            registration->setAuthenticationToken(std::nullopt);
            registration->setAuthenticationCert(std::nullopt);
            SVX_LOG_DEFAULT(kLogCategory, " => Will retry SMS Registration: %@", registration);
            SVX_LOG_DEFAULT(kLogCategory, " => Resetting status to waiting for auth response: %@",
                            registration);
            registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthenticationResponse);
            publish();
            if (SVXOrvaleSMSRegistrationCenter* sms = m_environment->smsRegistrationCenter())
                sms->sendRegistration(registration);
            return;
        }
        if (registration->registrationType() != kSVXOrvaleRegistrationTypeVqdID)
            return;
        if (registration->retries() >= kMaxSignatureRetries) {
            SVX_LOG_DEFAULT(kLogCategory, " => Not retrying, max retries hit");
            registration->setRetries(0);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, " => Will retry Authentication: %@", registration);
        registration->setRetries(registration->retries() + 1);
        registration->setRegistrationCert(std::nullopt);
        SVXRemoveAuthTokenForRegistration(registration.get());
        const std::vector<std::string> confirmed =
            registration->confirmedEmails().value_or(std::vector<std::string>{});
        registration->setUris(std::nullopt);
        registration->saveToVelkor();
        for (const std::string& email : confirmed) {
            SVX_LOG_DEFAULT(kLogCategory, " => Added confirmed emails: %@", email);
            registration->addCandidateEmail(email);
        }
        if (!registration->authenticationToken()) {
            keepEnabled = true;
            registration->setRegistrationStatus(kSVXDRegistrationStatusWaitingForAuthentication);
            publish();
            if (SVXOrvaleIDRegistrationCenter* profile = m_environment->idRegistrationCenter())
                profile->authenticateRegistration(registration, true);
        } else if (registration->registrationStatus() >= kSVXDRegistrationStatusAuthenticated) {
            keepEnabled = true;
            controller.sendAuthenticationOrRegistrationIfReady(registration);
        }
    };

    switch (error) {
        case kSVXRegistrationErrorNotSupported:
            needsDeletion = true;
            [[fallthrough]];
        case kSVXRegistrationErrorGarbageSignature:
        case kSVXRegistrationErrorBadPushToken:
            SVX_LOG_ERROR(kLogCategory, "Removing velkor info");
            registration->removeFromVelkor();
            break;
        case kSVXRegistrationErrorDeliveredTooManySMS:
        case kSVXRegistrationErrorTooManySMSDeliveryFailures:
            SVX_LOG_ERROR(kLogCategory, "Too many SMSs, deactivating me");
            if (SVXConferenceBoolForKey("NotifySMS"))
                platform::UserNotificationCenter::shared().post(
                    platform::UserNotice{
                        .identifier = "Disabled",
                        .title = "Vistro",
                        .message = "Too many SMS attempts, you can re-enable this in Preferences",
                        .defaultButton = "OK"},
                    nullptr);
            if (SVXOrvaleSMSRegistrationCenter* sms = m_environment->smsRegistrationCenter())
                sms->resetSMSCounter();
            break;
        case kSVXRegistrationErrorNewSignatureRequired:
        case kSVXRegistrationErrorBadSignature:
            registration->removeFromVelkor();
            repairSignature();
            break;
        case kSVXRegistrationErrorRateLimit:
            SVX_LOG_ERROR(kLogCategory, "We've been rate limited, disabling");
            break;
        case kSVXRegistrationErrorServerRegistrationUnsupported:
        case 33:  // the profile center's two password-manager failures, past the named codes
        case 34:
            SVX_LOG_ERROR(kLogCategory, "Server denied registration support");
            postServerAlert(info);
            registration->removeFromVelkor();
            break;
        default:
            break;
    }
    if (keepEnabled)
        return;

    stopRegistrationAgent();
    // Each client of the account and of its ad-hoc accounts hears that registration failed.
    broadcastAccountMessageBlock([&](SVXDAccount& account) {
        if (account.m_environment->broadcastAccountChange(
                SVXDAccountBroadcaster::RegistrationListeners, account.m_service->pushTopic(),
                "registrationFailedForAccount:needsDeletion:", account.m_uniqueID, Value(needsDeletion)))
            SVX_LOG_DEFAULT(kLogCategory, "Broadcasting registration failed for account %@",
                            smallDescription());
    });
    SVX_LOG_ERROR(kLogCategory, "Needs deletion: %@ (%@)", needsDeletion ? "YES" : "NO", registration);
    m_environment->disablePrimaryAccountWithUniqueID(m_uniqueID);
    if (needsDeletion) {
        SVX_LOG_ERROR(kLogCategory, "Deleting account ID: %@", m_uniqueID);
        m_environment->removeAccountWithUniqueID(m_uniqueID);
    }
}

}  // namespace svx
