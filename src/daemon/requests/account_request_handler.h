// The account family of client requests: setting accounts up, changing and removing them, their
// credentials, aliases and registration, the daemon-wide registration requests and the cloud
// account's sign-in and out. Each request is found by its selector in one table; the groups of
// requests fill that table from their own files.
//
// Main queue: the registry and the accounts live there. Each request does its own caller and
// entitlement checks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/core/daemon_protocol.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"

namespace svx {

namespace platform {
class PasswordManager;
}  // namespace platform

class SVXDaemon;
class SVXDAccountController;

class SVXAccountRequestHandler : public SVXDaemonRequestHandler,
                                 public std::enable_shared_from_this<SVXAccountRequestHandler> {
  public:
    // The registry is asked for on each use, so that installing the handler creates none before
    // the daemon's start-up does. The daemon must outlive the handler.
    using AccountControllerProvider = std::function<SVXDAccountController&()>;
    SVXAccountRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts);

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // The same for a caller named by `messageContext` (for callers that build the call themselves).
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);

    // Whether the table holds a handler for the selector.
    bool handles(std::string_view selector) const;

  private:
    using Request = std::function<void(SVXAccountRequestHandler&, const platform::qlm::Invocation&,
                                       const platform::qlm::MessageContext&)>;
    void add(std::string selector, Request request);

    // Each group adds its requests to the table (one file each).
    void addSetupRequests();
    void addPerAccountRequests();
    void addDaemonRegistrationRequests();
    void addCloudAccountRequests();

    SVXDaemon& m_daemon;
    AccountControllerProvider m_accounts;
    std::map<std::string, Request, std::less<>> m_requests;

    // --- set-up, add, update and remove ---
  public:
    // Where set-up keeps the credentials it is given; none: the process's password manager.
    void setPasswordManager(platform::PasswordManager* passwords) { m_passwordManager = passwords; }

  private:
    void setupAccount(const platform::qlm::Invocation& invocation,
                      const platform::qlm::MessageContext& messageContext);
    void addAccount(const platform::qlm::Invocation& invocation,
                    const platform::qlm::MessageContext& messageContext);
    void updateAccount(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);
    void removeAccount(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext, bool deregister);
    // Answers a refused set-up: no account, no transaction ID, the set-up error of `code`.
    void refuseSetup(const platform::qlm::MessageContext& messageContext, std::int64_t code);
    platform::PasswordManager& passwordManager() const;
    platform::PasswordManager* m_passwordManager = nullptr;
    // --- per-account requests ---
    // --- daemon-wide registration requests ---
    // --- cloud account requests ---
  public:
    // The data-migrator set-up runs the account set-up request once per cloud service, as from
    // the client that asked (no configuration, credentials or transaction ID). Tests stand in for it.
    using CloudServiceSetup = std::function<void(const std::string& loginID, const std::string& serviceName,
                                                 const platform::qlm::MessageContext& messageContext)>;
    void setCloudServiceSetupForTesting(CloudServiceSetup setup) { m_cloudServiceSetup = std::move(setup); }

  private:
    void nubraSignIn(const platform::qlm::Invocation& invocation,
                     const platform::qlm::MessageContext& messageContext);
    void nubraUpdate(const platform::qlm::Invocation& invocation,
                     const platform::qlm::MessageContext& messageContext);
    void nubraSignOut(const platform::qlm::MessageContext& messageContext);
    void nubraSignInHack(const platform::qlm::Invocation& invocation,
                         const platform::qlm::MessageContext& messageContext);
    void nubraSignOutHack(const platform::qlm::MessageContext& messageContext);
    void nubraSignInDataMigrator(const platform::qlm::Invocation& invocation,
                                 const platform::qlm::MessageContext& messageContext);
    // Whether the caller is a known client holding the cloud-account entitlement (refusals logged).
    bool mayChangeNubraAccount(const platform::qlm::MessageContext& messageContext);
    // Whether the caller is a known client whose registration entitlement names some service.
    bool mayRunDataMigratorSetup(const platform::qlm::MessageContext& messageContext);
    void setupCloudServiceAccount(const std::string& loginID, const std::string& serviceName,
                                  const platform::qlm::MessageContext& messageContext);

    CloudServiceSetup m_cloudServiceSetup;  // none: the set-up request of this handler's table
};

}  // namespace svx
