// The registration blob: every stored registration record, the SVX authentication certificate of
// each SVX user ID and the SMS signature of the phone-number registration, kept as one item.
//
// This form keeps them in memory only, for the life of the process; the persisted blob in the
// credential store takes its place behind the same operations. Callable from any thread: one
// recursive lock guards the tables, since records call back into the manager (a record's
// description reads its certificate) while the manager holds it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registration/control/orvale_registration_velkor_store.h"

namespace svx {

class SVXOrvaleRegistrationVelkorManager : public SVXOrvaleRegistrationVelkorStore {
  public:
    // More stored records than this make room by dropping the oldest before the next is added.
    static constexpr std::size_t kMaxEntries = 40;

    SVXOrvaleRegistrationVelkorManager() = default;
    SVXOrvaleRegistrationVelkorManager(const SVXOrvaleRegistrationVelkorManager&) = delete;
    SVXOrvaleRegistrationVelkorManager& operator=(const SVXOrvaleRegistrationVelkorManager&) = delete;

    static SVXOrvaleRegistrationVelkorManager& sharedInstance();

    // The stored records, oldest first.
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> registrations() const;

    bool addRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration) override;
    bool removeRegistration(const SVXOrvaleRegistration& registration) override;
    std::optional<platform::Value::Data> authenticationCertForID(std::string_view userID) override;
    void setAuthenticationCert(const std::optional<platform::Value::Data>& cert,
                               std::string_view userID) override;
    std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>* outMainID) override;
    void setSMSSignature(const std::optional<std::string>& signature,
                         const std::optional<std::string>& mainID) override;

    // What identifies a record in the blob beside equality: "phone-number-registration" for a
    // phone-number record, the main ID for an account record, none for another type.
    static std::optional<std::string> comparisonValue(const SVXOrvaleRegistration& registration);
    // Equal records, or records of the same service type, registration type and comparison value:
    // the blob keeps one of each.
    static bool isSameEntry(const SVXOrvaleRegistration& a, const SVXOrvaleRegistration& b);

  private:
    mutable std::recursive_mutex m_lock;
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> m_registrationData;
    std::map<std::string, platform::Value::Data, std::less<>> m_authenticationCerts;
    std::optional<std::string> m_smsSignature;
    std::optional<std::string> m_smsMainID;
};

}  // namespace svx
