// What a registration record asks of the registration blob in the credential store: to keep and
// forget the record itself, and to keep the two secrets that are never fields of a record (the SVX
// authentication certificate by SVX user ID, the SMS signature with the main ID it belongs to).
//
// The blob's manager lives with the server side of registration, which builds records from what it
// stored; the record reaches it only through this interface, so the two libraries do not depend on
// each other in a circle. The daemon installs the manager with setShared() at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace svx {

class SVXOrvaleRegistration;

class SVXOrvaleRegistrationVelkorStore {
  public:
    virtual ~SVXOrvaleRegistrationVelkorStore() = default;

    // Stores the record, in place of a stored one that stands for the same registration; whether
    // it was taken.
    virtual bool addRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration) = 0;
    // Forgets the stored record that stands for the same registration; false when none did.
    virtual bool removeRegistration(const SVXOrvaleRegistration& registration) = 0;

    // Nothing for an empty user ID.
    virtual std::optional<platform::Value::Data> authenticationCertForID(std::string_view userID) = 0;
    // Nothing happens for an empty user ID; no certificate removes the stored one.
    virtual void setAuthenticationCert(const std::optional<platform::Value::Data>& cert,
                                       std::string_view userID) = 0;

    // The SMS signature; `outMainID`, when given, receives its main ID only when a non-empty
    // signature is kept.
    virtual std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>* outMainID) = 0;
    // Keeps both when both are non-empty, and removes both otherwise.
    virtual void setSMSSignature(const std::optional<std::string>& signature,
                                 const std::optional<std::string>& mainID) = 0;

    // The process's store; none until the daemon installs one.
    static SVXOrvaleRegistrationVelkorStore* shared();
    // The store must outlive every record that reaches it; nullptr uninstalls.
    static void setShared(SVXOrvaleRegistrationVelkorStore* store);
};

}  // namespace svx
