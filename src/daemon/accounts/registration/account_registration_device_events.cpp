// What the account's registration does on the device's and the key manager's notices.
#include "daemon/accounts/account.h"

namespace svx {

// Least forms: no notice is observed yet.
void SVXDAccount::registerForDeviceCenterNotifications() {}
void SVXDAccount::deregisterDeviceCenterNotifications() {}

}  // namespace svx
