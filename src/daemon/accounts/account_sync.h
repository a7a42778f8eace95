// Keeps this device's accounts in step with those of its paired device. Account records travel as
// account-sync messages: the paired device's registered Orvale-ID account becomes (or updates) our
// Orvale-ID account and its linked accounts, its phone number becomes our local account's and an
// alias of the Orvale-ID account, and our accounts that the paired device no longer has go away.
//
// Messages come from another device: every key is checked for kind before it is used, and a
// malformed message is logged and dropped whole, so it never creates, removes or disables an
// account. Main queue only, like the registry; the object keeps no state between messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/accounts/account_sync_sender.h"
#include "platform/aggregate_fields.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDAccountController;
class SVXDService;
class SVXDServiceController;

// Keys of an account-sync message and its commands. The values travel between the devices, so
// they must not change once a paired device speaks them.
inline constexpr const char* SVXAccountSyncKeyCommand = "svx-account-sync-command";
inline constexpr const char* SVXAccountSyncKeyService = "svx-account-sync-service";
inline constexpr const char* SVXAccountSyncKeyAccountInfo = "svx-account-sync-account-info";
// Command 1 carries the account infos of one push topic; command 2 one preferred account info.
inline constexpr std::uint64_t SVXAccountSyncCommandSynchronizeAccounts = 1;
inline constexpr std::uint64_t SVXAccountSyncCommandUpdatePreferredAccount = 2;

class SVXAccountSync {
  public:
    struct Collaborators {
        // The registry the accounts live in; must be set and outlive this object.
        SVXDAccountController* accountController = nullptr;
        // Where services are looked up by push topic, name and identifier; must be set.
        SVXDServiceController* serviceController = nullptr;
        // Carries outgoing messages; none: the unlinked sender.
        std::shared_ptr<SVXAccountSyncSender> syncCredential;
        // Sets up the local account of a service (the local-account set-up's operation); empty:
        // none is set up.
        std::function<void(const std::shared_ptr<SVXDService>& service)> setupLocalAccountForService;
    };

    // Every member of Collaborators, by name (counted by the static_assert after the class).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, accountController),
        SVX_NAMED_FIELD(Collaborators, serviceController),
        SVX_NAMED_FIELD(Collaborators, syncCredential),
        SVX_NAMED_FIELD(Collaborators, setupLocalAccountForService),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }

    explicit SVXAccountSync(Collaborators collaborators);
    SVXAccountSync(const SVXAccountSync&) = delete;
    SVXAccountSync& operator=(const SVXAccountSync&) = delete;

    // The daemon's instance, on sharedCollaborators(), made on first use. Never destroyed.
    static SVXAccountSync& sharedInstance();
    // The shared registries (the account registry's included, which this makes when it does not
    // exist yet) and the link to the credentials agent.
    static Collaborators sharedCollaborators();
    // The local-account set-up the shared instance calls; set before the first sharedInstance().
    static void setSharedSetupLocalAccountForService(
        std::function<void(const std::shared_ptr<SVXDService>& service)> setup);

    SVXDAccountController& accountController() const { return *m_collaborators.accountController; }
    SVXDServiceController& serviceController() const { return *m_collaborators.serviceController; }

    // A message from the paired device (the daemon's incoming-account-sync request hands it in).
    void incomingSyncMessage(const platform::Value::Dict& message);
    // Aligns the accounts of the service with push topic `service` with the paired device's
    // account infos. The infos come from the paired device: a list with a malformed entry is
    // dropped whole.
    void synchronizeAccountsWithRemoteInfo(const platform::Value::Array& remoteInfos,
                                           std::string_view service);
    // Sends the enabled, registered, non-local accounts among `accounts` to the paired device as
    // the accounts of push topic `service`.
    void synchronizeAccounts(const std::vector<std::shared_ptr<SVXDAccount>>& accounts,
                             std::string_view service);
    // Nothing to send on this device: the paired device owns the accounts.
    void synchronizeAccounts() {}
    void synchronizePreferredAccount() {}

  private:
    void sendAccountSyncMessage(const platform::Value::Dict& message);
    void registerAccountsWithRemoteInfo(const platform::Value::Array& remoteInfos);
    // Applies the paired device's Orvale-ID info; false when its service is unknown, which ends
    // the registration of the remote infos.
    bool registerOrvaleIDAccountWithInfo(platform::Value::Dict info,
                                         const std::optional<std::string>& phoneAlias);
    void updateLocalAccountWithPhoneInfo(const platform::Value::Dict& info);
    bool isAccountInfoRegistered(const platform::Value::Dict& accountInfo) const;
    void updatePreferredAccountWithAccountInfo(const platform::Value::Dict& accountInfo);
    platform::Value::Dict strippedAccountInfo(const platform::Value::Dict& accountInfo) const;
    void deRegisterAccountWithLoginID(std::string_view loginID, std::string_view service);
    // A new primary account of type Orvale ID, added to the registry and enabled.
    std::shared_ptr<SVXDAccount> addOrvaleIDAccount(std::string_view loginID,
                                                    const std::shared_ptr<SVXDService>& service,
                                                    const platform::Value::Dict& accountInfo);
    // The services that show the messaging caller ID.
    std::vector<std::shared_ptr<SVXDService>> callerIDServices() const;
    std::shared_ptr<SVXDAccount> firstOrvaleIDAccountOnService(
        const std::shared_ptr<SVXDService>& service) const;

    Collaborators m_collaborators;
};

static_assert(platform::aggregateFieldCount<SVXAccountSync::Collaborators> ==
                  std::tuple_size_v<decltype(SVXAccountSync::kCollaboratorHooks)>,
              "every member of SVXAccountSync::Collaborators belongs in kCollaboratorHooks");

}  // namespace svx
