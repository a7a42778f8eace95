// The account a client request acts for, found by unique ID and released only to a caller that
// may act for it.
#pragma once

#include <memory>
#include <string_view>

#include "platform/qlm_local_object.h"

namespace svx {

class SVXDaemon;
class SVXDAccount;
class SVXDAccountController;

// The account with that unique ID in `accounts`, when the caller (named by its local object) is a
// known listener of `daemon` holding `requiredEntitlement` for the account's service; none
// otherwise. An unknown ID is logged with a backtrace. Main queue only, like the registry.
std::shared_ptr<SVXDAccount> SVXAccountWithIdentifier(
    SVXDaemon& daemon, SVXDAccountController& accounts, std::string_view uniqueID,
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view requiredEntitlement);
// The same in the daemon's registry.
std::shared_ptr<SVXDAccount> SVXAccountWithIdentifier(
    SVXDaemon& daemon, std::string_view uniqueID,
    const std::shared_ptr<platform::qlm::LocalObject>& localObject, std::string_view requiredEntitlement);

}  // namespace svx
