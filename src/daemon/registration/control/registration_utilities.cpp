#include "daemon/registration/control/registration_utilities.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "daemon/registration/control/orvale_registration.h"
#include "platform/crypto.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/user_notification.h"
#include "platform/velkor.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Registration";

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string uppercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

using platform::equalsIgnoringCase;

// A login as the password manager keys it: without surrounding blanks or a "mailto:" prefix.
std::string strippedLogin(std::string_view login) {
    const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!login.empty() && isBlank(login.front()))
        login.remove_prefix(1);
    while (!login.empty() && isBlank(login.back()))
        login.remove_suffix(1);
    constexpr std::string_view kMailto = "mailto:";
    if (login.size() >= kMailto.size() && equalsIgnoringCase(login.substr(0, kMailto.size()), kMailto))
        login.remove_prefix(kMailto.size());
    return std::string(login);
}

}  // namespace

bool SVXIsQuilloRegistrationServiceType(std::string_view serviceType) {
    return equalsIgnoringCase(serviceType, SVXRegistrationServiceTypeQuillo);
}

bool SVXIsScreenSharingRegistrationServiceType(std::string_view serviceType) {
    return equalsIgnoringCase(serviceType, SVXRegistrationServiceTypeScreenSharing);
}

bool SVXIsVistroRegistrationServiceType(std::string_view serviceType) {
    return equalsIgnoringCase(serviceType, SVXRegistrationServiceTypeVistro);
}

bool SVXIsCallingRegistrationServiceType(std::string_view serviceType) {
    return equalsIgnoringCase(serviceType, SVXRegistrationServiceTypeCalling);
}

bool SVXIsZelkinRegistrationServiceType(std::string_view serviceType) {
    const std::string_view prefix = kSVXZelkinServiceTypePrefix;
    return serviceType.size() >= prefix.size() &&
           equalsIgnoringCase(serviceType.substr(0, prefix.size()), prefix);
}

std::optional<std::string> SVXAuthenticationRealmForRegistrationType(std::int64_t registrationType) {
    if (registrationType == kSVXOrvaleRegistrationTypePhoneNumber)
        return "phone-number";
    if (registrationType == kSVXOrvaleRegistrationTypeVqdID)
        return "vqd-id";
    return std::nullopt;
}

std::string SVXServiceIdentifierForServiceType(std::string_view serviceType) {
    if (SVXIsQuilloRegistrationServiceType(serviceType))
        return "com.orvale.tesmor";
    if (SVXIsVistroRegistrationServiceType(serviceType))
        return "com.orvale.qev";
    if (SVXIsCallingRegistrationServiceType(serviceType))
        return "com.orvale.private.xqc";
    return std::string(serviceType);
}

std::string SVXRegistrationServiceTypeForString(std::string_view serviceNameOrType) {
    for (const char* type : {SVXRegistrationServiceTypeQuillo, SVXRegistrationServiceTypeVistro,
                             SVXRegistrationServiceTypeCalling}) {
        // A type in another case is the same type: the lookups compare the text as is.
        if (equalsIgnoringCase(serviceNameOrType, type) ||
            equalsIgnoringCase(serviceNameOrType, SVXServiceIdentifierForServiceType(type)))
            return type;
    }
    return std::string(serviceNameOrType);
}

std::string SVXPasswordManagerServiceKey(std::string_view serviceNameOrType) {
    return SVXServiceIdentifierForServiceType(SVXRegistrationServiceTypeForString(serviceNameOrType));
}

std::string SVXCapabilitiesDomainForServiceType(std::string_view serviceType) {
    if (SVXIsQuilloRegistrationServiceType(serviceType))
        return "Messenger";
    if (SVXIsVistroRegistrationServiceType(serviceType) || SVXIsCallingRegistrationServiceType(serviceType))
        return "Invitation";
    if (SVXIsZelkinRegistrationServiceType(serviceType))
        return "com.orvale.private.zelkin";
    return std::string(serviceType);
}

std::optional<std::string> SVXCopyOrvaleIDClientIdentifier(platform::CredentialStore* store) {
    platform::CredentialStore& credentials = store ? *store : platform::CredentialStore::shared();
    // Whoever puts the item there names its account; the first item of the service counts.
    const auto accounts = credentials.accountsWithService(kSVXOrvaleIDClientIdentifierService);
    if (accounts.empty())
        return std::nullopt;
    const auto data = credentials.copyItem(kSVXOrvaleIDClientIdentifierService, accounts.front());
    if (!data)
        return std::nullopt;
    return std::string(data->begin(), data->end());
}

std::string SVXVqdAuthID(const SVXOrvaleRegistration& registration, platform::CredentialStore* store) {
    if (auto identifier = SVXCopyOrvaleIDClientIdentifier(store); identifier && !identifier->empty())
        return *identifier;
    return "t:" + uppercased(platform::sha1HexString(registration.pushToken()));
}

void SVXPostRegistrationAlert(bool force, std::string_view title, std::string_view message,
                              std::int64_t soundID, platform::Preferences* preferences,
                              platform::UserNotificationCenter* notifications,
                              platform::DeviceSupport* device) {
    SVX_LOG_DEFAULT(kLogCategory, "%@ - %@", std::string(title), std::string(message));
    platform::Preferences& prefs = preferences ? *preferences : platform::Preferences::shared();
    const bool notify =
        prefs.copyValue("NotifySMS", kSVXConferencePreferencesDomain).asBool().value_or(false);
    if (!notify && !force)
        return;
    platform::UserNotificationCenter& center =
        notifications ? *notifications : platform::UserNotificationCenter::shared();
    center.post(platform::UserNotice{.identifier = "Registration",
                                     .title = std::string(title),
                                     .message = std::string(message),
                                     .defaultButton = "OK",
                                     .usesNotificationCenter = true},
                nullptr);

    if (soundID <= 0)
        return;
    platform::DeviceSupport& support = device ? *device : platform::DeviceSupport::shared();
    const bool sounds =
        support.isInternalInstall() ||
        prefs.copyValue("NotifySounds", kSVXConferencePreferencesDomain).asBool().value_or(false);
    if (!sounds)
        return;
    const auto tool = support.soundPlaybackToolPath();
    if (!tool) {
        SVX_LOG_DEFAULT(kLogCategory, "No sound tool to play sound %d", soundID);
        return;
    }
    // Started directly, never through a shell: the path is a setting and may hold any character.
    // The daemon may run as root: only a tool no other user can have put there or changed runs.
    auto started = platform::spawnDetachedTrustedProgram(*tool, {"-ssid", std::to_string(soundID)});
    if (!started && started.error().code() == ENOENT) {
        SVX_LOG_DEFAULT(kLogCategory, "No sound tool to play sound %d", soundID);
    } else if (!started) {
        SVX_LOG_ERROR(kLogCategory, "Could not start the sound tool %s: %@", tool->string(),
                      started.error().localizedDescription());
    }
}

void SVXRemoveAuthTokenForRegistration(SVXOrvaleRegistration* registration,
                                       platform::PasswordManager* passwords) {
    if (!registration)
        return;
    registration->setAuthenticationToken(std::nullopt);
    const std::string login = lowercased(strippedLogin(registration->email().value_or("")));
    platform::PasswordManager& manager = passwords ? *passwords : platform::PasswordManager::shared();
    // Made in place rather than on the manager's queue: a store still queued when a process ends
    // races its teardown, and this one local write is as brief as the record's own above.
    const auto removed = manager.setAuthTokenForUsername(login, registration->serviceType(), std::nullopt,
                                                         std::nullopt, std::nullopt, 0);
    SVX_LOG_DEFAULT(kLogCategory, "Successfully removed account auth token (%@:%@): %@", login,
                    registration->serviceType(), removed ? "YES" : "NO");
}

}  // namespace svx
