// The device's password manager: keeps a user's password, or the authentication token the user's
// cloud account gave, for a service, in the credential store. Nothing it keeps is ever logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/velkor.h"

namespace svx::platform {

// The service name under which the daemon's own credentials are kept.
inline constexpr const char* SVXServiceKey = "com.orvale.svx";

class PasswordManager {
  public:
    struct AuthToken {
        std::optional<std::string> authToken;
        std::optional<std::string> profileID;
        std::optional<std::string> selfHandle;
        std::int64_t accountStatus = 0;

        friend bool operator==(const AuthToken&, const AuthToken&) = default;
    };

    // Keeps its items in `store`; none: CredentialStore::shared(), looked up on every call.
    explicit PasswordManager(CredentialStore* store = nullptr) : m_store(store) {}

    // The process's manager, on the shared credential store.
    static PasswordManager& shared();

    // Replaces the password of (username, service). An empty user name or service is refused.
    Result<void> setPasswordForUsername(std::string_view username, std::string_view service,
                                        std::string_view password);
    // Replaces the token record of (username, service); a token kept this way does not touch the
    // password, nor the other way round. Absent parts stay absent.
    Result<void> setAuthTokenForUsername(std::string_view username, std::string_view service,
                                         std::optional<std::string_view> authToken,
                                         std::optional<std::string_view> profileID,
                                         std::optional<std::string_view> selfHandle,
                                         std::int64_t accountStatus);

    std::optional<std::string> passwordForUsername(std::string_view username, std::string_view service);
    // Nothing when none is kept or the kept record is not readable (logged).
    std::optional<AuthToken> authTokenForUsername(std::string_view username, std::string_view service);

  private:
    CredentialStore& store() const { return m_store ? *m_store : CredentialStore::shared(); }

    CredentialStore* m_store;
};

}  // namespace svx::platform
