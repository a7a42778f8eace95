// The authentication delegate plug-in: after a sign-in to the cloud account, keeps this system's
// accounts of the account store in step with the servers' response (user name, properties, auth
// token) and gives the daemon's cloud-based accounts the new account information.
//
// Nothing it receives is logged whole: passwords and tokens show as REDACTED, account property
// lines name the key only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/authentication_delegate.h"
#include "platform/password_manager.h"

namespace svx {

class Quenteral final : public platform::XqaAuthenticationDelegateProtocol {
  public:
    struct Settings {
        // Whether account credentials keep the token (this platform's store keeps them as
        // credential-store items); otherwise the password manager keeps it.
        bool storesTokensInAccounts = true;
        platform::PasswordManager* passwordManager = nullptr;  // none: the shared one
        platform::CredentialStore* credentialStore = nullptr;  // for the backup token; none: shared
    };
    Quenteral() : Quenteral(Settings{}) {}
    explicit Quenteral(Settings settings) : m_settings(settings) {}

    void didReceiveAuthenticationResponseParameters(const platform::Value::Dict& parameters,
                                                    platform::AccountStore& accountStore,
                                                    Completion completion) override;

  private:
    struct Group;
    void work(const platform::Value::Dict& parameters, platform::AccountStore& accountStore,
              const Completion& completion);
    void storeAccountForServiceType(const std::string& accountType, platform::AccountStore& accountStore,
                                    const platform::Value::Dict& parameters, Group& group);

    const Settings m_settings;
};

}  // namespace svx
