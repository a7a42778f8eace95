// One push-signalled call invitation of an account (an audio or video call, or a screen-sharing
// invitation), kept by the session controller under its conference ID and carried by a relay
// link. It keeps, per conference, the server's session token, the call type and whether this
// device initiated it; it knows the caller's identity (push token, region and profile values,
// caller URI, certificate, private key), the account that speaks for each call type, and whether
// the device may make or accept calls now. Its relay side (invitation_session_signalling.cpp)
// sends and accepts invitations with the relay link's connection data.
//
// Main thread: the session controller, the push handler and the relay link call it there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sessions/invitation_push_handler.h"
#include "daemon/sessions/invitation_session_helpers.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/registration_key_pair.h"
#include "platform/svx_base_message.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class DeviceSupport;
class MobileNetworkManager;
class NetworkSupport;
class Preferences;
class SystemMonitor;
}  // namespace platform

class SVXDAccount;
class SVXDSessionController;
class SVXInvitationMessage;
class SVXOrvaleRegistration;
class SVXUDPRelayLink;

// The setting (domain "com.orvale.svx") naming the remote party of relay calls, and the key of an
// invitation map that names it.
inline constexpr const char* kSVXInvitationRemotePartyKey = "SVXInvitationRemoteParty";

class SVXDInvitationSession : public std::enable_shared_from_this<SVXDInvitationSession> {
  public:
    // Where the session finds accounts, stored registrations, the registration key pair, its
    // relay link and the device's state. An empty hook finds nothing; a platform object left out
    // is the process's own.
    struct Collaborators {
        std::function<std::shared_ptr<SVXDAccount>(std::string_view uniqueID)> accountWithUniqueID;
        // Every account, in the registry's order.
        std::function<std::vector<std::shared_ptr<SVXDAccount>>()> accounts;
        // The record stored in the credential store's registration blob.
        std::function<std::shared_ptr<SVXOrvaleRegistration>(
            std::string_view serviceType, std::int64_t registrationType, std::string_view value)>
            registrationWithServiceType;
        std::function<platform::RegistrationKeyPairRead()> copyKeyPair;
        // The link of a session that none was attached to when it needs one.
        std::function<std::shared_ptr<SVXUDPRelayLink>(const std::string& conferenceID)> makeRelayLink;
        platform::DeviceSupport* deviceSupport = nullptr;
        platform::NetworkSupport* networkSupport = nullptr;
        platform::MobileNetworkManager* mobileNetworkManager = nullptr;
        platform::SystemMonitor* systemMonitor = nullptr;
        platform::Preferences* preferences = nullptr;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, accountWithUniqueID),
        SVX_NAMED_FIELD(Collaborators, accounts),
        SVX_NAMED_FIELD(Collaborators, registrationWithServiceType),
        SVX_NAMED_FIELD(Collaborators, copyKeyPair),
        SVX_NAMED_FIELD(Collaborators, makeRelayLink),
        SVX_NAMED_FIELD(Collaborators, deviceSupport),
        SVX_NAMED_FIELD(Collaborators, networkSupport),
        SVX_NAMED_FIELD(Collaborators, mobileNetworkManager),
        SVX_NAMED_FIELD(Collaborators, systemMonitor),
        SVX_NAMED_FIELD(Collaborators, preferences),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The daemon's: the account registry, the registration blob, the credential store's key pair,
    // relay links on the local link's transport thread and the platform's device objects.
    static Collaborators sharedCollaborators();

    // The conferences a session keeps at most per collection: a fuller one is emptied first.
    static constexpr std::size_t kMaxConferenceEntries = 21;

    // `conferenceID` is the session's key in the controller; `accountUniqueID` its account.
    // `controller` keeps the session (none: the shared one) and outlives it.
    SVXDInvitationSession(std::string conferenceID, std::set<std::string> destinations,
                          std::int32_t transportType, std::string accountUniqueID,
                          SVXDSessionController* controller, Collaborators collaborators);
    // Without collaborators it finds nothing.
    SVXDInvitationSession(std::string conferenceID, std::set<std::string> destinations,
                          std::int32_t transportType, std::string accountUniqueID,
                          SVXDSessionController* controller = nullptr);
    // Purges the conference maps of the whole account in the controller.
    virtual ~SVXDInvitationSession();
    SVXDInvitationSession(const SVXDInvitationSession&) = delete;
    SVXDInvitationSession& operator=(const SVXDInvitationSession&) = delete;

    const std::string& conferenceID() const { return m_conferenceID; }
    // Once the server has answered this device's initiate, the hex text of the conference's token.
    void setConferenceID(std::string conferenceID) { m_conferenceID = std::move(conferenceID); }
    const std::set<std::string>& destinations() const { return m_destinations; }
    std::int32_t transportType() const { return m_transportType; }
    // The account unique ID: every account lookup uses it, and it keys the session's conference
    // peer maps in the controller.
    const std::string& uniqueID() const { return m_uniqueID; }
    // Its push handler, message delivery and conference peer maps.
    SVXDSessionController& sessionController() const;

    const std::optional<platform::Value::Data>& remoteBlob() const { return m_remoteBlob; }
    void setRemoteBlob(std::optional<platform::Value::Data> blob) { m_remoteBlob = std::move(blob); }
    const std::shared_ptr<SVXUDPRelayLink>& svxLink() const { return m_svxLink; }
    void setSvxLink(std::shared_ptr<SVXUDPRelayLink> link) { m_svxLink = std::move(link); }
    // The media session ID.
    std::uint32_t sessionID() const { return m_sessionID; }
    void setSessionID(std::uint32_t sessionID) { m_sessionID = sessionID; }
    // The properties that came with the peer's invitation.
    const platform::Value::Dict& callerProperties() const { return m_callerProperties; }
    void setCallerProperties(platform::Value::Dict properties) { m_callerProperties = std::move(properties); }
    // What every invitation message the session sends completes with; it holds the session weakly.
    // None once the session became inactive.
    platform::SVXBaseMessage::CompletionBlock completionBlock();

    // --- per-conference bookkeeping (the session's signalling uses these) ---
    // With both present: the token under the conference ID, then the controller's purge timer
    // restarted. A full map (and with it the call types) is emptied first.
    void setConferenceIDMap(const std::optional<std::string>& conferenceID,
                            const std::optional<platform::Value::Data>& token);
    void setInitiatedConference(const std::optional<std::string>& conferenceID);
    std::optional<platform::Value::Data> mappedSessionTokenForConferenceID(
        std::string_view conferenceID) const;
    // Video (0) when none is stored.
    SVXInvitationCallType callTypeForConferenceID(std::string_view conferenceID) const;
    void setCallType(SVXInvitationCallType callType, const std::string& conferenceID);
    const std::map<std::string, platform::Value::Data, std::less<>>& conferenceIDMap() const {
        return m_conferenceIDMap;
    }
    const std::map<std::string, SVXInvitationCallType, std::less<>>& callTypeMap() const {
        return m_callTypeMap;
    }
    const std::vector<std::string>& initiatedConferences() const { return m_initiatedConferences; }

    // --- the caller ---
    // None for a call type without one.
    std::optional<std::string> topicForCallType(SVXInvitationCallType callType) const;
    // This device's token on the invitation topics.
    std::optional<platform::Value::Data> pushToken() const;
    // Values of the account's record; null without an account.
    platform::Value regionID() const;
    platform::Value profileID() const;
    platform::Value regionBasePhoneNumber() const;
    platform::Value regionServerContext() const;
    // Both the account's login ID.
    std::optional<std::string> userID() const;
    std::optional<std::string> phoneNumber() const;
    bool isDeviceRegistered() const;
    bool allowedAsChild() const { return true; }
    // The registration private key, read once; read again while the credential store waits for
    // its upgrade. The session keeps it.
    std::shared_ptr<const platform::RSAKeyPair> callerPrivateKey();
    // One of the URIs of the account's registration: the caller ID the account's aliases allow.
    std::optional<std::string> callerURI() const;
    // Audio: the last registered account of this account's type, of the same login if there is
    // one; otherwise the session's own account.
    std::shared_ptr<SVXDAccount> svxAccountForCallType(SVXInvitationCallType callType) const;
    std::shared_ptr<SVXOrvaleRegistration> velkorRegistration(
        const std::shared_ptr<SVXDAccount>& account) const;
    std::optional<platform::Value::Data> callerCertForCallType(SVXInvitationCallType callType) const;

    // --- whether calls may go now ---
    // The controller's delivery is sending, or holds, an initiate.
    bool hasOutgoingInvitationInFlight() const;
    bool registrationSupportedForRegistration() const;
    bool validRegistrationStateToAcceptCalls() const;
    // On a locked SIM this also asks the user to unlock it.
    bool validRegistrationStateToMakeCalls() const;

    // --- the relay side (invitation_session_signalling.cpp) ---
    // The device's external IPv4 address: bytes 4, 3, 2 and 1 of the self connection blob. None
    // for a blob shorter than five bytes.
    static std::optional<platform::Value::Data> externalAddressForSelfConnectionBlob(
        const std::optional<platform::Value::Data>& blob);
    // Drops the session's conference maps and its completion block.
    void sessionWillBecomeInactive();
    // Invites the remote party under "SVXInvitationRemoteParty" with the link's connection data.
    void sendInvitation(const platform::Value::Dict& invitation);
    // Accepts the caller's invitation with the link's connection data.
    void acceptInvitation();
    // Both only log: nothing is sent.
    void cancelInvitation();
    void declineInviation();
    // Becomes inactive and stops the link, which releases its relay.
    void endSession();
    // Relay parameters of the peer's initiate or accept (legacy keys) for the link, whose answer
    // goes back to the person as a relay update.
    void processInlineRelayInitiate(const platform::Value::Dict& relay,
                                    const platform::Value::Dict& fromPerson);
    // The peer's relay update for the link.
    void processRelayUpdate(const platform::Value::Dict& relay, const platform::Value::Dict& fromPerson);

    // --- call signals (invitation_session_calls.cpp) ---
    // Each runs its pre-send checks first and, when one fails, sends nothing. What is sent goes
    // through the controller's message delivery with the session's completion block.
    // An initiate to the person and the invitees of the conference data.
    void requestVCWithPerson(const std::optional<std::string>& person,
                             const platform::Value::Dict& properties, const std::string& conference);
    // An accept for response 0, else a reject with the response as its reason.
    void respondToVCInvitationWithPerson(const std::optional<std::string>& person,
                                         const platform::Value::Dict& properties,
                                         const std::string& conference);
    // A cancel to every device of the conference but this one, reason 0.
    void cancelVCRequestWithPerson(const std::optional<std::string>& person,
                                   const platform::Value::Dict& properties, const std::string& conference);
    // A cancel to the conference's devices but the skipped pairs; the reason counts only with
    // pairs to skip. Without peers while an initiate is in flight, tried again 0.2 s later.
    void cancelVCRequestWithPerson(const std::optional<std::string>& person,
                                   const platform::Value::Dict& properties, const std::string& conference,
                                   const std::optional<platform::Value::Array>& pairsToSkip,
                                   const platform::Value& reason);
    // A reject to one device; no checks of its own.
    void sendRejectToPeerID(const std::optional<std::string>& peerID,
                            const std::optional<platform::Value::Data>& peerToken,
                            const std::optional<platform::Value::Data>& sessionToken,
                            SVXInvitationCallType callType, std::int32_t reason,
                            const std::optional<platform::Value::Dict>& clientInfo);
    // Withdraws the invitation from the peer's devices but the skipped pairs.
    void cancelOtherInvitesForPeerID(const std::optional<std::string>& peerID,
                                     const std::optional<platform::Value::Array>& skipPairs,
                                     const platform::Value::Dict& properties, const std::string& conference,
                                     const platform::Value& reason);
    // Types 1000, 1001 and 1500 only.
    void sendAVMessageToPerson(const std::optional<std::string>& person, std::uint32_t sessionID,
                               std::uint32_t type, const std::optional<platform::Value::Dict>& userInfo,
                               const std::string& conference);
    // --- relay signals ---
    // Relay parameters (legacy keys) to the person as a relay update.
    void relay(const std::string& conferenceID, const platform::Value::Dict& sendUpdate,
               const std::optional<std::string>& toPerson);

    // --- delivery results (invitation_session_results.cpp) ---
    // What the completion of every message the session sends does with its result: forgiven
    // codes, the server's conference ID for an initiate, the peers it reached, inline relay,
    // re-registration and the error record. `weak` is the sending session; once it was released
    // the result is only logged.
    static void deliveryCompleted(const std::weak_ptr<SVXDInvitationSession>& weak,
                                  const std::shared_ptr<platform::SVXBaseMessage>& message,
                                  std::optional<platform::Error> error, std::int64_t code);

    // --- relay signals (invitation_session_relay.cpp) ---
    // The relay initiate and the relay cancel for the person in the conference, from a relay map
    // (legacy keys). A relay cancel waits, retried every 0.2 s, while any relay initiate is in
    // the controller's delivery.
    void relaySendInitateRequest(const std::string& conferenceID, const platform::Value::Dict& relayMap,
                                 const std::optional<std::string>& toPerson);
    void relaySendCancel(const std::string& conferenceID, const platform::Value::Dict& relayMap,
                         const std::optional<std::string>& toPerson);
    // The controller's delivery is sending, or holds, a relay initiate of any session.
    bool hasOutgoingRelayInitiateInFlight() const;

    // --- message time-out and pre-send checks ---
    // The operation that asks for the checks (logged by none, acted on by none).
    static constexpr std::int32_t kSVXInvitationActionRequest = 1;
    static constexpr std::int32_t kSVXInvitationActionCancel = 3;
    static constexpr std::int32_t kSVXInvitationActionRespond = 4;
    static constexpr std::int32_t kSVXInvitationActionSendMessage = 6;
    static constexpr std::int32_t kSVXInvitationActionRelayInitiate = 7;
    static constexpr std::int32_t kSVXInvitationActionRelayUpdate = 8;
    static constexpr std::int32_t kSVXInvitationActionRelayCancel = 9;
    // The message's own time-out in whole seconds, unless "MessageDeliveryTimeout" of
    // "com.orvale.conference" is above 0: then that.
    double messageTimeoutTimeForMessage(const platform::SVXBaseMessage& message) const;
    // Each answers whether the signal may go; a failure is logged and nothing is sent.
    bool checkRegistrationAndFailIfNecessaryAction(std::int32_t action, SVXInvitationCallType callType,
                                                   const std::string& conferenceID,
                                                   const std::optional<std::string>& person,
                                                   const platform::Value::Dict* properties) const;
    // A conference ID that begins with "ConferenceID:" is bogus.
    bool checkConferenceIDAndFailIfNecessaryWithAction(std::int32_t action, SVXInvitationCallType callType,
                                                       const std::string& conferenceID,
                                                       const std::optional<std::string>& person,
                                                       const platform::Value::Dict* properties) const;
    bool checkManagedProfileAndFailIfNecessaryAction(std::int32_t action, SVXInvitationCallType callType,
                                                     const std::string& conferenceID,
                                                     const std::optional<std::string>& person,
                                                     const platform::Value::Dict* properties) const;
    bool checkCanSendRequestsAndFailIfNecessaryAction(std::int32_t action, SVXInvitationCallType callType,
                                                      const std::string& conferenceID,
                                                      const std::optional<std::string>& person,
                                                      const platform::Value::Dict* properties) const;
    // An account ID account must yield a caller URI and a caller certificate; others always pass.
    bool checkAliasInfoAndFailIfNecessaryWithAction(std::int32_t action, SVXInvitationCallType callType,
                                                    const std::string& conferenceID,
                                                    const std::optional<std::string>& person,
                                                    const platform::Value::Dict* properties) const;
    // The peer ID without its identifier-type prefix must not be empty.
    bool checkForBadPeerIDWithAction(std::int32_t action, SVXInvitationCallType callType,
                                     const std::string& conferenceID,
                                     const std::optional<std::string>& person,
                                     const platform::Value::Dict* properties,
                                     const std::optional<std::string>& peerID) const;
    // The checks of the action's signal, in its order, up to the first failure. `peerID` is what
    // the bad-peer check of the actions that run it is given.
    bool passesPreSendChecksForAction(std::int32_t action, SVXInvitationCallType callType,
                                      const std::string& conferenceID,
                                      const std::optional<std::string>& person,
                                      const platform::Value::Dict* properties,
                                      const std::optional<std::string>& peerID = std::nullopt) const;

    // --- invitation pushes, handed on by the session controller (invitation_session_pushes.cpp) ---
    // The values as the push handler decoded them (SVXInvitationPushHandlerListener). Each decides
    // whether the push concerns this device, account and conference: an initiate from the
    // session's remote party is accepted (or, sent by this device to itself, rejected), an accept
    // or reject withdraws the invitation from the person's other devices, a relay update feeds the
    // relay link; the rest are checked and logged.
    using OptionalData = SVXInvitationPushHandlerListener::OptionalData;
    using OptionalString = SVXInvitationPushHandlerListener::OptionalString;
    using OptionalDict = SVXInvitationPushHandlerListener::OptionalDict;
    virtual void processInitiatePushWithHandler(
        SVXInvitationPushHandler& handler, const OptionalData& sessionInitated, const std::string& topic,
        const OptionalString& myID, const OptionalString& peerID, const OptionalString& peerDisplayID,
        const OptionalString& peerCN, const OptionalData& peerPushToken, std::int32_t peerNATType,
        const OptionalData& peerBlob, const OptionalData& peerNatIP, const OptionalDict& clientInfo,
        const OptionalData& serviceData);
    virtual void processAcceptPushWithHandler(
        SVXInvitationPushHandler& handler, const OptionalData& sessionAccepted, const std::string& topic,
        const OptionalString& peerID, const OptionalString& peerCN, const OptionalData& peerPushToken,
        std::int32_t peerNATType, const OptionalData& peerBlob, const OptionalData& peerNatIP,
        std::int32_t relayType, const OptionalData& relayConnectionID,
        const OptionalData& relayTransactionIDAlloc, const OptionalData& relayTokenAllocReq,
        const OptionalData& myRelayIP, std::int32_t myRelayPort, const OptionalData& peerRelayIP,
        std::int32_t peerRelayPort, const OptionalDict& clientInfo, const OptionalData& serviceData);
    virtual void processRejectPushWithHandler(SVXInvitationPushHandler& handler,
                                              const OptionalData& sessionRejected, const std::string& topic,
                                              const OptionalString& peerID, const OptionalData& peerPushToken,
                                              std::int32_t reason, const OptionalDict& clientInfo,
                                              const OptionalData& serviceData);
    virtual void processCancelPushWithHandler(SVXInvitationPushHandler& handler,
                                              const OptionalData& sessionCancelled, const std::string& topic,
                                              const OptionalString& peerID, std::int32_t reason,
                                              const OptionalDict& clientInfo,
                                              const OptionalData& serviceData);
    virtual void processRelayInitiatePushWithHandler(
        SVXInvitationPushHandler& handler, const OptionalData& relayInitiated, const std::string& topic,
        const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t relayType,
        const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDAlloc,
        const OptionalData& relayTokenAllocReq, const OptionalData& myRelayIP, std::int32_t myRelayPort,
        const OptionalData& peerRelayIP, std::int32_t peerRelayPort, const OptionalDict& clientInfo,
        const OptionalData& serviceData);
    virtual void processRelayUpdatePushWithHandler(
        SVXInvitationPushHandler& handler, const OptionalData& relayUpdated, const std::string& topic,
        const OptionalString& peerID, const OptionalData& peerPushToken, std::int32_t relayType,
        const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDChannelBind,
        const OptionalData& relayTokenChannelBind, const OptionalData& relayBlob,
        const OptionalData& peerRelayNATIP, std::int32_t peerRelayNATPort, const OptionalDict& clientInfo,
        const OptionalData& serviceData);
    virtual void processRelayCancelPushWithHandler(
        SVXInvitationPushHandler& handler, const OptionalData& relayCancelled, const std::string& topic,
        const OptionalString& peerID, std::int32_t relayType, const OptionalData& relayTokenAllocReq,
        const OptionalData& relayConnectionID, const OptionalData& relayTransactionIDAlloc,
        const OptionalData& myRelayIP, std::int32_t myRelayPort, const OptionalData& peerRelayIP,
        std::int32_t peerRelayPort, const platform::Value& reason, const OptionalDict& clientInfo,
        const OptionalData& serviceData);
    virtual void processSendPushWithHandler(SVXInvitationPushHandler& handler,
                                            const OptionalData& incomingMessage, const std::string& topic,
                                            const OptionalString& peerID, std::int32_t reason,
                                            const OptionalDict& clientInfo, const OptionalData& serviceData);
    // No for a push whose sender's token is this device's own invitation push token.
    bool checkBadPushToken(const OptionalData& peerPushToken) const;


  private:
    // --- delivery results and relay signals ---
    void processDeliveryResult(platform::SVXBaseMessage& message, std::optional<platform::Error> error,
                               std::int64_t code, SVXInvitationCallType callType);
    void processInitiateAnswer(SVXInvitationMessage& message, std::int64_t code,
                               SVXInvitationCallType callType);
    enum class RelaySignal { Initiate, Update, Cancel };
    void sendRelaySignal(RelaySignal signal, const std::string& conferenceID,
                         const platform::Value::Dict& relayMap, const std::optional<std::string>& toPerson);

    // The attached link, or one made for the session when none is.
    std::shared_ptr<SVXUDPRelayLink> relayLink();
    // The session token of a conference: the mapped one, else the conference ID read as hex.
    std::optional<platform::Value::Data> sessionTokenForConferenceID(const std::string& conferenceID) const;
    // With the fields every invitation message carries: the topic of the call type, the
    // completion block, the time-out, the caller's certificate, key and URI, and the user info
    // (stamped "sendDate" unless told not to).
    void sendInvitationMessage(const std::shared_ptr<SVXInvitationMessage>& message,
                               SVXInvitationCallType callType, platform::Value::Dict userInfo,
                               bool stampSendDate = true);
    // An initiate's region information: the telephony network's and the account's region.
    platform::Value::Dict regionInformation() const;
    std::shared_ptr<SVXDAccount> account() const;
    platform::Value accountInfoValue(std::string_view key) const;
    SVXInvitationDeviceState deviceState() const;
    bool validRegistrationState(bool making) const;
    platform::DeviceSupport& deviceSupport() const;
    platform::SystemMonitor& systemMonitor() const;

    std::string m_uniqueID;
    std::string m_conferenceID;
    const std::set<std::string> m_destinations;
    std::optional<platform::Value::Data> m_remoteBlob;
    std::shared_ptr<SVXUDPRelayLink> m_svxLink;
    std::uint32_t m_sessionID = 0;
    platform::SVXBaseMessage::CompletionBlock m_completionBlock;
    bool m_inactive = false;
    std::map<std::string, platform::Value::Data, std::less<>> m_conferenceIDMap;
    std::map<std::string, SVXInvitationCallType, std::less<>> m_callTypeMap;
    std::vector<std::string> m_initiatedConferences;
    platform::Value::Dict m_callerProperties;
    std::shared_ptr<const platform::RSAKeyPair> m_privateKey;
    bool m_privateIdentityLoaded = false;

    const std::int32_t m_transportType;
    SVXDSessionController* const m_controller;
    // Whether m_controller is still there (none: the shared one, which never goes).
    std::weak_ptr<const bool> m_controllerLifetime;
    Collaborators m_collaborators;
};

// Relay parameters between the legacy keys of invitation pushes and the relay link's keys, row by
// row of one table; keys outside it are dropped and values copied unchanged.
platform::Value::Dict SVXInvitationRelayParametersToLvq(const platform::Value::Dict& parameters);
platform::Value::Dict SVXInvitationRelayParametersFromLvq(const platform::Value::Dict& parameters);

static_assert(platform::aggregateFieldCount<SVXDInvitationSession::Collaborators> ==
              std::tuple_size_v<decltype(SVXDInvitationSession::kCollaboratorHooks)>);

}  // namespace svx
