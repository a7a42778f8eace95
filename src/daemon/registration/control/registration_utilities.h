// Plain functions shared by the registration code: the registration service types and what
// belongs to each, the auth ID that identity-server requests carry, the removal of a record's auth
// token and the alert that registration posts about notable events. None keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace svx {

namespace platform {
class CredentialStore;
class DeviceSupport;
class PasswordManager;
class Preferences;
class UserNotificationCenter;
}  // namespace platform

class SVXOrvaleRegistration;

// The registration service types (a record's serviceType). Zelkin service types are the
// identifiers that begin with kSVXZelkinServiceTypePrefix.
inline constexpr const char* SVXRegistrationServiceTypeQuillo = "Quillo";    // text messaging
inline constexpr const char* SVXRegistrationServiceTypeVistro = "Vistro";    // video calling
inline constexpr const char* SVXRegistrationServiceTypeCalling = "Calling";  // audio calling
inline constexpr const char* SVXRegistrationServiceTypeScreenSharing = "ScreenSharing";
inline constexpr const char* kSVXZelkinServiceTypePrefix = "com.orvale.private.zelkin";

// Compared ignoring case.
bool SVXIsQuilloRegistrationServiceType(std::string_view serviceType);
bool SVXIsVistroRegistrationServiceType(std::string_view serviceType);
bool SVXIsCallingRegistrationServiceType(std::string_view serviceType);
bool SVXIsScreenSharingRegistrationServiceType(std::string_view serviceType);
bool SVXIsZelkinRegistrationServiceType(std::string_view serviceType);

// "phone-number" for a phone-number record type, "vqd-id" for an account record type, none
// otherwise: completes the bag key of the SVX authentication request.
std::optional<std::string> SVXAuthenticationRealmForRegistrationType(std::int64_t registrationType);
// The identity server's service identifier; a service type it does not know comes back as is.
std::string SVXServiceIdentifierForServiceType(std::string_view serviceType);
// The capability domain; a service type it does not know comes back as is.
std::string SVXCapabilitiesDomainForServiceType(std::string_view serviceType);
// The registration service type a service's identifier stands for (the reverse of
// SVXServiceIdentifierForServiceType); one of those types in any case comes back in its own
// spelling; anything else comes back as is.
std::string SVXRegistrationServiceTypeForString(std::string_view serviceNameOrType);
// The name the password manager keeps a service's passwords and tokens under: requests name the
// service by its identifier, records by their registration type, and both must meet one item.
std::string SVXPasswordManagerServiceKey(std::string_view serviceNameOrType);

// Where the device's client identifier is kept. Nothing in this system writes it; the account
// name is the one a provisioning tool would use, and any other is found as well.
inline constexpr const char* kSVXOrvaleIDClientIdentifierService = "OrvaleIDClientIdentifier";
inline constexpr const char* kSVXOrvaleIDClientIdentifierAccount = "ClientIdentifier";
// The stored client identifier as text: the first item of its service, whatever its account;
// none when there is none or it cannot be read. `store` none: the process's.
std::optional<std::string> SVXCopyOrvaleIDClientIdentifier(platform::CredentialStore* store = nullptr);
// The auth ID identity-server requests carry: the client identifier when it is not empty, else
// "t:" and the upper-case hexadecimal SHA-1 of the record's push token (of no bytes, when it has
// none).
std::string SVXVqdAuthID(const SVXOrvaleRegistration& registration,
                         platform::CredentialStore* store = nullptr);

// The preferences domain of the registration alert switches.
inline constexpr const char* kSVXConferencePreferencesDomain = "com.orvale.conference";

// Logs "title - message"; when forced, or when "NotifySMS" is on, shows the user an alert with
// that title and message and an "OK" button. After showing it, a sound ID above 0 is played on an
// internal install or when "NotifySounds" is on: the install's sound tool (the device's
// soundPlaybackToolPath) is started with "-ssid" and the number, not waited for, when no user but
// root and the daemon's could have changed it or its directory (platform::spawnDetachedTrustedProgram).
// No tool set, none at its path, or one refused: a log line and no sound. None of the pointers
// given: the process's.
void SVXPostRegistrationAlert(bool force, std::string_view title, std::string_view message,
                              std::int64_t soundID, platform::Preferences* preferences = nullptr,
                              platform::UserNotificationCenter* notifications = nullptr,
                              platform::DeviceSupport* device = nullptr);

// Clears the record's auth token and has the password manager forget the token it keeps for the
// record's login (stripped, lower-cased) and service type. Nothing for no record. Whether the
// password manager managed is only logged: the caller is not told. `passwords` none: the
// process's.
void SVXRemoveAuthTokenForRegistration(SVXOrvaleRegistration* registration,
                                       platform::PasswordManager* passwords = nullptr);

// The conference domain's switches as the heartbeats read them (the process's preferences when
// none given). A boolean switch is on when it is true or a non-zero number; an integer setting is
// an integer or the whole part of a real, within 32 bits. Anything else, or nothing, is off / 0.
bool SVXConferenceBoolForKey(std::string_view key, platform::Preferences* preferences = nullptr);
std::int64_t SVXConferenceIntForKey(std::string_view key, platform::Preferences* preferences = nullptr);
// The interval a random heartbeat override uses for a random value: the unsigned remainder keeps it
// within 70..299 s, never negative.
constexpr int SVXRandomHeartbeatOverrideSeconds(std::uint32_t random) {
    return static_cast<int>(70 + random % 230);
}

}  // namespace svx
