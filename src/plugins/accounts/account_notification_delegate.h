// The account notification plug-in: told of every change of the account store, it signs the
// daemon's cloud-based accounts in when the primary cloud account is added (with the matching
// account of this system's type, at once or as soon as that one is added) and out when it is
// deleted. Sign-ins and sign-outs go to the daemon in the order of the changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/account_notification_plugin.h"
#include "platform/queue.h"

namespace svx {

class SVXAccountNotificationDelegate final : public platform::XqcDAccountNotificationPlugin {
  public:
    SVXAccountNotificationDelegate();

    void account(const std::optional<platform::StoredAccount>& account, std::int64_t didChangeWithType,
                 platform::AccountStore& inStore,
                 const std::optional<platform::StoredAccount>& oldAccount) override;

    void finishPendingWork() override {
        m_queue->sync([] {});
    }

    bool setupRequestPending() const { return m_setupRequestPending; }
    platform::Queue& queue() const { return *m_queue; }

  private:
    void registerAccount(const platform::StoredAccount& account, platform::AccountStore& store);
    std::optional<platform::StoredAccount> findExistingXqcAccountWithUserName(const std::string& userName,
                                                                              platform::AccountStore& store);
    void setupSVXAccountsWithXqcAccount(const platform::StoredAccount& account,
                                        platform::AccountStore& store);
    void deregisterAccount(const platform::StoredAccount& account, platform::AccountStore& store);

    std::shared_ptr<platform::Queue> m_queue;
    std::atomic<bool> m_setupRequestPending{false};
};

}  // namespace svx
