// The registration record: one registration of one service of this device with the identity
// directory, for one set of handles. The account that owns it, the registration controller, the
// centers and the registration blob share one object: "copying" a record means sharing it, so the
// class cannot be copied.
//
// Two secrets are never fields of a record: the auth token (for a phone-number record the SMS
// signature kept in the registration blob, for an account record the token the password manager
// keeps) and the SVX authentication certificate (kept in the blob under the record's SVX user ID).
// The record reaches both through its accessors, never stores them in its stored form and never
// shows more of them than whether they are present.
//
// A record is persisted as its stored dictionary (dictionaryRepresentation), inside the
// registration blob; initWithDictionary reads one back, checking every value's kind, since a
// stored blob is outside input.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/service_properties.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class DeviceSupport;
class MobileNetworkManager;
class PasswordManager;
}  // namespace platform

class SVXOrvaleRegistrationVelkorStore;

// The record's own registration state (not the account's status).
using SVXDRegistrationStatus = std::int64_t;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusFailed = -1;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusUnregistered = 0;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusWaitingForRestore = 1;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusWaitingForPushToken = 2;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusWaitingForAuthentication = 3;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusWaitingForAuthenticationResponse = 4;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusAuthenticating = 5;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusAuthenticated = 6;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusHTTPRegistering = 7;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusRegistered = 8;

// The status's name ("SVXDRegistrationStatusRegistered", …), for log lines.
std::string SVXStringFromSVXDRegistrationStatus(SVXDRegistrationStatus status);

// registrationType values.
inline constexpr std::int64_t kSVXOrvaleRegistrationTypePhoneNumber = 0;
inline constexpr std::int64_t kSVXOrvaleRegistrationTypeVqdID = 1;

// The alias that marks an Orvale-ID account as registered for its own sake
// (kSVXServiceDefaultsSentinelAlias) is a service default (daemon/core/service_properties.h).

// How long an account record's token read or write waits for the password manager; past it the
// read answers none, so a stuck credential store cannot hold the main thread for good.
inline constexpr std::chrono::milliseconds kSVXOrvaleRegistrationAuthTokenWait{5000};

// What a registration record calls out to. Each none: the process's own, looked up at every call.
struct SVXOrvaleRegistrationCollaborators {
    SVXOrvaleRegistrationVelkorStore* velkor = nullptr;
    platform::PasswordManager* passwordManager = nullptr;
    platform::DeviceSupport* deviceSupport = nullptr;
    platform::MobileNetworkManager* mobileNetwork = nullptr;
    std::chrono::milliseconds authTokenWait = kSVXOrvaleRegistrationAuthTokenWait;
};

class SVXOrvaleRegistration : public std::enable_shared_from_this<SVXOrvaleRegistration> {
  public:
    using Collaborators = SVXOrvaleRegistrationCollaborators;

    // A shorthand for readers' tests: the fields they read, set at once. Empty lists and byte
    // buffers stand for none.
    struct Fields {
        std::int64_t registrationType = kSVXOrvaleRegistrationTypePhoneNumber;
        std::optional<std::string> phoneNumber;
        std::vector<std::string> uris;  // each with its URI prefix
        std::optional<std::string> vqdHandle;
        platform::Value::Data registrationCert;
        platform::Value::Data pushToken;
        platform::Value::Array dependantRegistrations;
        std::optional<platform::Date> dependantRegistrationsTTL;
        std::vector<std::string> candidateEmails;
        SVXDRegistrationStatus registrationStatus = kSVXDRegistrationStatusUnregistered;
        std::string serviceIdentifier;
        std::string serviceType;
        std::optional<std::string> profileID;
    };

    // A new record: status 0, a new guid, everything else empty.
    SVXOrvaleRegistration() : SVXOrvaleRegistration(Collaborators{}) {}
    explicit SVXOrvaleRegistration(Collaborators collaborators);
    explicit SVXOrvaleRegistration(Fields fields, Collaborators collaborators = {});
    SVXOrvaleRegistration(const SVXOrvaleRegistration&) = delete;
    SVXOrvaleRegistration& operator=(const SVXOrvaleRegistration&) = delete;

    // A record read from its stored dictionary; none when `dictionary` is not a dictionary, is
    // empty, lacks a required key or holds a value of the wrong kind. May move a legacy SMS
    // signature or authentication certificate found in it into the blob.
    static std::shared_ptr<SVXOrvaleRegistration> initWithDictionary(const platform::Value& dictionary,
                                                                     Collaborators collaborators = {});
    // The stored dictionary; none while a field it needs is missing (a record that never completed
    // a registration has none). A record without a device name takes the device's name afterwards.
    std::optional<platform::Value::Dict> dictionaryRepresentation();

    // Stores the record in the blob (which shares it: a record not held by a shared_ptr is not
    // taken), or forgets it there; the result of the blob's operation.
    bool saveToVelkor();
    bool removeFromVelkor();

    // Equal: the same registration type, service type, push token, environment, device name, main
    // ID, URIs, candidate e-mails, confirmed e-mails, CDMA mark and registration certificate. A value
    // missing on both sides is equal, on one side only different.
    bool isEqual(const SVXOrvaleRegistration* other) const;
    friend bool operator==(const SVXOrvaleRegistration& a, const SVXOrvaleRegistration& b) {
        return a.isEqual(&b);
    }

    // One line for logs; secrets only as present or not.
    std::string description() const;

    // A record is shared, never duplicated: its copy is the record itself (none for a record that
    // no shared_ptr holds).
    std::shared_ptr<SVXOrvaleRegistration> copy() { return weak_from_this().lock(); }

    // --- fields ---
    const std::string& guid() const { return m_guid; }
    std::int64_t registrationType() const { return m_registrationType; }
    void setRegistrationType(std::int64_t type) { m_registrationType = type; }
    // Always the registration service type ("Quillo"), never a service's identifier: the blob's
    // lookups and every test on the type compare this one form. Given an identifier, the setter
    // keeps the type it stands for.
    const std::string& serviceType() const { return m_serviceType; }
    void setServiceType(std::string_view serviceType);
    const std::string& serviceIdentifier() const { return m_serviceIdentifier; }
    void setServiceIdentifier(std::string identifier) { m_serviceIdentifier = std::move(identifier); }
    SVXDRegistrationStatus registrationStatus() const { return m_registrationStatus; }
    void setRegistrationStatus(SVXDRegistrationStatus status) { m_registrationStatus = status; }

    const std::optional<std::string>& mainID() const { return m_mainID; }
    void setMainID(std::optional<std::string> mainID) { m_mainID = std::move(mainID); }
    // Both read and set the main ID.
    const std::optional<std::string>& phoneNumber() const { return m_mainID; }
    void setPhoneNumber(std::optional<std::string> number) { m_mainID = std::move(number); }
    const std::optional<std::string>& email() const { return m_mainID; }
    void setEmail(std::optional<std::string> email) { m_mainID = std::move(email); }

    const std::optional<std::string>& profileID() const { return m_profileID; }
    void setProfileID(std::optional<std::string> profileID) { m_profileID = std::move(profileID); }
    const std::optional<std::string>& svxUserID() const { return m_svxUserID; }
    void setSvxUserID(std::optional<std::string> userID) { m_svxUserID = std::move(userID); }
    const std::optional<std::string>& vqdHandle() const { return m_vqdHandle; }
    void setVqdHandle(std::optional<std::string> handle) { m_vqdHandle = std::move(handle); }
    // Empty when none.
    const platform::Value::Data& pushToken() const { return m_pushToken ? *m_pushToken : kNoData; }
    bool hasPushToken() const { return m_pushToken.has_value(); }
    void setPushToken(std::optional<platform::Value::Data> token) { m_pushToken = std::move(token); }
    const std::optional<std::string>& environment() const { return m_environment; }
    void setEnvironment(std::optional<std::string> environment) { m_environment = std::move(environment); }

    // Numbers (booleans count as numbers, as they do in a stored dictionary); a value of another
    // kind is taken as none.
    const std::optional<platform::Value>& applicationVersion() const { return m_applicationVersion; }
    void setApplicationVersion(std::optional<platform::Value> version);
    const std::optional<platform::Value>& SVXVersion() const { return m_SVXVersion; }
    void setSVXVersion(std::optional<platform::Value> version);
    const std::optional<platform::Value>& identityVersion() const { return m_identityVersion; }
    void setIdentityVersion(std::optional<platform::Value> version);
    // A number holding a boolean: the phone number was identified over a CDMA network.
    const std::optional<platform::Value>& isCDMA() const { return m_isCDMA; }
    void setIsCDMA(std::optional<platform::Value> cdma);

    const std::optional<std::string>& keyPairSignature() const { return m_keyPairSignature; }
    void setKeyPairSignature(std::optional<std::string> signature) {
        m_keyPairSignature = std::move(signature);
    }
    const std::optional<std::string>& deviceName() const { return m_deviceName; }
    void setDeviceName(std::optional<std::string> name) { m_deviceName = std::move(name); }
    const std::optional<std::string>& regionID() const { return m_regionID; }
    void setRegionID(std::optional<std::string> regionID) { m_regionID = std::move(regionID); }
    const std::optional<std::string>& regionBasePhoneNumber() const { return m_regionBasePhoneNumber; }
    void setRegionBasePhoneNumber(std::optional<std::string> number) {
        m_regionBasePhoneNumber = std::move(number);
    }
    const std::optional<platform::Value::Dict>& regionServerContext() const { return m_regionServerContext; }
    void setRegionServerContext(std::optional<platform::Value::Dict> context) {
        m_regionServerContext = std::move(context);
    }
    const std::optional<platform::Date>& registrationDate() const { return m_registrationDate; }
    void setRegistrationDate(std::optional<platform::Date> date) { m_registrationDate = date; }
    const std::optional<platform::Date>& nextRegistrationDate() const { return m_nextRegistrationDate; }
    void setNextRegistrationDate(std::optional<platform::Date> date) { m_nextRegistrationDate = date; }

    // Each with its URI prefix; empty when none.
    const std::vector<std::string>& uris() const { return m_uris ? *m_uris : kNoStrings; }
    bool hasUris() const { return m_uris.has_value(); }
    void setUris(std::optional<std::vector<std::string>> uris) { m_uris = std::move(uris); }
    // Empty when none.
    const platform::Value::Data& registrationCert() const {
        return m_registrationCert ? *m_registrationCert : kNoData;
    }
    bool hasRegistrationCert() const { return m_registrationCert.has_value(); }
    void setRegistrationCert(std::optional<platform::Value::Data> cert) {
        m_registrationCert = std::move(cert);
    }
    // The account's other devices as last fetched; empty when none.
    const platform::Value::Array& dependantRegistrations() const {
        return m_dependantRegistrations ? *m_dependantRegistrations : kNoArray;
    }
    // Whether a list was ever stored (an empty list counts), as opposed to none.
    bool hasDependantRegistrations() const { return m_dependantRegistrations.has_value(); }
    void setDependantRegistrations(std::optional<platform::Value::Array> registrations) {
        m_dependantRegistrations = std::move(registrations);
    }
    const std::optional<platform::Date>& dependantRegistrationsTTL() const {
        return m_dependantRegistrationsTTL;
    }
    void setDependantRegistrationsTTL(std::optional<platform::Date> ttl) {
        m_dependantRegistrationsTTL = ttl;
    }

    // Lower-cased, phone numbers without their formatting; empty when none (never an empty list).
    const std::vector<std::string>& candidateEmails() const {
        return m_candidateEmails ? *m_candidateEmails : kNoStrings;
    }
    bool hasCandidateEmails() const { return m_candidateEmails.has_value(); }
    void addCandidateEmail(std::string_view email);
    void removeCandidateEmail(std::string_view email);
    // None means not yet asked for.
    const std::optional<std::vector<std::string>>& vettedEmails() const { return m_vettedEmails; }
    void setVettedEmails(std::optional<std::vector<std::string>> emails) {
        m_vettedEmails = std::move(emails);
    }

    bool shouldRegisterUsingVqdHandle() const { return m_shouldRegisterUsingVqdHandle; }
    void setShouldRegisterUsingVqdHandle(bool value) { m_shouldRegisterUsingVqdHandle = value; }
    bool shouldAutoRegisterAllHandles() const { return m_shouldAutoRegisterAllHandles; }
    void setShouldAutoRegisterAllHandles(bool value) { m_shouldAutoRegisterAllHandles = value; }
    bool isDisabled() const { return m_isDisabled; }
    void setIsDisabled(bool value) { m_isDisabled = value; }
    bool runningSimpleAuthentication() const { return m_runningSimpleAuthentication; }
    void setRunningSimpleAuthentication(bool value) { m_runningSimpleAuthentication = value; }
    bool needsMigration() const { return m_needsMigration; }
    void setNeedsMigration(bool value) { m_needsMigration = value; }
    std::int64_t retries() const { return m_retries; }
    void setRetries(std::int64_t retries) { m_retries = retries; }
    const std::optional<platform::Value::Dict>& userInfo() const { return m_userInfo; }
    void setUserInfo(std::optional<platform::Value::Dict> info) { m_userInfo = std::move(info); }
    // The version-0 dictionary a record was upgraded from (its "signature" a byte buffer), or none.
    const std::optional<platform::Value>& migrationContext() const { return m_migrationContext; }
    void setMigrationContext(std::optional<platform::Value> context) {
        m_migrationContext = std::move(context);
    }
    // The ad-hoc services registered together with the record's own, in order; none until set.
    const std::optional<std::vector<std::string>>& adHocServiceNames() const { return m_adHocServiceNames; }
    void setAdHocServiceNames(std::optional<std::vector<std::string>> names) {
        m_adHocServiceNames = std::move(names);
    }

    // --- views ---
    // The plain IDs of the registered URIs; none without URIs.
    std::optional<std::vector<std::string>> confirmedEmails() const;
    // The main ID in the typed-ID form the servers use in pushes; none when the main ID is not of
    // the kind the registration type expects.
    std::optional<std::string> userID() const;
    // Removes every occurrence of `uri` (exact); whether there was one.
    bool removeBinding(std::string_view uri);

    // --- secrets ---
    // An account record's read and write block the calling thread until the password manager has
    // answered on a thread of its own, for at most the collaborators' wait (then the read answers
    // none); the read may fill in an empty self handle and profile ID from what it keeps.
    std::optional<std::string> authenticationToken();
    void setAuthenticationToken(const std::optional<std::string>& token);
    std::optional<platform::Value::Data> authenticationCert() const;
    void setAuthenticationCert(const std::optional<platform::Value::Data>& cert);

    // --- rules ---
    // The e-mail IDs to register (account records): none when nothing was gathered.
    std::optional<std::vector<std::string>> emailsToRegister() const;
    bool hasSentinel() const;
    bool canRegister() const;
    bool canSendRegistration() const;

  private:
    static const platform::Value::Data kNoData;
    static const std::vector<std::string> kNoStrings;
    static const platform::Value::Array kNoArray;

    SVXOrvaleRegistrationVelkorStore* velkor() const;
    platform::PasswordManager& passwordManager() const;
    platform::DeviceSupport& deviceSupport() const;
    platform::MobileNetworkManager& mobileNetwork() const;
    bool canRegister(bool forSending) const;
    std::optional<std::string> lowercasedEmail() const;

    Collaborators m_collaborators;
    std::string m_guid;
    std::int64_t m_registrationType = kSVXOrvaleRegistrationTypePhoneNumber;
    std::string m_serviceType;
    std::string m_serviceIdentifier;
    SVXDRegistrationStatus m_registrationStatus = kSVXDRegistrationStatusUnregistered;
    std::optional<std::string> m_mainID;
    std::optional<std::string> m_profileID;
    std::optional<std::string> m_svxUserID;
    std::optional<std::string> m_vqdHandle;
    std::optional<platform::Value::Data> m_pushToken;
    std::optional<std::string> m_environment;
    std::optional<platform::Value> m_applicationVersion;
    std::optional<platform::Value> m_SVXVersion;
    std::optional<platform::Value> m_identityVersion;
    std::optional<std::string> m_keyPairSignature;
    std::optional<platform::Value> m_isCDMA;
    std::optional<std::string> m_deviceName;
    std::optional<std::string> m_regionID;
    std::optional<std::string> m_regionBasePhoneNumber;
    std::optional<platform::Value::Dict> m_regionServerContext;
    std::optional<platform::Date> m_registrationDate;
    std::optional<platform::Date> m_nextRegistrationDate;
    std::optional<std::vector<std::string>> m_uris;
    std::optional<platform::Value::Data> m_registrationCert;
    std::optional<platform::Value::Array> m_dependantRegistrations;
    std::optional<platform::Date> m_dependantRegistrationsTTL;
    std::optional<std::vector<std::string>> m_candidateEmails;
    std::optional<std::vector<std::string>> m_vettedEmails;
    bool m_shouldRegisterUsingVqdHandle = false;
    bool m_shouldAutoRegisterAllHandles = false;
    bool m_isDisabled = false;
    bool m_runningSimpleAuthentication = false;
    bool m_needsMigration = false;
    std::int64_t m_retries = 0;
    std::optional<platform::Value::Dict> m_userInfo;
    std::optional<platform::Value> m_migrationContext;
    std::optional<std::vector<std::string>> m_adHocServiceNames;
};

}  // namespace svx
