// What the accounts daemon tells an account notification plug-in: every change of an account of
// the account store.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/account_store.h"

namespace svx::platform {

enum XqcAccountChangeType : std::int64_t {
    kXqcAccountChangeTypeAdded = 1,
    kXqcAccountChangeTypeModified = 2,
    kXqcAccountChangeTypeDeleted = 3,
    kXqcAccountChangeTypeSaveFailed = 4,
};

class XqcDAccountNotificationPlugin {
  public:
    virtual ~XqcDAccountNotificationPlugin() = default;
    // On the accounts daemon's thread. `oldAccount` is the account before the change (for a
    // deletion, the one deleted).
    virtual void account(const std::optional<StoredAccount>& account, std::int64_t didChangeWithType,
                         AccountStore& inStore, const std::optional<StoredAccount>& oldAccount) = 0;
    // Returns once the work the changes so far started is done (a host that ends calls it first).
    virtual void finishPendingWork() {}
};

}  // namespace svx::platform
