// The check every callback about one registration record passes before the account acts on it.
#pragma once

#include <memory>

namespace svx {

class SVXDAccount;
class SVXOrvaleRegistration;

// Whether a callback about `record` is the account's to act on: its own record, by identity
// (another account's ends silently), while registration is active on an account that is neither
// ad-hoc nor local (each refusal warns once, naming `method`, the callback's designed name).
bool SVXDAccountAcceptsRegistrationCallback(const SVXDAccount& account,
                                            const std::shared_ptr<SVXOrvaleRegistration>& record,
                                            const char* method);

}  // namespace svx
