// The clients' acknowledgements and cancels of the sending family: an incoming message taken
// delivery of (its stored copy deleted, its queued broadcast ended and the paired device
// acknowledged, the delivery time reported), an outgoing message whose callbacks may be forgotten
// or that is to be cancelled (its stored copy deleted, a queued local copy dropped), and an
// application-level acknowledgement (command 244) sent through the client's account.
//
// A client acts only for services it may message on: the account or service it names must be one
// it holds the messaging entitlement for, and a stored message it names by GUID is deleted only
// when the stored row belongs to such a service too (an outgoing row by its account, an incoming
// row by its topic or its service's super-service). Nothing answers the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/delivery/account_send_collaborators.h"
#include "platform/aggregate_fields.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "platform/send_parameters.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXDAccount;
class SVXDService;
class SVXDaemonPriorityQueueController;

// The command of an application-level acknowledgement.
inline constexpr std::int64_t kSVXAppAckCommand = 244;

class SVXMessageAcknowledgementRequestHandler
    : public SVXDaemonRequestHandler,
      public std::enable_shared_from_this<SVXMessageAcknowledgementRequestHandler> {
  public:
    struct Collaborators {
        // Main queue: the account registry; any thread: the services.
        std::function<std::shared_ptr<SVXDAccount>(const std::string& uniqueID)> accountWithUniqueID;
        std::function<std::shared_ptr<SVXDService>(const std::string& pushTopic)> serviceWithPushTopic;
        std::function<std::shared_ptr<SVXDService>(const std::string& accountUniqueID)>
            threadSafeServiceWithAccountUniqueID;
        // The message stores of every class: the accounts of the stored outgoing rows and the
        // topics of the stored incoming rows with a GUID, and the deletions.
        std::function<std::vector<std::string>(const std::string& guid)> storedOutgoingAccountGUIDs;
        std::function<std::vector<std::string>(const std::string& guid)> storedIncomingTopics;
        std::function<void(const std::string& guid, const std::optional<std::string>& alternateGUID)>
            deleteOutgoingMessage;
        std::function<void(const std::string& guid)> deleteIncomingMessage;
        // Main queue: the local delivery controller drops its queued local message of the topic.
        std::function<void(const std::string& guid, const std::string& topic)> cancelLocalMessage;
        // On the queue of the priority: the paired device hears the message was taken.
        std::function<void(std::uint32_t sequenceNumber, const std::string& deviceID, std::int32_t priority)>
            ackMessageWithSequenceNumber;
        // The delivery-time metric (milliseconds).
        std::function<void(const std::string& service, std::uint64_t messageSize, std::uint64_t deltaTime,
                           std::uint64_t priority)>
            clientProcessReceivedMessage;
        // Main queue: the account's send.
        std::function<void(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                           SVXDAccountSend::SendCompletionBlock completion)>
            sendMessageOnAccount;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };
    // The shared registries, message stores, local road, local delivery controller and metrics.
    static Collaborators sharedCollaborators();
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    // Make it with make_shared. The daemon and the priority queues must outlive it.
    SVXMessageAcknowledgementRequestHandler(SVXDaemon& daemon,
                                            SVXDaemonPriorityQueueController& priorityQueues,
                                            Collaborators collaborators = sharedCollaborators());

    // Whether the selector is one of this handler's.
    static bool handlesSelector(std::string_view selector);
    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // Hops to the main queue, where the requests below run.
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& request);

    // Main queue.
    void cancelItemWithIdentifier(const std::string& identifier, const std::string& service,
                                  const platform::qlm::MessageContext& request);
    void acknowledgeOutgoingMessageWithGUID(const std::string& guid,
                                            const std::optional<std::string>& alternateCallbackID,
                                            const std::string& accountUniqueID,
                                            const platform::qlm::MessageContext& request);
    // broadcastTime: seconds, none without one.
    void acknowledgeMessageWithStorageGUID(const std::optional<std::string>& storageGUID,
                                           const std::optional<std::string>& realGUID,
                                           const std::string& accountUniqueID,
                                           std::optional<double> broadcastTime, std::uint64_t messageSize,
                                           std::int64_t priority, std::int64_t broadcastID,
                                           const platform::qlm::MessageContext& request);
    void acknowledgeMessageWithGUID(const std::optional<std::string>& guid,
                                    const std::string& accountUniqueID, std::optional<double> broadcastTime,
                                    std::uint64_t messageSize, std::int64_t priority,
                                    const platform::qlm::MessageContext& request);
    void sendAppAckWithGUID(const std::optional<std::string>& guid,
                            const std::optional<std::string>& destination, const std::string& accountUniqueID,
                            const platform::qlm::MessageContext& request);

  private:
    // The account of that unique ID when the caller holds the messaging entitlement for its service.
    std::shared_ptr<SVXDAccount> entitledAccount(const std::string& accountUniqueID,
                                                 const platform::qlm::MessageContext& request);
    // Whether the caller holds the messaging entitlement for the service (no warning).
    bool mayMessageOn(const std::shared_ptr<SVXDService>& service,
                      const platform::qlm::MessageContext& request);
    // Whether every stored row with the GUID belongs to a service the caller may message on.
    bool mayDeleteOutgoing(const std::string& guid, const platform::qlm::MessageContext& request);
    bool mayDeleteIncoming(const std::string& guid, const platform::qlm::MessageContext& request);
    // The steps the two incoming acknowledgements share: the stored copy and the metric.
    void deleteIncomingAndReport(const std::optional<std::string>& storageGUID, const SVXDAccount& account,
                                 std::optional<double> broadcastTime, std::uint64_t messageSize,
                                 std::int64_t priority, const platform::qlm::MessageContext& request);

    SVXDaemon& m_daemon;
    SVXDaemonPriorityQueueController& m_priorityQueues;
    const Collaborators m_collaborators;
};

inline constexpr auto kSVXMessageAcknowledgementRequestHandlerHooks = std::tuple{
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, accountWithUniqueID),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, serviceWithPushTopic),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators,
                    threadSafeServiceWithAccountUniqueID),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, storedOutgoingAccountGUIDs),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, storedIncomingTopics),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, deleteOutgoingMessage),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, deleteIncomingMessage),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, cancelLocalMessage),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, ackMessageWithSequenceNumber),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, clientProcessReceivedMessage),
    SVX_NAMED_FIELD(SVXMessageAcknowledgementRequestHandler::Collaborators, sendMessageOnAccount),
};
static_assert(platform::aggregateFieldCount<SVXMessageAcknowledgementRequestHandler::Collaborators> ==
                  std::tuple_size_v<decltype(kSVXMessageAcknowledgementRequestHandlerHooks)>,
              "every member of SVXMessageAcknowledgementRequestHandler::Collaborators belongs in "
              "kSVXMessageAcknowledgementRequestHandlerHooks");

template <class Visitor>
void SVXMessageAcknowledgementRequestHandler::Collaborators::forEachHook(const Collaborators& collaborators,
                                                                         Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXMessageAcknowledgementRequestHandlerHooks, visit);
}

}  // namespace svx
