// One real-time session of a client between this device and one or more destinations of one of
// the daemon's accounts: its kind (legacy, carried by a media connection under SRTP, or tunnel,
// carried by a local-link socket handed to the client), its state 1 to 6 and end reason, the
// signalling commands 232 to 237 it sends through the account's send path and those it receives,
// the client operations on it (invite, accept, decline, cancel, end, in-session messages,
// audio and mute), its three wake timers and numbered ends with their metric, and its data path:
// a legacy session relays its client's datagrams over the media connection, a tunnel session
// hands its owner a device socket.
//
// Everything of a session runs on the main queue. The accessors the session controller reads
// from other queues (state, end reason, client ID) are atomic or locked; the lock is never held
// while the session calls out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/core/qld_logging.h"
#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/sessions/base_socket_pair_connection.h"
#include "daemon/sessions/session_connection.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/qlm_message.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/send_parameters.h"
#include "platform/timer.h"
#include "platform/value.h"

namespace svx {

// Session states.
inline constexpr std::uint32_t kSVXDSessionStateNone = 0;
inline constexpr std::uint32_t kSVXDSessionStateCreatedAsInitiator = 1;
inline constexpr std::uint32_t kSVXDSessionStateCreatedAsReceiver = 2;
inline constexpr std::uint32_t kSVXDSessionStateInvitationSent = 3;
inline constexpr std::uint32_t kSVXDSessionStateConnecting = 4;
inline constexpr std::uint32_t kSVXDSessionStateStarted = 5;
inline constexpr std::uint32_t kSVXDSessionStateEnded = 6;

// End reasons (0 until the session ends with one).
inline constexpr std::uint32_t kSVXDSessionEndReasonNone = 0;
inline constexpr std::uint32_t kSVXDSessionEndReasonDeclined = 2;
inline constexpr std::uint32_t kSVXDSessionEndReasonInviteTimedOutOnReceiver = 3;
inline constexpr std::uint32_t kSVXDSessionEndReasonInviteTimedOutOnInitiator = 4;
inline constexpr std::uint32_t kSVXDSessionEndReasonCancelled = 5;
inline constexpr std::uint32_t kSVXDSessionEndReasonConnectionTimedOut = 6;
inline constexpr std::uint32_t kSVXDSessionEndReasonPeerEnded = 7;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoConnectionData = 8;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoRemoteConnectionData = 9;
inline constexpr std::uint32_t kSVXDSessionEndReasonDeviceSocketFailed = 10;
inline constexpr std::uint32_t kSVXDSessionEndReasonEndedByInitiator = 11;
inline constexpr std::uint32_t kSVXDSessionEndReasonEndedByReceiver = 12;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoNetwork = 13;
inline constexpr std::uint32_t kSVXDSessionEndReasonBadAccept = 14;
inline constexpr std::uint32_t kSVXDSessionEndReasonPeerHasNoWifi = 15;
inline constexpr std::uint32_t kSVXDSessionEndReasonMissingEncryptionSetup = 17;
inline constexpr std::uint32_t kSVXDSessionEndReasonEncryptionFailed = 18;
inline constexpr std::uint32_t kSVXDSessionEndReasonBadMediaData = 19;

// The signalling commands.
inline constexpr std::int64_t kSVXDSessionCommandInvitation = 232;
inline constexpr std::int64_t kSVXDSessionCommandAccept = 233;
inline constexpr std::int64_t kSVXDSessionCommandDecline = 234;
inline constexpr std::int64_t kSVXDSessionCommandCancel = 235;
inline constexpr std::int64_t kSVXDSessionCommandMessage = 236;
inline constexpr std::int64_t kSVXDSessionCommandEnd = 237;

// The service whose sessions tunnel over the local link; every other service's sessions carry
// their datagrams over the SRTP-protected legacy path.
inline constexpr const char* kSVXDSessionTunnelServiceIdentifier = "com.orvale.private.zelkin.phonelurvane";
// The daemon's own session protocol version, given to outgoing sessions as the peer's until the
// peer answers.
inline constexpr std::int64_t kSVXDSessionProtocolVersion = 2;
inline constexpr std::size_t kSVXDSessionKeyMaterialLength = 60;

// Seconds an invitation waits for an answer unless the client sets another time-out.
inline constexpr double kSVXDSessionDefaultInviteTimeout = 30.0;
// The connection and end-session time-outs of each kind.
inline constexpr double kSVXDSessionLegacyConnectionTimeout = 30.0;
inline constexpr double kSVXDSessionLegacyEndSessionTimeout = 5.0;
inline constexpr double kSVXDSessionTunnelConnectionTimeout = 5.0;
inline constexpr double kSVXDSessionTunnelEndSessionTimeout = 2.0;
// The names of the three wake timers.
inline constexpr const char* kSVXDSessionInviteTimerName = "SessionInviteTimeout";
inline constexpr const char* kSVXDSessionConnectionTimerName = "SessionConnectionTimeout";
inline constexpr const char* kSVXDSessionEndSessionTimerName = "EndSessionTimeout";
// What the session log is opened with.
inline constexpr std::uint32_t kSVXDSessionLegacyLoggingFlags = 0x21FF;
inline constexpr std::uint32_t kSVXDSessionTunnelLoggingFlags = 0x1FF;
// The name of a legacy session's media connection queue, with the unique ID.
inline constexpr const char* kSVXDSessionConnectionQueueNameFormat =
    "com.orvale.svx.Session-ConnectionQueue-%@";

// A media packet: 0xE0 0x00, the big-endian sequence number, then the protected datagram.
inline constexpr std::uint16_t kSVXDSessionMediaMagic = 0xE000;
inline constexpr std::size_t kSVXDSessionMediaHeaderLength = 4;
inline constexpr std::size_t kSVXDSessionMaximumMediaPacketLength = 1472;
// Socket priorities the local-link controller is asked for.
inline constexpr std::int64_t kSVXDSessionLegacySocketPriority = 200;
inline constexpr std::int64_t kSVXDSessionTunnelSocketPriority = 800;
// The hand-over of a tunnel session's device socket to its owner.
inline constexpr const char* kSVXDSessionObjectTypeDeviceSocket = "session-device-socket";

class SVXDAccount;

class SVXDSession : public SVXSessionConnectionDelegate, public SVXBaseSocketPairConnectionDelegate {
  public:
    using OptionalData = std::optional<platform::Value::Data>;
    using KeyMaterial = std::array<std::uint8_t, kSVXDSessionKeyMaterialLength>;
    using ConnectionDataHandler =
        std::function<void(const OptionalData& connectionData, const std::optional<platform::Error>& error)>;

    // What the session reaches outside itself as it signals, waits, connects, relays and ends.
    // An empty hook finds nothing and does nothing (tests leave out what they do not need).
    struct Collaborators {
        // The account registry: the account, the paired-device test, the device of a push token.
        std::function<std::shared_ptr<SVXDAccount>(std::string_view uniqueID)> accountWithUniqueID;
        std::function<bool(std::string_view fromID, std::string_view accountUniqueID,
                           std::string_view serviceName)>
            isDefaultPairedDeviceFromID;
        std::function<std::optional<std::string>(const platform::Value::Data& pushToken)>
            deviceIDForPushToken;
        // This device's push token; none while the push handler has none.
        std::function<std::optional<platform::Value::Data>()> pushToken;
        // The account's send path (main queue).
        std::function<void(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                           SVXDAccountSend::SendWillSendBlock willSend,
                           SVXDAccountSend::SendCompletionBlock completion)>
            sendMessage;
        // The local-link controller; its handlers and completions run on the main queue.
        std::function<void(const std::string& device)> startUDPGlobalLinkForDevice;
        std::function<void(const std::string& device)> stopUDPGlobalLinkForDevice;
        std::function<void(const std::string& device, const std::string& localPartyID,
                           ConnectionDataHandler dataReadyHandler)>
            createConnectionDataForDevice;
        std::function<void(const std::string& device, const OptionalData& remoteConnectionData,
                           std::function<void(const std::optional<platform::Error>& error)> completion)>
            processRemoteConnectionDataForDevice;
        std::function<void(const std::string& device, bool isInitiator,
                           const std::optional<std::string>& remotePartyID)>
            startConnectionForDevice;
        std::function<void(
            const platform::Value::Dict& options,
            std::function<void(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error)>
                completion)>
            openSocketWithOptions;
        std::function<void(const platform::Value::Dict& options)> closeSocketWithOptions;
        // A legacy session's media connection on its queue; none: the session has none.
        std::function<std::shared_ptr<SVXSessionConnection>(std::shared_ptr<platform::Queue> queue)>
            makeConnection;
        // The session controller's critical-reliability update.
        std::function<void()> updateCriticalReliabilityState;
        // Calls `selector` on the clients of the topic's service that hold `entitlement`, with a
        // boosted message context.
        std::function<void(const std::string& topic, const std::string& entitlement,
                           const std::string& selector, std::vector<platform::Value> arguments)>
            notifyClients;
        // Sends the object message to the client whose listener ID is `clientID` when it holds
        // `entitlement` for the service; false when there is no such client.
        std::function<bool(const std::string& clientID, std::string_view entitlement,
                           const std::string& serviceIdentifier, const platform::qlm::Message& message)>
            sendObjectToClient;
        // The network state the end metric reports.
        std::function<bool()> isNetworkEnabled;
        std::function<bool()> isNetworkActive;
        std::function<bool()> isNetworkReachable;
        // The session-ended metric.
        std::function<void(const SVXQldLogging::SessionEnded& metric)> submitSessionEnded;
        // Whether the host counts as having a network whatever the availability check says (the
        // fixed-interface preferences); read once per process by the shared hook.
        std::function<bool()> hasFixedInterface;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, accountWithUniqueID),
        SVX_NAMED_FIELD(Collaborators, isDefaultPairedDeviceFromID),
        SVX_NAMED_FIELD(Collaborators, deviceIDForPushToken),
        SVX_NAMED_FIELD(Collaborators, pushToken),
        SVX_NAMED_FIELD(Collaborators, sendMessage),
        SVX_NAMED_FIELD(Collaborators, startUDPGlobalLinkForDevice),
        SVX_NAMED_FIELD(Collaborators, stopUDPGlobalLinkForDevice),
        SVX_NAMED_FIELD(Collaborators, createConnectionDataForDevice),
        SVX_NAMED_FIELD(Collaborators, processRemoteConnectionDataForDevice),
        SVX_NAMED_FIELD(Collaborators, startConnectionForDevice),
        SVX_NAMED_FIELD(Collaborators, openSocketWithOptions),
        SVX_NAMED_FIELD(Collaborators, closeSocketWithOptions),
        SVX_NAMED_FIELD(Collaborators, makeConnection),
        SVX_NAMED_FIELD(Collaborators, updateCriticalReliabilityState),
        SVX_NAMED_FIELD(Collaborators, notifyClients),
        SVX_NAMED_FIELD(Collaborators, sendObjectToClient),
        SVX_NAMED_FIELD(Collaborators, isNetworkEnabled),
        SVX_NAMED_FIELD(Collaborators, isNetworkActive),
        SVX_NAMED_FIELD(Collaborators, isNetworkReachable),
        SVX_NAMED_FIELD(Collaborators, submitSessionEnded),
        SVX_NAMED_FIELD(Collaborators, hasFixedInterface),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The daemon's: the shared account registry, push handler, account send path, local-link
    // controller, session controller, client broadcasters, network state and metrics.
    static Collaborators sharedCollaborators();

    // An initiator starts in state 1, a receiver in state 2 with its invitation timer armed. The
    // account's service chooses the kind; `serviceIdentifier` stands for it when the account is
    // not found (empty: legacy).
    SVXDSession(std::string accountID, std::set<std::string> destinations, std::int32_t transportType,
                std::string uniqueID, bool isInitiator,
                std::int64_t peerProtocolVersion = kSVXDSessionProtocolVersion,
                std::string_view serviceIdentifier = {}, Collaborators collaborators = {});
    // Zeroes the key material and releases the SRTP state.
    ~SVXDSession() override;
    SVXDSession(const SVXDSession&) = delete;
    SVXDSession& operator=(const SVXDSession&) = delete;

    const std::string& uniqueID() const { return m_uniqueID; }
    const std::string& accountID() const { return m_accountID; }
    const std::set<std::string>& destinations() const { return m_destinations; }
    bool isInitiator() const { return m_isInitiator; }
    std::uint32_t state() const { return m_state.load(); }
    std::uint32_t reason() const { return m_reason.load(); }
    double inviteTimeout() const { return m_inviteTimeout; }
    double connectionTimeout() const { return m_connectionTimeout; }
    double endSessionTimeout() const { return m_endSessionTimeout; }
    std::string clientID() const;
    OptionalData remoteBlob() const { return m_remoteBlob; }
    void setRemoteBlob(OptionalData blob) { m_remoteBlob = std::move(blob); }
    std::int64_t peerProtocolVersion() const { return m_peerProtocolVersion; }
    bool isLegacy() const { return m_isLegacy; }
    const std::string& participantID() const { return m_participantID; }
    const std::string& serviceName() const { return m_serviceName; }
    bool encryptionInitialized() const;
    // The session log's flags: 0x21FF for a legacy session, 0x1FF otherwise.
    std::uint32_t loggingFlags() const;

    // What an incoming legacy session sets SRTP up with: the inviter's key material and its
    // sending SSRC and first sequence number.
    KeyMaterial keyMaterial() const { return m_keyMaterial; }
    void setKeyMaterial(const KeyMaterial& keyMaterial) { m_keyMaterial = keyMaterial; }
    // The session's own 60-byte buffer, which holds key material only until SRTP is set up.
    const std::uint8_t* keyMaterialBytes() const { return m_keyMaterial.data(); }
    // Both directions' SRTP state, once set up.
    const SRTPEncryptionState& encryptionState() const { return m_encryptionState; }
    std::uint32_t SSRCRecv() const { return m_SSRCRecv; }
    void setSSRCRecv(std::uint32_t ssrc) { m_SSRCRecv = ssrc; }
    std::uint16_t seqRecvStart() const { return m_seqRecvStart; }
    void setSeqRecvStart(std::uint16_t sequence) { m_seqRecvStart = sequence; }
    // The peer's cloud-paired control channel value, a number or nothing, kept as given.
    std::optional<platform::Value> remoteUseCloudPairedControlChannel() const {
        return m_remoteUseCloudPairedControlChannel;
    }
    void setRemoteUseCloudPairedControlChannel(std::optional<platform::Value> value) {
        m_remoteUseCloudPairedControlChannel = std::move(value);
    }

    // Sets SRTP of both directions up from the key material the session holds (both sides'
    // contributions combined), this side's SSRC and first sequence number and the peer's
    // (SSRCRecv, seqRecvStart), then zeroes the key material. False when the SRTP module refuses.
    bool setupEncryption(std::uint32_t SSRCSend, std::uint16_t seqSendStart);

    // Ends the session with the reason: timers cleared, metric submitted, connections stopped,
    // clients told (unless they were already). Every call does so again.
    virtual void endSessionWithReason(std::uint32_t reason);
    // Whether the path to the peer works: YES at once for a legacy session or one whose last
    // destination is the paired device; otherwise the local-link controller makes this side's
    // connection data and takes the peer's. The completion runs on the main queue.
    virtual void runConnectivityCheckWithCompletionBlock(std::function<void(bool success)> completion);

    // --- what clients ask of the session ---
    virtual void setClientID(std::string clientID);
    // Both send the invitation to the destinations (one common send); the flag is passed through.
    virtual void sendInvitationWithOptions(const std::optional<platform::Value::Dict>& options,
                                           bool declineOnError);
    virtual void sendInvitationWithData(const OptionalData& data, bool declineOnError);
    virtual void acceptInvitation() { acceptInvitationWithData(std::nullopt); }
    virtual void acceptInvitationWithData(const OptionalData& data);
    virtual void declineInvitation() { declineInvitationWithData(std::nullopt); }
    virtual void declineInvitationWithData(const OptionalData& data);
    virtual void cancelInvitation() { cancelInvitationWithData(std::nullopt); }
    virtual void cancelInvitationWithData(const OptionalData& data);
    // CANCEL to `destinations` (all destinations when none or empty); a receiver declines instead.
    virtual void sendCancelInvitationToDestinations(const std::optional<std::set<std::string>>& destinations,
                                                    const OptionalData& data);
    virtual void endSession();
    virtual void endSessionWithData(const OptionalData& data);
    virtual void sendSessionMessage(const OptionalData& message);
    virtual void setAudioEnabled(bool enabled);
    virtual void setMuted(bool muted);
    virtual void setInviteTimeout(std::int32_t seconds);

    // True when the client with that listener ID owns the session: the one that created or
    // accepted it, else the first to claim it (which then owns it). Any other client is refused
    // with a log line.
    bool claimForClient(const std::string& listenerID);

    // A legacy session relays between its owner's socket and its media connection; a tunnel
    // session closes the socket, and so does a legacy session that already has one. A socket from
    // any other client than the owner (claimForClient) is closed unused.
    virtual void startListeningOnClientSocket(const std::string& listenerID, platform::qlm::UniqueFd socket,
                                              bool isRawSocket);
    bool hasClientSocket() const;

    // The controller forgets the session: it ends without telling anyone, sending anything or
    // submitting a metric, and lets its connections and sockets go.
    virtual void cleanupSession();

    // --- signalling from the other end (commands 233 to 237) ---
    // The payload of the command and its sender (none when it could not be told); both come
    // from outside. ACCEPT, DECLINE, CANCEL, MESSAGE and END from a sender that is neither a
    // destination nor the paired device are ignored with a log line.
    virtual void receivedAcceptMessage(const platform::Value::Dict& payload,
                                       const std::optional<std::string>& fromID);
    virtual void receivedDeclineMessage(const platform::Value::Dict& payload,
                                        const std::optional<std::string>& fromID);
    virtual void receivedCancelMessage(const platform::Value::Dict& payload,
                                       const std::optional<std::string>& fromID);
    virtual void receivedSessionMessage(const platform::Value::Dict& payload,
                                        const std::optional<std::string>& fromID);
    virtual void receivedEndMessage(const platform::Value::Dict& payload,
                                    const std::optional<std::string>& fromID);

    std::string description() const;

    // --- lookups over the destinations ---
    // Whether a signalling command from `senderID` comes from one of the session's peers: the
    // paired-device sentinel, a "device:" destination, or a token URI whose token a destination
    // carries.
    bool isValidDestination(std::string_view senderID) const;
    // The device unique ID of the first destination whose push token the registry knows; the
    // first destination push token.
    std::optional<std::string> acceptedDeviceUniqueID() const;
    std::optional<platform::Value::Data> acceptedDeviceToken() const;

    // --- the media connection's and the client socket's reports (main queue) ---
    void connectionDidStart(SVXSessionConnection& connection, bool didStart,
                            const std::optional<platform::Error>& error) override;
    void connectionDidStop(SVXSessionConnection& connection,
                           const std::optional<platform::Error>& error) override;
    // A datagram of the peer, on its way to the client.
    void connectionReceivedData(SVXSessionConnection& connection, const platform::Value::Data& data) override;
    // A datagram of the client, on its way to the peer.
    void connectionDidReceiveData(SVXBaseSocketPairConnection& connection,
                                  const platform::Value::Data& data) override;

    // Seconds from the connection's start to the end (or now); 0 before a start.
    double sessionDuration() const;
    // Seconds from the start of connecting to the connection's start (or now); 0 before connecting.
    double connectDuration() const;

    // The tunnel session's device socket: `device` is the unique ID (the global UDP link) or
    // kSVXDefaultPairedDeviceID. The opened socket goes to the session's owner.
    void openSocketToDevice(const std::string& device);
    void closeSocketToDevice(const std::string& device);
    // What the local-link controller is asked with; the push token is not used.
    platform::Value::Dict socketOptionsForDevice(const std::optional<std::string>& device,
                                                 const std::optional<std::string>& deviceUniqueID,
                                                 const OptionalData& pushToken) const;

  protected:
    const Collaborators& collaborators() const { return m_collaborators; }
    // Whether `destination` is the default paired device by the registry's test.
    bool isDefaultPairedDevice(std::string_view destination) const;
    // Sends the command to every destination, or to `destinations`, paired group first.
    void sendMessage(const platform::Value::Dict& payload, std::int64_t command);
    void sendMessage(const platform::Value::Dict& payload, const std::set<std::string>& destinations,
                     std::int64_t command);
    // The payload every command starts with: Version, SessionID, ParticipantID and, when there is
    // data, `dataKey` with it.
    platform::Value::Dict basePayload(const OptionalData& data, const char* dataKey) const;
    // The media connection; none for a tunnel session and after it was cleaned up.
    const std::shared_ptr<SVXSessionConnection>& connection() const { return m_connection; }
    // Drops the media connection and its delegate.
    void cleanupSessionConnection();

    // Each queues its change on the main queue, in call order.
    void setInvitationTimeoutTimer();
    void clearInvitationTimeoutTimer();
    void setConnectionTimeoutTimer();
    void clearConnectionTimeoutTimer();
    void setEndSessionTimeoutTimer();
    void clearEndSessionTimeoutTimer();
    void clearAllTimers();
    void handleSendrikError(const std::optional<platform::Error>& error);

  private:
    // Work that reaches the session later (timers, queued timer changes, completions, delegate
    // calls) goes through this anchor, which the destructor clears under its lock. Recursive: a
    // session's own work may re-enter it.
    struct Anchor : SVXSessionConnectionDelegate, SVXBaseSocketPairConnectionDelegate {
        explicit Anchor(SVXDSession* owner) : session(owner) {}
        // Runs `work` with the session while it lives.
        void with(const std::function<void(SVXDSession&)>& work) {
            std::lock_guard lock(mutex);
            if (session)
                work(*session);
        }
        void connectionDidStart(SVXSessionConnection& c, bool didStart,
                                const std::optional<platform::Error>& error) override {
            with([&](SVXDSession& s) { s.connectionDidStart(c, didStart, error); });
        }
        void connectionDidStop(SVXSessionConnection& c,
                               const std::optional<platform::Error>& error) override {
            with([&](SVXDSession& s) { s.connectionDidStop(c, error); });
        }
        void connectionReceivedData(SVXSessionConnection& c, const platform::Value::Data& data) override {
            with([&](SVXDSession& s) { s.connectionReceivedData(c, data); });
        }
        void connectionDidReceiveData(SVXBaseSocketPairConnection& c,
                                      const platform::Value::Data& data) override {
            with([&](SVXDSession& s) { s.connectionDidReceiveData(c, data); });
        }
        std::recursive_mutex mutex;
        SVXDSession* session;
    };
    // Runs `work` on the main queue while the session lives.
    void onMain(std::function<void(SVXDSession&)> work) const;
    // Runs `work` now while the session lives, for a completion that holds the anchor weakly.
    static void whileAlive(const std::weak_ptr<Anchor>& anchor,
                           const std::function<void(SVXDSession&)>& work) {
        if (auto held = anchor.lock())
            held->with(work);
    }
    std::shared_ptr<platform::Timer> makeTimer(double seconds, const char* name, void (SVXDSession::*fire)());
    struct TimerSlot;
    static const TimerSlot kInviteTimerSlot;
    static const TimerSlot kConnectionTimerSlot;
    static const TimerSlot kEndSessionTimerSlot;
    void armTimer(const TimerSlot& slot);
    void clearTimer(const TimerSlot& slot);
    template <class T>
    T lockedValue(const T& field) const {
        std::lock_guard lock(m_mutex);
        return field;
    }
    void inviteTimedOut();
    void connectionTimedOut();
    void endSessionTimedOut();
    void endSessionInternal();
    // Whether an accept or decline (`answer` names it for the log) may still be given, and an
    // end; a refusal is logged.
    bool answerAllowed(const char* answer) const;
    bool endAllowed() const;
    void notifyClientsSessionStopped();
    void submitQldMetricsForSVXSessionWithEndReason(std::uint32_t reason);
    void cleanupSocketPairConnection();
    void updateCriticalReliabilityState() const;
    // Calls `selector` on the clients of the session's service holding `entitlement`.
    void broadcast(std::string_view entitlement, const char* selector,
                   std::vector<platform::Value> arguments) const;
    void handOverDeviceSocket(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error);

    // --- signalling ---
    void sendInvitation(const std::optional<platform::Value::Dict>& options, const OptionalData& data,
                        bool declineOnError);
    // The step that sends the INVITATION once the connection data is there.
    void sendInvitationWithConnectionData(const std::optional<platform::Value::Dict>& options,
                                          const OptionalData& data, bool declineOnError,
                                          const OptionalData& connectionData,
                                          const std::optional<platform::Error>& error);
    void availabilityChecked(bool available, bool hadPairedGroup,
                             const std::optional<platform::Value::Dict>& options, const OptionalData& data,
                             bool declineOnError);
    void legacyConnectionDataForAccept(const OptionalData& data, const OptionalData& connectionData,
                                       const std::optional<platform::Error>& error);
    void sendTunnelAccept(const OptionalData& data, const platform::Value::Data& blob);
    void sendSinglePathMessage(const platform::Value::Dict& payload,
                               const std::set<std::string>& destinations, std::int64_t command);
    // Fills `bytes` from the secure random source; false (with a warning) when it fails.
    static bool randomBytes(std::uint8_t* bytes, std::size_t length);
    // A fresh SSRC and first sequence number for this side.
    void makeSendStream();
    // Sets SRTP up from `m_keyMaterial` XOR `peerKeyMaterial` and zeroes the buffer at once.
    bool combineKeyMaterialAndSetupEncryption(const std::uint8_t* peerKeyMaterial);
    // Whether the sender may speak for the session: a peer or the paired device.
    bool acceptsSender(const char* command, const std::optional<std::string>& fromID) const;
    // Tells the clients holding `entitlement` about a received command.
    void notifyClients(const char* entitlement, const char* selector, const std::string& fromID,
                       const OptionalData& data) const;
    // The last destination as the set orders them, or none.
    std::optional<std::string> lastDestination() const;

    const std::string m_uniqueID;
    const std::string m_participantID;
    const std::string m_accountID;
    std::set<std::string> m_destinations;
    std::set<std::string> m_inviteDestinations;
    const bool m_isInitiator;
    std::int64_t m_peerProtocolVersion;
    bool m_isLegacy = true;
    Collaborators m_collaborators;
    std::string m_serviceName;
    std::string m_serviceDescriptionName;  // the service name, for the description
    std::string m_serviceTopic;
    std::string m_serviceIdentifier;
    // What the media connection, the client socket connection, the timers and late completions
    // hold: they reach the session through it while it lives.
    std::shared_ptr<Anchor> m_anchor = std::make_shared<Anchor>(this);
    std::shared_ptr<platform::Queue> m_connectionQueue;
    std::shared_ptr<SVXSessionConnection> m_connection;
    std::shared_ptr<SVXBaseSocketPairConnection> m_baseSocketPairConnection;
    OptionalData m_localBlob;
    OptionalData m_remoteBlob;
    std::optional<platform::Date> m_startConnectingDate;
    std::optional<platform::Date> m_startDate;
    std::optional<platform::Date> m_endDate;
    std::optional<platform::Error> m_error;
    // Main queue only.
    std::shared_ptr<platform::Timer> m_inviteTimer;
    std::shared_ptr<platform::Timer> m_connectionTimer;
    std::shared_ptr<platform::Timer> m_endSessionTimer;
    std::int32_t m_transportType = 0;
    double m_inviteTimeout = kSVXDSessionDefaultInviteTimeout;
    double m_connectionTimeout = kSVXDSessionLegacyConnectionTimeout;
    double m_endSessionTimeout = kSVXDSessionLegacyEndSessionTimeout;
    std::atomic<std::uint32_t> m_state;
    std::atomic<std::uint32_t> m_reason{kSVXDSessionEndReasonNone};
    KeyMaterial m_keyMaterial{};
    SRTPEncryptionState m_encryptionState{};
    std::uint32_t m_SSRCSend = 0;
    std::uint32_t m_SSRCRecv = 0;
    std::uint16_t m_seqSendStart = 0;
    std::uint16_t m_seqSend = 0;
    std::uint16_t m_seqRecvStart = 0;
    bool m_encryptionInitialized = false;
    // Whether this side's key material, SSRC and first sequence number for its INVITATION exist.
    bool m_invitationKeyMade = false;
    std::optional<platform::Value> m_remoteUseCloudPairedControlChannel;

    // Guards the client ID, the connections, the dates and the SRTP flag: the client's requests
    // and the controller may come from other queues.
    mutable std::mutex m_mutex;
    std::string m_clientID;
};

static_assert(platform::aggregateFieldCount<SVXDSession::Collaborators> ==
              std::tuple_size_v<decltype(SVXDSession::kCollaboratorHooks)>);

}  // namespace svx
