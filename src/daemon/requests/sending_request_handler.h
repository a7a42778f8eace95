// The client requests of the sending family: a client's send (checked against its entitlements
// and the account, readdressed and re-prioritised where it must be, then handed to the send
// pipeline on the queue of its priority) and its server command messages.
//
// Every request names its caller by its message context; a caller that is not a known listener
// gets nothing done and no answer. The family's other requests (cancelling, link preferences,
// the OTR test, acknowledgements) have handlers of their own (SVXMessageAcknowledgementRequestHandler,
// SVXLinkPreferenceRequestHandler); here they do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/account_send_message_context.h"
#include "platform/aggregate_fields.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "platform/send_parameters.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXDAccount;
class SVXDService;
class SVXDaemonPriorityQueueController;

class SVXSendingRequestHandler : public SVXDaemonRequestHandler,
                                 public std::enable_shared_from_this<SVXSendingRequestHandler> {
  public:
    using SendContextPointer = std::shared_ptr<SVXDAccountSendMessageContext>;

    struct Collaborators {
        // Main queue: the account registry and the service registry.
        std::function<std::shared_ptr<SVXDAccount>(const std::string& uniqueID)> accountWithUniqueID;
        std::function<std::shared_ptr<SVXDAccount>(const std::shared_ptr<SVXDService>& service,
                                                   std::int64_t type)>
            accountOnServiceWithType;
        std::function<std::shared_ptr<SVXDService>(const std::string& pushTopic)> serviceWithPushTopic;
        // The active paired device: its push token and unique ID (none without one), and whether
        // a switch to another one runs.
        std::function<std::optional<platform::Value::Data>()> pairedDevicePushToken;
        std::function<std::optional<std::string>()> pairedDeviceUniqueID;
        std::function<bool()> isQuickSwitching;
        // Main queue: the account's send context, and whether its send from `fromID` must also go
        // to the default paired device.
        std::function<SendContextPointer(const SVXDAccount& account)> newSendMessageContext;
        std::function<bool(const SVXDAccount& account, const std::string& fromID)> shouldIncludeDefaultDevice;
        // On the serial queue of the parameters' priority: the send pipeline.
        std::function<void(SVXSendParameters parameters, const platform::qlm::MessageContext& request,
                           SendContextPointer context)>
            sendMessageWithSVXSendParameters;
        // The traffic budget of server messages: false when the requestor is over it.
        std::function<bool(const std::string& service, std::uint32_t serviceType,
                           const std::string& requestor)>
            noteOutgoingServerMessage;
        // The account's server command message.
        std::function<void(const SVXDAccount& account, const platform::Value::Dict& message,
                           std::int64_t command, SVXDAccountSend::SendCompletionBlock completion)>
            sendServerMessage;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };
    // The shared registries, pairing manager, switch helper, traffic monitor and send pipeline.
    static Collaborators sharedCollaborators();
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    // Make it with make_shared (the intake holds it while it waits for the main queue). The daemon
    // and the priority queues must outlive it.
    SVXSendingRequestHandler(SVXDaemon& daemon, SVXDaemonPriorityQueueController& priorityQueues,
                             Collaborators collaborators = sharedCollaborators());

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& request);

    // Queues the intake on the main queue and returns.
    void sendMessageWithSendParameters(const platform::Value::Dict& parameters,
                                       const platform::qlm::MessageContext& request);
    // Main queue: a server command message on the account, for a caller holding the messaging
    // entitlement for its service and within its budget. No answer either way.
    void sendServerMessage(const platform::Value::Dict& message, std::int64_t command,
                           const std::string& usingAccountWithUniqueID,
                           const platform::qlm::MessageContext& request);

    // Whether the account may send to these destinations: any account but a local one; a local
    // one to more than one destination, on a proxy-delivery service or on one that sends to an
    // inactive device; else only to the active paired device, and not while switching to another.
    bool canSendMessageWithAccount(const SVXDAccount& account,
                                   const std::vector<std::string>& toDestinations);

  private:
    void runIntake(const platform::Value::Dict& map, const platform::qlm::MessageContext& request);
    // The caller's entitlements and listener ID; none for a caller that is not a listener.
    bool fetchAccountEntitlements(std::optional<platform::Value::Dict>& entitlements,
                                  std::optional<std::string>& listenerID,
                                  const platform::qlm::MessageContext& request);
    void broadcastDestinationNotActive(const SVXDAccount& account, const SVXSendParameters& parameters);
    void rewriteDeviceDestinations(const SVXDAccount& account, SVXSendParameters& parameters);

    SVXDaemon& m_daemon;
    SVXDaemonPriorityQueueController& m_priorityQueues;
    const Collaborators m_collaborators;
};

inline constexpr auto kSVXSendingRequestHandlerHooks = std::tuple{
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, accountWithUniqueID),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, accountOnServiceWithType),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, serviceWithPushTopic),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, pairedDevicePushToken),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, pairedDeviceUniqueID),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, isQuickSwitching),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, newSendMessageContext),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, shouldIncludeDefaultDevice),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, sendMessageWithSVXSendParameters),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, noteOutgoingServerMessage),
    SVX_NAMED_FIELD(SVXSendingRequestHandler::Collaborators, sendServerMessage),
};
static_assert(
    platform::aggregateFieldCount<SVXSendingRequestHandler::Collaborators> ==
        std::tuple_size_v<decltype(kSVXSendingRequestHandlerHooks)>,
    "every member of SVXSendingRequestHandler::Collaborators belongs in kSVXSendingRequestHandlerHooks");

template <class Visitor>
void SVXSendingRequestHandler::Collaborators::forEachHook(const Collaborators& collaborators,
                                                          Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXSendingRequestHandlerHooks, visit);
}

}  // namespace svx
