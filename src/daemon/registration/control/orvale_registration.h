// The registration record: one registration of this device with the identity directory, as the
// registration controller drives it. The fields are read-only to everyone but the registration
// side; tests build records directly from a Fields value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

// The record's own registration state (not the account's status): -1 failed, 0 unregistered, up
// to 8 registered.
using SVXDRegistrationStatus = std::int64_t;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusFailed = -1;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusUnregistered = 0;
inline constexpr SVXDRegistrationStatus kSVXDRegistrationStatusRegistered = 8;

// registrationType values.
inline constexpr std::int64_t kSVXOrvaleRegistrationTypePhoneNumber = 0;
inline constexpr std::int64_t kSVXOrvaleRegistrationTypeVqdID = 1;

class SVXOrvaleRegistration {
  public:
    struct Fields {
        std::int64_t registrationType = kSVXOrvaleRegistrationTypePhoneNumber;
        std::optional<std::string> phoneNumber;
        std::vector<std::string> uris;  // each with its URI prefix
        std::optional<std::string> vqdHandle;
        platform::Value::Data registrationCert;  // empty before the first registration
        platform::Value::Data pushToken;
        platform::Value::Array dependantRegistrations;
        std::optional<platform::Date> dependantRegistrationsTTL;
        std::vector<std::string> candidateEmails;
        SVXDRegistrationStatus registrationStatus = kSVXDRegistrationStatusUnregistered;
        std::string serviceIdentifier;
        std::string serviceType;
        std::optional<std::string> profileID;
    };

    explicit SVXOrvaleRegistration(Fields fields) : m_fields(std::move(fields)) {}

    std::int64_t registrationType() const { return m_fields.registrationType; }
    const std::optional<std::string>& phoneNumber() const { return m_fields.phoneNumber; }
    const std::vector<std::string>& uris() const { return m_fields.uris; }
    const std::optional<std::string>& vqdHandle() const { return m_fields.vqdHandle; }
    const platform::Value::Data& registrationCert() const { return m_fields.registrationCert; }
    const platform::Value::Data& pushToken() const { return m_fields.pushToken; }
    const platform::Value::Array& dependantRegistrations() const { return m_fields.dependantRegistrations; }
    const std::optional<platform::Date>& dependantRegistrationsTTL() const {
        return m_fields.dependantRegistrationsTTL;
    }
    const std::vector<std::string>& candidateEmails() const { return m_fields.candidateEmails; }
    SVXDRegistrationStatus registrationStatus() const { return m_fields.registrationStatus; }
    const std::string& serviceIdentifier() const { return m_fields.serviceIdentifier; }
    const std::string& serviceType() const { return m_fields.serviceType; }
    const std::optional<std::string>& profileID() const { return m_fields.profileID; }

    // The ad-hoc services registered together with the record's own; none until set. Written by
    // the account's registration side.
    const std::optional<std::vector<std::string>>& adHocServiceNames() const { return m_adHocServiceNames; }
    void setAdHocServiceNames(std::vector<std::string> names) { m_adHocServiceNames = std::move(names); }

    std::string description() const;

  private:
    Fields m_fields;
    std::optional<std::vector<std::string>> m_adHocServiceNames;
};

}  // namespace svx
