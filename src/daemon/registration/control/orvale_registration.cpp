#include "daemon/registration/control/orvale_registration.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "daemon/registration/control/orvale_registration_velkor_store.h"
#include "daemon/registration/control/registration_utilities.h"
#include "platform/address_format.h"
#include "platform/device_support.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/mobile_network_manager.h"
#include "platform/password_manager.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

using platform::Value;

const Value::Data SVXOrvaleRegistration::kNoData;
const std::vector<std::string> SVXOrvaleRegistration::kNoStrings;
const Value::Array SVXOrvaleRegistration::kNoArray;

namespace {

constexpr const char* kLogCategory = "Registration";

// Keys of the stored dictionary.
constexpr const char* kPushTokenKey = "push-token";
constexpr const char* kRegistrationDateKey = "registration-date";
constexpr const char* kNextRegistrationDateKey = "next-registration-date";
constexpr const char* kInvitationVersionKey = "invitation-version";
constexpr const char* kSVXVersionKey = "svx-version";
constexpr const char* kIdentityVersionKey = "identity-version";
constexpr const char* kCDMAKey = "cdma";
constexpr const char* kKeyPairSignatureKey = "identity-rsa-pair-signature";
constexpr const char* kEnvironmentKey = "environment";
constexpr const char* kMainIDKey = "main-id";
constexpr const char* kProfileIDKey = "profile-id";
constexpr const char* kDeviceNameKey = "device-name";
constexpr const char* kRegionIDKey = "region-id";
constexpr const char* kRegionBasePhoneNumberKey = "region-base-phone-number";
constexpr const char* kRegionServerContextKey = "region-server-context";
constexpr const char* kDependantRegistrationsKey = "dependant-registrations";
constexpr const char* kSelfHandleKey = "self-handle";
constexpr const char* kDependantRegistrationsTTLKey = "dependant-registrations-ttl";
constexpr const char* kURIsKey = "uris";
constexpr const char* kSVXUserIDKey = "svx-user-id";
constexpr const char* kRegistrationCertKey = "svx-registration-cert";
constexpr const char* kAuthenticationCertKey = "svx-authentication-cert";
constexpr const char* kAuthTokenKey = "auth-token";
constexpr const char* kTypeKey = "type";
constexpr const char* kServiceKey = "service";
constexpr const char* kServiceIdentifierKey = "service-identifier";
constexpr const char* kBindingsKey = "bindings";
constexpr const char* kLegacyCertKey = "cert";

constexpr const char* kPresentText = "<present>";

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

using platform::equalsIgnoringCase;

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// A stored "number" is whatever the device's number class holds, booleans included.
bool isNumberKind(const Value& value) {
    return value.isNumber() || value.kind() == Value::Kind::Bool;
}

std::int64_t integerValue(const Value& value) {
    if (auto b = value.asBool())
        return *b ? 1 : 0;
    if (auto i = value.asInt())
        return *i;
    if (auto u = value.asUInt())
        return static_cast<std::int64_t>(*u);
    if (auto r = value.asReal())
        return static_cast<std::int64_t>(*r);
    return 0;
}

std::optional<Value> numberOrNone(std::optional<Value> value) {
    if (value && !isNumberKind(*value))
        return std::nullopt;
    return value;
}

const char* kindName(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return "Null";
        case Value::Kind::Bool:
            return "Boolean";
        case Value::Kind::Int:
        case Value::Kind::UInt:
        case Value::Kind::Real:
            return "Number";
        case Value::Kind::String:
            return "String";
        case Value::Kind::Data:
            return "Data";
        case Value::Kind::Date:
            return "Date";
        case Value::Kind::Array:
            return "Array";
        case Value::Kind::Dict:
            return "Dictionary";
    }
    return "Unknown";
}

// The plain ID of a URI: without its "mailto:" or "tel:" prefix.
std::string idFromURI(std::string_view uri) {
    for (std::string_view prefix : {std::string_view("mailto:"), std::string_view("tel:")})
        if (hasPrefixIgnoringCase(uri, prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

enum class IDKind { PhoneNumber = 0, Email = 1, Other = 2 };

IDKind bestGuessIDKind(std::string_view id) {
    const std::string plain = idFromURI(id);
    if (platform::isPhoneNumberAddress(plain))
        return IDKind::PhoneNumber;
    if (plain.find('@') != std::string::npos)
        return IDKind::Email;
    return IDKind::Other;
}

std::string typedID(std::string_view id, IDKind kind) {
    const std::string plain = idFromURI(id);
    return (kind == IDKind::PhoneNumber ? "tel:" : "mailto:") + plain;
}

// What a candidate address is kept as: phone numbers without their formatting, all lower-cased.
std::string candidateForm(std::string_view email) {
    std::string form = platform::isPhoneNumberAddress(email) ? platform::stripFormattingFromAddress(email)
                                                             : std::string(email);
    return lowercased(form);
}

std::string loggingText(const std::vector<std::string>& list) {
    Value::Array values(list.begin(), list.end());
    return Value(std::move(values)).description();
}

std::string loggingText(const std::optional<std::vector<std::string>>& list) {
    return list ? loggingText(*list) : std::string("(null)");
}

// Reads a dictionary's values, checking each one's kind; the first wrong kind or missing required
// key spoils the whole read.
class DictionaryReader {
  public:
    explicit DictionaryReader(const Value::Dict& dict) : m_dict(dict) {}

    bool ok() const { return m_ok; }

    // The value under `key` when it is present and `isKind` accepts it. A required key that is
    // missing, or a value of another kind, fails the read.
    const Value* read(const char* key, bool required, const std::function<bool(const Value&)>& isKind,
                      bool loggable = true) {
        if (!m_ok)
            return nullptr;
        auto it = m_dict.find(key);
        if (it == m_dict.end() || it->second.isNull()) {
            if (required) {
                SVX_LOG_DEFAULT(kLogCategory, "  Missing required key %@ in stored registration", key);
                m_ok = false;
            }
            return nullptr;
        }
        const Value& value = it->second;
        if (platform::Log::shouldLog(platform::LogLevel::Debug)) {
            std::string shown;
            if (!loggable)
                shown = platform::kRedactedText;
            else if (value.kind() == Value::Kind::Data || value.kind() == Value::Kind::Array)
                shown = platform::format("<%zu entries>", value.size());
            else
                shown = value.description();
            SVX_LOG_DEBUG(kLogCategory, "  Read %@: %@  (Class: %@)", key, shown, kindName(value));
        }
        if (!isKind(value)) {
            SVX_LOG_DEFAULT(kLogCategory, "  Value of %@ in stored registration is a %@, not usable", key,
                            kindName(value));
            m_ok = false;
            return nullptr;
        }
        return &value;
    }

    std::optional<std::string> string(const char* key, bool required = false, bool loggable = true) {
        const Value* v = read(
            key, required, [](const Value& x) { return x.asString() != nullptr; }, loggable);
        return v ? std::optional<std::string>(*v->asString()) : std::nullopt;
    }
    std::optional<Value::Data> data(const char* key, bool required = false) {
        const Value* v = read(key, required, [](const Value& x) { return x.asData() != nullptr; });
        return v ? std::optional<Value::Data>(*v->asData()) : std::nullopt;
    }
    std::optional<platform::Date> date(const char* key) {
        const Value* v = read(key, false, [](const Value& x) { return x.asDate().has_value(); });
        return v ? v->asDate() : std::nullopt;
    }
    std::optional<Value> number(const char* key, bool required = false) {
        const Value* v = read(key, required, isNumberKind);
        return v ? std::optional<Value>(*v) : std::nullopt;
    }
    std::optional<Value::Dict> dict(const char* key) {
        const Value* v = read(key, false, [](const Value& x) { return x.asDict() != nullptr; });
        return v ? std::optional<Value::Dict>(*v->asDict()) : std::nullopt;
    }
    std::optional<Value::Array> array(const char* key) {
        const Value* v = read(key, false, [](const Value& x) { return x.asArray() != nullptr; });
        return v ? std::optional<Value::Array>(*v->asArray()) : std::nullopt;
    }
    // A list whose every element is a string.
    std::optional<std::vector<std::string>> strings(const char* key) {
        const Value* v = read(key, false, [](const Value& x) {
            if (!x.asArray())
                return false;
            return std::all_of(x.asArray()->begin(), x.asArray()->end(),
                               [](const Value& e) { return e.asString() != nullptr; });
        });
        if (!v)
            return std::nullopt;
        std::vector<std::string> out;
        for (const Value& e : *v->asArray())
            out.push_back(*e.asString());
        return out;
    }

  private:
    const Value::Dict& m_dict;
    bool m_ok = true;
};

}  // namespace

std::string SVXStringFromSVXDRegistrationStatus(SVXDRegistrationStatus status) {
    switch (status) {
        case kSVXDRegistrationStatusFailed:
            return "SVXDRegistrationStatusFailed";
        case kSVXDRegistrationStatusUnregistered:
            return "SVXDRegistrationStatusUnregistered";
        case kSVXDRegistrationStatusWaitingForRestore:
            return "SVXDRegistrationStatusWaitingForRestore";
        case kSVXDRegistrationStatusWaitingForPushToken:
            return "SVXDRegistrationStatusWaitingForPushToken";
        case kSVXDRegistrationStatusWaitingForAuthentication:
            return "SVXDRegistrationStatusWaitingForAuthentication";
        case kSVXDRegistrationStatusWaitingForAuthenticationResponse:
            return "SVXDRegistrationStatusWaitingForAuthenticationResponse";
        case kSVXDRegistrationStatusAuthenticating:
            return "SVXDRegistrationStatusAuthenticating";
        case kSVXDRegistrationStatusAuthenticated:
            return "SVXDRegistrationStatusAuthenticated";
        case kSVXDRegistrationStatusHTTPRegistering:
            return "SVXDRegistrationStatusHTTPRegistering";
        case kSVXDRegistrationStatusRegistered:
            return "SVXDRegistrationStatusRegistered";
        default:
            return "Status name no found for SVXDRegistrationStatus";
    }
}

SVXOrvaleRegistration::SVXOrvaleRegistration(Collaborators collaborators)
    : m_collaborators(collaborators), m_guid(platform::UUID::random().string()) {}

SVXOrvaleRegistration::SVXOrvaleRegistration(Fields fields, Collaborators collaborators)
    : SVXOrvaleRegistration(collaborators) {
    m_registrationType = fields.registrationType;
    m_mainID = std::move(fields.phoneNumber);
    if (!fields.uris.empty())
        m_uris = std::move(fields.uris);
    m_vqdHandle = std::move(fields.vqdHandle);
    if (!fields.registrationCert.empty())
        m_registrationCert = std::move(fields.registrationCert);
    if (!fields.pushToken.empty())
        m_pushToken = std::move(fields.pushToken);
    if (!fields.dependantRegistrations.empty())
        m_dependantRegistrations = std::move(fields.dependantRegistrations);
    m_dependantRegistrationsTTL = fields.dependantRegistrationsTTL;
    for (const auto& email : fields.candidateEmails)
        addCandidateEmail(email);
    m_registrationStatus = fields.registrationStatus;
    m_serviceIdentifier = std::move(fields.serviceIdentifier);
    setServiceType(fields.serviceType);
    m_profileID = std::move(fields.profileID);
}

void SVXOrvaleRegistration::setServiceType(std::string_view serviceType) {
    m_serviceType = SVXRegistrationServiceTypeForString(serviceType);
}

SVXOrvaleRegistrationVelkorStore* SVXOrvaleRegistration::velkor() const {
    SVXOrvaleRegistrationVelkorStore* store =
        m_collaborators.velkor ? m_collaborators.velkor : SVXOrvaleRegistrationVelkorStore::shared();
    if (!store)
        SVX_LOG_FAULT(kLogCategory, "No registration store installed, cannot reach the stored secrets of %@",
                      m_guid);
    return store;
}

platform::PasswordManager& SVXOrvaleRegistration::passwordManager() const {
    return m_collaborators.passwordManager ? *m_collaborators.passwordManager
                                           : platform::PasswordManager::shared();
}

platform::DeviceSupport& SVXOrvaleRegistration::deviceSupport() const {
    return m_collaborators.deviceSupport ? *m_collaborators.deviceSupport : platform::DeviceSupport::shared();
}

platform::MobileNetworkManager& SVXOrvaleRegistration::mobileNetwork() const {
    return m_collaborators.mobileNetwork ? *m_collaborators.mobileNetwork
                                         : platform::MobileNetworkManager::shared();
}

void SVXOrvaleRegistration::setApplicationVersion(std::optional<Value> version) {
    m_applicationVersion = numberOrNone(std::move(version));
}
void SVXOrvaleRegistration::setSVXVersion(std::optional<Value> version) {
    m_SVXVersion = numberOrNone(std::move(version));
}
void SVXOrvaleRegistration::setIdentityVersion(std::optional<Value> version) {
    m_identityVersion = numberOrNone(std::move(version));
}
void SVXOrvaleRegistration::setIsCDMA(std::optional<Value> cdma) {
    m_isCDMA = numberOrNone(std::move(cdma));
}

// --- stored form ---

std::shared_ptr<SVXOrvaleRegistration> SVXOrvaleRegistration::initWithDictionary(
    const Value& dictionary, Collaborators collaborators) {
    const Value::Dict* dict = dictionary.asDict();
    if (!dict || dict->empty())
        return nullptr;
    auto record = std::make_shared<SVXOrvaleRegistration>(collaborators);
    DictionaryReader in(*dict);

    record->m_pushToken = in.data(kPushTokenKey, true);
    record->m_registrationDate = in.date(kRegistrationDateKey);
    record->m_nextRegistrationDate = in.date(kNextRegistrationDateKey);
    record->m_applicationVersion = in.number(kInvitationVersionKey, true);
    record->m_SVXVersion = in.number(kSVXVersionKey);
    record->m_identityVersion = in.number(kIdentityVersionKey);
    record->m_isCDMA = in.number(kCDMAKey);
    record->m_keyPairSignature = in.string(kKeyPairSignatureKey);
    record->m_environment = in.string(kEnvironmentKey, true);
    record->m_mainID = in.string(kMainIDKey, true);
    record->m_profileID = in.string(kProfileIDKey);
    record->m_deviceName = in.string(kDeviceNameKey);
    record->m_regionID = in.string(kRegionIDKey);
    record->m_regionBasePhoneNumber = in.string(kRegionBasePhoneNumberKey);
    record->m_regionServerContext = in.dict(kRegionServerContextKey);
    record->m_dependantRegistrations = in.array(kDependantRegistrationsKey);
    record->m_vqdHandle = in.string(kSelfHandleKey);
    record->m_dependantRegistrationsTTL = in.date(kDependantRegistrationsTTLKey);
    record->m_uris = in.strings(kURIsKey);
    record->m_svxUserID = in.string(kSVXUserIDKey);
    record->m_registrationCert = in.data(kRegistrationCertKey);
    const std::optional<Value::Data> authenticationCert = in.data(kAuthenticationCertKey);
    const std::optional<std::string> authToken = in.string(kAuthTokenKey, false, false);
    const std::optional<Value> type = in.number(kTypeKey, true);
    const std::optional<std::string> service = in.string(kServiceKey, true);
    const std::optional<std::string> serviceIdentifier = in.string(kServiceIdentifierKey);
    if (!in.ok())
        return nullptr;

    record->m_registrationType = integerValue(*type);
    record->setServiceType(*service);
    record->m_serviceIdentifier = serviceIdentifier.value_or("");
    // The service type's own identifier stands in for a missing one.
    if (record->m_serviceIdentifier.empty() && !record->m_serviceType.empty())
        record->m_serviceIdentifier = SVXServiceIdentifierForServiceType(record->m_serviceType);

    // A certificate without the URIs it was issued for registers nothing.
    if (!record->m_uris || record->m_uris->empty())
        record->m_registrationCert.reset();

    if (record->m_registrationCert) {
        record->m_registrationStatus = kSVXDRegistrationStatusRegistered;
    } else {
        // The legacy layout: registered when it has its certificate and bindings; neither is kept,
        // the record registers again.
        const std::optional<Value::Array> bindings = in.array(kBindingsKey);
        const std::optional<Value::Data> legacyCert = in.data(kLegacyCertKey);
        if (!in.ok())
            return nullptr;
        if (legacyCert && bindings && !bindings->empty()) {
            record->m_needsMigration = true;
            record->m_registrationStatus = kSVXDRegistrationStatusRegistered;
        }
    }

    SVXOrvaleRegistrationVelkorStore* store = nullptr;
    const bool hasToken = authToken && !authToken->empty();
    const bool hasCert = authenticationCert && !authenticationCert->empty() && !isEmpty(record->m_svxUserID);
    if (record->m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber || hasCert)
        store = record->velkor();

    if (record->m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber && store) {
        std::optional<std::string> storedMainID;
        const std::optional<std::string> stored = store->smsSignatureAndMainID(&storedMainID);
        const bool haveStored = stored && !stored->empty();
        if (hasToken) {
            if (haveStored) {
                if (!isEmpty(storedMainID))
                    record->m_mainID = storedMainID;
                SVX_LOG_DEFAULT(kLogCategory, "*** No need to migrate SMS auth token, we already have one");
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "Migrating SMS auth token for main ID: %@", record->m_mainID);
                store->setSMSSignature(authToken, record->m_mainID);
            }
        } else if (haveStored) {
            if (!isEmpty(storedMainID))
                record->m_mainID = storedMainID;
            SVX_LOG_DEFAULT(kLogCategory, "Using the stored SMS signature, for main ID: %@",
                            record->m_mainID);
        } else {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "******** We're missing an SMS auth token, this will SMS migration register ******** ");
        }
    }

    SVX_LOG_DEFAULT(kLogCategory, "Loaded auth cert: %@    ID: %@",
                    authenticationCert ? kPresentText : "(null)", record->m_svxUserID);
    if (hasCert && store) {
        const auto existing = store->authenticationCertForID(*record->m_svxUserID);
        if (!existing || existing->empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "Migrating auth cert for SVX User ID: %@", record->m_svxUserID);
            store->setAuthenticationCert(authenticationCert, *record->m_svxUserID);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Not migrating cert for user ID, we already have one: %@",
                            record->m_svxUserID);
        }
    }
    return record;
}

std::optional<Value::Dict> SVXOrvaleRegistration::dictionaryRepresentation() {
    const std::pair<const char*, bool> required[] = {
        {kRegistrationCertKey, m_registrationCert.has_value()},
        {kPushTokenKey, m_pushToken.has_value()},
        {kMainIDKey, m_mainID.has_value()},
        {kRegistrationDateKey, m_registrationDate.has_value()},
        {kInvitationVersionKey, m_applicationVersion.has_value()},
        {kSVXVersionKey, m_SVXVersion.has_value()},
        {kIdentityVersionKey, m_identityVersion.has_value()},
        {kEnvironmentKey, m_environment.has_value()},
        {kTypeKey, true},
        {kServiceKey, !m_serviceType.empty()},
    };
    for (const auto& [key, present] : required) {
        if (!present) {
            SVX_LOG_DEFAULT("Velkor", "velkorDictionary: nil %@", key);
            return std::nullopt;
        }
    }

    Value::Dict out;
    auto put = [&out](const char* key, const auto& value) {
        if (value)
            out[key] = Value(*value);
    };
    put(kPushTokenKey, m_pushToken);
    put(kRegistrationDateKey, m_registrationDate);
    put(kNextRegistrationDateKey, m_nextRegistrationDate);
    put(kInvitationVersionKey, m_applicationVersion);
    put(kSVXVersionKey, m_SVXVersion);
    put(kIdentityVersionKey, m_identityVersion);
    if (m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber)
        put(kCDMAKey, m_isCDMA);
    put(kKeyPairSignatureKey, m_keyPairSignature);
    put(kEnvironmentKey, m_environment);
    put(kMainIDKey, m_mainID);
    put(kProfileIDKey, m_profileID);
    put(kDeviceNameKey, m_deviceName);
    put(kRegionIDKey, m_regionID);
    put(kRegionBasePhoneNumberKey, m_regionBasePhoneNumber);
    put(kRegionServerContextKey, m_regionServerContext);
    put(kDependantRegistrationsKey, m_dependantRegistrations);
    put(kSelfHandleKey, m_vqdHandle);
    put(kDependantRegistrationsTTLKey, m_dependantRegistrationsTTL);
    if (m_uris)
        out[kURIsKey] = Value(Value::Array(m_uris->begin(), m_uris->end()));
    put(kSVXUserIDKey, m_svxUserID);
    put(kRegistrationCertKey, m_registrationCert);
    out[kTypeKey] = Value(static_cast<long long>(m_registrationType));
    out[kServiceKey] = Value(m_serviceType);
    if (!m_serviceIdentifier.empty())
        out[kServiceIdentifierKey] = Value(m_serviceIdentifier);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Warning, missing %@ in %@", kServiceIdentifierKey,
                        "SVXOrvaleRegistration");

    // The name goes with the next stored form, not this one.
    if (!m_deviceName)
        m_deviceName = deviceSupport().deviceName();
    return out;
}

bool SVXOrvaleRegistration::saveToVelkor() {
    auto self = weak_from_this().lock();
    SVXOrvaleRegistrationVelkorStore* store = velkor();
    if (!self || !store)
        return false;
    return store->addRegistration(self);
}

bool SVXOrvaleRegistration::removeFromVelkor() {
    SVXOrvaleRegistrationVelkorStore* store = velkor();
    return store && store->removeRegistration(*this);
}

// --- equality and description ---

bool SVXOrvaleRegistration::isEqual(const SVXOrvaleRegistration* other) const {
    if (other == this)
        return true;
    if (!other)
        return false;
    const auto cdma = [](const std::optional<Value>& v) { return v ? integerValue(*v) : 0; };
    return m_registrationType == other->m_registrationType && m_serviceType == other->m_serviceType &&
           m_pushToken == other->m_pushToken && m_environment == other->m_environment &&
           m_deviceName == other->m_deviceName && m_mainID == other->m_mainID && m_uris == other->m_uris &&
           m_candidateEmails == other->m_candidateEmails && confirmedEmails() == other->confirmedEmails() &&
           cdma(m_isCDMA) == cdma(other->m_isCDMA) && m_registrationCert == other->m_registrationCert;
}

std::string SVXOrvaleRegistration::description() const {
    // The authentication certificate is read from the store only to say whether there is one.
    const auto authenticationCert = isEmpty(m_svxUserID) ? std::nullopt : this->authenticationCert();
    const std::string pushToken =
        m_pushToken ? platform::format("<%zu bytes>", m_pushToken->size()) : "(null)";
    return platform::format(
        "Registration info (%p): [Registered: %@] [Type: %@] [Device Name: %@] [Service Type: %@] [Env: %@] "
        "[Main ID: %@] [Phone Number: %@] [OrvaleID: %@] [UserID: %@] [C2K: %@] [Push Token: %@] [Region ID: "
        "%@] "
        "[Base Number: %@] [URIs: %@] [Candidates: %@] [Auth Cert: %@] [Reg Cert: %@] [Profile ID: %@] "
        "[Auth User ID: %@] [Heartbeat Date: %@]",
        this, m_registrationStatus == kSVXDRegistrationStatusRegistered ? "YES" : "NO",
        m_registrationType == kSVXOrvaleRegistrationTypeVqdID ? "OrvaleID" : "Phone Number", m_deviceName,
        m_serviceType, m_environment, m_mainID, phoneNumber(), email(), userID(), m_isCDMA ? "YES" : "NO",
        pushToken, m_regionID, m_regionBasePhoneNumber, loggingText(m_uris), loggingText(m_candidateEmails),
        authenticationCert ? kPresentText : "(null)", m_registrationCert ? kPresentText : "(null)",
        m_profileID, m_svxUserID,
        m_nextRegistrationDate ? Value(*m_nextRegistrationDate).description() : std::string("(null)"));
}

// --- views ---

std::optional<std::vector<std::string>> SVXOrvaleRegistration::confirmedEmails() const {
    if (!m_uris)
        return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& uri : *m_uris)
        ids.push_back(idFromURI(uri));
    return ids;
}

std::optional<std::string> SVXOrvaleRegistration::userID() const {
    if (!m_mainID)
        return std::nullopt;
    const IDKind kind = bestGuessIDKind(*m_mainID);
    if (m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber && kind == IDKind::PhoneNumber)
        return typedID(*m_mainID, kind);
    if (m_registrationType == kSVXOrvaleRegistrationTypeVqdID && kind == IDKind::Email)
        return typedID(*m_mainID, kind);
    return std::nullopt;
}

bool SVXOrvaleRegistration::removeBinding(std::string_view uri) {
    if (!m_uris || std::find(m_uris->begin(), m_uris->end(), uri) == m_uris->end())
        return false;
    std::vector<std::string> remaining = *m_uris;
    std::erase(remaining, std::string(uri));
    m_uris = std::move(remaining);
    return true;
}

void SVXOrvaleRegistration::addCandidateEmail(std::string_view email) {
    const std::string form = candidateForm(email);
    if (!m_candidateEmails)
        m_candidateEmails.emplace();
    if (std::find(m_candidateEmails->begin(), m_candidateEmails->end(), form) == m_candidateEmails->end())
        m_candidateEmails->push_back(form);
}

void SVXOrvaleRegistration::removeCandidateEmail(std::string_view email) {
    if (!m_candidateEmails)
        return;
    std::erase(*m_candidateEmails, candidateForm(email));
    if (m_candidateEmails->empty())
        m_candidateEmails.reset();
}

// --- secrets ---

std::optional<std::string> SVXOrvaleRegistration::lowercasedEmail() const {
    return m_mainID ? std::optional<std::string>(lowercased(*m_mainID)) : std::nullopt;
}

std::optional<std::string> SVXOrvaleRegistration::authenticationToken() {
    if (m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber) {
        SVXOrvaleRegistrationVelkorStore* store = velkor();
        if (!store)
            return std::nullopt;
        auto signature = store->smsSignatureAndMainID(nullptr);
        SVX_LOG_DEBUG(kLogCategory, "Returning SMS authentication token (%@) for: %@",
                      signature ? kPresentText : "(null)", m_mainID);
        return signature;
    }
    const auto login = lowercasedEmail();
    if (!login)
        return std::nullopt;
    struct Answer {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        std::optional<platform::PasswordManager::AuthToken> kept;
        std::string account;
        std::string service;
    };
    // Shared with the completion, which may still come after the wait was given up.
    auto answer = std::make_shared<Answer>();
    const std::optional<std::string_view> profileID =
        m_profileID ? std::optional<std::string_view>(*m_profileID) : std::nullopt;
    passwordManager().fetchAuthTokenForUsername(
        *login, m_serviceType, profileID, true,
        [answer](const std::string& account, const std::string& service,
                 const std::optional<platform::PasswordManager::AuthToken>& kept) {
            std::lock_guard lock(answer->mutex);
            answer->kept = kept;
            answer->account = account;
            answer->service = service;
            answer->answered = true;
            answer->done.notify_all();
        });
    std::optional<platform::PasswordManager::AuthToken> kept;
    std::string account;
    std::string service;
    {
        std::unique_lock lock(answer->mutex);
        if (!answer->done.wait_for(lock, m_collaborators.authTokenWait, [&] { return answer->answered; })) {
            SVX_LOG_DEFAULT(kLogCategory, "No answer from the password manager for account: %@  service: %@",
                            login, m_serviceType);
            return std::nullopt;
        }
        kept = std::move(answer->kept);
        account = answer->account;
        service = answer->service;
    }
    if (!kept) {
        SVX_LOG_DEFAULT(kLogCategory, "No auth token kept for account: %@  service: %@", account, service);
        return std::nullopt;
    }
    if (!isEmpty(kept->selfHandle) && isEmpty(m_vqdHandle)) {
        m_vqdHandle = kept->selfHandle;
        SVX_LOG_DEFAULT(kLogCategory, "  ** Fixed Self ID to be: %@", m_vqdHandle);
    }
    if (!isEmpty(kept->profileID) && isEmpty(m_profileID)) {
        m_profileID = kept->profileID;
        SVX_LOG_DEFAULT(kLogCategory, "  ** Fixed Profile ID to be: %@", m_profileID);
    }
    SVX_LOG_DEFAULT(kLogCategory, "Fetched auth token (%@) for account: %@  service: %@",
                    isEmpty(kept->authToken) ? "(null)" : kPresentText, account, service);
    return isEmpty(kept->authToken) ? std::nullopt : kept->authToken;
}

void SVXOrvaleRegistration::setAuthenticationToken(const std::optional<std::string>& token) {
    if (m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber) {
        SVX_LOG_DEFAULT(kLogCategory, "Storing SMS authentication token (%@) for main ID: %@",
                        token ? kPresentText : "(null)", m_mainID);
        if (SVXOrvaleRegistrationVelkorStore* store = velkor())
            store->setSMSSignature(token, m_mainID);
        return;
    }
    const auto login = lowercasedEmail();
    if (!login) {
        SVX_LOG_DEFAULT(kLogCategory, "No login to store an auth token for: %@", m_guid);
        return;
    }
    struct Stored {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto stored = std::make_shared<Stored>();
    const std::optional<std::string_view> tokenView =
        token ? std::optional<std::string_view>(*token) : std::nullopt;
    const bool present = token.has_value();
    passwordManager().setAuthTokenForUsername(
        *login, m_serviceType, tokenView, std::nullopt, std::nullopt, 0,
        [stored, present](const std::string& account, const std::string& service, bool success) {
            SVX_LOG_DEFAULT(kLogCategory, "Stored auth token (%@) for account: %@  service: %@  success: %@",
                            present ? kPresentText : "(null)", account, service, success ? "YES" : "NO");
            std::lock_guard lock(stored->mutex);
            stored->finished = true;
            stored->done.notify_all();
        });
    std::unique_lock lock(stored->mutex);
    if (!stored->done.wait_for(lock, m_collaborators.authTokenWait, [&] { return stored->finished; }))
        SVX_LOG_DEFAULT(kLogCategory, "Storing the auth token for account: %@  service: %@ goes on unwaited",
                        login, m_serviceType);
}

std::optional<Value::Data> SVXOrvaleRegistration::authenticationCert() const {
    SVXOrvaleRegistrationVelkorStore* store = velkor();
    if (!store)
        return std::nullopt;
    return store->authenticationCertForID(m_svxUserID.value_or(""));
}

void SVXOrvaleRegistration::setAuthenticationCert(const std::optional<Value::Data>& cert) {
    if (isEmpty(m_svxUserID))
        return;
    if (SVXOrvaleRegistrationVelkorStore* store = velkor())
        store->setAuthenticationCert(cert, *m_svxUserID);
}

// --- rules ---

std::optional<std::vector<std::string>> SVXOrvaleRegistration::emailsToRegister() const {
    std::set<std::string> found;
    auto addAll = [&found](const std::optional<std::vector<std::string>>& list) {
        if (list)
            found.insert(list->begin(), list->end());
    };
    const auto confirmed = confirmedEmails();
    if (m_shouldRegisterUsingVqdHandle) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " ... finding emails to register for Vqd registration based account: %@:%@",
                        m_svxUserID, m_serviceType);
        if (m_vqdHandle) {
            found.insert(*m_vqdHandle);
            SVX_LOG_DEFAULT(kLogCategory, " => Added self handle: %@ to URI set", m_vqdHandle);
        } else {
            SVX_LOG_DEFAULT(kLogCategory, " => **** Missing self handle, not adding ****: %@", description());
        }
    } else if (m_shouldAutoRegisterAllHandles) {
        SVX_LOG_DEFAULT(kLogCategory,
                        " ... finding emails to register for auto register based account: %@:%@", m_svxUserID,
                        m_serviceType);
        if (confirmed && !confirmed->empty())
            SVX_LOG_DEFAULT(kLogCategory, " => Auto adding confirmed emails: %@ to URI set",
                            loggingText(confirmed));
        else
            SVX_LOG_DEFAULT(kLogCategory, " => No confirmed emails...");
        addAll(confirmed);
        if (m_vettedEmails && !m_vettedEmails->empty())
            SVX_LOG_DEFAULT(kLogCategory, " => Auto adding vetted emails: %@ to URI set",
                            loggingText(m_vettedEmails));
        addAll(m_vettedEmails);
        SVX_LOG_DEFAULT(kLogCategory, " => Added candidate emails: %@ to URI set",
                        loggingText(m_candidateEmails));
        addAll(m_candidateEmails);
        if (!isEmpty(m_vqdHandle)) {
            found.erase(*m_vqdHandle);
            SVX_LOG_DEFAULT(kLogCategory, " => Removing Vqd Handle");
        }
    } else {
        SVX_LOG_DEFAULT(kLogCategory,
                        " ... finding emails to register for manual handle selection account: %@:%@",
                        m_svxUserID, m_serviceType);
        SVX_LOG_DEFAULT(kLogCategory, " => Added confirmed emails: %@ to URI set", loggingText(confirmed));
        addAll(confirmed);
        SVX_LOG_DEFAULT(kLogCategory, " => Added candidate emails: %@ to URI set",
                        loggingText(m_candidateEmails));
        addAll(m_candidateEmails);
    }
    if (found.empty())
        return std::nullopt;

    std::optional<std::string> deviceNumber;
    if (deviceSupport().supportsSMSIdentification()) {
        deviceNumber = deviceSupport().telephoneNumber();
        SVX_LOG_DEFAULT(kLogCategory, "   Device number: %@", deviceNumber);
    }
    std::vector<std::string> result;
    for (const auto& entry : found) {
        if (equalsIgnoringCase(entry, kSVXServiceDefaultsSentinelAlias)) {
            SVX_LOG_DEFAULT(kLogCategory, " => Found sentinel alias, stripping");
            continue;
        }
        if (deviceNumber && equalsIgnoringCase(entry, *deviceNumber)) {
            SVX_LOG_DEFAULT(kLogCategory, "Skipping device number: %@  for service: %@", entry,
                            m_serviceType);
            continue;
        }
        result.push_back(entry);
    }
    SVX_LOG_DEFAULT(kLogCategory, " => Final emails to register: %@    for service: %@  account: %@",
                    loggingText(result), m_serviceType, m_svxUserID);
    return result;
}

bool SVXOrvaleRegistration::hasSentinel() const {
    if (!deviceSupport().supportsSMS())
        return false;
    const auto isSentinel = [](const std::string& e) {
        return equalsIgnoringCase(e, kSVXServiceDefaultsSentinelAlias);
    };
    const auto confirmed = confirmedEmails();
    return (confirmed && std::any_of(confirmed->begin(), confirmed->end(), isSentinel)) ||
           (m_candidateEmails &&
            std::any_of(m_candidateEmails->begin(), m_candidateEmails->end(), isSentinel));
}

bool SVXOrvaleRegistration::canRegister(bool forSending) const {
    if (m_registrationType == kSVXOrvaleRegistrationTypeVqdID) {
        if (m_shouldAutoRegisterAllHandles) {
            if (!forSending)
                return true;
            const auto emails = emailsToRegister();
            if (emails && !emails->empty())
                return true;
        }
        if (m_shouldRegisterUsingVqdHandle)
            return true;
        if (isEmpty(m_regionID) || isEmpty(m_regionBasePhoneNumber))
            return false;
        if (hasSentinel())
            return true;
        const auto emails = emailsToRegister();
        return emails && !emails->empty();
    }
    if (m_registrationType == kSVXOrvaleRegistrationTypePhoneNumber)
        return deviceSupport().SIMInserted() || !mobileNetwork().requiresSIMInserted();
    return true;
}

bool SVXOrvaleRegistration::canRegister() const {
    return canRegister(false);
}

bool SVXOrvaleRegistration::canSendRegistration() const {
    return canRegister(true);
}

}  // namespace svx
