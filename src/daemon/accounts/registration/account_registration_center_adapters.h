// The account as a listener of the SMS and profile registration centers: each adapter forwards the
// callbacks the account answers to its members and holds the account weakly, since the centers'
// listener lists do not keep listeners alive and the account must be able to go while listed.
#pragma once

#include <memory>

#include "daemon/registration/control/orvale_id_registration_center_listener.h"
#include "daemon/registration/control/orvale_sms_registration_center_listener.h"

namespace svx {

class SVXDAccount;

std::shared_ptr<SVXOrvaleSMSRegistrationCenterListener> SVXDMakeAccountSMSCenterListener(
    std::weak_ptr<SVXDAccount> account);
std::shared_ptr<SVXOrvaleIDRegistrationCenterListener> SVXDMakeAccountProfileCenterListener(
    std::weak_ptr<SVXDAccount> account);

}  // namespace svx
