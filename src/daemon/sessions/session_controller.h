// The session controller: every real-time session of the daemon's clients and every invitation
// session, in one map by unique ID (real-time) or conference ID (invitation), from their creation
// until they are cleaned up. It answers incoming INVITATION signals, ends the sessions of clients
// that go away, and keeps the network's critical-reliability mode on while a session needs it.
//
// Client requests may reach the controller on the main queue or on a priority queue, so the map is
// guarded by the controller's own lock; sessions are called outside it. The incoming invitation's
// network check, connectivity check and broadcast answer on the main queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/incoming_message_broadcast.h"
#include "daemon/core/service.h"
#include "daemon/sessions/invitation_push_handler.h"
#include "daemon/sessions/invitation_session.h"
#include "daemon/sessions/session.h"
#include "platform/aggregate_fields.h"
#include "platform/message_delivery.h"
#include "platform/network_support.h"
#include "platform/preferences.h"
#include "platform/qlm_message_context.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

// The domain of the relay-test and fixed-interface preferences.
inline constexpr const char* kSVXSessionPreferencesDomain = "com.orvale.svx";
inline constexpr const char* kSVXRelayTestEnabledKey = "SVXRelayTestEnabled";
inline constexpr const char* kSVXFixedInterfaceKey = "FixedInterface";
inline constexpr const char* kSVXFixedInterfaceDestinationKey = "FixedInterfaceDestination";
// What a DECLINE of an invitation without a network carries under "declinereason".
inline constexpr std::uint32_t kSVXSessionDeclineReasonNoNetwork = 13;
// How long conference peer maps stay untouched before the timed purge.
inline constexpr double kSVXConferenceMapPurgeInterval = 1800;

class SVXDSessionController : public SVXInvitationPushHandlerListener {
  public:
    // What makes a session object. Tests substitute their own; the default makes an SVXDSession.
    struct SessionParameters {
        std::string accountID;
        std::set<std::string> destinations;
        std::int32_t transportType = 0;
        std::string uniqueID;
        std::int64_t peerProtocolVersion = kSVXDSessionProtocolVersion;
        bool isInitiator = false;
        std::string serviceIdentifier;  // of the account
    };
    using SessionFactory = std::function<std::shared_ptr<SVXDSession>(const SessionParameters&)>;
    // What makes an invitation session (conference ID, destinations, account unique ID, the
    // controller that keeps it and what it reaches). Tests substitute their own; the default makes
    // an SVXDInvitationSession.
    using InvitationSessionFactory = std::function<std::shared_ptr<SVXDInvitationSession>(
        const std::string& conferenceID, const std::set<std::string>& destinations,
        const std::string& accountUniqueID, SVXDSessionController* controller,
        SVXDInvitationSession::Collaborators collaborators)>;

    // Where the controller reaches the services, the accounts, the pairing manager and the
    // daemon's clients. An empty hook finds nothing (tests leave out what they do not need).
    struct Collaborators {
        SessionFactory makeSession;
        std::function<std::shared_ptr<SVXDService>(std::string_view topic)> serviceWithPushTopic;
        // The service of the account with that unique ID; none for an unknown account.
        std::function<std::shared_ptr<SVXDService>(std::string_view accountUniqueID)> serviceOfAccount;
        // Unique IDs of the first enabled account of the service holding the alias, or of the type.
        std::function<std::optional<std::string>(const std::shared_ptr<SVXDService>&,
                                                 std::string_view aliasURI)>
            accountOnServiceWithAliasURI;
        std::function<std::optional<std::string>(const std::shared_ptr<SVXDService>&, std::int64_t type)>
            accountOnServiceWithType;
        std::function<bool(std::string_view fromID, std::string_view accountUniqueID,
                           std::string_view serviceName)>
            isDefaultPairedDeviceFromID;
        std::function<std::optional<std::string>()> pairedDeviceUniqueID;
        std::function<void(SVXIncomingMessageBroadcastBlock block, const std::optional<std::string>& topic,
                           const std::optional<std::string>& entitlement, std::optional<std::int64_t> command,
                           std::uint32_t capabilities,
                           const std::optional<platform::qlm::MessageContext>& messageContext)>
            enqueueBroadcast;
        platform::Preferences* preferences = nullptr;        // none: the shared preferences
        platform::NetworkSupport* networkSupport = nullptr;  // none: the shared network support
        // The unique ID of the enabled account of the service named (an invitation push's topic)
        // that the push's "my ID" names; none when no account matches.
        std::function<std::optional<std::string>(std::string_view serviceName, std::string_view myID)>
            accountWithServiceNameMyID;
        // This device's push token, which the invitation push handler gives while registered.
        SVXInvitationPushHandler::PushTokenSource invitationPushToken;
        InvitationSessionFactory makeInvitationSession;
        // What the invitation sessions it makes find accounts, registrations and links with.
        std::function<SVXDInvitationSession::Collaborators()> invitationSessionCollaborators;
        // What the invitation push handler subscribes to; none: the process's push handler.
        platform::PushHandler* pushHandler = nullptr;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, makeSession),
        SVX_NAMED_FIELD(Collaborators, serviceWithPushTopic),
        SVX_NAMED_FIELD(Collaborators, serviceOfAccount),
        SVX_NAMED_FIELD(Collaborators, accountOnServiceWithAliasURI),
        SVX_NAMED_FIELD(Collaborators, accountOnServiceWithType),
        SVX_NAMED_FIELD(Collaborators, isDefaultPairedDeviceFromID),
        SVX_NAMED_FIELD(Collaborators, pairedDeviceUniqueID),
        SVX_NAMED_FIELD(Collaborators, enqueueBroadcast),
        SVX_NAMED_FIELD(Collaborators, preferences),
        SVX_NAMED_FIELD(Collaborators, networkSupport),
        SVX_NAMED_FIELD(Collaborators, accountWithServiceNameMyID),
        SVX_NAMED_FIELD(Collaborators, invitationPushToken),
        SVX_NAMED_FIELD(Collaborators, makeInvitationSession),
        SVX_NAMED_FIELD(Collaborators, invitationSessionCollaborators),
        SVX_NAMED_FIELD(Collaborators, pushHandler),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The daemon's: the shared account registry, service registry, pairing manager and daemon.
    static Collaborators sharedCollaborators();
    // Makes an SVXDSession that reaches nothing (the shared collaborators make them with the
    // daemon's).
    static std::shared_ptr<SVXDSession> makeDefaultSession(const SessionParameters& parameters);
    static std::shared_ptr<SVXDInvitationSession> makeDefaultInvitationSession(
        const std::string& conferenceID, const std::set<std::string>& destinations,
        const std::string& accountUniqueID, SVXDSessionController* controller,
        SVXDInvitationSession::Collaborators collaborators);

    // Without collaborators nothing is found: no service, account, paired device or client.
    SVXDSessionController();
    explicit SVXDSessionController(Collaborators collaborators);
    ~SVXDSessionController() override;
    SVXDSessionController(const SVXDSessionController&) = delete;
    SVXDSessionController& operator=(const SVXDSessionController&) = delete;

    static SVXDSessionController& sharedInstance();

    // The real-time session registered under the unique ID; none (with a warning) for an empty ID,
    // and none when the key holds an invitation session.
    std::shared_ptr<SVXDSession> sessionWithUniqueID(std::string_view uniqueID) const;
    // Creates an outgoing session and registers it under `uniqueID`. None, with a warning, for an
    // empty account ID, no destinations, no transport type, an empty unique ID or one in use.
    std::shared_ptr<SVXDSession> setupNewOutgoingSessionWithAccount(const std::string& accountID,
                                                                    const std::set<std::string>& destinations,
                                                                    std::optional<std::int64_t> transportType,
                                                                    const std::string& uniqueID);
    // As the outgoing session, for the receiving side; a unique ID in use is a self-invitation
    // and is ignored.
    std::shared_ptr<SVXDSession> setupNewIncomingSessionWithAccount(
        const std::string& accountID, const std::set<std::string>& destinations,
        std::optional<std::int64_t> transportType, const std::string& uniqueID,
        std::optional<std::int64_t> peerProtocolVersion, std::optional<platform::Value::Data> remoteBlob);
    // An INVITATION (session command 232) from a peer. `payload` comes from outside.
    // `fromLocalLink`: it came over the local link, where a sender ID that names the paired device
    // is what it says; over the push service anyone could write one, so there none counts as the
    // paired device.
    void processIncomingInvitationWithPayload(
        const platform::Value::Dict& payload, const std::string& topic,
        const std::optional<platform::Value::Data>& fromToken, const std::string& fromID,
        const std::optional<std::string>& toID, bool fromLocalLink,
        const std::optional<platform::qlm::MessageContext>& messageContext);
    // Tells the session under the unique ID to clean up and forgets it.
    void cleanupSession(const std::string& uniqueID);
    // Ends and forgets every session of the client with that listener ID (letter case ignored).
    void cleanupSessionsForClient(const std::string& listenerID);

    // --- invitation sessions ---
    // Creates an invitation session under the conference ID (a new GUID when empty).
    std::shared_ptr<SVXDInvitationSession> setupNewInvitationSessionWithAccount(
        const std::string& conferenceID, const std::set<std::string>& destinations,
        const std::string& accountUniqueID);
    std::shared_ptr<SVXDInvitationSession> invitationSessionWithConferenceID(
        std::string_view conferenceID) const;
    void updateInvitationSession(const std::string& oldConferenceID, const std::string& newConferenceID);
    void removeInvitationSessionWithConferenceID(const std::string& conferenceID);

    // Switches the critical-reliability mode on while a real-time session is in states 1 to 5.
    void updateCriticalReliabilityState();

    std::shared_ptr<platform::VroMessageDelivery> messageDelivery() const;
    // Per account unique ID, the conference peer maps.
    platform::Value::Dict conferenceMaps() const;
    void setConferenceMaps(platform::Value::Dict maps);
    // Present only when relay-test mode was on at start-up.
    SVXInvitationPushHandler* invPushHandler() const { return m_invPushHandler.get(); }
    // Expires (or reads false) once the controller is being destroyed: what outlives it, like an
    // invitation session a caller still holds, then leaves it alone.
    std::weak_ptr<const bool> lifetime() const { return m_alive; }

    std::size_t sessionCount() const;

    // --- conference peer maps ---
    // Per invitation session (the first argument of each operation is the session's unique ID,
    // whatever the name says), the peers of each of its conferences as peer-info maps ("id",
    // "push-token", "canonical-id", "alternate-display-id", "protocol-flags", "status"). The peer
    // lists come from the identity servers. Main thread.
    std::optional<platform::Value::Dict> conferenceMap(std::string_view uniqueID) const;
    // Forgets the session's conference map and cancels the pending purge.
    void purgeMap(const std::string& uniqueID);
    // (Re)starts the purge, 30 minutes from now. The timed purge removes nothing: a call longer
    // than that keeps its peers; maps go with purgeMap() and the 21-conference bound.
    void setPurgeTimer();
    // Stores (replaces) the conference's peer list; a session map holding more than 20
    // conferences is emptied first. Nothing without a peer list or a conference ID.
    void setPeerInfo(const std::string& uniqueID, const std::optional<platform::Value::Array>& peers,
                     const std::optional<std::string>& conferenceID);
    bool hasPeersForPeerID(const std::string& uniqueID, const std::optional<std::string>& peerID,
                           const std::optional<std::string>& conferenceID) const;
    // The peer's canonical ID without its ID-type prefix; the peer ID as given when the peer has
    // none, without its prefix when no peer has that ID; none without peers.
    std::optional<std::string> displayIDForPeerID(const std::string& uniqueID,
                                                  const std::optional<std::string>& peerID,
                                                  const std::optional<std::string>& conferenceID) const;
    // Narrows the conference to the one peer (when a peer accepts).
    void retargetPeerID(const std::string& uniqueID, const std::optional<std::string>& peerID,
                        const std::optional<std::string>& displayID,
                        const std::optional<platform::Value::Data>& pushToken,
                        const std::optional<std::string>& conferenceID);
    // Moves the peer's map, with "alternate-display-id" set, to the end of its conference's list.
    void setAlternateDisplayID(const std::string& uniqueID, const std::optional<std::string>& displayID,
                               const std::optional<std::string>& forPeerID,
                               const std::optional<std::string>& conferenceID);
    // Whether a peer's "protocol-flags" has bit 0x10 set.
    bool anyPeersForConferenceIDMayRequireBreakBeforeMake(
        const std::string& uniqueID, const std::optional<std::string>& conferenceID) const;
    // {"id", "push-token"} of every peer with both, in list order; none when there is none.
    std::optional<platform::Value::Array> peerIDPushTokenPairsForConferenceID(
        const std::string& uniqueID, const std::optional<std::string>& conferenceID) const;
    std::optional<std::vector<platform::Value::Data>> pushTokensForPeerID(
        const std::string& uniqueID, const std::optional<std::string>& peerID,
        const std::optional<std::string>& conferenceID) const;
    std::optional<platform::Value::Data> pushTokenForPeerID(
        const std::string& uniqueID, const std::optional<std::string>& peerID,
        const std::optional<std::string>& conferenceID) const;
    // The peers whose canonical ID (without prefix) or alternate display ID is the display ID,
    // each once, in no defined order.
    std::optional<std::vector<std::string>> peerIDsForDiplayID(
        const std::string& uniqueID, const std::optional<std::string>& displayID,
        const std::optional<std::string>& conferenceID) const;
    std::optional<std::string> peerIDForDiplayID(const std::string& uniqueID,
                                                 const std::optional<std::string>& displayID,
                                                 const std::optional<std::string>& conferenceID) const;
    // Every pair of the conference but those in `skippingPairs` and the one of this device's own
    // push token; the peer ID and display ID select nothing. None when nothing is left.
    std::optional<platform::Value::Array> peerIDPushTokensPairsForPeerID(
        const std::string& uniqueID, const std::optional<std::string>& peerID,
        const std::optional<std::string>& conferenceID,
        const std::optional<platform::Value::Array>& skippingPairs) const;
    std::optional<platform::Value::Array> peerInfoForDisplayID(
        const std::string& uniqueID, const std::optional<std::string>& displayID,
        const std::optional<std::string>& conferenceID,
        const std::optional<platform::Value::Array>& skippingPairs) const;

    // --- invitation pushes (SVXInvitationPushHandlerListener) ---
    // Each finds the invitation session of the push's conference (the hex text of its session
    // token) and hands it the push unchanged; only an initiate whose topic and "my ID" match an
    // account makes a session, with the remote-party setting as its destination.
    void handlerSessionInitated(SVXInvitationPushHandler& handler, const OptionalData& sessionInitated,
                                const std::string& topic, const OptionalString& myID,
                                const OptionalString& peerID, const OptionalString& peerDisplayID,
                                const OptionalString& peerCN, const OptionalData& peerPushToken,
                                std::int32_t peerNATType, const OptionalData& peerBlob,
                                const OptionalData& peerNatIP, const OptionalDict& clientInfo,
                                const OptionalData& serviceData) override;
    void handlerSessionAccepted(
        SVXInvitationPushHandler& handler, const OptionalData& sessionAccepted, const std::string& topic,
        const OptionalString& peerID, const OptionalString& peerCN, const OptionalData& peerPushToken,
        std::int32_t peerNATType, const OptionalData& peerBlob, const OptionalData& peerNatIP,
        std::int32_t relayType, const OptionalData& relayConnectionID,
        const OptionalData& relayTransactionIDAlloc, const OptionalData& relayTokenAllocReq,
        const OptionalData& myRelayIP, std::int32_t myRelayPort, const OptionalData& peerRelayIP,
        std::int32_t peerRelayPort, const OptionalDict& clientInfo, const OptionalData& serviceData) override;
    void handlerSessionRejected(SVXInvitationPushHandler& handler, const OptionalData& sessionRejected,
                                const std::string& topic, const OptionalString& peerID,
                                const OptionalData& peerPushToken, std::int32_t reason,
                                const OptionalDict& clientInfo, const OptionalData& serviceData) override;
    void handlerSessionCancelled(SVXInvitationPushHandler& handler, const OptionalData& sessionCancelled,
                                 const std::string& topic, const OptionalString& peerID, std::int32_t reason,
                                 const OptionalDict& clientInfo, const OptionalData& serviceData) override;
    void handlerRelayInitiated(SVXInvitationPushHandler& handler, const OptionalData& relayInitiated,
                               const std::string& topic, const OptionalString& peerID,
                               const OptionalData& peerPushToken, std::int32_t relayType,
                               const OptionalData& relayConnectionID,
                               const OptionalData& relayTransactionIDAlloc,
                               const OptionalData& relayTokenAllocReq, const OptionalData& myRelayIP,
                               std::int32_t myRelayPort, const OptionalData& peerRelayIP,
                               std::int32_t peerRelayPort, const OptionalDict& clientInfo,
                               const OptionalData& serviceData) override;
    void handlerRelayUpdated(SVXInvitationPushHandler& handler, const OptionalData& relayUpdated,
                             const std::string& topic, const OptionalString& peerID,
                             const OptionalData& peerPushToken, std::int32_t relayType,
                             const OptionalData& relayConnectionID,
                             const OptionalData& relayTransactionIDChannelBind,
                             const OptionalData& relayTokenChannelBind, const OptionalData& relayBlob,
                             const OptionalData& peerRelayNATIP, std::int32_t peerRelayNATPort,
                             const OptionalDict& clientInfo, const OptionalData& serviceData) override;
    void handlerRelayCancelled(SVXInvitationPushHandler& handler, const OptionalData& relayCancelled,
                               const std::string& topic, const OptionalString& peerID, std::int32_t relayType,
                               const OptionalData& relayTokenAllocReq, const OptionalData& relayConnectionID,
                               const OptionalData& relayTransactionIDAlloc, const OptionalData& myRelayIP,
                               std::int32_t myRelayPort, const OptionalData& peerRelayIP,
                               std::int32_t peerRelayPort, const platform::Value& reason,
                               const OptionalDict& clientInfo, const OptionalData& serviceData) override;
    void handlerIncomingMessage(SVXInvitationPushHandler& handler, const OptionalData& incomingMessage,
                                const std::string& topic, const OptionalString& peerID, std::int32_t reason,
                                const OptionalDict& clientInfo, const OptionalData& serviceData) override;

  private:
    // One map entry: exactly one of the two is set.
    struct Entry {
        std::shared_ptr<SVXDSession> session;
        std::shared_ptr<SVXDInvitationSession> invitation;
    };

    std::shared_ptr<SVXDService> serviceOfAccount(std::string_view accountID) const;
    // The checks, creation and registration both kinds of real-time session share.
    std::shared_ptr<SVXDSession> setupNewSession(const std::string& accountID,
                                                 const std::set<std::string>& destinations,
                                                 std::optional<std::int64_t> transportType,
                                                 const std::string& uniqueID,
                                                 std::int64_t peerProtocolVersion, bool isInitiator);
    bool hasFixedInterface();
    void continueIncomingInvitation(const platform::Value::Dict& payload, const std::string& topic,
                                    const std::optional<std::string>& toID, const std::string& originator,
                                    const std::string& accountUniqueID, bool fromDefaultPairedDevice,
                                    bool networkCheckSaidYes,
                                    const std::optional<platform::qlm::MessageContext>& messageContext);
    void broadcastInvitation(const std::shared_ptr<SVXDSession>& session,
                             const platform::Value::Dict& payload, const std::string& topic,
                             const std::optional<std::string>& toID, const std::string& originator,
                             const std::optional<platform::qlm::MessageContext>& messageContext);
    void declineInvitation(const std::shared_ptr<SVXDSession>& session);
    // Takes the entry out of the map; none when there was none.
    std::optional<Entry> takeEntry(std::string_view key);

    // Peer maps: the conference's peer list (none when there is none, or it is empty); storing
    // one, `bounded` by 21 conferences; every pair left after skipping.
    std::optional<platform::Value::Array> peersOfConference(
        const std::string& uniqueID, const std::optional<std::string>& conferenceID) const;
    void storePeers(const std::string& uniqueID, const std::string& conferenceID,
                    platform::Value::Array peers, bool bounded);
    std::optional<platform::Value::Array> pairsSkipping(
        const std::string& uniqueID, const std::optional<std::string>& conferenceID,
        const std::optional<platform::Value::Array>& skippingPairs) const;
    void purgeTimerFired();
    // Invitation pushes: the session of a push other than an initiate, or none with the log line.
    std::shared_ptr<SVXDInvitationSession> invitationSessionForPush(const std::string& conferenceID,
                                                                    bool relayCancel) const;
    // A session an initiate made is released at the invitation time-out unless it took the call.
    void releasePushedSessionUnlessAccepted(const std::string& conferenceID,
                                            const std::shared_ptr<SVXDInvitationSession>& session);

    Collaborators m_collaborators;
    mutable std::mutex m_mutex;
    std::map<std::string, Entry, std::less<>> m_sessions;
    platform::Value::Dict m_conferenceMaps;
    std::shared_ptr<platform::VroMessageDelivery> m_messageDelivery;
    std::unique_ptr<SVXInvitationPushHandler> m_invPushHandler;
    // Read on the first invitation.
    std::optional<bool> m_hasFixedInterface;
    // The one pending timed purge of the conference maps.
    std::shared_ptr<platform::Timer> m_purgeTimer;
    // Cleared at destruction: network checks and broadcasts that answer later then do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

static_assert(platform::aggregateFieldCount<SVXDSessionController::Collaborators> ==
              std::tuple_size_v<decltype(SVXDSessionController::kCollaboratorHooks)>);

}  // namespace svx
