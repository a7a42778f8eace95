// The one hearer of the servers' re-register pushes: it finds the accounts a push is meant for (by
// service name and user ID) and redoes the part of their registration that the push's style asks
// for: from identification, from identity-server authentication, only the registration, or first
// a credential check whose answer names one of the others. The daemon's client request to
// re-register takes the same road (fakeIncomingPushForUserID).
//
// Main queue only; it keeps no state between pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/registration/server/registration_push_handler.h"
#include "platform/aggregate_fields.h"
#include "platform/value.h"

namespace svx {

class SVXDService;
class SVXOrvaleRegistration;

// What a re-register push asks for.
enum SVXRegistrationPushStyle : std::int64_t {
    kSVXRegistrationPushStyleNone = -1,
    kSVXRegistrationPushStyleReIdentify = 0,
    kSVXRegistrationPushStyleReProvision = 1,
    kSVXRegistrationPushStyleReRegister = 2,
    kSVXRegistrationPushStyleValidateCredentials = 3,
};

class SVXDRegistrationPushManager final : public SVXRegistrationPushHandlerListener,
                                          public std::enable_shared_from_this<SVXDRegistrationPushManager> {
  public:
    using AccountList = std::vector<std::shared_ptr<SVXDAccount>>;

    struct Collaborators {
        // Whether the device has been set up; pushes before that are ignored.
        std::function<bool()> isSystemSetup;
        std::function<std::shared_ptr<SVXDService>(std::string_view name)> serviceWithName;
        std::function<AccountList(const std::shared_ptr<SVXDService>&)> accountsOnService;
        std::function<AccountList()> allAccounts;
        // Has the password manager forget the record's auth token (and clears it on the record).
        std::function<void(SVXOrvaleRegistration&)> removeAuthToken;
        // Sends the account's credential check; the completion gets the answered request.
        std::function<void(SVXDAccount&, SVXDAccount::ValidateCredentialsCompletion)> validateCredentials;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, isSystemSetup),
        SVX_NAMED_FIELD(Collaborators, serviceWithName),
        SVX_NAMED_FIELD(Collaborators, accountsOnService),
        SVX_NAMED_FIELD(Collaborators, allAccounts),
        SVX_NAMED_FIELD(Collaborators, removeAuthToken),
        SVX_NAMED_FIELD(Collaborators, validateCredentials),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }

    // A manager with its own push handler, listening to it and accepting pushes. `pushHandler`
    // none: the process's.
    static std::shared_ptr<SVXDRegistrationPushManager> create(Collaborators collaborators,
                                                               platform::PushHandler* pushHandler = nullptr);
    // The process's manager, made on first use over the shared registry and services. Never
    // destroyed.
    static SVXDRegistrationPushManager& sharedInstance();
    static Collaborators sharedCollaborators();

    ~SVXDRegistrationPushManager() override;
    SVXDRegistrationPushManager(const SVXDRegistrationPushManager&) = delete;
    SVXDRegistrationPushManager& operator=(const SVXDRegistrationPushManager&) = delete;

    SVXRegistrationPushHandler& pushHandler() { return m_pushHandler; }

    // A re-register push. A user ID that is empty or absent means every account of the service;
    // a service name that is empty or absent means every service. The style comes from outside:
    // anything but a number from -1 to 3 does nothing.
    void reregisterUserID(const std::optional<std::string>& userID,
                          const std::optional<platform::Value>& style,
                          const std::optional<std::string>& service);
    // The push handling without a push, for the daemon's client request to re-register.
    void fakeIncomingPushForUserID(const std::optional<std::string>& userID,
                                   const std::optional<platform::Value>& style,
                                   const std::optional<std::string>& service);

    void handlerReregisterUserID(SVXRegistrationPushHandler& handler,
                                 const std::optional<std::string>& userID,
                                 const std::optional<platform::Value>& style,
                                 const std::optional<std::string>& service) override;

  private:
    struct Passkey {};

  public:
    SVXDRegistrationPushManager(Passkey, Collaborators collaborators, platform::PushHandler* pushHandler);

  private:
    AccountList accountsWithService(const std::optional<std::string>& service) const;
    bool shouldReRegisterAccount(const SVXDAccount& account) const;
    void handleResponseForPushID(const std::shared_ptr<SVXDAccount>& account,
                                 const std::optional<platform::Value>& style);
    void handleReIdentifyActionForAccount(SVXDAccount& account);
    void handleReProvisionActionForAccount(SVXDAccount& account);
    void handleReRegisterActionForAccount(SVXDAccount& account);
    void handleValidateCredentialsActionForAccount(const std::shared_ptr<SVXDAccount>& account);

    const Collaborators m_collaborators;
    SVXRegistrationPushHandler m_pushHandler;
};

static_assert(platform::aggregateFieldCount<SVXDRegistrationPushManager::Collaborators> ==
                  std::tuple_size_v<decltype(SVXDRegistrationPushManager::kCollaboratorHooks)>,
              "every member of SVXDRegistrationPushManager::Collaborators belongs in kCollaboratorHooks");

}  // namespace svx
