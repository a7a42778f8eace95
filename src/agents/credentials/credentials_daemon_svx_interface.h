// The credentials agent's command protocol with its twin on the paired device, over the messaging
// service "com.orvale.private.zelkin.svxcredentials". As the requesting side it turns a client's
// request into a message (odd command), keeps the client's reply callback in the pending-request
// table under the message's unique ID and completes it when the twin's response (command + 1)
// arrives; messages made while the service has no account wait in the queued-message list. As the
// serving side it asks this device's password manager, account controllers, paired-device manager,
// ID query controller and account-sync call, and answers.
//
// Messages are binary property lists (ZqwEncodeDictionary), gzipped. The twin is outside input:
// only the default paired device or an active device of the service is listened to, every value is
// type-checked, and a device-info response is taken only as the answer to a pending device-info
// request. Passwords, tokens and account data are never logged: lines name the command, the unique
// ID and the key names. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agents/credentials/credentials_account_sync_relay.h"
#include "agents/frame/agent_messaging_service.h"
#include "platform/error.h"
#include "platform/password_manager.h"
#include "platform/value.h"

namespace svx::agents {

// The platform components that serve the twin's requests.
struct SVXCredentialsServing {
    // VroPasswordManager.
    platform::PasswordManager* passwordManager = nullptr;
    // The accountInfo maps of the enabled accounts of a service, in the controller's order; with
    // `phoneNumberOnly`, those of account type 0 only (SVXAccountController).
    std::function<std::vector<platform::Value::Dict>(const std::string& service, bool phoneNumberOnly)>
        enabledAccountInfos;
    // SVXPairedDeviceManager: this device's info (none when it has none), on the main queue.
    std::function<void(std::function<void(const std::optional<platform::Value::Dict>& info)>)>
        localDeviceInfo;
    std::function<void(const platform::Value::Dict& info)> setPairedDeviceInfo;
    // SVXIDQueryController: the statuses of `ids` on `service`, at once.
    std::function<platform::Value::Dict(const std::vector<std::string>& ids, const std::string& service,
                                        const std::string& listenerID)>
        refreshIDStatus;
    // SVXIncomingAccountSyncMessage.
    std::function<void(const platform::Value::Dict& payload)> incomingAccountSyncMessage;
};

class SVXCredentialsDaemonSVXInterface
    : public SVXAgentMessagingServiceDelegate,
      public std::enable_shared_from_this<SVXCredentialsDaemonSVXInterface> {
  public:
    // (response command, response message or none, success).
    using Completion = std::function<void(
        std::uint64_t command, const std::optional<platform::Value::Dict>& response, bool success)>;

    static constexpr double kIDQueryTimeout = 15.0;
    static constexpr const char* kQueryListenerID = "__kSVXCredentialsProxySVXQueryControllerListenerID";

    // Registers itself as the service's delegate.
    static std::shared_ptr<SVXCredentialsDaemonSVXInterface> create(
        std::shared_ptr<SVXAgentMessagingService> service, SVXCredentialsServing serving);
    ~SVXCredentialsDaemonSVXInterface() override;

    // A client's request (Part of the client service): forwards it to the twin, or answers it
    // without keys when its command is not a request.
    void forwardIPCRequestToSVX(const platform::Value::Dict& request, Completion completion);
    // The reply a client gets for a completed request.
    static platform::Value::Dict replyForResponse(std::uint64_t command,
                                                  const std::optional<platform::Value::Dict>& response,
                                                  bool success);

    // The wire form and back (gzipped or not; nothing for what is not a map).
    static std::optional<platform::Value::Data> encodeMessage(const platform::Value::Dict& message);
    static std::optional<platform::Value::Dict> decodeMessage(std::span<const std::uint8_t> bytes);
    // What a log line shows of a message: its command and unique ID.
    static std::string describeForLog(const platform::Value::Dict& message);

    // SVXAgentMessagingServiceDelegate
    void incomingData(const platform::Value::Data& data, const std::string& fromID,
                      const platform::Value::Dict& context) override;
    void didSendWithSuccess(const std::string& identifier, bool success,
                            const std::optional<platform::Error>& error) override;
    void didSwitchActivePairedDevice(const std::string& deviceID,
                                     std::function<void()> acknowledgement) override;
    void activeAccountsChanged(bool hasAccounts) override;

    std::size_t pendingRequestCount() const { return m_pending.size(); }
    std::size_t queuedMessageCount() const { return m_queued.size(); }

  private:
    struct Pending {
        std::string identifier;
        Completion block;
        std::string description;
    };
    struct QueuedMessage {
        bool isPairing = false;
        platform::Value::Dict request;
        double timeout = SVXMaxMessageTimeoutSeconds();
        std::optional<std::string> queueOneIdentifier;
        std::optional<std::string> forceIdentifier;
        std::function<void()> completionBlock;
    };
    static double SVXMaxMessageTimeoutSeconds();

    SVXCredentialsDaemonSVXInterface(std::shared_ptr<SVXAgentMessagingService> service,
                                     SVXCredentialsServing serving);

    void sendRequest(std::uint64_t command, platform::Value::Dict message, Completion completion);
    bool storeSVXMessageForLaterDeliveryIfNecessary(const platform::Value::Dict& message, double timeout,
                                                    const std::optional<std::string>& queueOneIdentifier,
                                                    const std::optional<std::string>& forcedIdentifier,
                                                    std::function<void()> completionBlock, bool isPairing);
    bool sendSVXMessage(const platform::Value::Dict& message, double timeout,
                        const std::optional<std::string>& queueOneIdentifier,
                        const std::optional<std::string>& forcedIdentifier, bool isPairing);
    // A response of the serving side: queued or sent, no failure callback.
    void respond(const platform::Value::Dict& response, bool isPairing = false);

    void addMessageInfo(const std::string& identifier, const std::string& description, Completion block);
    Completion takeBlockForMessageIdentifier(const std::string& identifier);

    void dispatch(const platform::Value::Dict& message);
    void handleFetchMessage(const platform::Value::Dict& message, std::uint64_t command);
    void handleRequestMessage(const platform::Value::Dict& message, std::uint64_t command);
    void handleFetchVistroAndQuilloInfoMessage(const platform::Value::Dict& message);
    void handleSendSVXLocalDeviceInfoRequest(const platform::Value::Dict& message);
    void handleSendSVXLocalDeviceInfoResponse(const platform::Value::Dict& message);
    void handleSendSVXIDLocalIDQuery(const platform::Value::Dict& message);
    void handleFetchRAMessage(const platform::Value::Dict& message);
    void handleResponse(const platform::Value::Dict& message, std::uint64_t command, bool needsUniqueID);

    const std::shared_ptr<SVXAgentMessagingService> m_service;
    const SVXCredentialsServing m_serving;
    SVXCredentialsAccountSyncRelay m_accountSync;
    // Insertion-ordered: the log lists them as they were made.
    std::vector<Pending> m_pending;
    std::vector<QueuedMessage> m_queued;
};

}  // namespace svx::agents
