// The registration guard of the account's own registration reactions (pushes, credential
// changes): registration active, then neither ad-hoc nor local.
#pragma once

namespace svx {

class SVXDAccount;

// False, after one warning naming `operation` (the designed name, e.g.
// "-[SVXDAccount(Registration) passwordUpdated]"), when registration is not active on the account
// or the account is ad-hoc or local; tested in that order.
bool SVXDAccountPassesRegistrationGuard(const SVXDAccount& account, const char* operation);

}  // namespace svx
