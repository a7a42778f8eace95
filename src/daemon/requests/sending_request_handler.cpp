#include "daemon/requests/sending_request_handler.h"

#include <algorithm>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_types.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_remote_send.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/quick_switch_helper.h"
#include "platform/address_format.h"
#include "platform/caller_id.h"
#include "platform/crash_report.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/queue_last_step.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SVXDaemon";
// The reason of a send to a device that is not the active one.
constexpr const char* kSVXDeviceNotActiveReason = "Destination device is not active for this account";

Value optionalString(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// The message UUID as clients know it: the 8-4-4-4-12 form of its 16 bytes.
Value messageUUIDString(const std::optional<Value::Data>& uuid) {
    if (!uuid || uuid->size() != 16)
        return Value();
    platform::UUID::Bytes bytes{};
    std::copy(uuid->begin(), uuid->end(), bytes.begin());
    return Value(platform::UUID(bytes).string());
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

}  // namespace

SVXSendingRequestHandler::Collaborators SVXSendingRequestHandler::sharedCollaborators() {
    return {
        .accountWithUniqueID =
            [](const std::string& id) {
                return SVXDAccountController::sharedInstance().accountWithUniqueID(id);
            },
        .accountOnServiceWithType =
            [](const std::shared_ptr<SVXDService>& service, std::int64_t type) {
                return SVXDAccountController::sharedInstance().accountOnServiceWithType(service, type);
            },
        .serviceWithPushTopic =
            [](const std::string& topic) {
                return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
            },
        .pairedDevicePushToken = []() -> std::optional<Value::Data> {
            const auto device = SVXPairingManager::sharedInstance().pairedDevice();
            if (!device)
                return std::nullopt;
            const auto* token = Value(*device)[SVXDevicePropertyPushToken].asData();
            return token ? std::optional(*token) : std::nullopt;
        },
        .pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); },
        .isQuickSwitching = [] { return SVXQuickSwitchHelper::sharedInstance().isQuickSwitching(); },
        .newSendMessageContext =
            [](const SVXDAccount& account) { return SVXDAccountSend::newSendMessageContext(account); },
        .shouldIncludeDefaultDevice =
            [](const SVXDAccount& account, const std::string& fromID) {
                return SVXDAccountSend::shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(account,
                                                                                                   fromID);
            },
        .sendMessageWithSVXSendParameters =
            [](SVXSendParameters parameters, const platform::qlm::MessageContext& request,
               SendContextPointer context) {
                SVXDaemonMessageHandler::sharedInstance().sendMessageWithSendParameters(
                    std::move(parameters), request, std::move(context));
            },
        .noteOutgoingServerMessage =
            [](const std::string& service, std::uint32_t type, const std::string& requestor) {
                return SVXTrafficMonitor::sharedInstance().noteOutgoingServerMessageForService(service, type,
                                                                                               requestor);
            },
        .sendServerMessage =
            [](const SVXDAccount& account, const Value::Dict& message, std::int64_t command,
               SVXDAccountSend::SendCompletionBlock completion) {
                SVXDAccountSend::sendServerMessage(account, message, command, std::move(completion));
            },
    };
}

SVXSendingRequestHandler::SVXSendingRequestHandler(SVXDaemon& daemon,
                                                   SVXDaemonPriorityQueueController& priorityQueues,
                                                   Collaborators collaborators)
    : m_daemon(daemon), m_priorityQueues(priorityQueues), m_collaborators(std::move(collaborators)) {}

void SVXSendingRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXSendingRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                             const platform::qlm::MessageContext& request) {
    const std::string& selector = invocation.selector();
    if (selector == "sendMessageWithSendParameters:") {
        if (const auto* map = invocation.argument(0).asDict())
            sendMessageWithSendParameters(*map, request);
    } else if (selector == "sendServerMessage:command:usingAccountWithUniqueID:") {
        const auto* message = invocation.argument(0).asDict();
        const auto command = invocation.argument(1).asInt();
        const auto* accountID = invocation.argument(2).asString();
        if (!message || !command || !accountID)
            return;
        // The account registry is read on the main queue; a request sent with a priority hops there.
        platform::Queue::main().async(
            [self = shared_from_this(), message = *message, command = *command, accountID = *accountID,
             request] { self->sendServerMessage(message, command, accountID, request); });
    }
}

void SVXSendingRequestHandler::sendMessageWithSendParameters(const Value::Dict& parameters,
                                                             const platform::qlm::MessageContext& request) {
    // The last thing the request's task does (the daemon performs requests as whole tasks): a
    // request that already runs on the main queue goes on there without a second pass through it.
    platform::asyncAsLastStep(platform::Queue::main(), [self = shared_from_this(), parameters, request] {
        self->runIntake(parameters, request);
    });
}

bool SVXSendingRequestHandler::fetchAccountEntitlements(std::optional<Value::Dict>& entitlements,
                                                        std::optional<std::string>& listenerID,
                                                        const platform::qlm::MessageContext& request) {
    m_daemon.validateListenerForLocalObject(request.localObject().lock(), [&](std::size_t index) {
        const auto& rows = m_daemon.listenerRecords();
        if (index >= rows.size())
            return;
        entitlements = rows[index].entitlements;
        listenerID = rows[index].listenerID;
    });
    return entitlements.has_value();
}

void SVXSendingRequestHandler::runIntake(const Value::Dict& map,
                                         const platform::qlm::MessageContext& request) {
    std::optional<Value::Dict> entitlements;
    std::optional<std::string> listenerID;
    if (!fetchAccountEntitlements(entitlements, listenerID, request))
        return;

    SVXSendParameters parameters = SVXSendParameters::initWithDictionary(map);
    parameters.mainAccountUUID = parameters.accountUniqueID;
    parameters.originalfromID = parameters.fromID;

    auto account = m_collaborators.accountWithUniqueID(parameters.accountUniqueID);
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "No account found for ID: %@", parameters.accountUniqueID);
        SVX_LOG_DEFAULT(kLogCategory, "%@", platform::CrashReport::currentBacktrace());
        return;
    }
    if (!canSendMessageWithAccount(*account, parameters.destinations)) {
        SVX_LOG_DEFAULT(kLogCategory, "Result of can send message with account was no");
        broadcastDestinationNotActive(*account, parameters);
        return;
    }
    if (account->accountType() != SVXAccountTypeLocal)
        rewriteDeviceDestinations(*account, parameters);

    const auto& service = account->service();
    const auto topicService = service ? m_collaborators.serviceWithPushTopic(service->pushTopic()) : nullptr;
    if (!parameters.fromID.empty() && topicService && topicService->shouldAllowProxyDelivery()) {
        const std::string sender = platform::YrxURIWithoutPrefix(parameters.fromID);
        const auto aliases = account->aliasStrings();
        if (std::find(aliases.begin(), aliases.end(), sender) == aliases.end()) {
            auto local = m_collaborators.accountOnServiceWithType(topicService, SVXAccountTypeLocal);
            // A local account whose login is not the sender leaves the send on the account the
            // client named, with its IDs.
            if (local &&
                platform::VroAreIDsEquivalent(
                    platform::YrxURIWithoutPrefix(local->loginID().value_or(std::string())), sender)) {
                parameters.accountUniqueID = local->uniqueID();
                parameters.mainAccountUUID = local->uniqueID();
                account = local;
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Switching to using local account since it has the alias corresponding to the "
                    "fromID: %@",
                    parameters.fromID);
            }
        }
    }

    auto context = m_collaborators.newSendMessageContext(*account);
    if (!context)
        return;
    context->setListenerID(optionalString(listenerID));
    context->setEntitlements(entitlements);
    context->setShouldIncludeDefaultDevice(
        m_collaborators.shouldIncludeDefaultDevice(*account, parameters.fromID));

    if (parameters.subService && !parameters.subService->empty()) {
        context->setSubService(parameters.subService);
        const auto subService = m_collaborators.serviceWithPushTopic(*parameters.subService);
        const auto subAccount =
            subService ? m_collaborators.accountOnServiceWithType(subService, SVXAccountTypeLocal) : nullptr;
        if (subAccount) {
            parameters.accountUniqueID = subAccount->uniqueID();
            parameters.subServiceAccountUUID = subAccount->uniqueID();
            SVX_LOG_DEFAULT(kLogCategory, "subServiceName %@ subServiceUUID %@", *parameters.subService,
                            subAccount->uniqueID());
        } else {
            parameters.accountUniqueID.clear();
            parameters.subServiceAccountUUID.reset();
            SVX_LOG_DEFAULT(kLogCategory, "Couldn't find sub-account for service name %@",
                            *parameters.subService);
        }
    }

    const std::string serviceIdentifier =
        account->service() ? account->service()->identifier() : std::string();
    if (parameters.priority == kSVXMessagePriorityUrgent) {
        const bool entitled = SVXDaemon::entitlementDictionary(*entitlements, serviceIdentifier,
                                                               kSVXHighPriorityMessagingEntitlement,
                                                               account->smallDescription(), false) ||
                              SVXDaemon::entitlementDictionary(*entitlements, serviceIdentifier,
                                                               kSVXUrgentPriorityMessagingEntitlement,
                                                               account->smallDescription(), false);
        if (!entitled) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "**** SVXDaemon: Urgent priority messaging requires entitlement for %@, DOWNGRADING "
                "MESSAGE PRIORITY TO DEFAULT - violator %@ ****",
                std::string(kSVXUrgentPriorityMessagingEntitlement), serviceIdentifier);
            parameters.priority = kSVXMessagePriorityDefault;
        }
    }
    if (!SVXIsValidMessagePriority(parameters.priority)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Client has specified a priority we do not recognize: %lu. Perpetrator: %@. Forcing "
                        "default priority.",
                        static_cast<unsigned long>(parameters.priority), serviceIdentifier);
        parameters.priority = kSVXMessagePriorityDefault;
    }

    const std::int64_t priority = parameters.priority;
    m_priorityQueues.performBlockWithPriority(
        [self = shared_from_this(), parameters = std::move(parameters), request, context]() mutable {
            self->m_collaborators.sendMessageWithSVXSendParameters(std::move(parameters), request, context);
        },
        priority);
}

bool SVXSendingRequestHandler::canSendMessageWithAccount(const SVXDAccount& account,
                                                         const std::vector<std::string>& toDestinations) {
    SVX_LOG_DEFAULT(kLogCategory, "Daemon Attempting To Send message from account %@ to destinations %@",
                    account.smallDescription(), platform::urisForLog(toDestinations));
    if (account.accountType() != SVXAccountTypeLocal)
        return true;
    if (toDestinations.size() > 1) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Attempting to send to more than 1 destination, if this is not possible, this "
                        "will fail further down the daemon");
        return true;
    }
    const auto& service = account.service();
    if (service && service->shouldAllowProxyDelivery()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "This service supports proxy delivery, which means a local account is allowed to send to a "
            "remote destination, allowing this message to send");
        return true;
    }
    if (service && service->allowSendingMessagesToInactiveDevice()) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "This service supports sending messages to an inactive device, it is allowed to proceed");
        return true;
    }
    if (toDestinations.empty())
        return false;
    const std::string& destination = toDestinations.front();
    const auto token = m_collaborators.pairedDevicePushToken();
    const std::string tokenString = token ? platform::VroHexStringFromData(*token) : std::string();
    const auto uniqueID = m_collaborators.pairedDeviceUniqueID();
    const bool namesActiveDevice =
        platform::equalsIgnoringCase(destination, SVXDefaultPairedDevice) ||
        (uniqueID && platform::equalsIgnoringCase(SVXStripJqzIDPrefix(destination), *uniqueID)) ||
        (!destination.empty() && !tokenString.empty() && containsIgnoringCase(destination, tokenString));
    return namesActiveDevice && !m_collaborators.isQuickSwitching();
}

void SVXSendingRequestHandler::rewriteDeviceDestinations(const SVXDAccount& account,
                                                         SVXSendParameters& parameters) {
    const std::vector<std::string> original = parameters.destinations;
    for (const auto& destination : original) {
        if (!destination.starts_with(kSVXDeviceIDPrefix))
            continue;
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Attempting to send to a local device using modern addressing, however we are not a local "
            "account, Swapping out destination for internet style addressing");
        const auto registration = account.dependentRegistrationMatchingUUID(
            destination.substr(std::string_view(kSVXDeviceIDPrefix).size()));
        if (!registration)
            continue;
        const auto id = SVXDAccountSend::tokenURIForDeviceRecord(
            *registration, account.service() ? account.service()->identifier() : std::string());
        if (!id)
            continue;
        auto& destinations = parameters.destinations;
        destinations.erase(std::remove(destinations.begin(), destinations.end(), destination),
                           destinations.end());
        destinations.push_back(*id);
    }
}

void SVXSendingRequestHandler::broadcastDestinationNotActive(const SVXDAccount& account,
                                                             const SVXSendParameters& parameters) {
    Value::Dict context;
    if (parameters.subService)
        context[SVXMessageContextServiceIdentifierKey] = Value(*parameters.subService);
    if (parameters.localDestinationDeviceUUID)
        context[SVXMessageContextOriginalDestinationDeviceKey] =
            Value(*parameters.localDestinationDeviceUUID);
    const std::optional<std::string> topic =
        account.service() ? std::optional(account.service()->pushTopic()) : std::nullopt;
    m_daemon.enqueueBroadcast(
        [uuid = messageUUIDString(parameters.messageUUID),
         callbackID = optionalString(parameters.alternateCallbackID),
         accountID = optionalString(parameters.mainAccountUUID),
         context = std::move(context)](const platform::qlm::BroadcastProxy& broadcaster) {
            if (broadcaster.isNil())
                return;
            const platform::Error error(SVXDAccountSend::SVXSendErrorDomain, kSVXResponseDeviceNotActive,
                                        {{"Reason", Value(kSVXDeviceNotActiveReason)}});
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Broadcasting with %@ failure of outgoing message which was to a destination that is no "
                "longer avaialable",
                Value(broadcaster.description()));
            (void)broadcaster.call(
                "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:"
                "context:",
                {uuid, callbackID, accountID, Value(kSVXResponseDeviceNotActive), error.toValue(),
                 Value(true), Value(context)});
        },
        topic, std::string(kSVXMessagingEntitlement), std::nullopt,
        kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates, platform::qlm::MessageContext());
}

void SVXSendingRequestHandler::sendServerMessage(const Value::Dict& message, std::int64_t command,
                                                 const std::string& usingAccountWithUniqueID,
                                                 const platform::qlm::MessageContext& request) {
    const auto account = m_collaborators.accountWithUniqueID(usingAccountWithUniqueID);
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "No account found for ID: %@", usingAccountWithUniqueID);
        return;
    }
    const auto& service = account->service();
    if (!service)
        return;
    std::optional<std::string> listenerID;
    m_daemon.validateListenerForLocalObject(request.localObject().lock(), [&](std::size_t index) {
        if (m_daemon.clientAtIndex(index, service->identifier(), kSVXMessagingEntitlement, true))
            listenerID = m_daemon.listenerRecords()[index].listenerID;
    });
    if (!listenerID)
        return;
    if (!m_collaborators.noteOutgoingServerMessage(
            service->identifier(), static_cast<std::uint32_t>(service->adHocServiceType()), *listenerID)) {
        SVX_LOG_DEFAULT(kLogCategory, "*** Over budget, failing sendMessage on account: %@",
                        account->smallDescription());
        return;
    }
    m_collaborators.sendServerMessage(
        *account, message, command,
        [request](std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
            SVX_LOG_DEBUG(
                kLogCategory,
                "sendServerMessage updated with responseCode %ld error %@  lastCall %@ - messageContext %@",
                static_cast<long>(code), error ? error->toValue() : Value(), lastCall ? "YES" : "NO",
                Value(request.description()));
        });
}

}  // namespace svx
