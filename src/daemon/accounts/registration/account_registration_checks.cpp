// The rules that send an already registered account's registration again.
#include "daemon/accounts/account.h"

namespace svx {

// Least form: a registered account is left as it is.
void SVXDAccount::checkRegistration() {}

}  // namespace svx
