#include "daemon/requests/message_acknowledgement_request_handler.h"

#include <cmath>
#include <limits>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/self_alias.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/incoming_message_broadcast.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/messaging/incoming_local_messages.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/queue_last_step.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kTransportLogCategory = "Transport";

std::optional<std::string> stringArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? std::optional(*text) : std::nullopt;
}

std::string text(const std::optional<std::string>& value) {
    return value.value_or("(null)");
}

const void* pointerOf(const platform::qlm::MessageContext& request) {
    return request.localObject().lock().get();
}

// The broadcast time in milliseconds, as the metric counts it: truncated, and 0 for what is no
// finite non-negative number.
std::uint64_t milliseconds(double seconds) {
    const double ms = seconds * 1000.0;
    if (!std::isfinite(ms) || ms < 0)
        return 0;
    if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

}  // namespace

SVXMessageAcknowledgementRequestHandler::Collaborators
SVXMessageAcknowledgementRequestHandler::sharedCollaborators() {
    return {
        .accountWithUniqueID =
            [](const std::string& id) {
                return SVXDAccountController::sharedInstance().accountWithUniqueID(id);
            },
        .serviceWithPushTopic =
            [](const std::string& topic) {
                return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
            },
        .threadSafeServiceWithAccountUniqueID =
            [](const std::string& id) {
                return SVXDAccountController::sharedInstance().threadSafeServiceWithAccountUniqueID(id);
            },
        .storedOutgoingAccountGUIDs =
            [](const std::string& guid) {
                return SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(
                    SVXDMessageStoreMap::sharedInstance(), guid);
            },
        .storedIncomingTopics =
            [](const std::string& guid) {
                return SVXDMessageStore::topicsForIncomingMessageWithGUID(
                    SVXDMessageStoreMap::sharedInstance(), guid);
            },
        .deleteOutgoingMessage =
            [](const std::string& guid, const std::optional<std::string>& alternateGUID) {
                SVXDMessageStore::deleteOutgoingMessageWithGUID(SVXDMessageStoreMap::sharedInstance(), guid,
                                                                alternateGUID);
            },
        .deleteIncomingMessage =
            [](const std::string& guid) {
                SVXDMessageStore::deleteIncomingMessageWithGUID(SVXDMessageStoreMap::sharedInstance(), guid);
            },
        .cancelLocalMessage =
            [](const std::string& guid, const std::string& topic) {
                SVXUTunDeliveryController::sharedInstance().cancelMessageID(guid, topic);
            },
        .ackMessageWithSequenceNumber =
            [](std::uint32_t sequenceNumber, const std::string& deviceID, std::int32_t priority) {
                SVXDaemonIncomingLocalMessages::sharedInstance().ackMessageWithSequenceNumber(
                    sequenceNumber, deviceID, priority);
            },
        .clientProcessReceivedMessage =
            [](const std::string& service, std::uint64_t size, std::uint64_t deltaTime,
               std::uint64_t priority) {
                SVXQldLogging::sharedInstance().clientProcessReceivedMessage(service, size, deltaTime,
                                                                             priority);
            },
        .sendMessageOnAccount =
            [](const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
               SVXDAccountSend::SendCompletionBlock completion) {
                SVXDAccountSend::sendMessageWithSendParameters(account, std::move(parameters), nullptr,
                                                               std::move(completion));
            },
    };
}

SVXMessageAcknowledgementRequestHandler::SVXMessageAcknowledgementRequestHandler(
    SVXDaemon& daemon, SVXDaemonPriorityQueueController& priorityQueues, Collaborators collaborators)
    : m_daemon(daemon), m_priorityQueues(priorityQueues), m_collaborators(std::move(collaborators)) {}

bool SVXMessageAcknowledgementRequestHandler::handlesSelector(std::string_view selector) {
    return selector == "cancelItemWithIdentifier:service:" ||
           selector == "acknowledgeOutgoingMessageWithGUID:alternateCallbackID:forAccountWithUniqueID:" ||
           selector ==
               "acknowledgeMessageWithGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:" ||
           selector ==
               "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
               "priority:broadcastID:" ||
           selector == "sendAppAckWithGUID:toDestination:forAccountWithUniqueID:";
}

void SVXMessageAcknowledgementRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXMessageAcknowledgementRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                                            const platform::qlm::MessageContext& request) {
    if (!handlesSelector(invocation.selector()))
        return;
    // The account registry is read on the main queue; a request sent with a priority hops there.
    // One already on it goes on at once when nothing waits there (this is the request's last step).
    platform::asyncAsLastStep(platform::Queue::main(), [self = shared_from_this(), invocation, request] {
        const std::string& selector = invocation.selector();
        const auto accountID = [&](std::size_t index) {
            return stringArgument(invocation, index).value_or("");
        };
        const auto number = [&](std::size_t index) {
            return invocation.argument(index).asIntegral().value_or(0);
        };
        const auto seconds = [&](std::size_t index) { return invocation.argument(index).asReal(); };
        const auto size = [&](std::size_t index) { return invocation.argument(index).asUInt().value_or(0); };
        if (selector == "cancelItemWithIdentifier:service:") {
            self->cancelItemWithIdentifier(stringArgument(invocation, 0).value_or(""), accountID(1), request);
        } else if (selector ==
                   "acknowledgeOutgoingMessageWithGUID:alternateCallbackID:forAccountWithUniqueID:") {
            self->acknowledgeOutgoingMessageWithGUID(stringArgument(invocation, 0).value_or(""),
                                                     stringArgument(invocation, 1), accountID(2), request);
        } else if (selector == "sendAppAckWithGUID:toDestination:forAccountWithUniqueID:") {
            self->sendAppAckWithGUID(stringArgument(invocation, 0), stringArgument(invocation, 1),
                                     accountID(2), request);
        } else if (selector.starts_with("acknowledgeMessageWithGUID:")) {
            self->acknowledgeMessageWithGUID(stringArgument(invocation, 0), accountID(1), seconds(2), size(3),
                                             number(4), request);
        } else {
            self->acknowledgeMessageWithStorageGUID(stringArgument(invocation, 0),
                                                    stringArgument(invocation, 1), accountID(2), seconds(3),
                                                    size(4), number(5), number(6), request);
        }
    });
}

bool SVXMessageAcknowledgementRequestHandler::mayMessageOn(const std::shared_ptr<SVXDService>& service,
                                                           const platform::qlm::MessageContext& request) {
    if (!service)
        return false;
    bool entitled = false;
    m_daemon.validateListenerForLocalObject(request.localObject().lock(), [&](std::size_t index) {
        entitled = m_daemon.clientAtIndex(index, service->identifier(), kSVXMessagingEntitlement, false);
    });
    return entitled;
}

std::shared_ptr<SVXDAccount> SVXMessageAcknowledgementRequestHandler::entitledAccount(
    const std::string& accountUniqueID, const platform::qlm::MessageContext& request) {
    auto account = m_collaborators.accountWithUniqueID(accountUniqueID);
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "No account found for ID: %@", accountUniqueID);
        return nullptr;
    }
    const auto& service = account->service();
    if (!service || !m_daemon.validateListenerForLocalObject(request.localObject().lock(),
                                                             kSVXMessagingEntitlement, service->identifier()))
        return nullptr;
    return account;
}

bool SVXMessageAcknowledgementRequestHandler::mayDeleteOutgoing(
    const std::string& guid, const platform::qlm::MessageContext& request) {
    for (const std::string& accountGUID : m_collaborators.storedOutgoingAccountGUIDs(guid)) {
        if (!mayMessageOn(accountGUID.empty()
                              ? nullptr
                              : m_collaborators.threadSafeServiceWithAccountUniqueID(accountGUID),
                          request)) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Refusing to remove outgoing message %@ of account %@ for localObject %p, which may not "
                "message on its service",
                guid, accountGUID, pointerOf(request));
            return false;
        }
    }
    return true;
}

bool SVXMessageAcknowledgementRequestHandler::mayDeleteIncoming(
    const std::string& guid, const platform::qlm::MessageContext& request) {
    for (const std::string& topic : m_collaborators.storedIncomingTopics(guid)) {
        const auto service = topic.empty() ? nullptr : m_collaborators.serviceWithPushTopic(topic);
        const auto superTopic = service ? service->superService() : std::nullopt;
        const bool allowed = mayMessageOn(service, request) ||
                             (superTopic && !superTopic->empty() &&
                              mayMessageOn(m_collaborators.serviceWithPushTopic(*superTopic), request));
        if (!allowed) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Refusing to remove incoming message %@ on topic %@ for localObject %p, which may not "
                "message on its service",
                guid, topic, pointerOf(request));
            return false;
        }
    }
    return true;
}

void SVXMessageAcknowledgementRequestHandler::cancelItemWithIdentifier(
    const std::string& identifier, const std::string& service, const platform::qlm::MessageContext& request) {
    SVX_LOG_DEFAULT(kLogCategory, "Received cancel request for message %@ from localObject %p", identifier,
                    pointerOf(request));
    if (!m_daemon.validateListenerForLocalObject(request.localObject().lock(), kSVXMessagingEntitlement,
                                                 service))
        return;
    if (identifier.empty() || !mayDeleteOutgoing(identifier, request))
        return;
    m_collaborators.deleteOutgoingMessage(identifier, std::nullopt);
    // Only the named service's queued local messages are dropped.
    const auto named = m_daemon.serviceController().serviceWithIdentifier(service);
    m_collaborators.cancelLocalMessage(identifier, named ? named->pushTopic() : std::string());
}

void SVXMessageAcknowledgementRequestHandler::acknowledgeOutgoingMessageWithGUID(
    const std::string& guid, const std::optional<std::string>& alternateCallbackID,
    const std::string& accountUniqueID, const platform::qlm::MessageContext& request) {
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Received acknowledgement for outgoing message %@ alternateCallbackID %@ from localObject %p", guid,
        text(alternateCallbackID), pointerOf(request));
    if (!entitledAccount(accountUniqueID, request) || guid.empty() || !mayDeleteOutgoing(guid, request))
        return;
    m_collaborators.deleteOutgoingMessage(guid, alternateCallbackID);
}

void SVXMessageAcknowledgementRequestHandler::acknowledgeMessageWithStorageGUID(
    const std::optional<std::string>& storageGUID, const std::optional<std::string>& realGUID,
    const std::string& accountUniqueID, std::optional<double> broadcastTime, std::uint64_t messageSize,
    std::int64_t priority, std::int64_t broadcastID, const platform::qlm::MessageContext& request) {
    SVX_LOG_DEFAULT(kTransportLogCategory,
                    "Received acknowledgement for message stored as %@ real guid %@ from localObject %p",
                    text(storageGUID), text(realGUID), pointerOf(request));
    const auto account = entitledAccount(accountUniqueID, request);
    if (!account)
        return;
    if (broadcastID > 0) {
        const std::string service = account->service()->identifier();
        const auto priority32 = static_cast<std::int32_t>(priority);
        m_priorityQueues.performBlock(
            [self = shared_from_this(), broadcastID, realGUID, service, priority32] {
                const auto broadcast = self->m_daemon.dequeueBroadcastWithID(
                    broadcastID, realGUID.value_or(""), service, priority32);
                if (!broadcast)
                    return;
                self->m_collaborators.ackMessageWithSequenceNumber(broadcast->messageSequenceNumber(),
                                                                   broadcast->messageSenderID().value_or(""),
                                                                   priority32);
                SVX_LOG_DEFAULT(
                    kTransportLogCategory,
                    "message %@ got client ack, sending SVX ack to sender, broadcast ID %lld, sequence "
                    "number %u\n",
                    text(realGUID), static_cast<long long>(broadcastID), broadcast->messageSequenceNumber());
            },
            priority32);
    }
    deleteIncomingAndReport(storageGUID, *account, broadcastTime, messageSize, priority, request);
}

void SVXMessageAcknowledgementRequestHandler::acknowledgeMessageWithGUID(
    const std::optional<std::string>& guid, const std::string& accountUniqueID,
    std::optional<double> broadcastTime, std::uint64_t messageSize, std::int64_t priority,
    const platform::qlm::MessageContext& request) {
    SVX_LOG_DEFAULT(kLogCategory, "Received acknowledgement for message %@ from localObject %p", text(guid),
                    pointerOf(request));
    if (const auto account = entitledAccount(accountUniqueID, request))
        deleteIncomingAndReport(guid, *account, broadcastTime, messageSize, priority, request);
}

void SVXMessageAcknowledgementRequestHandler::deleteIncomingAndReport(
    const std::optional<std::string>& storageGUID, const SVXDAccount& account,
    std::optional<double> broadcastTime, std::uint64_t messageSize, std::int64_t priority,
    const platform::qlm::MessageContext& request) {
    if (storageGUID && !storageGUID->empty() && mayDeleteIncoming(*storageGUID, request))
        m_collaborators.deleteIncomingMessage(*storageGUID);
    if (!broadcastTime)
        return;
    const std::string service = account.service()->identifier();
    SVX_LOG_DEFAULT(kTransportLogCategory, "Message on %@ with storage guid %@ experienced broadcast time %@",
                    service, text(storageGUID), Value(*broadcastTime));
    m_collaborators.clientProcessReceivedMessage(service, messageSize, milliseconds(*broadcastTime),
                                                 static_cast<std::uint64_t>(priority));
}

void SVXMessageAcknowledgementRequestHandler::sendAppAckWithGUID(
    const std::optional<std::string>& guid, const std::optional<std::string>& destination,
    const std::string& accountUniqueID, const platform::qlm::MessageContext& request) {
    SVX_LOG_DEFAULT(kLogCategory, "Request to send app-level ack for message %@ to %@ from localObject %p",
                    text(guid), destination ? platform::redactedURIForLog(*destination) : text(destination),
                    pointerOf(request));
    if (!guid || !destination)
        return;
    const auto account = entitledAccount(accountUniqueID, request);
    if (!account)
        return;
    SVXSendParameters parameters;
    parameters.message = Value::Dict{};
    parameters.destinations = SVXURIsResolvingSelfAlias({*destination}, account.get());
    parameters.useDictAsTopLevel = true;
    parameters.peerResponseIdentifier = *guid;
    parameters.command = kSVXAppAckCommand;
    parameters.priority = kSVXMessagePriorityUrgent;
    m_collaborators.sendMessageOnAccount(
        account, std::move(parameters),
        [guid = *guid](std::int64_t, const std::optional<platform::Error>&, bool lastCall) {
            if (lastCall)
                SVX_LOG_DEFAULT(kLogCategory, "Sent app-level ack with guid %@. Last call? %@", guid, "YES");
        });
}

}  // namespace svx
