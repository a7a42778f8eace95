/*
 * Keeps the daemon's table of live sessions, keyed by ID, and takes incoming invitations from a
 * push or local link through to the clients that may answer them. One mutex guards the table, in
 * which an entry holds either an ordinary session or an invitation session. An invitation is
 * parsed, matched to an account and originator, checked for network, turned into a session,
 * checked for connectivity and then broadcast; a failure after the session is created takes its
 * entry out again. Changes to ordinary sessions are followed by a recomputation of the critical
 * reliability setting. The outside services are reached through a Collaborators struct, so they
 * can be replaced when a controller is constructed.
 */
#include "daemon/sessions/session_controller.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/sessions/session_payload_values.h"
#include "platform/dictionary_encoding.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/network_availability.h"
#include "platform/peer_uri.h"
#include "platform/push_handler.h"
#include "platform/redaction.h"
#include "platform/session_message_keys.h"
#include "platform/text.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SessionController";
constexpr const char* kInvitationUserAgent = "com.orvale.invitation-service";
constexpr const char* kDevicePrefix = "device:";
// Account type looked up when an invitation from the paired device names no recipient.
constexpr std::int64_t kLocalAccountType = 2;
// 1: any interface; 2: cellular as well, unless the inviter asked for Wi-Fi only.
constexpr std::uint32_t kNetworkCheckAnyInterface = 1;
constexpr std::uint32_t kNetworkCheckCellular = 2;
// Passed for both time arguments of the availability check in
// processIncomingInvitationWithPayload.
constexpr double kNetworkCheckTimeout = 10.0;
// Together with kLastLiveState this is an inclusive range over the numeric session states, so
// updateCriticalReliabilityState depends on the order of the enum: a state added between the two
// would count as live.
constexpr std::uint32_t kFirstLiveState = kSVXDSessionStateCreatedAsInitiator;
constexpr std::uint32_t kLastLiveState = kSVXDSessionStateStarted;

using platform::equalsIgnoringCase;
using platform::Value;

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for the push handler setup.
const std::vector<std::string>& invitationTopics() {
    static const std::vector<std::string> topics{"com.orvale.qev", "com.orvale.private.xqc",
                                                 "com.orvale.private.zelkin.invitation.screensharing"};
    return topics;
}

using SVXDSessionPayload::entry;
using SVXDSessionPayload::flagValue;

// A missing service and a service without a display name both give an empty string, so callers
// need no null check.
std::string displayNameOf(const std::shared_ptr<SVXDService>& service) {
    if (!service)
        return {};
    return service->displayName().value_or(std::string());
}

// A value of another type gives the same empty string as an absent one. A session ID sent as a
// number is therefore rejected just like a missing ID.
std::string stringOrEmpty(const Value& value) {
    const std::string* text = value.asString();
    return text ? *text : std::string();
}

}  // namespace

std::shared_ptr<SVXDInvitationSession> SVXDSessionController::makeDefaultInvitationSession(
    const std::string& conferenceID, const std::set<std::string>& destinations,
    const std::string& accountUniqueID, SVXDSessionController* controller,
    SVXDInvitationSession::Collaborators collaborators) {
    return std::make_shared<SVXDInvitationSession>(conferenceID, destinations, 0, accountUniqueID, controller,
                                                   std::move(collaborators));
}

// Builds the session without passing collaborators, unlike the factory in sharedCollaborators,
// which hands over the shared set.
std::shared_ptr<SVXDSession> SVXDSessionController::makeDefaultSession(const SessionParameters& p) {
    return std::make_shared<SVXDSession>(p.accountID, p.destinations, p.transportType, p.uniqueID,
                                         p.isInitiator, p.peerProtocolVersion, p.serviceIdentifier);
}

SVXDSessionController::SVXDSessionController() : SVXDSessionController(Collaborators{}) {}

// Fills in the four collaborators that are later used without a null check: the two factories, the
// preferences and the network support. The other callbacks may stay unset, and the code tests them
// at the point of use.
SVXDSessionController::SVXDSessionController(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)) {
    if (!m_collaborators.makeSession)
        m_collaborators.makeSession = &makeDefaultSession;
    if (!m_collaborators.preferences)
        m_collaborators.preferences = &platform::Preferences::shared();
    if (!m_collaborators.networkSupport)
        m_collaborators.networkSupport = &platform::NetworkSupport::shared();
    if (!m_collaborators.makeInvitationSession)
        m_collaborators.makeInvitationSession = &makeDefaultInvitationSession;

    SVX_LOG_DEFAULT(kLogCategory, "Building Message delivery");
    // The lookup may yield no factory, and the factory may yield no object. m_messageDelivery then
    // stays null, and messageDelivery() returns null to its callers.
    if (auto makeDelivery = platform::VroMessageDelivery::ZnqMessageDeliveryClass())
        m_messageDelivery = makeDelivery();
    if (m_messageDelivery)
        m_messageDelivery->setUserAgent(kInvitationUserAgent);

    // Read once, at construction. Changing the preference later neither creates nor removes the
    // push handler of an existing controller.
    const bool relayTest = flagValue(
        m_collaborators.preferences->copyValue(kSVXRelayTestEnabledKey, kSVXSessionPreferencesDomain));
    if (relayTest) {
        const auto& topics = invitationTopics();
        SVX_LOG_DEFAULT(kLogCategory, "Add invitationPushHandler for topics [%@]",
                        Value(Value::Array(topics.begin(), topics.end())));
        m_invPushHandler = std::make_unique<SVXInvitationPushHandler>(topics, m_collaborators.pushHandler);
        if (m_collaborators.invitationPushToken)
            m_invPushHandler->setPushTokenSource(m_collaborators.invitationPushToken);
        // The listener is attached before the handler registers, so a push that arrives straight
        // upon registration already has a receiver. The destructor undoes the two steps in reverse
        // order.
        m_invPushHandler->addListener(this);
        m_invPushHandler->setRegistered(true);
    }
}

SVXDSessionController::~SVXDSessionController() {
    // Invitation sessions purge their account's conference maps as they die: they go while the
    // maps still exist, and outside the lock that purging takes.
    std::map<std::string, Entry, std::less<>> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
    }
    sessions.clear();
    *m_alive = false;
    // The shared alive flag is already false here, so a network or connectivity completion that
    // arrives from now on returns before it touches a member.
    if (m_purgeTimer)
        m_purgeTimer->invalidate();
    if (m_messageDelivery)
        m_messageDelivery->invalidate();
    m_messageDelivery.reset();
    if (m_invPushHandler) {
        m_invPushHandler->setRegistered(false);
        m_invPushHandler->removeListener(this);
    }
}

// The instance is allocated once and not deleted at exit, so its destructor does not run during
// static destruction, when the singletons it calls might be gone already.
SVXDSessionController& SVXDSessionController::sharedInstance() {
    static SVXDSessionController* instance = new SVXDSessionController(sharedCollaborators());
    return *instance;
}

// Without the callback the result is null, which setupNewSession accepts: the session is then
// created with an empty service identifier.
std::shared_ptr<SVXDService> SVXDSessionController::serviceOfAccount(std::string_view accountID) const {
    return m_collaborators.serviceOfAccount ? m_collaborators.serviceOfAccount(accountID) : nullptr;
}

// The shared pointer is copied under the lock, so the caller's session stays alive even if its
// entry is removed right afterwards. An ID that belongs to an invitation session also gives null,
// because such an entry has no ordinary session in it.
std::shared_ptr<SVXDSession> SVXDSessionController::sessionWithUniqueID(std::string_view uniqueID) const {
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - No unique ID provided to lookup session, bailing...", kLogCategory);
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(uniqueID);
    return it == m_sessions.end() ? nullptr : it->second.session;
}

// Searches the same map as sessionWithUniqueID but reads the other half of the entry. Conference
// IDs and session IDs share one key space, so the two kinds cannot hold the same key at once.
std::shared_ptr<SVXDInvitationSession> SVXDSessionController::invitationSessionWithConferenceID(
    std::string_view conferenceID) const {
    if (conferenceID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - No unique ID provided to lookup session, bailing...", kLogCategory);
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(conferenceID);
    return it == m_sessions.end() ? nullptr : it->second.invitation;
}

// The local protocol version stands in for the peer's, since no message from the peer is at hand
// when this side starts the session.
std::shared_ptr<SVXDSession> SVXDSessionController::setupNewOutgoingSessionWithAccount(
    const std::string& accountID, const std::set<std::string>& destinations,
    std::optional<std::int64_t> transportType, const std::string& uniqueID) {
    return setupNewSession(accountID, destinations, transportType, uniqueID, kSVXDSessionProtocolVersion,
                           true);
}

// A peer that sends no version is recorded as version 0. The blob is handed over even when it is
// absent, and a refused setup returns null before the blob is used.
std::shared_ptr<SVXDSession> SVXDSessionController::setupNewIncomingSessionWithAccount(
    const std::string& accountID, const std::set<std::string>& destinations,
    std::optional<std::int64_t> transportType, const std::string& uniqueID,
    std::optional<std::int64_t> peerProtocolVersion, std::optional<platform::Value::Data> remoteBlob) {
    auto session = setupNewSession(accountID, destinations, transportType, uniqueID,
                                   peerProtocolVersion.value_or(0), false);
    if (session)
        session->setRemoteBlob(std::move(remoteBlob));
    return session;
}

// Common path for both directions. The arguments are checked first, then the duplicate check, the
// creation and the insertion happen under one hold of the lock, so two calls with the same ID
// cannot both add a session. Null means that nothing was added to the table.
std::shared_ptr<SVXDSession> SVXDSessionController::setupNewSession(const std::string& accountID,
                                                                    const std::set<std::string>& destinations,
                                                                    std::optional<std::int64_t> transportType,
                                                                    const std::string& uniqueID,
                                                                    std::int64_t peerProtocolVersion,
                                                                    bool isInitiator) {
    const char* const direction = isInitiator ? "outgoing" : "incoming";
    const auto service = serviceOfAccount(accountID);
    if (accountID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing accountID for %s session, bailing...", direction);
        return nullptr;
    }
    if (destinations.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing destinations for %s session, bailing...", direction);
        return nullptr;
    }
    // The optional keeps a missing transport type apart from a type whose value is 0; the latter
    // passes this check.
    if (!transportType) {
        SVX_LOG_ERROR(kLogCategory, "Missing transport type for %s session, bailing...", direction);
        return nullptr;
    }
    if (uniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing uniqueID for %s session, bailing...", direction);
        return nullptr;
    }
    std::shared_ptr<SVXDSession> session;
    {
        std::lock_guard lock(m_mutex);
        // A duplicate leaves the existing session untouched. For an incoming call it is treated as
        // the device's own invitation coming back: with an outgoing session S1 in the table, an
        // invitation for S1 is logged at default level and yields null.
        if (m_sessions.contains(uniqueID)) {
            if (isInitiator) {
                SVX_LOG_ERROR(kLogCategory, "Already have an existing session with uniqueID %@, bailing...",
                              uniqueID);
            } else {
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "We already have an existing session with unique ID %@, ignoring self invite...",
                    uniqueID);
            }
            return nullptr;
        }
        // The factory runs with m_mutex held, so a replacement must not call back into controller
        // methods that take the lock.
        session = m_collaborators.makeSession({.accountID = accountID,
                                               .destinations = destinations,
                                               .transportType = static_cast<std::int32_t>(*transportType),
                                               .uniqueID = uniqueID,
                                               .peerProtocolVersion = peerProtocolVersion,
                                               .isInitiator = isInitiator,
                                               .serviceIdentifier = service ? service->identifier() : ""});
        if (!session) {
            if (isInitiator) {
                SVX_LOG_ERROR(kLogCategory, "Failed to create outgoing session.");
            } else {
                SVX_LOG_ERROR(kLogCategory, "Failed to create incoming session");
                SVX_LOG_ERROR(kLogCategory, "%@ - Failed to create incoming session", kLogCategory);
            }
            return nullptr;
        }
        m_sessions.emplace(uniqueID, Entry{.session = session});
    }
    // Runs after the block above has released m_mutex, because this method takes the same lock to
    // walk the table.
    updateCriticalReliabilityState();
    return session;
}

// True when both preference keys are present, whatever their values are. The answer is cached in
// an optional on the first call, so later preference changes are not seen by this controller.
bool SVXDSessionController::hasFixedInterface() {
    if (!m_hasFixedInterface) {
        auto& preferences = *m_collaborators.preferences;
        m_hasFixedInterface =
            !preferences.copyValue(kSVXFixedInterfaceKey, kSVXSessionPreferencesDomain).isNull() &&
            !preferences.copyValue(kSVXFixedInterfaceDestinationKey, kSVXSessionPreferencesDomain).isNull();
    }
    return *m_hasFixedInterface;
}

// Works out who the invitation is for and whom it came from, then continues in
// continueIncomingInvitation, either at once or when the network check completes. No session
// exists yet at this stage, so the early returns have nothing to undo.
void SVXDSessionController::processIncomingInvitationWithPayload(
    const platform::Value::Dict& payload, const std::string& topic,
    const std::optional<platform::Value::Data>& fromToken, const std::string& fromID,
    const std::optional<std::string>& toID, bool fromLocalLink,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    // The token only as present or absent, and nothing of the payload: it holds the key material.
    SVX_LOG_DEFAULT(kLogCategory, "Incoming invitation on topic %@ from token %@ fromID %@ toID %@", topic,
                    fromToken ? "present" : "(null)", fromID, toID.value_or("(null)"));
    // An unknown topic is not refused here. It leaves the account ID empty, and setupNewSession
    // turns the invitation down later for that reason.
    const auto service =
        m_collaborators.serviceWithPushTopic ? m_collaborators.serviceWithPushTopic(topic) : nullptr;
    const std::string serviceName = displayNameOf(service);

    const std::string sessionID = stringOrEmpty(entry(payload, platform::SVXDSessionMessageSessionID));
    if (sessionID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "No sessionID provided in invitation, bailing...");
        return;
    }
    std::optional<std::string> accountUniqueID;
    if (service && toID && m_collaborators.accountOnServiceWithAliasURI)
        accountUniqueID = m_collaborators.accountOnServiceWithAliasURI(service, *toID);
    // Filled for local link senders that carry the prefix: "device:ABC" becomes "ABC". In other
    // cases it stays empty, which rules out the paired device match below.
    std::string strippedFromID;
    if (fromLocalLink && fromID.starts_with(kDevicePrefix))
        strippedFromID = fromID.substr(std::strlen(kDevicePrefix));
    const bool fromDefaultPairedSentinel =
        fromLocalLink && equalsIgnoringCase(fromID, SVXDefaultPairedDevice);
    // Falls back to the local account if no recipient was named. A recipient that was named but
    // matches no account does not get this fallback, so such an invitation ends with an empty
    // account ID and is refused.
    if (!accountUniqueID && (!toID || toID->empty())) {
        const auto pairedID =
            m_collaborators.pairedDeviceUniqueID ? m_collaborators.pairedDeviceUniqueID() : std::nullopt;
        const bool fromPairedDevice =
            pairedID && !strippedFromID.empty() && equalsIgnoringCase(strippedFromID, *pairedID);
        if ((fromDefaultPairedSentinel || fromPairedDevice) && service &&
            m_collaborators.accountOnServiceWithType)
            accountUniqueID = m_collaborators.accountOnServiceWithType(service, kLocalAccountType);
    }
    const std::string accountID = accountUniqueID.value_or(std::string());
    // Needs the account ID and service name settled above, so it cannot move ahead of the account
    // lookup. The result decides both the originator and whether the network check is skipped.
    const bool fromDefaultPairedDevice =
        fromLocalLink && m_collaborators.isDefaultPairedDeviceFromID &&
        m_collaborators.isDefaultPairedDeviceFromID(fromID, accountID, serviceName);

    // Two combinations give an originator: no token and a default paired device, where fromID is
    // used as it is, or a token together with a non-empty fromID, which are joined into a token
    // URI. Others, such as a token without a fromID or a remote sender without a token, leave it
    // empty and the invitation is dropped.
    std::string originator;
    const bool hasToken = fromToken && !fromToken->empty();
    if (!hasToken && (fromDefaultPairedSentinel || fromDefaultPairedDevice))
        originator = fromID;
    else if (hasToken && !fromID.empty())
        originator = platform::SVXTokenURIForToken(*fromToken, fromID);
    if (originator.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Missing originator for session invitation, bailing...");
        return;
    }

    // Captures copies, because the completion can run after this call has returned and its
    // reference arguments are gone. The weak pointer to the alive flag lets it notice that the
    // controller has been destroyed.
    auto proceed = [this, alive = std::weak_ptr<bool>(m_alive), payload, topic, toID, originator, accountID,
                    fromDefaultPairedDevice, messageContext](bool available) {
        if (auto token = alive.lock(); !token || !*token)
            return;
        continueIncomingInvitation(payload, topic, toID, originator, accountID, fromDefaultPairedDevice,
                                   available, messageContext);
    };
    // The paired device is reached without a network check. Passing false does no harm, since
    // continueIncomingInvitation counts fromDefaultPairedDevice itself as having a network.
    if (fromDefaultPairedDevice) {
        proceed(false);
        return;
    }
    // Without the Wi-Fi only flag the value is 1 | 2 = 3; with the flag set it stays 1.
    std::uint32_t flags = kNetworkCheckAnyInterface;
    if (!flagValue(entry(payload, platform::SVXDSessionMessageWifiOnly)))
        flags |= kNetworkCheckCellular;
    platform::YrxNetworkAvailability::create(flags, kNetworkCheckTimeout, kNetworkCheckTimeout)
        ->startWithCompletion(std::move(proceed));
}

// Creates the session first and judges the network afterwards, because a decline is sent through a
// session. From the point where the session exists, each early return takes its entry out of the
// table and refreshes the reliability state.
void SVXDSessionController::continueIncomingInvitation(
    const platform::Value::Dict& payload, const std::string& topic, const std::optional<std::string>& toID,
    const std::string& originator, const std::string& accountUniqueID, bool fromDefaultPairedDevice,
    bool networkCheckSaidYes, const std::optional<platform::qlm::MessageContext>& messageContext) {
    // The preferences are consulted last, and just when neither the check nor the paired device
    // has already settled the question.
    const bool hasNetwork = networkCheckSaidYes || fromDefaultPairedDevice || hasFixedInterface();
    const std::string sessionID = stringOrEmpty(entry(payload, platform::SVXDSessionMessageSessionID));
    const Value& blob = entry(payload, platform::SVXDSessionMessageBlob);
    // Absent or wrongly typed payload fields arrive as empty optionals: a missing transport type
    // makes the setup fail, while a missing version becomes 0.
    const auto session = setupNewIncomingSessionWithAccount(
        accountUniqueID, {originator}, entry(payload, platform::SVXDSessionMessageTransportType).asIntegral(),
        sessionID, entry(payload, platform::SVXDSessionMessageVersion).asIntegral(),
        blob.asData() ? std::optional(*blob.asData()) : std::nullopt);
    // Returns without takeEntry on purpose: after a duplicate, the entry under this ID belongs to
    // the earlier session, and removing it would drop that one.
    if (!session) {
        SVX_LOG_ERROR(kLogCategory, "Couldn't create session for invite, bailing...");
        return;
    }

    // Legacy sessions take their encryption setup from the payload, and the key material, SSRC and
    // starting sequence must all be there. If one is missing, the session is ended with a specific
    // reason before its entry is removed.
    if (session->isLegacy()) {
        const Value::Data* keyMaterial = entry(payload, platform::SVXDSessionMessageKeyMaterial).asData();
        const auto ssrc = entry(payload, platform::SVXDSessionMessageSelfSSRC).asIntegral();
        const auto sequence = entry(payload, platform::SVXDSessionMessageSelfSeqStart).asIntegral();
        // Key material of another length than the 60 bytes copied counts as missing.
        if (!keyMaterial || keyMaterial->size() != kSVXDSessionKeyMaterialLength || !ssrc || !sequence) {
            SVX_LOG_ERROR(kLogCategory, "Missing encryption setup info, bailing...");
            session->endSessionWithReason(kSVXDSessionEndReasonMissingEncryptionSetup);
            takeEntry(sessionID);
            updateCriticalReliabilityState();
            return;
        }
        SVXDSession::KeyMaterial bytes;
        // Relies on the length check above, as the copy takes its count from the destination and
        // not from the source.
        std::copy_n(keyMaterial->begin(), bytes.size(), bytes.begin());
        session->setKeyMaterial(bytes);
        // The payload integers are wider than the fields they go to: the SSRC is kept as 32 bits
        // and the sequence start as 16.
        session->setSSRCRecv(static_cast<std::uint32_t>(*ssrc));
        session->setSeqRecvStart(static_cast<std::uint16_t>(*sequence));
    }
    // Absence is passed on as nullopt, so the session can tell a peer that said nothing from one
    // that sent an explicit false.
    const Value& cloudPaired = entry(payload, platform::SVXDSessionMessageUseCloudPairedControlChannel);
    session->setRemoteUseCloudPairedControlChannel(cloudPaired.isNull() ? std::nullopt
                                                                        : std::optional(cloudPaired));
    const bool declineOnNetworkError =
        flagValue(entry(payload, platform::SVXDSessionMessageDeclineOnNetworkError));

    // The inviter hears about the missing network if the payload asked for a decline on network
    // errors; otherwise the session is dropped without an answer. The local shared pointer keeps
    // the session alive through takeEntry.
    if (!hasNetwork) {
        SVX_LOG_DEFAULT(kLogCategory, "Not connected to wifi, declinining invitation!");
        if (declineOnNetworkError)
            declineInvitation(session);
        takeEntry(sessionID);
        updateCriticalReliabilityState();
        return;
    }
    // The completion owns a reference to the session, so the session outlives the check even if
    // its table entry is removed in the meantime. The ID is captured separately for that removal.
    session->runConnectivityCheckWithCompletionBlock([this, alive = std::weak_ptr<bool>(m_alive), session,
                                                      payload, topic, toID, originator, sessionID,
                                                      declineOnNetworkError, messageContext](bool success) {
        if (auto token = alive.lock(); !token || !*token)
            return;
        if (!success) {
            SVX_LOG_DEFAULT(kLogCategory, "Wifi connectivity check failed, declining invitation!");
            if (declineOnNetworkError)
                declineInvitation(session);
            takeEntry(sessionID);
            updateCriticalReliabilityState();
            return;
        }
        broadcastInvitation(session, payload, topic, toID, originator, messageContext);
    });
}

// Offers the invitation to clients that listen on the topic and have the session entitlement and
// the launch-on-demand capability. The session stays in the table when a client is found, and is
// removed when there is none or no broadcast callback is set.
void SVXDSessionController::broadcastInvitation(
    const std::shared_ptr<SVXDSession>& session, const platform::Value::Dict& payload,
    const std::string& topic, const std::optional<std::string>& toID, const std::string& originator,
    const std::optional<platform::qlm::MessageContext>& messageContext) {
    if (!m_collaborators.enqueueBroadcast) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Did not find a client that could handle the invitation for service %@, ignoring invitation...",
            topic);
        takeEntry(session->uniqueID());
        updateCriticalReliabilityState();
        return;
    }
    // The block captures the ID and not the session, so a queued broadcast does not prolong the
    // session's life.
    const std::string sessionID = session->uniqueID();
    const Value transportType = entry(payload, platform::SVXDSessionMessageTransportType);
    m_collaborators.enqueueBroadcast(
        [this, alive = std::weak_ptr<bool>(m_alive), payload, topic, sessionID, toID, originator,
         transportType](const platform::qlm::BroadcastProxy& broadcaster) {
            if (broadcaster.isNil()) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "Did not find a client that could handle the invitation for service %@, "
                                "ignoring invitation...",
                                topic);
                // The alive check sits in this branch because it is the one that uses the
                // controller. The send below works on captured copies alone.
                if (auto token = alive.lock(); token && *token) {
                    takeEntry(sessionID);
                    updateCriticalReliabilityState();
                }
                return;
            }
            // A failed send is logged by the proxy; the session waits for a client all the same.
            (void)broadcaster.call(
                "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:",
                {Value(payload), Value(topic), Value(sessionID), toID ? Value(*toID) : Value(),
                 Value(originator), transportType});
        },
        topic, std::string(kSVXSessionEntitlement), std::nullopt,
        kSVXListenerCapConsumesLaunchOnDemandSessionMessages, messageContext);
}

// Sends a dictionary with a single entry, the no-network reason. Removing the session from the
// table is left to the caller.
void SVXDSessionController::declineInvitation(const std::shared_ptr<SVXDSession>& session) {
    const auto data = platform::ZqwEncodeDictionary(
        {{"declinereason", Value(static_cast<std::uint64_t>(kSVXSessionDeclineReasonNoNetwork))}});
    session->declineInvitationWithData(data);
}

// Moves the entry out to the caller, so a session whose last reference it holds is destroyed after
// the lock is released, even when the result is discarded. An unknown key gives nullopt, which
// makes a second removal of the same ID harmless.
std::optional<SVXDSessionController::Entry> SVXDSessionController::takeEntry(std::string_view key) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end())
        return std::nullopt;
    Entry taken = std::move(it->second);
    m_sessions.erase(it);
    return taken;
}

// The session's own cleanup runs after takeEntry has let go of the lock. An invitation session
// stored under this ID is removed as well, with no cleanup call, and the reliability state is
// refreshed even if the ID was unknown.
void SVXDSessionController::cleanupSession(const std::string& uniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up session %@", uniqueID);
    auto taken = takeEntry(uniqueID);
    if (taken && taken->session)
        taken->session->cleanupSession();
    updateCriticalReliabilityState();
}

// Works in two passes: matching sessions are moved out of the table under the lock, then ended and
// cleaned up without it, so those calls may use the controller again. Client IDs are compared
// without regard to case.
void SVXDSessionController::cleanupSessionsForClient(const std::string& listenerID) {
    if (listenerID.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up session(s) for client ID: %@ because it died", listenerID);
    std::vector<std::shared_ptr<SVXDSession>> collected;
    {
        std::lock_guard lock(m_mutex);
        // Invitation sessions have no client: they are passed over.
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            const auto& session = it->second.session;
            if (session && equalsIgnoringCase(session->clientID(), listenerID)) {
                SVX_LOG_DEFAULT(kLogCategory, "Cleaning up session: %@ for client ID: %@", it->first,
                                listenerID);
                // Must come before the erase, because session is a reference into the entry that
                // the erase destroys. The vector then holds the pointer for the second pass.
                collected.push_back(session);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& session : collected) {
        session->endSession();
        session->cleanupSession();
    }
    updateCriticalReliabilityState();
}

// Checks and inserts under one hold of the lock, as setupNewSession does, and returns null on bad
// arguments, a key in use or a failed factory. The reliability state is not refreshed, since
// entries without an ordinary session do not count towards it.
std::shared_ptr<SVXDInvitationSession> SVXDSessionController::setupNewInvitationSessionWithAccount(
    const std::string& conferenceID, const std::set<std::string>& destinations,
    const std::string& accountUniqueID) {
    if (destinations.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Missing destinations for session, bailing...", kLogCategory);
        return nullptr;
    }
    if (accountUniqueID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Missing uniqueID for session, bailing...", kLogCategory);
        return nullptr;
    }
    // An empty conference ID is replaced by a fresh GUID, which becomes the table key and is
    // handed to the session as its conference ID.
    const std::string key = conferenceID.empty() ? platform::stringGUID() : conferenceID;
    std::lock_guard lock(m_mutex);
    if (m_sessions.contains(key)) {
        SVX_LOG_ERROR(kLogCategory, "%@ - Already have an existing session with uniqueID %@, bailing...",
                      kLogCategory, key);
        return nullptr;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "Start new SVXDInvitationSession with conferenceID %@, desinations %@, uniqueID %@", key,
                    platform::redactedURIsForLog(destinations), accountUniqueID);
    // Runs with m_mutex held, so neither the factory nor the collaborators callback may call
    // controller methods that take the lock.
    auto session = m_collaborators.makeInvitationSession(
        key, destinations, accountUniqueID, this,
        m_collaborators.invitationSessionCollaborators ? m_collaborators.invitationSessionCollaborators()
                                                       : SVXDInvitationSession::Collaborators{});
    if (!session)
        return nullptr;
    m_sessions.emplace(key, Entry{.invitation = session});
    return session;
}

// Moves an entry to a new key without touching the session inside it. An unknown old key changes
// nothing. If both A and B exist, moving A to B leaves A's entry under B and discards the one B
// had.
void SVXDSessionController::updateInvitationSession(const std::string& oldConferenceID,
                                                    const std::string& newConferenceID) {
    if (newConferenceID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Invalid newConferenceID");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "updateInvitationSession %@->%@", oldConferenceID, newConferenceID);
    // A session replaced under the new key dies after the lock is let go (it purges maps).
    std::optional<Entry> replaced;
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(oldConferenceID);
    if (it == m_sessions.end())
        return;
    Entry moved = std::move(it->second);
    // Erased before the new key is looked up, so that giving the same ID twice puts the entry back
    // instead of treating it as its own replacement.
    m_sessions.erase(it);
    // The old entry is moved out first because insert_or_assign would otherwise destroy its
    // session while the lock is held.
    if (auto old = m_sessions.find(newConferenceID); old != m_sessions.end())
        replaced = std::move(old->second);
    m_sessions.insert_or_assign(newConferenceID, std::move(moved));
    SVX_LOG_DEFAULT(kLogCategory, "%@ updated to new key %@", oldConferenceID, newConferenceID);
}

// An ID that is not in the table is no error: nothing is removed, and the remaining keys are still
// logged.
void SVXDSessionController::removeInvitationSessionWithConferenceID(const std::string& conferenceID) {
    if (conferenceID.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%@ - No unique ID provided to remove session, bailing...", kLogCategory);
        return;
    }
    // The session dies after the lock is let go: its end purges the conference maps.
    std::optional<Entry> removed;
    std::lock_guard lock(m_mutex);
    if (auto it = m_sessions.find(conferenceID); it != m_sessions.end()) {
        removed = std::move(it->second);
        m_sessions.erase(it);
    }
    Value::Array keys;
    for (const auto& [key, unused] : m_sessions)
        keys.emplace_back(key);
    SVX_LOG_DEFAULT(kLogCategory, "Removed InvitationSession for uniqueID %@, remaining sessions %@.",
                    conferenceID, Value(std::move(keys)));
}

// Recomputes the setting from the whole table, so calling it more often than needed gives the same
// result. One ordinary session in a live state is enough to turn it on, and an empty table turns
// it off. The lock is released before the network support is called. Callers must not hold
// m_mutex.
void SVXDSessionController::updateCriticalReliabilityState() {
    bool needed = false;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [key, entry] : m_sessions) {
            // Invitation sessions have no state to ask for and do not affect the result.
            if (!entry.session)
                continue;
            const std::uint32_t state = entry.session->state();
            if (state >= kFirstLiveState && state <= kLastLiveState) {
                needed = true;
                break;
            }
        }
    }
    SVX_LOG_DEFAULT(kLogCategory, "Updating critical reliability, any sessions need critical state: %@",
                    needed ? "YES" : "NO");
    m_collaborators.networkSupport->setEnableCriticalReliability(needed);
}

// Hands out a shared reference, so the object outlives the controller if a caller still holds it,
// though the destructor has invalidated it by then.
std::shared_ptr<platform::VroMessageDelivery> SVXDSessionController::messageDelivery() const {
    std::lock_guard lock(m_mutex);
    return m_messageDelivery;
}

// Returns a copy of the dictionary. Edits to it reach the controller through setConferenceMaps,
// which replaces the whole dictionary and does not merge.
platform::Value::Dict SVXDSessionController::conferenceMaps() const {
    std::lock_guard lock(m_mutex);
    return m_conferenceMaps;
}

void SVXDSessionController::setConferenceMaps(platform::Value::Dict maps) {
    std::lock_guard lock(m_mutex);
    m_conferenceMaps = std::move(maps);
}

// Counts both kinds of entry, ordinary sessions and invitation sessions.
std::size_t SVXDSessionController::sessionCount() const {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

// Wires the controller to the daemon's real singletons. The lookups inside the lambdas resolve
// their singleton when they are called, while the preferences, network support and push handler
// pointers are fetched here, during construction.
SVXDSessionController::Collaborators SVXDSessionController::sharedCollaborators() {
    Collaborators c;
    c.makeSession = [](const SessionParameters& p) {
        return std::make_shared<SVXDSession>(p.accountID, p.destinations, p.transportType, p.uniqueID,
                                             p.isInitiator, p.peerProtocolVersion, p.serviceIdentifier,
                                             SVXDSession::sharedCollaborators());
    };
    c.serviceWithPushTopic = [](std::string_view topic) {
        return SVXDServiceController::sharedInstance().serviceWithPushTopic(topic);
    };
    // An unknown account gives a null service, the same result serviceOfAccount returns when no
    // callback is set.
    c.serviceOfAccount = [](std::string_view accountUniqueID) -> std::shared_ptr<SVXDService> {
        auto account = SVXDAccountController::sharedInstance().accountWithUniqueID(accountUniqueID);
        return account ? account->service() : nullptr;
    };
    // Reduces the account to its unique ID, so the controller works with plain strings and holds
    // no account objects. The two other account lookups below do the same.
    c.accountOnServiceWithAliasURI = [](const std::shared_ptr<SVXDService>& service,
                                        std::string_view aliasURI) -> std::optional<std::string> {
        auto account =
            SVXDAccountController::sharedInstance().accountOnServiceWithAliasURI(service, aliasURI);
        return account ? std::optional(account->uniqueID()) : std::nullopt;
    };
    c.accountOnServiceWithType = [](const std::shared_ptr<SVXDService>& service,
                                    std::int64_t type) -> std::optional<std::string> {
        auto account = SVXDAccountController::sharedInstance().accountOnServiceWithType(service, type);
        return account ? std::optional(account->uniqueID()) : std::nullopt;
    };
    c.isDefaultPairedDeviceFromID = &SVXDAccountController::isDefaultPairedDeviceFromID;
    c.pairedDeviceUniqueID = [] { return SVXPairingManager::sharedInstance().pairedDeviceUniqueID(); };
    c.enqueueBroadcast = [](SVXIncomingMessageBroadcastBlock block, const std::optional<std::string>& topic,
                            const std::optional<std::string>& entitlement,
                            std::optional<std::int64_t> command, std::uint32_t capabilities,
                            const std::optional<platform::qlm::MessageContext>& messageContext) {
        // With no daemon the block runs at once on the calling thread, before this function
        // returns. Its nil branch takes m_mutex to remove the session, which works because
        // broadcastInvitation holds no lock when it enqueues.
        if (SVXDaemon* daemon = SVXDaemon::sharedInstance()) {
            daemon->enqueueBroadcast(std::move(block), topic, entitlement, command, capabilities,
                                     messageContext);
            return;
        }
        // No daemon, no clients: as a topic that names no service.
        block(platform::qlm::BroadcastProxy());
    };
    c.preferences = &platform::Preferences::shared();
    c.networkSupport = &platform::NetworkSupport::shared();
    c.accountWithServiceNameMyID = [](std::string_view serviceName,
                                      std::string_view myID) -> std::optional<std::string> {
        auto account = SVXDAccountController::sharedInstance().accountWithServiceNameMyID(serviceName, myID);
        return account ? std::optional(account->uniqueID()) : std::nullopt;
    };
    // Fetches the token on each call, so the push handler sees the current value and not the one
    // from construction time.
    c.invitationPushToken = [] { return platform::PushHandler::sharedInstance().pushToken(); };
    c.makeInvitationSession = &makeDefaultInvitationSession;
    c.invitationSessionCollaborators = &SVXDInvitationSession::sharedCollaborators;
    c.pushHandler = &platform::PushHandler::sharedInstance();
    return c;
}

}  // namespace svx
