#include "daemon/delivery/delivery_controller.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "daemon/core/priority_queue_controller.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/registration/server/peer_accessory_message.h"
#include "daemon/registration/server/peer_message.h"
#include "daemon/registration/server/shared_push_message_delivery.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/peer_uri.h"
#include "platform/redaction.h"

namespace svx {

using platform::Error;
using platform::Value;

namespace {
constexpr const char* kLogCategory = "Delivery";
constexpr const char* kTransportCategory = "Transport";
constexpr const char* kAccessoryPrefix = "accessory:";
// A send whose time-out is longer than this may wait offline for the push connection.
constexpr double kLongTimeout = 300;
// A query answer may arrive this late past the message's expiration before the send fails.
constexpr double kExpiryGrace = 5;
// How long after the push connection returns the deferred sends are replayed.
constexpr double kOfflineReplayDelay = 10;

// The URIs a line names; a token URI shows its token's size only.
Value uriList(const std::vector<std::string>& uris) {
    return platform::redactedURIsForLog(uris);
}

Value optionalString(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whether a session token is there and its length; never its bytes.
std::string sessionTokenSummary(const std::optional<Value::Data>& token) {
    return token ? platform::format("present (%zu bytes)", token->size()) : std::string("none");
}

std::string keysOf(const std::optional<Value::Dict>& dict) {
    if (!dict)
        return "none";
    std::string out = "[";
    for (const auto& [key, value] : *dict) {
        if (out.size() > 1)
            out += ", ";
        out += key;
    }
    return out + "]";
}

// A message as a log line may show it: class, IDs, body keys and sizes; never the session token,
// the payload bytes or the values of the message map.
std::string messageSummary(const platform::SVXBaseMessage& message) {
    std::string out = "<" + message.className();
    if (const auto* peer = dynamic_cast<const SVXPeerMessage*>(&message)) {
        out += platform::format(
            " ID: %s  from: %s  to: %s  payload: %zu bytes  keys: %s", peer->messageID().value_or("none"),
            peer->sourcePeerID().value_or("none"), peer->targetPeerID().value_or("none"),
            peer->encryptedData() ? peer->encryptedData()->size() : 0, keysOf(peer->additionalDictionary()));
    }
    if (const auto topic = message.topic())
        out += " topic: " + *topic;
    return out + ">";
}

std::optional<Error> sendError(std::int64_t code, const std::optional<Error>& underlying) {
    Value::Dict info;
    if (underlying)
        info[platform::kErrorUnderlyingErrorKey] = underlying->toValue();
    return Error(SVXSendErrorDomainName, code, std::move(info));
}
}  // namespace

SVXDeliveryController::Collaborators SVXDeliveryController::sharedCollaborators() {
    Collaborators c;
    c.peers = &SVXPeerIDManager::sharedInstance();
    c.messageDelivery = &SVXSharedPushMessageDelivery();
    c.messagingBag = platform::ServerBag::sharedInstanceForBagType(platform::ServerBagType::Messaging);
    c.network = &platform::MobileNetworkManager::shared();
    // No outgoing push connection on Linux: deferred sends wait for one that never comes.
    c.isPushConnected = [] { return false; };
    c.mainQueue = &platform::Queue::main();
    c.transferServices = &platform::YrxTransferServicesController::sharedInstance();
    c.encryptMessageData = [](const std::optional<Value::Data>& data, const std::string& myURI,
                              const std::optional<Value::Data>& myIdentity, const std::string& toURI,
                              const std::optional<Value::Data>& toToken, const std::string& service,
                              std::int64_t priority, SVXEncryptionCompletion completion) {
        SVXEncryptionController::sharedInstance().encryptMessageData(
            data, myURI, myIdentity, toURI, toToken, service, priority, std::move(completion));
    };
    c.temporaryDirectory = &platform::YrxTemporaryDirectory;
    return c;
}

SVXDeliveryController::SVXDeliveryController(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {}

SVXDeliveryController::~SVXDeliveryController() {
    *m_alive = false;
    if (m_collaborators.network)
        m_collaborators.network->removeFastDormancyDisableToken(kSVXDeliveryFastDormancyToken);
}

SVXDeliveryController& SVXDeliveryController::sharedInstance() {
    static auto* instance = [] {
        auto* controller = new SVXDeliveryController(sharedCollaborators());
        static auto* fanOut = new SVXDeliveryFanOut(SVXDeliveryFanOut::sharedCollaborators());
        controller->handleMessagesForURIsHook = fanOut->flushHook();
        return controller;
    }();
    return *instance;
}

std::string SVXDeliveryController::tokenURIForToken(const Value::Data& token, const std::string& uri) {
    return platform::SVXTokenURIForToken(token, uri);
}

std::int64_t SVXDeliveryController::deliveryResultForResultCode(std::int64_t resultCode) {
    switch (resultCode) {
        case 0:
        case 1:
        case 1002:
        case 1003:
            return 0;
        default:
            return 2;
    }
}

std::size_t SVXDeliveryController::queuedEntryCount() const {
    std::size_t count = 0;
    for (const auto& [key, entries] : m_queue)
        count += entries.size();
    return count;
}

SVXDeliveryController::QueueKey SVXDeliveryController::keyForURIs(const std::vector<std::string>& uris,
                                                                  const std::string& service) {
    return {std::set<std::string>(uris.begin(), uris.end()), service};
}

// ----- the dictionary send ------------------------------------------------------------------------

void SVXDeliveryController::sendMessageDictionary(DictionarySend send) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    sendMessageDictionaryInternal(send, send.priority == 300, std::nullopt);
}

std::shared_ptr<SVXPeerMessage> SVXDeliveryController::makePeerMessage(
    const DictionarySend& send, bool highPriority, const std::optional<std::string>& toID) const {
    std::shared_ptr<SVXPeerMessage> message;
    if (send.accessToken) {
        auto accessory = std::make_shared<SVXPeerAccessoryMessage>(highPriority);
        accessory->setAccessToken(send.accessToken);
        message = accessory;
    } else {
        message = std::make_shared<SVXPeerMessage>(highPriority);
    }
    Value::Dict additional = send.messageDictionary;
    if (const auto wants = additional.find(SVXWantsDeliveryStatusKey); wants != additional.end()) {
        const auto asBool = wants->second.asBool();
        const auto asInt = wants->second.asInt();
        message->setWantsDeliveryStatus(asBool ? *asBool : (asInt && *asInt != 0));
        additional.erase(wants);
    }
    if (!highPriority)
        message->setPriority(5);
    message->setAdditionalDictionary(std::move(additional));
    message->setSourcePeerID(send.fromID);
    message->setTargetPeerID(toID);
    message->setMessageID(send.messageID ? *send.messageID : platform::stringGUID());
    message->setFireAndForget(send.fireAndForget);
    message->setWantsResponse(send.wantsResponse);
    message->setTopic(send.topic);
    if (send.ackBlock) {
        message->setDeliveryAcknowledgementBlock(
            [ack = send.ackBlock](const std::shared_ptr<platform::SVXBaseMessage>&) { ack(); });
    }
    if (send.expirationDate) {
        const double remaining =
            send.expirationDate->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate;
        if (remaining > std::numeric_limits<double>::epsilon()) {
            message->setTimeout(remaining);
            const std::string key = platform::format("service-max-timeout-%s", send.service);
            const Value cap =
                m_collaborators.messagingBag ? m_collaborators.messagingBag->objectForKey(key) : Value();
            const std::optional<double> capSeconds = cap.asReal();
            if (capSeconds && *capSeconds >= 1) {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Server has overridden service maximum timeout: %@, capping message timeout with %@.",
                    send.service, cap);
                message->setTimeout(std::min(remaining, std::floor(*capSeconds)));
            }
        }
        if (remaining < SVXMaxMessageTimeout - 60 && send.enforceRemoteTimeouts)
            message->setExpirationDate(send.expirationDate);
    }
    return message;
}

void SVXDeliveryController::sendMessageDictionaryInternal(const DictionarySend& send, bool highPriority,
                                                          const std::optional<std::string>& toID) {
    std::shared_ptr<SVXPeerMessage> message = makePeerMessage(send, highPriority, toID);
    std::vector<std::string> toPeople = send.toPeople;
    if (toPeople.empty() && toID)
        toPeople = {*toID};
    bool toMyself = false;
    const std::string from = lowercase(platform::SVXPlainURI(send.fromID));
    if (toID)
        toMyself = lowercase(platform::SVXPlainURI(*toID)) == from;
    else if (toPeople.size() == 1)
        toMyself = lowercase(platform::SVXPlainURI(toPeople[0])) == from;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Sending messageDictionary: {suppressed} peerMessage %@  wantsResponse %@ timeout %@ fromID: %@ "
        "toID %@ toPeople %@ topic %@ toMyself: %@",
        messageSummary(*message), yesNo(send.wantsResponse),
        message->expirationDate() ? Value(*message->expirationDate()) : Value(), send.fromID,
        optionalString(toID), uriList(toPeople), send.topic, yesNo(toMyself));
    if (send.accessToken) {
        handleAccessoryMessage(toPeople, message, send.service, send.fromID, send.fromIdentity,
                               send.sendCompletionBlock);
        return;
    }
    sendMessageWithTokenCheck(DeferredSend{
        .message = message,
        .dataToEncrypt = send.dataToEncrypt,
        .service = send.service,
        .fromID = send.fromID,
        .fromIdentity = send.fromIdentity,
        .toID = toID,
        .toPeople = toPeople,
        .canUseLargePayload = send.canUseLargePayload,
        .sendOnePerToken = send.sendOnePerToken,
        .allowPartialSendsToSucceed = send.allowPartialSendsToSucceed,
        .registrationProperties = send.registrationProperties,
        .fakeMessage = send.fakeMessage,
        .willSendBlock = send.willSendBlock,
        .completionBlock = send.sendCompletionBlock,
        .firstAttemptDate = platform::Clock::now(),
    });
}

// ----- queue, query, flush ------------------------------------------------------------------------

void SVXDeliveryController::sendMessageWithTokenCheck(DeferredSend send) {
    queueMessage(send, send.toPeople, send.toPeople);
    SVXPeerIDManager& cache = peers();
    std::set<std::string> toQuery;
    for (const auto& uri : send.toPeople) {
        if (!cache.hasPeerTokensForURI(uri, send.fromID, send.service))
            toQuery.insert(uri);
    }
    const std::vector<std::string> queryList(toQuery.begin(), toQuery.end());
    SVX_LOG_DEFAULT(
        kLogCategory, "Preparing to send message: %@ to people: %@   (have tokens: %@). People to query %@",
        messageSummary(*send.message), uriList(send.toPeople), yesNo(toQuery.empty()), uriList(queryList));
    if (toQuery.empty()) {
        handleMessagesForURIs(send.toPeople, send.toPeople, send.service);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Issuing query for: %@   from: %@", uriList(queryList), send.fromID);
    std::weak_ptr<bool> alive = m_alive;
    cache.startQueryForURIs(
        queryList, send.fromIdentity, send.fromID, send.service, true, false,
        [this, alive, send](const std::string&, const SVXPeerIDManager::QueryResults&, const std::string&,
                            bool success, const std::optional<SVXPeerIDManager::QueryErrors>& errors,
                            bool entirelyOffline) {
            if (alive.lock())
                queryCompleted(send, success, errors, entirelyOffline);
        });
}

void SVXDeliveryController::queryCompleted(const DeferredSend& send, bool success,
                                           const std::optional<std::map<std::string, Error>>& errors,
                                           bool entirelyOffline) {
    SVX_LOG_DEFAULT(kLogCategory, "Query completed: success %@  offline %@  allowPartialSendsToSucceed %@",
                    yesNo(success), yesNo(entirelyOffline), yesNo(send.allowPartialSendsToSucceed));
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    if (const auto expiry = send.message->expirationDate();
        expiry && now - expiry->secondsSinceReferenceDate > kExpiryGrace) {
        discardMessage(send.message, send.toPeople, send.service);
        SVX_LOG_DEFAULT(kLogCategory, "Query completed but message for IDs %@ has already expired. Failing.",
                        uriList(send.toPeople));
        if (send.completionBlock)
            send.completionBlock(*this, send.toPeople, 2,
                                 sendError(kSVXSendErrorExpiredOrRefused, std::nullopt), true);
        return;
    }
    const double timeout = send.message->timeout();
    const bool longTimeout = timeout > kLongTimeout;
    const bool overdue = now - send.firstAttemptDate.secondsSinceReferenceDate > timeout;
    if (!success && entirelyOffline && longTimeout && !overdue) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Query failed because the device is offline. Enqueuing for the return of networking since "
            "we have timeout time left. Number of offline sends enqueued ahead of us: %lu.",
            static_cast<unsigned long>(m_pendingOfflineSends.size()));
        // The replay queues the send again: its entry leaves the queue now, so that a flush of the
        // key cannot send it twice.
        discardMessage(send.message, send.toPeople, send.service);
        m_pendingOfflineSends.push_back(send);
        return;
    }
    std::vector<std::string> destinations = send.toPeople;
    bool succeeded = success;
    if (!success && send.allowPartialSendsToSucceed) {
        std::vector<std::string> messagable;
        for (const auto& uri : send.toPeople) {
            if (peers().hasPeerTokensForURI(uri, send.fromID, send.service))
                messagable.push_back(uri);
        }
        SVX_LOG_DEFAULT(kLogCategory, "Found messagable people: %@", uriList(messagable));
        if (messagable.size() >= 2 || (messagable.size() == 1 && messagable[0] != send.fromID)) {
            emptyMessagesForURIs(send.toPeople, send.service);
            queueMessage(send, messagable, send.toPeople);
            destinations = messagable;
            succeeded = true;
        }
    }
    if (succeeded) {
        SVX_LOG_DEFAULT(kLogCategory, "Peer ID manager succeeded lookup for IDs: %@", uriList(destinations));
        handleMessagesForURIs(destinations, send.toPeople, send.service);
        return;
    }
    Value::Dict errorMap;
    if (errors) {
        for (const auto& [uri, error] : *errors)
            errorMap[uri] = error.toValue();
    }
    // Keyed by destination: a token URI's key shows its token's size only, as in the list.
    SVX_LOG_DEFAULT(kLogCategory, "Peer ID manager failed lookup for IDs: %@   (Errors: %@)",
                    uriList(destinations), platform::redactedURIKeysForLog(errorMap));
    emptyMessagesForURIs(send.toPeople, send.service);
    std::optional<Error> underlying;
    if (errors && !destinations.empty()) {
        if (const auto found = errors->find(destinations.back()); found != errors->end())
            underlying = found->second;
    }
    if (send.completionBlock)
        send.completionBlock(*this, destinations, 1, sendError(kSVXSendErrorNothingSent, underlying), true);
}

void SVXDeliveryController::queueMessage(const DeferredSend& send, const std::vector<std::string>& toPeople,
                                         const std::vector<std::string>& originallyToPeople) {
    if (toPeople.empty() || !send.message)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Enqueuing message: %@  to people: %@ service: %@ (original: %@)",
                    messageSummary(*send.message), uriList(toPeople), send.service,
                    uriList(originallyToPeople));
    const std::vector<std::string>& keyURIs = originallyToPeople.empty() ? toPeople : originallyToPeople;
    m_queue[keyForURIs(keyURIs, send.service)].push_back(QueueEntry{
        .message = send.message,
        .dataToEncrypt = send.dataToEncrypt,
        .block = send.completionBlock,
        .willSendBlock = send.willSendBlock,
        .from = send.fromID,
        .fromIdentity = send.fromIdentity,
        .to = send.toID,
        .originalURIs = keyURIs,
        .service = send.service,
        .useLargeSize = send.canUseLargePayload,
        .onePerToken = send.sendOnePerToken,
        .registrationProperties = send.registrationProperties,
        .fakeMessage = send.fakeMessage,
    });
    checkFastDormancy();
}

std::vector<SVXDeliveryController::QueueEntry> SVXDeliveryController::takeMessagesForURIs(
    const std::vector<std::string>& uris, const std::string& service) {
    std::vector<QueueEntry> taken;
    if (const auto found = m_queue.find(keyForURIs(uris, service)); found != m_queue.end()) {
        taken = std::move(found->second);
        m_queue.erase(found);
    }
    checkFastDormancy();
    return taken;
}

void SVXDeliveryController::emptyMessagesForURIs(const std::vector<std::string>& uris,
                                                 const std::string& service) {
    if (uris.empty())
        return;
    if (const auto found = m_queue.find(keyForURIs(uris, service)); found != m_queue.end()) {
        SVX_LOG_DEFAULT(kLogCategory, "Emptying message queue for URIs: %@", uriList(uris));
        m_queue.erase(found);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "No queued items to remove for URIs: %@", uriList(uris));
    }
    checkFastDormancy();
}

void SVXDeliveryController::discardMessage(const std::shared_ptr<SVXPeerMessage>& message,
                                           const std::vector<std::string>& uris, const std::string& service) {
    if (uris.empty())
        return;
    bool removed = false;
    if (const auto found = m_queue.find(keyForURIs(uris, service)); found != m_queue.end()) {
        auto& entries = found->second;
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const QueueEntry& each) { return each.message == message; });
        if (entry != entries.end()) {
            entries.erase(entry);
            if (entries.empty())
                m_queue.erase(found);
            removed = true;
        }
    }
    if (removed)
        SVX_LOG_DEFAULT(kLogCategory, "Removing message from queue for URIs: %@", uriList(uris));
    else
        SVX_LOG_DEFAULT(kLogCategory, "No queued message matched for removal for URIs: %@", uriList(uris));
    checkFastDormancy();
}

void SVXDeliveryController::checkFastDormancy() {
    if (!m_collaborators.network)
        return;
    if (!m_queue.empty())
        m_collaborators.network->addFastDormancyDisableToken(kSVXDeliveryFastDormancyToken);
    else
        m_collaborators.network->removeFastDormancyDisableToken(kSVXDeliveryFastDormancyToken);
}

void SVXDeliveryController::handleMessagesForURIs(const std::vector<std::string>& uris,
                                                  const std::vector<std::string>& originalURIs,
                                                  const std::string& service) {
    if (handleMessagesForURIsHook) {
        handleMessagesForURIsHook(*this, uris, originalURIs, service);
        return;
    }
    // No fan-out installed: nothing can reach a token, so the key's sends fail rather than wait.
    for (auto& entry : takeMessagesForURIs(originalURIs.empty() ? uris : originalURIs, service)) {
        if (entry.block)
            entry.block(*this, uris, 1, sendError(kSVXSendErrorNothingSent, std::nullopt), true);
    }
}

// ----- offline replay -----------------------------------------------------------------------------

void SVXDeliveryController::handlerIsConnectedChanged(bool connected) {
    if (!connected || m_pendingOfflineSends.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory,
                    "SVXDelivery has %lu pending offline messages and sees that push is now connected - "
                    "scheduling a send attempt in %f seconds.",
                    static_cast<unsigned long>(m_pendingOfflineSends.size()), kOfflineReplayDelay);
    std::vector<DeferredSend> taken = std::move(m_pendingOfflineSends);
    m_pendingOfflineSends.clear();
    std::weak_ptr<bool> alive = m_alive;
    m_collaborators.mainQueue->asyncAfter(kOfflineReplayDelay,
                                          [this, alive, taken = std::move(taken)]() mutable {
                                              if (alive.lock())
                                                  replayPendingOfflineSends(std::move(taken));
                                          });
}

void SVXDeliveryController::replayPendingOfflineSends(std::vector<DeferredSend> taken) {
    if (m_collaborators.isPushConnected && m_collaborators.isPushConnected()) {
        SVX_LOG_DEFAULT(kLogCategory, "Push is still connected - replaying %lu offline message sends.",
                        static_cast<unsigned long>(taken.size()));
        for (auto& send : taken)
            sendMessageWithTokenCheck(send);
        SVX_LOG_DEFAULT(kLogCategory, "Done replaying %lu offline message sends.",
                        static_cast<unsigned long>(taken.size()));
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Push is NOT still connected - readding %lu offline message sends.",
                    static_cast<unsigned long>(taken.size()));
    for (auto& later : m_pendingOfflineSends)
        taken.push_back(std::move(later));
    m_pendingOfflineSends = std::move(taken);
    SVX_LOG_DEFAULT(kLogCategory, "Total offline message sends enqueued: %lu.",
                    static_cast<unsigned long>(m_pendingOfflineSends.size()));
}

// ----- accessory ----------------------------------------------------------------------------------

void SVXDeliveryController::handleAccessoryMessage(const std::vector<std::string>& toPeople,
                                                   const std::shared_ptr<SVXPeerMessage>& message,
                                                   const std::string& service, const std::string& fromID,
                                                   const std::optional<Value::Data>& fromIdentity,
                                                   SendCompletionBlock completion) {
    const std::string destination = toPeople.empty() ? std::string() : toPeople.front();
    SVX_LOG_DEFAULT(kLogCategory, "Message is destined for an accessory with uri %@", destination);
    std::string target = destination;
    if (target.rfind(kAccessoryPrefix, 0) == 0)
        target = target.substr(std::char_traits<char>::length(kAccessoryPrefix));
    SVX_LOG_DEFAULT(kLogCategory, "Sending To %@", target);
    message->setTargetPeerID(target);
    sendVroMessage(message, service, fromID, target, std::nullopt, std::nullopt, std::nullopt, fromIdentity,
                   [completion, target](SVXDeliveryController& controller,
                                        const std::optional<std::vector<std::string>>&, std::int64_t,
                                        const std::optional<Error>& error, bool) {
                       SVX_LOG_DEFAULT(kLogCategory, "  Finished sending message: %@  to accessory: %@",
                                       error ? error->toValue() : Value(), target);
                       if (!completion)
                           return;
                       if (error)
                           completion(controller, std::nullopt, kSVXSendErrorAccessory,
                                      sendError(kSVXSendErrorAccessory, error), true);
                       else
                           completion(controller, std::nullopt, 0, std::nullopt, true);
                   });
}

// ----- one push send ------------------------------------------------------------------------------

void SVXDeliveryController::sendSVXMessage(const std::shared_ptr<platform::SVXBaseMessage>& message,
                                           const std::optional<std::string>& service,
                                           const std::string& topic, SendCompletionBlock completion) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    SVX_LOG_DEFAULT(kLogCategory, "Sending SVXMessage: %@  topic: %@", messageSummary(*message), topic);
    message->setTopic(topic);
    sendVroMessage(message, service, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, std::move(completion));
}

void SVXDeliveryController::sendVroMessage(
    const std::shared_ptr<platform::SVXBaseMessage>& message, const std::optional<std::string>& service,
    const std::optional<std::string>& fromID, const std::optional<std::string>& toID,
    const std::optional<Value::Data>& toToken, const std::optional<Value::Data>& toSessionToken,
    const std::optional<std::vector<std::string>>& toPeople, const std::optional<Value::Data>& fromIdentity,
    SendCompletionBlock completion) {
    const bool toMe = fromID && toID && *fromID == *toID;
    auto* peer = dynamic_cast<SVXPeerMessage*>(message.get());
    SVX_LOG_DEFAULT(
        kLogCategory,
        "send VroMessage: %@   fromID: %@   toID: %@  toToken: %@  toPeople: %@  toMe: %@  delivery "
        "status: %@",
        messageSummary(*message), optionalString(fromID), optionalString(toID),
        platform::redactedTokenForLog(toToken), toPeople ? uriList(*toPeople) : Value(), yesNo(toMe),
        yesNo(message->wantsDeliveryStatus()));
    if (toToken && peer) {
        std::optional<Value::Data> sessionToken = toSessionToken;
        if (!sessionToken) {
            sessionToken =
                peers().sessionTokenForURI(toID.value_or(""), *toToken, fromID.value_or(""),
                                           service.value_or(""), nullptr, nullptr, fromIdentity, false);
        }
        peer->setTargetToken(toToken);
        peer->setSourcePeerID(fromID);
        peer->setTargetSessionToken(sessionToken);
        peer->setTargetPeerID(toID);
        if (toMe && message->wantsDeliveryStatus())
            message->setWantsDeliveryStatus(false);
    }
    std::weak_ptr<bool> alive = m_alive;
    message->setCompletionBlock([this, alive, isPeer = peer != nullptr, service, fromID, toID, toToken,
                                 toPeople, fromIdentity,
                                 completion](const std::shared_ptr<platform::SVXBaseMessage>& sent,
                                             const std::optional<Error>& error, std::int64_t resultCode) {
        if (!alive.lock())
            return;
        const std::string summary = messageSummary(*sent);
        if (isPeer)
            SVX_LOG_DEFAULT(kLogCategory, "    Delivered VroMessage: %@ to token: %@", summary,
                            platform::redactedTokenForLog(toToken));
        else
            SVX_LOG_DEFAULT(kLogCategory, "    Delivered VroMessage: %@", summary);
        const std::optional<Value::Dict> result = sent->responseDictionary();
        SVX_LOG_DEFAULT(kLogCategory, "                  Result code: %ld", static_cast<long>(resultCode));
        SVX_LOG_DEFAULT(kLogCategory, "                        To ID: %@", optionalString(toID));
        SVX_LOG_DEFAULT(kLogCategory, "                      From ID: %@", optionalString(fromID));
        SVX_LOG_DEFAULT(kLogCategory, "            Result dictionary: %@", keysOf(result));
        SVX_LOG_DEFAULT(kLogCategory, "                        Error: %@",
                        error ? error->toValue() : Value());
        SVX_LOG_DEFAULT(kLogCategory, "    Requested Delivery Status: %@",
                        yesNo(sent->wantsDeliveryStatus()));
        SVX_LOG_DEFAULT(kLogCategory, "                 Message Body: %@", keysOf(sent->messageBody()));
        SVX_LOG_DEFAULT(kLogCategory, "Sending callback for VroMessage send");
        if (toID)
            processMessageResponse(sent, resultCode, *toID, fromID.value_or(""), service.value_or(""),
                                   fromIdentity);
        const std::int64_t delivery = deliveryResultForResultCode(resultCode);
        if (completion) {
            std::optional<Error> reported;
            if (result) {
                if (const auto online = result->find("D"); online != result->end()) {
                    const bool wasOnline =
                        online->second.asBool().value_or(online->second.asInt().value_or(0) != 0);
                    SVX_LOG_DEFAULT(kLogCategory, "Was accessory online?: %@", yesNo(wasOnline));
                    if (!wasOnline)
                        reported = sendError(kSVXSendErrorAccessory, error);
                }
            }
            if (error)
                reported = sendError(delivery, error);
            completion(*this, toPeople, delivery, reported, true);
        }
        checkFastDormancy();
    });
    messageDelivery().sendMessage(message);
    checkFastDormancy();
}

void SVXDeliveryController::processMessageResponse(const std::shared_ptr<platform::SVXBaseMessage>& message,
                                                   std::int64_t resultCode, const std::string& toURI,
                                                   const std::string& fromURI, const std::string& service,
                                                   const std::optional<Value::Data>& fromIdentity) {
    if (resultCode == 5032) {
        SVX_LOG_DEFAULT(kLogCategory, "Bad signature for message: %@    blowing peer tokens",
                        messageSummary(*message));
        if (const auto* peer = dynamic_cast<const SVXPeerMessage*>(message.get())) {
            SVX_LOG_DEFAULT(kLogCategory, " targetPeerID: %@", optionalString(peer->targetPeerID()));
            SVX_LOG_DEFAULT(kLogCategory, " sourcePeerID: %@", optionalString(peer->sourcePeerID()));
            const auto token = peer->targetToken();
            SVX_LOG_DEFAULT(kLogCategory, "  targetToken: %@", platform::redactedTokenForLog(token));
            SVX_LOG_DEFAULT(kLogCategory, " sessionToken: %@",
                            sessionTokenSummary(peer->targetSessionToken()));
            SVX_LOG_DEFAULT(kLogCategory, "      service: %@", service);
            std::optional<Value::Data> current;
            if (token)
                current = peers().sessionTokenForURI(toURI, *token, fromURI, service, nullptr, nullptr,
                                                     fromIdentity, false);
            SVX_LOG_DEFAULT(kLogCategory, " current sessionToken: %@", sessionTokenSummary(current));
        }
        peers().forgetPeerTokensForURI(toURI, fromURI, service);
    } else if (resultCode == 7000) {
        SVX_LOG_ERROR(kLogCategory, "Message was rate limited from the server, failing message (%@ -> %@)",
                      fromURI, toURI);
        SVX_LOG_ERROR(kTransportCategory,
                      "Message was rate limited from the server, failing message (%@ -> %@)", fromURI, toURI);
    }
}

}  // namespace svx
