// The send pipeline: a client's send with built parameters is checked, completed, its attached file
// moved into the daemon's files, its payload sealed for the paired device where the service asks,
// and stored by data-protection class; the store's answer decides how it leaves.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "daemon/accounts/account.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/accounts/self_alias.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_top_level_send.h"
#include "daemon/delivery/message_store.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/send_road_support.h"
#include "platform/address_format.h"
#include "platform/caller_id.h"
#include "platform/crash_report.h"
#include "platform/dictionary_encoding.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/fornask.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/peer_uri.h"
#include "platform/protobuf.h"
#include "platform/queue.h"
#include "platform/redaction.h"
#include "platform/roots.h"

namespace svx {

using namespace sendroad;

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
// The one service whose sends may have encryption forced off, and then only with the matching
// entitlement.
constexpr const char* kVelkorSyncService = "com.orvale.private.zelkin.velkorsync";
// Compared with the traffic classes a service allows. One match is enough to force an immediate
// send of its messages.
constexpr const char* kSpecialTrafficClasses[] = {
    "com.orvale.svx.trafficclass.tuvoregistry.check",
    "com.orvale.svx.trafficclass.tuvoregistry.configure",
    "com.orvale.svx.trafficclass.tuvoregistry.update",
};

// Wraps a response code as an error of the send domain, so the client gets the same number as code
// and as error.
platform::Error sendError(std::int64_t code) {
    return platform::Error(SVXDAccountSend::SVXSendErrorDomain, code);
}

// The sub-service names the send when it is set and not empty, else the service identifier does.
// An empty sub-service therefore counts as none, and the result is used for budgets, logs and the
// update's context.
std::string serviceNameOf(const SVXDAccountSendMessageContext& context) {
    return context.subService && !context.subService->empty() ? *context.subService
                                                              : context.serviceIdentifier;
}

// The sizes are compared first because std::equal reads as many bytes from b as a holds. The casts
// are needed since std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A listener ID need not be text; another kind of value is given by its description. A missing one
// becomes an empty string, which clientName prints as "(no listener ID)".
std::string listenerIDString(const SVXDAccountSendMessageContext& context) {
    if (!context.listenerID)
        return {};
    if (const std::string* text = context.listenerID->asString())
        return *text;
    return context.listenerID->description();
}

// A missing and an empty URI both become nullopt, so the caller ID choice sees one form of "not
// given".
std::optional<std::string> withoutPrefix(const std::optional<std::string>& uri) {
    if (!uri || uri->empty())
        return std::nullopt;
    return platform::YrxURIWithoutPrefix(*uri);
}

// The client a refusal is about, for its log line.
std::string clientName(const std::string& listenerID, const platform::qlm::PeerIdentity& peer) {
    return platform::format(
        "%s (pid %d, uid %u, %s)", listenerID.empty() ? "(no listener ID)" : listenerID.c_str(), peer.pid,
        static_cast<unsigned>(peer.uid),
        peer.executablePath.empty() ? "(unknown executable)" : peer.executablePath.c_str());
}

// Builds the log form of the property map; the destinations are redacted here, so the log call can
// print the result as it is.
platform::Value propertiesValue(const SVXRegistrationPropertyMap& properties) {
    platform::Value::Dict map;
    for (const auto& [property, destinations] : properties)
        map[property] = platform::redactedURIsForLog(destinations);
    return platform::Value(std::move(map));
}

// Holds a send's news for its client until the stored copy is on the disk. The message leaves as
// soon as its row is written, while the commit syncs; a client told that it was persisted, or
// that its send finished, must not find it gone after a crash. News keep their order.
class DurableNews {
  public:
    // Runs `news` (told whether the copy reached the disk) now when that is known, else once it is.
    void deliver(std::function<void(bool durable)> news) {
        {
            // The look at m_durable and the push are one step under the lock. Were they apart,
            // settle could drain the list in between and the news would wait for good.
            std::lock_guard lock(m_mutex);
            if (!m_durable) {
                m_held.push_back(std::move(news));
                return;
            }
        }
        // Runs after the lock is released, so news that leads to another deliver does not block on
        // a mutex its own thread holds.
        news(*m_durable);
    }
    void settle(bool durable) {
        // What comes while the held news run is held behind them.
        for (;;) {
            std::vector<std::function<void(bool)>> held;
            {
                std::lock_guard lock(m_mutex);
                // The outcome is published only when the list is found empty under the lock. Say A
                // and B are held and C arrives while A runs: m_durable is still empty, so C is
                // queued, runs in the next pass, and the pass after that sets m_durable. Set any
                // earlier, C could overtake B.
                if (m_held.empty()) {
                    m_durable = durable;
                    return;
                }
                // The swap empties the shared list in one step, so the news can run without the
                // lock while new ones gather behind them.
                held.swap(m_held);
            }
            for (const auto& news : held)
                news(durable);
        }
    }

  private:
    std::mutex m_mutex;
    // Empty means that the outcome is not known yet, which differs from false, the copy that did
    // not reach the disk.
    std::optional<bool> m_durable;
    std::vector<std::function<void(bool)>> m_held;
};

}  // namespace

// What a send still needs once prepareAndStoreMessage has returned. The store's answer and the
// blocks queued after it share one instance through a shared_ptr, so it lives until the last of
// them is done.
struct SVXDaemonMessageHandler::StoredSend {
    // The parameters as stored: sender, command, destination device, file path and sealed payload
    // are already settled here.
    SVXSendParameters parameters;
    SendContextPointer context;
    std::uint32_t dataProtectionClass = 0;
    bool isLocalService = false;
    std::string serviceName;
    std::vector<std::string> vennicIdentifiers;
    std::shared_ptr<SVXDService> service;
    SVXDAccountSend::SendWillSendBlock willSend;
    // Empty when the caller gave no response block, so each use checks it first.
    ResponseBlock response;
};

// True for a local service that allows proxy delivery. Its sends go to the current paired device,
// whatever local destination the client named.
bool SVXDaemonMessageHandler::shouldReplaceLocalDestination(const SVXDAccountSendMessageContext& context) {
    return isLocalAdHocType(context.serviceAdHocType) && context.serviceAllowProxyDelivery;
}

// ----- the entry -------------------------------------------------------------------------------------

void SVXDaemonMessageHandler::sendMessageWithSendParameters(
    SVXSendParameters parameters, const platform::qlm::MessageContext& request,
    std::shared_ptr<SVXDAccountSendMessageContext> context) {
    // The client-facing half of a send: it checks rights and budget, settles the encryption flags,
    // builds the two blocks that talk to the client and hands everything to
    // prepareAndStoreMessage. Without a context there is no service to send on, and the call ends
    // without an answer.
    if (!context)
        return;
    // Taken out of the context up front: the context is moved away at the end, and the response
    // block needs several of these long after this call has returned.
    const std::string serviceIdentifier = context->serviceIdentifier;
    const std::string topic = context->servicePushTopic;
    const std::string listenerID = listenerIDString(*context);
    const platform::Value::Dict entitlements = context->entitlements.value_or(platform::Value::Dict{});
    const std::uint64_t adHocType = context->serviceAdHocType;
    const std::string serviceName = serviceNameOf(*context);
    const bool silentlyFail = context->silentlyFailMessagesOnSwitch;
    const std::uint32_t dataProtectionClass = context->dataProtectionClass;

    // Checked ahead of the budget, so a client without the right to send does not use any of the
    // service's budget.
    if (!SVXDaemon::entitlementDictionary(entitlements, serviceIdentifier, kSVXMessagingEntitlement,
                                          context->accountDescription, false)) {
        SVX_LOG_ERROR(
            kLogCategory, "Refusing send %@ on %@ from client %@: not entitled to send on the service",
            optionalString(parameters.identifier), serviceName, clientName(listenerID, request.peer()));
        // Answered so that the client does not wait for a message that never goes; only to the
        // client itself: nothing is stored, and no other client of the service hears of it.
        SVXOutgoingMessageUpdate update{parameters.identifier,
                                        parameters.alternateCallbackID,
                                        parameters.mainAccountUUID,
                                        kSVXResponseNotEntitled,
                                        sendError(kSVXResponseNotEntitled),
                                        true,
                                        {}};
        if (!serviceName.empty())
            update.context[SVXMessageContextServiceIdentifierKey] = platform::Value(serviceName);
        m_collaborators.updateRequestingClient(request, update);
        return;
    }
    if (SVXDaemon::entitlementDictionary(entitlements, serviceIdentifier, kSVXBypassSizeCheckEntitlement,
                                         context->accountDescription, false))
        parameters.bypassSizeCheck = true;
    // The budget is kept by service name, ad hoc type and listener. A false answer ends the send
    // before anything is prepared or stored.
    if (!m_collaborators.noteOutgoingMessage(serviceName, static_cast<std::uint32_t>(adHocType),
                                             listenerID)) {
        SVX_LOG_ERROR(kLogCategory, "*** Over budget, failing sendMessage on service: %@", serviceName);
        return;
    }
    // Encryption is the default for a send that asked for neither form of it. Sends that can be
    // bulked and those with tamselPayload keep the flag as it came.
    if (!parameters.encryptPayload && !parameters.dataToEncrypt &&
        !canBulkMessageWithPriority(parameters.priority, adHocType) && !parameters.tamselPayload) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Enabling encryption for this message though it isn't explicitly requested.");
        parameters.encryptPayload = true;
    }
    // A tamselPayload send goes without compression, even if the client asked for it.
    if (parameters.tamselPayload)
        parameters.compressPayload = false;
    // Stands after the default above, because it has to undo it. The client's flag, this one
    // service and the entitlement are all required.
    if (parameters.forceEncryptionOff && serviceIdentifier == kVelkorSyncService &&
        SVXDaemon::entitlementDictionary(entitlements, serviceIdentifier, kSVXForceEncryptionOffEntitlement,
                                         context->accountDescription, false)) {
        SVX_LOG_DEFAULT(kLogCategory, "Forcing encryption off for message on %@", serviceName);
        parameters.encryptPayload = false;
    }

    // Copies for the blocks below, which run after parameters has been moved on.
    const auto identifier = parameters.identifier;
    const auto alternateCallbackID = parameters.alternateCallbackID;
    const auto mainAccountUUID = parameters.mainAccountUUID;
    SVXDAccountSend::SendWillSendBlock willSend;
    // Built only when the client set rules on registration properties. Otherwise it stays empty
    // and the client gets no willSend news. The request is captured by value, since the reference
    // ends with this call.
    if (!parameters.requireAllRegistrationProperties.empty() ||
        !parameters.interestingRegistrationProperties.empty() ||
        !parameters.requireLackOfRegistrationProperties.empty())
        willSend = [this, request, serviceName, identifier, alternateCallbackID, mainAccountUUID](
                       const std::vector<std::string>& sent, const std::vector<std::string>& skipped,
                       const SVXRegistrationPropertyMap& properties) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Updating listener on %@ willSendToDestinations %@ skipped %@ regPropToDest %@",
                            serviceName, platform::redactedURIsForLog(sent),
                            platform::redactedURIsForLog(skipped), propertiesValue(properties));
            m_collaborators.willSendToRequestingClient(
                request, SVXOutgoingMessageWillSend{identifier, alternateCallbackID, mainAccountUUID, sent,
                                                    skipped, properties});
        };

    // Turns each piece of news into an update for the client. The local destination is captured
    // here, before the preparation may overwrite it: if the client named device X and the send is
    // proxied to the paired device, the update still gives X as the original destination.
    ResponseBlock response = [this, request, serviceName, topic, silentlyFail, dataProtectionClass,
                              identifier, alternateCallbackID, mainAccountUUID,
                              localDestination = parameters.localDestinationDeviceUUID](
                                 std::int64_t code, const std::optional<platform::Error>& error,
                                 bool lastCall) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Updating listener on %@ with responseCode %ld error %@  lastCall %@ - messageContext %@",
            serviceName, static_cast<long>(code), error ? error->toValue() : platform::Value(),
            yesNo(lastCall), request.description());
        // With silentlyFail set, a message for an inactive device is removed from the store and
        // the client hears nothing of the failure.
        if (error && error->code() == kSVXResponseDeviceNotActive && silentlyFail) {
            SVX_LOG_DEFAULT(kLogCategory, "Silently failing %@ messages due to watch switch", serviceName);
            deleteOutgoingMessage(dataProtectionClass, identifier, alternateCallbackID);
            return;
        }
        SVXOutgoingMessageUpdate update{
            identifier, alternateCallbackID, mainAccountUUID, code, error, lastCall, {}};
        if (!serviceName.empty())
            update.context[SVXMessageContextServiceIdentifierKey] = platform::Value(serviceName);
        if (localDestination)
            update.context[SVXMessageContextOriginalDestinationDeviceKey] =
                platform::Value(*localDestination);
        // The result tells whether the client was reached. News that is not the last call is
        // dropped for a client that is gone; only the end of the message is worth launching one
        // for.
        if (m_collaborators.updateRequestingClient(request, update) || !lastCall)
            return;
        // The client is gone: one that launches on demand hears the end of its message.
        m_collaborators.updateLaunchOnDemandClients(
            topic, request, update,
            [this, topic, request, identifier, alternateCallbackID, dataProtectionClass](bool reached) {
                // A launched client was reached, so the stored message is left in place.
                if (reached) {
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        "Broadcasting on %@ to launch on demand clients for message originally sent with "
                        "context %@",
                        topic, request.description());
                    return;
                }
                SVX_LOG_ERROR(kLogCategory, "Found no valid broadcaster for outgoing message %@, cleaning up",
                              optionalString(identifier));
                // With nobody left to hear the result, the stored message is removed here, or it
                // would stay behind.
                deleteOutgoingMessage(dataProtectionClass, identifier, alternateCallbackID);
            });
    };
    prepareAndStoreMessage(std::move(parameters), std::move(context), std::move(willSend),
                           std::move(response), request.peer());
}

// ----- preparation and storing -----------------------------------------------------------------------

void SVXDaemonMessageHandler::prepareAndStoreMessage(SVXSendParameters parameters, SendContextPointer context,
                                                     SVXDAccountSend::SendWillSendBlock willSend,
                                                     ResponseBlock response,
                                                     const platform::qlm::PeerIdentity& requester) {
    // The order is checks, completed parameters, moved file, sealed payload, store. Refusals on
    // the way answer with a last call and return with nothing stored; from the store call on,
    // handleStoreAnswer decides. A missing context ends the call without an answer.
    if (!context)
        return;
    // Answers a refusal, always as the last call. It holds response by reference, so it may be
    // used only above the point where response is moved into the StoredSend.
    auto respond = [&response](std::int64_t code, bool withError) {
        if (response)
            response(code, withError ? std::optional<platform::Error>(sendError(code)) : std::nullopt, true);
    };
    const std::string serviceName = serviceNameOf(*context);
    const bool isLocal = isLocalAdHocType(context->serviceAdHocType);
    const std::uint32_t dataProtectionClass = context->dataProtectionClass;

    // This refusal carries its code without an error object, unlike the others given through
    // respond.
    if (!context->isRegistrationActive) {
        SVX_LOG_ERROR(kLogCategory, "Registration is not active on account %@, ignoring...",
                      parameters.accountUniqueID);
        respond(kSVXResponseRegistrationInactive, false);
        return;
    }
    // Read once, so that the key check, the default destination and the comparison with the
    // current device all work with the same paired device.
    const std::optional<std::string> pairedDevice = m_collaborators.pairedDeviceUniqueID();
    // Asked before the client's file is moved, so a send that could not be sealed for lack of
    // class A keys is refused with the file still in its place.
    if (context->shouldProtectTrafficUsingClassA &&
        !m_collaborators.areDataProtectionKeysAvailable(serviceName, kSVXDataProtectionClassA,
                                                        pairedDevice.value_or(""))) {
        respond(kSVXResponseClassAKeysUnavailable, true);
        return;
    }
    if (!parameters.disableAliasValidation) {
        const std::string given = parameters.fromID;
        std::vector<std::string> aliases;
        for (const auto& alias : context->aliasStrings)
            aliases.push_back(platform::YrxURIWithoutPrefix(alias));
        // The aliases, the sender and the primary handle are all compared without their prefixes,
        // so the choice does not depend on the form in which each was written.
        const auto callerID = platform::SVXCopyCallerID(
            withoutPrefix(given.empty() ? std::nullopt : std::optional<std::string>(given)), aliases,
            withoutPrefix(context->primaryRegistrationVqdHandle), context->serviceIsVqdBased,
            platform::SVXPrefersPhoneNumbersForServiceIdentifier(serviceName));
        const std::string callerURI = callerID ? SVXBestGuessURI(*callerID) : std::string();
        // The stored sender is a URI, as the client's was.
        parameters.fromID = callerURI;
        // A sender the client named must equal the URI the account yields. Given X while the
        // account yields Y, the send is refused; given nothing, Y becomes the sender.
        if (!given.empty() && !callerURI.empty() && given != callerURI) {
            SVX_LOG_ERROR(
                kLogCategory,
                "sendMessage - fromID (%@) does not match the account (%@). We are forced to fail this "
                "message send.",
                given, callerURI);
            respond(kSVXResponseInvalidFromID, true);
            return;
        }
    }
    // Done before the destinations are logged, stored or used to pick a device, so those steps see
    // the account's real handle in place of the alias.
    if (context->primaryRegistrationVqdHandle)
        parameters.destinations =
            SVXURIsReplacingSelfAlias(parameters.destinations, *context->primaryRegistrationVqdHandle);
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Daemon sending message with priority %@ guid: %@ identifier %@ to: %@   from: %@   aliases: %@  "
        "service type: %@   QoS=0x%x",
        priorityName(parameters.priority), optionalString(parameters.identifier),
        optionalString(parameters.identifier), platform::urisForLog(parameters.destinations),
        parameters.fromID, platform::namesForLog(strings(context->aliasStrings)),
        isLocal ? "adhoc type 2" : "not local type",
        static_cast<unsigned>(m_priorityQueues.queueForPriority(parameters.priority).qos()));

    // A tamselPayload send gets 250 over any command the client set, and must get it before the
    // default below, which fills in a command only where there is none.
    if (parameters.tamselPayload)
        parameters.command = 250;
    // Protobuf wins over data, and data over a plain message. With no command given, a send
    // holding both protobuf and data gets 243, one with data alone 242, and one with just a
    // message 227.
    if (!parameters.command)
        parameters.command = parameters.protobuf ? 243 : parameters.data ? 242 : 227;
    // For a local service, priority 100 and below means local delivery, and so does nonWaking at a
    // higher priority. A waking send at 200 keeps the flag it came with.
    if (isLocal && (parameters.priority <= 100 || parameters.nonWaking))
        parameters.localDelivery = true;
    // While local setup runs, the vennic check is bypassed. The flag also counts as a reason for
    // an immediate send further down.
    if (isLocal && m_collaborators.localSetupInProgress())
        parameters.bypassVennic = true;
    // Stands before the default destination, which fills in only a missing one. If no device is
    // paired, this leaves the value empty and the next step takes over.
    if (shouldReplaceLocalDestination(*context)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "Proxy outgoing message, setting current paired device as local destination");
        parameters.localDestinationDeviceUUID = pairedDevice;
    }
    // A local send that names no device gets one from its first destination; the others are not
    // looked at. The default device name or the local sentinel stands for the paired device, and
    // any other value is taken as a device ID once its prefix is stripped.
    if (isLocal &&
        (!parameters.localDestinationDeviceUUID || parameters.localDestinationDeviceUUID->empty()) &&
        !parameters.destinations.empty()) {
        const std::string& first = parameters.destinations.front();
        std::string plain;
        platform::SVXStripPotentialTokenURI(first, &plain);
        // Stripping may leave nothing, and then the whole destination is compared.
        if (plain.empty())
            plain = first;
        if (equalsIgnoringCase(first, SVXDefaultPairedDevice) ||
            equalsIgnoringCase(plain, kSVXLocalURISentinel))
            parameters.localDestinationDeviceUUID = pairedDevice;
        else
            parameters.localDestinationDeviceUUID = SVXStripJqzIDPrefix(first);
        SVX_LOG_DEFAULT(kLogCategory, "Default Destination Device is %@",
                        optionalString(parameters.localDestinationDeviceUUID));
    }
    // The store keeps no message without both, and answers nothing for one: refused here, before
    // the attached file moves, with a last call the client hears.
    if (parameters.destinations.empty() || parameters.accountUniqueID.empty()) {
        // If both are missing, the client is told of the destinations.
        const bool noDestination = parameters.destinations.empty();
        SVX_LOG_ERROR(kLogCategory, "Refusing send %@ on %@: it has no %@",
                      optionalString(parameters.identifier), serviceName,
                      noDestination ? "destinations" : "account ID");
        respond(noDestination ? SVXDAccountSend::kSVXSendErrorNoDestination : kSVXResponseNoAccount, true);
        return;
    }
    // The stored message and its files go by one name: the store removes the files of the GUID it
    // deletes. A bulkable send gets a fresh one, its identifier may well repeat.
    const std::string guid = canBulkMessageWithPriority(parameters.priority, context->serviceAdHocType)
                                 ? platform::stringGUID()
                                 : parameters.identifier.value_or("");
    // No store for the class ends the send here, before the attached file is moved, with a last
    // call if there is a client to hear it.
    auto store = storeForClass(dataProtectionClass);
    if (!store) {
        SVX_LOG_ERROR(kLogCategory, "Didn't find message store for data protection class %@ for %@",
                      className(dataProtectionClass), serviceName);
        if (response) {
            respond(kSVXResponseDataProtectionClassUnavailable, true);
            SVX_LOG_ERROR(kLogCategory,
                          "Data protection class %@ is unavailable for %@, failing outgoing message",
                          className(dataProtectionClass), serviceName);
        }
        return;
    }
    // Only priority 300 is urgent. An internet send needs nothing more, while a local one also
    // needs room in the urgent queue of its class: with that queue full it is stored without being
    // released at once.
    bool canSendUrgent = parameters.priority == 300 && (!isLocal || hasSpace(300, dataProtectionClass));
    const std::string lookup = parameters.subService && !parameters.subService->empty()
                                   ? *parameters.subService
                                   : context->servicePushTopic;
    // The service may be null. The send then has no special traffic class, and the null is passed
    // on to forwardSendMessageToAccount.
    std::shared_ptr<SVXDService> service = m_collaborators.serviceWithPushTopic(lookup);
    bool hasSpecialTrafficClass = false;
    if (service)
        if (auto classes = service->allowedTrafficClasses())
            hasSpecialTrafficClass =
                std::any_of(std::begin(kSpecialTrafficClasses), std::end(kSpecialTrafficClasses),
                            [&](const char* c) { return classes->contains(c); });
    // Each of these asks for the message to leave now and not wait in the store for a batch,
    // whatever its priority.
    bool forceImmediateSend = parameters.bypassStorage || parameters.bypassVennic ||
                              parameters.requireBluetooth || hasSpecialTrafficClass;
    // The message is forced out although its queue is full, so the client is told early that it is
    // persisted. This goes straight to the response, as the holding back of news until the disk
    // sync starts further down.
    if (isLocal && forceImmediateSend && !hasSpace(parameters.priority, dataProtectionClass)) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Telling clients (via SVXResponsePersisted) not to replay this message if the daemon crashes "
            "because the %@ priority queue (dataProtectionClass: %@) is full",
            priorityName(parameters.priority), className(dataProtectionClass));
        if (response)
            response(kSVXResponsePersisted, std::nullopt, false);
    }
    // Runs before the store call so that the stored message names the moved file. On false the
    // client has already been answered, so returning is enough.
    if (parameters.message && parameters.message->contains(SVXMessageResourceTransferURLKey) &&
        !persistResourceFile(parameters, response, requester, listenerIDString(*context), guid))
        return;
    // Clears both flags when the message is for a device other than the paired one, so the store
    // is asked for no immediate send. With A paired and B named, the message waits in the
    // database; with no device paired, any named device ends up here.
    if (parameters.localDestinationDeviceUUID && !parameters.localDestinationDeviceUUID->empty() &&
        !(pairedDevice && equalsIgnoringCase(*parameters.localDestinationDeviceUUID, *pairedDevice))) {
        canSendUrgent = false;
        forceImmediateSend = false;
        SVX_LOG_DEFAULT(
            kLogCategory,
            "This local Message is not for the current device, sending to the database to be taken care of "
            "later");
    }
    // Sealing needs the final destination device, so it follows the steps that set it. It precedes
    // the copy into the StoredSend and the store call, so the sealed payload is what both receive.
    if (context->shouldProtectTrafficUsingClassA &&
        !encryptForPairedDevice(parameters, serviceName, response))
        return;
    SVX_LOG_DEFAULT(kLogCategory, "CanSendUrgent %@ ForceImmediateSend %@ hasSpecialTrafficClass %@",
                    yesNo(canSendUrgent), yesNo(forceImmediateSend), yesNo(hasSpecialTrafficClass));

    auto send = std::make_shared<StoredSend>();
    // A copy, since the store call below still reads parameters.
    send->parameters = parameters;
    send->context = context;
    send->dataProtectionClass = dataProtectionClass;
    send->isLocalService = isLocal;
    send->serviceName = serviceName;
    send->vennicIdentifiers = context->serviceVennicIdentifiers;
    send->service = service;
    send->willSend = std::move(willSend);
    auto news = std::make_shared<DurableNews>();
    // From here on response is moved away and the client is reached through send->response, which
    // holds news back until the store reports on the disk. Without a response block it stays
    // empty.
    if (response)
        send->response = [news, response = std::move(response)](
                             std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
            news->deliver([response, code, error, lastCall](bool durable) {
                // A copy that did not reach the disk is not one the client may count on.
                if (code != kSVXResponsePersisted || durable)
                    response(code, error, lastCall);
            });
        };
    platform::Queue& queue = m_priorityQueues.queueForPriority(parameters.priority);
    // The store gets two blocks. The first brings its answer and lets the message leave, the
    // second tells later whether the commit reached the disk. An urgent send passes true and then
    // false for the two flags, a forced one true for both, and a plain stored one false for both.
    store->storeOutgoingMessageWithSendParameters(
        parameters, guid, canSendUrgent || forceImmediateSend, forceImmediateSend,
        platform::detail::retainQueue(queue),
        [this, send](const std::string& storedGUID, bool stored, bool sendNow) {
            handleStoreAnswer(send, storedGUID, stored, sendNow);
        },
        [news, guid](bool durable) {
            if (!durable)
                SVX_LOG_ERROR(kLogCategory, "The stored copy of outgoing message %@ did not reach the disk",
                              guid);
            // Called for a failed sync as well. Otherwise the held news, including the last call,
            // would never reach the client.
            news->settle(durable);
        });
}

bool SVXDaemonMessageHandler::persistResourceFile(SVXSendParameters& parameters,
                                                  const ResponseBlock& response,
                                                  const platform::qlm::PeerIdentity& requester,
                                                  const std::string& listenerID,
                                                  const std::string& storedGUID) {
    // Answers the client with the last call and gives false, so every failing path here is a plain
    // return of this.
    auto fail = [&response] {
        if (response)
            response(kSVXResponseResourcePersistenceFailed, sendError(kSVXResponseResourcePersistenceFailed),
                     true);
        return false;
    };
    // The caller has made sure that there is a message with the transfer key. As a reference, it
    // lets the new path written below reach the parameters that are stored.
    platform::Value::Dict& message = *parameters.message;
    // A copy: the entry is replaced by the moved file's path below, and the log line after it still
    // names the original.
    const auto* sourceEntry = message[SVXMessageResourceTransferURLKey].asString();
    const std::optional<std::string> source =
        sourceEntry ? std::optional<std::string>(*sourceEntry) : std::nullopt;
    const auto home = platform::fornask::mobileUserDirectory();
    const std::string client = clientName(listenerID, requester);
    // The stored message's GUID names the directory: it must name one entry of the files directory.
    if (!platform::files::isPlainPathComponent(storedGUID) || !home || home->empty()) {
        SVX_LOG_ERROR(kLogCategory, "file persistence - failed to create unique file directory %@ error %@",
                      storedGUID, "not a plain directory name, in a send of client " + client);
        return fail();
    }
    const std::filesystem::path directory = *home / "Library/Sorvex/files" / storedGUID;
    // Sandbox extensions have no meaning here; the client's own rights on the file stand in.
    for (const char* key : {SVXMessageResourceTransferSandboxExtensionKey,
                            SVXMessageResourceTransferOriginalFileSandboxExtensionKey})
        if (!message.contains(key))
            SVX_LOG_DEFAULT(kLogCategory, "No sandbox extension for received resource [%@]",
                            source ? *source : std::string("(null)"));
    // For failures in the move itself: it logs source and target, then gives the same answer as
    // fail.
    auto failedToMove = [&] {
        SVX_LOG_ERROR(kLogCategory, "file persistence - failed to move file %@ => %@ params %@",
                      source ? *source : std::string("(null)"), directory.string(),
                      optionalString(parameters.identifier));
        return fail();
    };
    if (!source)
        return failedToMove();
    // The file is checked before anything is made for it: a refused one leaves no directory.
    const std::vector<std::filesystem::path> ownState{*home / "Library/Sorvex",
                                                      platform::Roots::runtimeDir()};
    // Filled by the check and then given to the move, so the copy is made of the file that was
    // checked and a change in between can be noticed.
    platform::files::HandedOverFile handedOver;
    // A request that names no client process has nobody whose rights could vouch for the file.
    if (auto why = requester.pid == 0 ? std::optional<std::string>("no client process to check it against")
                                      : platform::files::whyClientMayNotHandOverFile(
                                            *source, requester.uid, requester.gid, ownState, &handedOver)) {
        SVX_LOG_ERROR(kLogCategory, "file persistence - refusing file %@ from client %@: %@", *source, client,
                      *why);
        return fail();
    }
    std::error_code error;
    // Remembered so that a failed move removes only a directory made by this call. The status is
    // taken without following links, so a link whose target is missing counts as existing.
    const bool directoryExisted = std::filesystem::exists(std::filesystem::symlink_status(directory, error));
    if (auto made = platform::files::makeDirectory(directory, 0700, 0700); !made) {
        SVX_LOG_ERROR(kLogCategory, "file persistence - failed to create unique file directory %@ error %@",
                      directory.string(), made.error());
        return fail();
    }
    // Must come before the move, which refuses a destination that already exists. Without it, a
    // send repeated after a crash would fail on its own leftover file.
    removeFileOfSendNeverStored(directory / std::filesystem::path(*source).filename(), storedGUID);
    // Set by the move when it has already logged why the file was refused, so the general "failed
    // to move" line is not added to it.
    bool refused = false;
    const std::optional<std::string> moved =
        moveResourceFileToDirectory(handedOver, *source, directory.string(), client, &refused);
    if (!moved) {
        if (!directoryExisted)
            std::filesystem::remove(directory, error);  // only while empty
        return refused ? fail() : failedToMove();
    }
    // The message now names the daemon's copy. The client's path is no longer of use, since the
    // original is normally gone after the move.
    message[SVXMessageResourceTransferURLKey] = platform::Value(*moved);
    SVX_LOG_DEFAULT(kLogCategory, "file persistence - moved file %@ => %@", *source, *moved);
    return true;
}

// Makes way for a repeated send by removing the file an earlier attempt left at the destination.
// It acts only when no store holds an outgoing message with this GUID.
void SVXDaemonMessageHandler::removeFileOfSendNeverStored(const std::filesystem::path& destination,
                                                          const std::string& storedGUID) {
    // A daemon killed between moving a client's file here and storing its message leaves the file
    // behind with no message naming it; the client sends it again under the same identifier.
    std::error_code error;
    // The status is that of the entry itself, so a link or a directory at this place is left
    // alone. A missing file, the usual case, also ends here.
    if (storedGUID.empty() ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(destination, error)))
        return;
    // A stored message still needs its file. It stays, and the move that follows then fails
    // because the destination exists.
    if (!SVXDMessageStore::accountGUIDsForOutgoingMessageWithGUID(m_messageStores, storedGUID).empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "file persistence - removing file %@ that no stored message names",
                    destination.string());
    // An error is not reported here; if the file is still there, the move finds it and fails with
    // its own log line.
    std::filesystem::remove(destination, error);
}

// Gives the path of the daemon's copy, or nullopt when there is none. Each failure is logged here;
// refused is set just for those that concern the client's file itself or the space it needs, so
// the caller can tell them from a plain failure to move.
std::optional<std::string> SVXDaemonMessageHandler::moveResourceFileToDirectory(
    platform::files::HandedOverFile& file, const std::string& source, const std::string& directory,
    const std::string& client, bool* refused) {
    namespace fs = std::filesystem;
    const fs::path destination = fs::path(directory) / fs::path(source).filename();
    std::error_code error;
    const fs::file_status status = fs::symlink_status(destination, error);
    // A destination whose state cannot be read counts as taken, since writing there might
    // overwrite something. Only the "no such file" error means that the place is free.
    if (fs::exists(status) || (error && error != std::errc::no_such_file_or_directory)) {
        SVX_LOG_ERROR(kLogCategory, "file persistence - destination file exists %@", destination.string());
        return std::nullopt;
    }
    // The same limit applies to the data held and to the file's length, so a sparse file with
    // little data but a great length is refused as well. The reserve keeps the copy from filling
    // the volume.
    const platform::files::HandOverBounds bounds{.maxDataBytes = kSVXMaxAttachmentBytes,
                                                 .maxLength = kSVXMaxAttachmentBytes,
                                                 .freeSpaceReserve = kSVXAttachmentFreeSpaceReserve};
    auto taken = platform::files::takeHandedOverFile(file, destination, bounds);
    if (!taken) {
        std::optional<std::string> why;
        // Three codes give a reason and become refusals: the file changed, is too large, or would
        // leave too little space. The others log their own line and leave why empty.
        switch (taken.error().code()) {
            case ESTALE:
                why = "it changed between its check and its copy";
                break;
            case EFBIG:
                why = platform::format("it is over the %llu bytes an attachment may hold",
                                       static_cast<unsigned long long>(bounds.maxLength));
                break;
            case ENOSPC:
                why = platform::format("it would leave less than %llu bytes free on the daemon's volume",
                                       static_cast<unsigned long long>(bounds.freeSpaceReserve));
                break;
            // The destination was free when checked above, so it has appeared since; it is left as
            // it is.
            case EEXIST:
                SVX_LOG_ERROR(kLogCategory, "file persistence - destination file exists %@",
                              destination.string());
                break;
            default:
                SVX_LOG_ERROR(kLogCategory,
                              "file persistence - failed to move and failed to copy file %@ => %@ (error %@)",
                              source, destination.string(), taken.error());
        }
        if (why) {
            SVX_LOG_ERROR(kLogCategory, "file persistence - refusing file %@ from client %@: %@", source,
                          client, *why);
            if (refused)
                *refused = true;
        }
        return std::nullopt;
    }
    // The copy was made but the original stayed. This still counts as success, because the daemon
    // has its own file; it is only logged.
    if (!*taken)
        SVX_LOG_ERROR(kLogCategory, "file persistence - failed to remove original file %@ (error %@)", source,
                      std::string("it could not be removed"));
    return destination.string();
}

// Seals the one payload the send will carry, taking protobuf before data and data before message,
// the same order as the choice of command. On success the parameters hold the sealed form in place
// of the plain one; on failure the client has been answered and the caller must stop.
bool SVXDaemonMessageHandler::encryptForPairedDevice(SVXSendParameters& parameters,
                                                     const std::string& serviceName,
                                                     const ResponseBlock& response) {
    const std::string device = parameters.localDestinationDeviceUUID.value_or("");
    // Written by the seal block through its address, so the log line at the end can name the
    // failure.
    std::int32_t error = 0;
    auto seal = [&](const std::optional<platform::Value::Data>& payload) {
        return m_collaborators.encryptLocalDeliveryPayload(payload, device, serviceName,
                                                           kSVXDataProtectionClassA, 1, 300, &error);
    };
    bool sealed = false;
    if (parameters.protobuf) {
        // Only the data inside the protobuf is sealed. It is unpacked, given the envelope and
        // packed again, so its other fields stay readable.
        SVXProtobuf protobuf = SVXProtobuf::initWithDictionary(*parameters.protobuf);
        if (auto envelope = seal(protobuf.data())) {
            protobuf.setData(std::move(*envelope));
            parameters.protobuf = protobuf.dictionaryRepresentation();
            sealed = true;
        }
    } else if (parameters.data) {
        if (auto envelope = seal(parameters.data)) {
            parameters.data = std::move(*envelope);
            sealed = true;
        }
    } else {
        // A plain message has to become bytes before it can be sealed. The result travels as data,
        // while the command keeps the value chosen earlier, 227 by default.
        auto encoded = parameters.message ? platform::ZqwEncodeDictionary(*parameters.message) : std::nullopt;
        if (auto envelope = seal(encoded)) {
            parameters.data = std::move(*envelope);
            // The plain message is dropped once its envelope is in data, or it would be stored and
            // sent beside the sealed copy.
            parameters.message.reset();
            sealed = true;
        }
    }
    if (sealed)
        return true;
    SVX_LOG_ERROR("AOVERCEncryption", "A over C encryption has failed to encrypt with error %d", error);
    if (response)
        response(kSVXResponseAOverCEncryptionFailed, sendError(kSVXResponseAOverCEncryptionFailed), true);
    return false;
}

// ----- the store's answer ---------------------------------------------------------------------------

void SVXDaemonMessageHandler::handleStoreAnswer(const std::shared_ptr<StoredSend>& send,
                                                const std::string& guid, bool stored, bool sendNow) {
    // Picks one of three roads: sendNow forwards this message, a local service without it runs a
    // local batch, and any other internet send goes to the non-urgent sender on the main queue.
    const SVXSendParameters& parameters = send->parameters;
    const std::uint32_t dataProtectionClass = send->dataProtectionClass;
    // Nothing was stored, so there is nothing to delete. The client gets the same code as for a
    // class without a store.
    if (!stored) {
        if (send->response) {
            send->response(kSVXResponseDataProtectionClassUnavailable,
                           sendError(kSVXResponseDataProtectionClassUnavailable), true);
            SVX_LOG_ERROR(kLogCategory,
                          "Persisting message failed guid: %@  params: %@, failing with "
                          "SVXResponseDataProtectionClassUnavailable",
                          guid, optionalString(parameters.identifier));
        }
        return;
    }
    if (sendNow || send->isLocalService) {
        // Forwarding sends this message; a local batch sends the account's oldest waiting ones.
        std::function<void()> action;
        if (sendNow)
            action = [this, send, guid] {
                forwardSendMessageToAccount(send->parameters, send->service, send->context, guid,
                                            send->dataProtectionClass, send->willSend, send->response);
            };
        else
            action = [this, send] {
                sendLocalDeliveryMessagesForAccountUUID(send->parameters.accountUniqueID, send->context,
                                                        send->parameters.priority, send->dataProtectionClass);
            };
        if (send->isLocalService) {
            platform::Queue& queue = m_priorityQueues.queueForPriority(parameters.priority);
            // A local message leaves only if the check allows it. If it does not, no send is
            // started and the message is not deleted here, so it stays in the store.
            performVennicCheckAndSendForServiceIdentifier(
                send->serviceName, send->vennicIdentifiers, parameters,
                platform::format("message %@ on service %@", optionalString(parameters.identifier),
                                 send->serviceName),
                queue, [action](bool allowed) {
                    if (allowed)
                        action();
                });
        } else {
            // An internet message that is to leave now needs no such check.
            action();
        }
        if (send->response) {
            SVX_LOG_DEFAULT(kLogCategory, "Notifying client SVXResponsePersisted(%d) for %@ id %@ alt %@",
                            static_cast<int>(kSVXResponsePersisted), send->serviceName,
                            optionalString(parameters.identifier),
                            optionalString(parameters.alternateCallbackID));
            // Not the last call: the result of the delivery follows later through the same
            // response. The client hears this only once the copy is on the disk.
            send->response(kSVXResponsePersisted, std::nullopt, false);
        }
    } else {
        // Moves to the main queue, where the account is looked up and the batch is run.
        m_priorityQueues.performBlockMainQueue(
            [this, send, guid] { sendNonUrgentInternetMessage(send, guid); });
    }
    // An urgent local message that was not released may have met a full queue. If there is room by
    // now, the handler for freed space is started here, so the message need not wait for another
    // one to finish.
    if (parameters.priority == 300 && send->isLocalService && !sendNow && hasSpace(300, dataProtectionClass))
        m_priorityQueues.performBlockMainQueue([this, dataProtectionClass] {
            handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClasses(
                std::vector<std::int64_t>{dataProtectionClass});
        });
}

void SVXDaemonMessageHandler::sendNonUrgentInternetMessage(const std::shared_ptr<StoredSend>& send,
                                                           const std::string& guid) {
    const SVXSendParameters& parameters = send->parameters;
    // Looked up again by ID, as the account may have gone since the send was prepared.
    auto account = m_collaborators.accountWithUniqueID(parameters.accountUniqueID);
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@", parameters.accountUniqueID);
        platform::CrashReport::logBacktrace(kLogCategory);
        // Removed by the GUID it was stored under, which for a bulkable send is a fresh one and
        // not the client's identifier. Nothing could send the message without its account, so it
        // must not stay.
        deleteOutgoingMessage(send->dataProtectionClass, guid, parameters.alternateCallbackID);
        if (send->response)
            send->response(kSVXResponseNoAccount, sendError(kSVXResponseNoAccount), true);
        return;
    }
    SVX_LOG_DEFAULT(
        kLogCategory,
        "account %@ sendMessage: %@ to: %@ identifier: %@ guid: %@ - non-urgent message has been persisted.",
        account->smallDescription(), describeMessage(parameters.message),
        platform::redactedURIsForLog(parameters.destinations), optionalString(parameters.identifier), guid);
    // Starts the batch for what is waiting in the stores and not for this message alone, so
    // several can leave as one push. Without a push connection they stay stored until a later run.
    processOutgoingNonUrgentInternetMessages();
    // The batch has been started by now; what follows only informs the client.
    if (!send->response)
        return;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Non-urgent message send %@ will be maintained by us from now on, alerting sender that it's been "
        "persisted and scheduled for sending.",
        guid);
    // Ends the client's part with a last call and no error: the daemon keeps the message and sees
    // to its delivery. This says nothing of whether it has reached its destination.
    send->response(kSVXResponseHandedToNonUrgentSender, std::nullopt, true);
    SVX_LOG_DEFAULT(kLogCategory, "Notifying client SVXResponsePersisted(%d) for %@ id %@ alt %@",
                    static_cast<int>(kSVXResponsePersisted),
                    account->service() ? account->service()->identifier() : std::string(),
                    optionalString(parameters.identifier), optionalString(parameters.alternateCallbackID));
    // Follows the last call, so the client hears two updates in this order. Both wait for the disk
    // sync, and if the sync fails this one is dropped while the one before it still goes out.
    send->response(kSVXResponsePersisted, std::nullopt, false);
}

}  // namespace svx
