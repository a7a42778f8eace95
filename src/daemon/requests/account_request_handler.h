// The account family of client requests: setting accounts up, changing and removing them, their
// credentials, aliases and registration, the daemon-wide registration requests and the cloud
// account's sign-in and out, and the device requests of the pairing and sync agents. Each request
// is found by its selector in one table; the groups of requests fill that table from their own
// files.
//
// Main queue: the registry and the accounts live there. Each request does its own caller and
// entitlement checks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

namespace platform {
class PasswordManager;
}  // namespace platform

class SVXDaemon;
class SVXDAccountController;
class SVXDAccount;
class SVXDService;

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
    void addDeviceRequests();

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
    // Whether the client behind `localObject` holds the registration entitlement for a service.
    std::function<bool(const SVXDService&)> mayRegisterOn(
        const std::shared_ptr<platform::qlm::LocalObject>& localObject) const;
    platform::PasswordManager& passwordManager() const;
    platform::PasswordManager* m_passwordManager = nullptr;
    // --- per-account requests ---
    // Each acts on the account the client names (checked for the registration entitlement on the
    // account's service) and then on each of its linked accounts, in order; none answers.
    using PerAccountOperation = std::function<void(SVXDAccount& account, bool isLinked)>;
    // The account of the unique ID when the caller may act for it; none otherwise (logged).
    std::shared_ptr<SVXDAccount> perAccountRequestAccount(
        const std::optional<std::string>& uniqueID, const platform::qlm::MessageContext& messageContext);
    // Writes the line before a linked account's call (given its unique ID).
    using LinkedAccountLogLine = void (*)(const std::string& linkedUniqueID);
    // Runs `operation` on the account and then on its linked accounts, writing `linkedLine`
    // before each linked call. False when no account was found.
    bool performOnAccountAndLinked(const std::optional<std::string>& uniqueID,
                                   const platform::qlm::MessageContext& messageContext,
                                   LinkedAccountLogLine linkedLine, const PerAccountOperation& operation);
    void enableAccount(const std::optional<std::string>& uniqueID,
                       const platform::qlm::MessageContext& messageContext);
    void disableAccount(const std::optional<std::string>& uniqueID,
                        const platform::qlm::MessageContext& messageContext);
    // The two credential notices keep the new secret in the password manager (for the account's
    // own login on its service's name) before the account hears of it; linked accounts only hear.
    void authTokenChanged(const std::optional<std::string>& authToken,
                          const std::optional<std::string>& uniqueID,
                          const platform::qlm::MessageContext& messageContext);
    void passwordChanged(const std::optional<std::string>& password,
                         const std::optional<std::string>& uniqueID,
                         const platform::qlm::MessageContext& messageContext);

    // --- daemon-wide registration requests ---
  public:
    // Where the daemon-wide requests hand their work; an empty member uses the process's own.
    struct DaemonRegistrationHooks {
        // Treated as a re-register push from the server (user ID, push style, service).
        std::function<void(const std::optional<std::string>& userID, std::optional<std::int64_t> style,
                           const std::optional<std::string>& service)>
            fakeIncomingPush;
        // Asks for a new registration key pair.
        std::function<void()> regenerateRegistrationIdentity;
    };
    void setDaemonRegistrationHooks(DaemonRegistrationHooks hooks) { m_registrationHooks = std::move(hooks); }

  private:
    // Each is gated by one entitlement tested without a service; none answers.
    // Marks the daemon hard reset, then deregisters the whole device; the daemon ends after.
    void hardDeregisterWithMessageContext(const platform::qlm::MessageContext& messageContext);
    // The account is only logged: every registered account checks its dependents.
    void kickGetDependentForAccount(const std::optional<std::string>& uniqueID,
                                    const platform::qlm::MessageContext& messageContext);
    void recoverSMSSignature(const std::optional<std::string>& uniqueID,
                             const platform::qlm::MessageContext& messageContext);
    void reRegisterWithUserID(const std::optional<std::string>& userID, std::optional<std::int64_t> action,
                              const std::optional<std::string>& service,
                              const platform::qlm::MessageContext& messageContext);
    void rollKeysWithMessageContext(const platform::qlm::MessageContext& messageContext);
    DaemonRegistrationHooks m_registrationHooks;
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
                                            // --- device and paired-device requests ---
  public:
    // Where the device requests hand their work; an empty member uses the process's own.
    struct DeviceRequestHooks {
        // Takes the paired device's info payload (its keys and push token) into the pairing manager.
        std::function<void(const platform::Value::Dict& info)> setPairedDeviceInfo;
        // Hands an account sync message from the paired device to the account sync.
        std::function<void(const platform::Value::Dict& message)> incomingAccountSyncMessage;
        // Tells every proximity client the current proximity state again.
        std::function<void()> sendLurvaneReset;
        // Whether this is a tester's install.
        std::function<bool()> isInternalInstall;
        // Shows (or only logs) the tester's alert of a cloud-pairing change.
        std::function<void(std::string_view title, std::string_view message, std::int64_t soundID)>
            postRegistrationAlert;
    };
    void setDeviceRequestHooks(DeviceRequestHooks hooks) { m_deviceHooks = std::move(hooks); }
    // How long after an accepted cloud-pairing change the proximity clients are reset.
    static constexpr double kLurvaneResetDelay = 5.0;

  private:
    // The sync notices set the daemon-wide admission flags; the services are only logged. The
    // dembrisk notices answer an entitled caller with its request ID.
    enum class LocalSync { InitialStarted, InitialCompleted, DembriskStarted, DembriskCompleted };
    void localSyncNotice(LocalSync notice, const platform::qlm::Invocation& invocation,
                         const platform::qlm::MessageContext& messageContext);
    void updateSubServices(const platform::qlm::Invocation& invocation,
                           const platform::qlm::MessageContext& messageContext);
    void setPairedDeviceInfo(const platform::qlm::Invocation& invocation,
                             const platform::qlm::MessageContext& messageContext);
    void setLinkUUID(const platform::qlm::Invocation& invocation,
                     const platform::qlm::MessageContext& messageContext);
    void incomingAccountSyncMessage(const platform::qlm::Invocation& invocation,
                                    const platform::qlm::MessageContext& messageContext);
    // Whether the caller is a known client holding `entitlement` for `service` (none: no
    // service), tested under the listener lock with warnings on.
    bool callerIsEntitled(const platform::qlm::MessageContext& messageContext, std::string_view entitlement,
                          const std::optional<std::string>& service);
    DeviceRequestHooks m_deviceHooks;
};

}  // namespace svx
