// What every account request shares: reading its arguments, naming its caller, passing the same
// operation on to the account's linked accounts, keeping credentials in the password manager, and
// the error record a refused set-up answers with.
//
// Main queue, like the registry and the accounts the requests act on.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/password_manager.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/qlm_message_context.h"
#include "platform/value.h"

namespace svx {

class SVXDaemon;
class SVXDAccount;
class SVXDAccountController;

// The domain of the set-up refusals and of the registration errors a set-up answers with.
inline constexpr const char* SVXAccountRegistrationErrorDomain = "SVXAccountRegistrationErrorDomain";

// Why a set-up was refused.
enum SVXAccountSetupError : std::int64_t {
    SVXAccountSetupErrorNoServiceName = 101,
    SVXAccountSetupErrorNoLoginID = 102,
    SVXAccountSetupErrorNotEntitled = 103,
    SVXAccountSetupErrorUnknownService = 104,
    SVXAccountSetupErrorInvalidAccountType = 105,
    SVXAccountSetupErrorAdHocService = 106,
};

// --- arguments: every argument may be nil; a value of another kind reads as absent ---
std::optional<std::string> SVXAccountRequestString(const platform::qlm::Invocation& invocation,
                                                   std::size_t index);
// A number (or a boolean) as an integer; nothing for nil or a number that is not whole.
std::optional<std::int64_t> SVXAccountRequestInteger(const platform::qlm::Invocation& invocation,
                                                     std::size_t index);
// A map; an empty one for nil.
platform::Value::Dict SVXAccountRequestDict(const platform::qlm::Invocation& invocation, std::size_t index);
// The strings of a list (other entries skipped); nothing for nil.
std::optional<std::vector<std::string>> SVXAccountRequestStrings(const platform::qlm::Invocation& invocation,
                                                                 std::size_t index);

// The caller's local object; null once its connection has gone.
std::shared_ptr<platform::qlm::LocalObject> SVXAccountRequestLocalObject(
    const platform::qlm::MessageContext& messageContext);

// Calls `perform` on each linked account of `account`, in the order the account lists them,
// logging `logLine` (which takes the linked account's unique ID) before each. The linked accounts
// are not checked again: the caller was checked for the account itself.
void SVXCallOutToLinkedAccounts(const SVXDAccount& account, platform::FormatString<std::string> logLine,
                                const std::function<void(const std::shared_ptr<SVXDAccount>&)>& perform);

// The frame of a per-account request: finds the account of `uniqueID` in `accounts` for a caller
// holding `requiredEntitlement` for its service (SVXAccountWithIdentifier), performs the request on
// it and then on each of its linked accounts (SVXCallOutToLinkedAccounts with `logLine`). False,
// with nothing done, when the lookup refuses.
bool SVXPerformOnAccountAndLinkedAccounts(
    SVXDaemon& daemon, SVXDAccountController& accounts, std::string_view uniqueID,
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view requiredEntitlement,
    platform::FormatString<std::string> logLine,
    const std::function<void(const std::shared_ptr<SVXDAccount>&)>& perform);

// A copy of an account info or configuration that may be stored and logged: a client may put a
// credential into it, so at any depth the token and password keys go, and so does every string
// equal to one of `secrets`.
platform::Value::Dict SVXAccountInfoWithoutCredentials(
    const platform::Value::Dict& accountInfo, std::initializer_list<std::optional<std::string_view>> secrets);

// Keep the password (or the auth token with its profile ID and self handle) of the login ID, in
// lower case, for the service in `passwords`, and wait until the manager says it is done. Nothing
// for an empty login ID. The outcome is logged, never the secret; a failed store is not reported
// further. Blocks the caller, so never call them on the manager's own queue.
void SVXSetPasswordAndWait(std::string_view password, std::string_view loginID, std::string_view serviceName,
                           platform::PasswordManager& passwords = platform::PasswordManager::shared());
void SVXSetAuthTokenAndWait(std::string_view authToken, std::string_view loginID,
                            std::optional<std::string_view> profileID,
                            std::optional<std::string_view> selfHandle, std::string_view serviceName,
                            platform::PasswordManager& passwords = platform::PasswordManager::shared());

}  // namespace svx
