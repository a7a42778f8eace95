// One real-time session of a client: its destinations, its state and end reason, and the client
// operations on it (invite, accept, decline, cancel, end, in-session messages, audio and mute).
//
// The signalling commands between the two ends do not travel yet: each operation records what it
// changes locally and writes a log line where the command would be sent. The time-outs, the ends
// with their reasons and metric, the clients' session callbacks, the datagram relay of a legacy
// session and the device socket of a tunnel session work.
//
// Client requests may run on the main queue or on a priority queue, so the fields are guarded by
// the session's own lock, which is never held while the session calls out. Timers, the relay
// and the media connection's reports run on the main queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/qlm_unique_fd.h"
#include "platform/value.h"
// --- timers, ending and data path ---
#include <memory>
#include <tuple>
#include <vector>

#include "daemon/core/qld_logging.h"
#include "daemon/sessions/base_socket_pair_connection.h"
#include "daemon/sessions/session_connection.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/aggregate_fields.h"
#include "platform/device_properties.h"
#include "platform/error.h"
#include "platform/qlm_message.h"
#include "platform/timer.h"
// --- end timers, ending and data path ---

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
inline constexpr std::uint32_t kSVXDSessionEndReasonCancelled = 5;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoRemoteConnectionData = 9;
inline constexpr std::uint32_t kSVXDSessionEndReasonEndedByInitiator = 11;
inline constexpr std::uint32_t kSVXDSessionEndReasonEndedByReceiver = 12;
inline constexpr std::uint32_t kSVXDSessionEndReasonMissingEncryptionSetup = 17;
// --- timers, ending and data path ---
inline constexpr std::uint32_t kSVXDSessionEndReasonInviteTimedOutOnReceiver = 3;
inline constexpr std::uint32_t kSVXDSessionEndReasonInviteTimedOutOnInitiator = 4;
inline constexpr std::uint32_t kSVXDSessionEndReasonConnectionTimedOut = 6;
inline constexpr std::uint32_t kSVXDSessionEndReasonPeerEnded = 7;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoConnectionData = 8;
inline constexpr std::uint32_t kSVXDSessionEndReasonDeviceSocketFailed = 10;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoNetwork = 13;
inline constexpr std::uint32_t kSVXDSessionEndReasonMissingAcceptValues = 14;
inline constexpr std::uint32_t kSVXDSessionEndReasonPeerHasNoWiFi = 15;
inline constexpr std::uint32_t kSVXDSessionEndReasonEncryptionFailed = 18;
inline constexpr std::uint32_t kSVXDSessionEndReasonBadMediaData = 19;

// Names and durations (seconds) of the three time-outs of each kind of session.
inline constexpr const char* kSVXDSessionInviteTimerName = "SessionInviteTimeout";
inline constexpr const char* kSVXDSessionConnectionTimerName = "SessionConnectionTimeout";
inline constexpr const char* kSVXDSessionEndSessionTimerName = "EndSessionTimeout";
inline constexpr double kSVXDSessionLegacyConnectionTimeout = 30.0;
inline constexpr double kSVXDSessionLegacyEndSessionTimeout = 5.0;
inline constexpr double kSVXDSessionTunnelConnectionTimeout = 5.0;
inline constexpr double kSVXDSessionTunnelEndSessionTimeout = 2.0;

// A media packet: 0xE0 0x00, the big-endian sequence number, then the protected datagram.
inline constexpr std::uint16_t kSVXDSessionMediaMagic = 0xE000;
inline constexpr std::size_t kSVXDSessionMediaHeaderLength = 4;
inline constexpr std::size_t kSVXDSessionMaximumMediaPacketLength = 1472;
// Socket priorities the local-link controller is asked for.
inline constexpr std::int64_t kSVXDSessionLegacySocketPriority = 200;
inline constexpr std::int64_t kSVXDSessionTunnelSocketPriority = 800;
// The hand-over of a tunnel session's device socket to its owner.
inline constexpr const char* kSVXDSessionObjectTypeDeviceSocket = "session-device-socket";
// --- end timers, ending and data path ---

// The service whose sessions tunnel over the local link; every other service's sessions carry
// their datagrams over the SRTP-protected legacy path.
inline constexpr const char* kSVXDSessionTunnelServiceIdentifier = "com.orvale.private.zelkin.phonelurvane";
// The daemon's own session protocol version, given to outgoing sessions as the peer's until the
// peer answers.
inline constexpr std::int64_t kSVXDSessionProtocolVersion = 2;
inline constexpr std::size_t kSVXDSessionKeyMaterialLength = 60;

// Seconds an invitation waits for an answer unless the client sets another time-out.
inline constexpr double kSVXDSessionDefaultInviteTimeout = 30.0;

class SVXDSession : public SVXSessionConnectionDelegate, public SVXBaseSocketPairConnectionDelegate {
  public:
    using OptionalData = std::optional<platform::Value::Data>;
    using KeyMaterial = std::array<std::uint8_t, kSVXDSessionKeyMaterialLength>;

    // An initiator starts in state 1, a receiver in state 2. The service identifier of the
    // account chooses the datagram path (empty: legacy).
    SVXDSession(std::string accountID, std::set<std::string> destinations, std::int32_t transportType,
                std::string uniqueID, bool isInitiator,
                std::int64_t peerProtocolVersion = kSVXDSessionProtocolVersion,
                std::string_view serviceIdentifier = {});
    virtual ~SVXDSession();
    SVXDSession(const SVXDSession&) = delete;
    SVXDSession& operator=(const SVXDSession&) = delete;

    const std::string& uniqueID() const { return m_uniqueID; }
    const std::string& accountID() const { return m_accountID; }
    const std::set<std::string>& destinations() const { return m_destinations; }
    bool isInitiator() const { return m_isInitiator; }
    std::uint32_t state() const;
    std::uint32_t reason() const;
    double inviteTimeout() const;
    std::string clientID() const;
    OptionalData remoteBlob() const;
    void setRemoteBlob(OptionalData blob);
    std::int64_t peerProtocolVersion() const { return m_peerProtocolVersion; }
    bool isLegacy() const { return m_isLegacy; }

    // What an incoming legacy session sets SRTP up with: the inviter's key material and its
    // sending SSRC and first sequence number.
    KeyMaterial keyMaterial() const;
    void setKeyMaterial(const KeyMaterial& keyMaterial);
    std::uint32_t SSRCRecv() const;
    void setSSRCRecv(std::uint32_t ssrc);
    std::uint16_t seqRecvStart() const;
    void setSeqRecvStart(std::uint16_t sequence);
    // The peer's cloud-paired control channel value, a number or nothing, kept as given.
    std::optional<platform::Value> remoteUseCloudPairedControlChannel() const;
    void setRemoteUseCloudPairedControlChannel(std::optional<platform::Value> value);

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
    virtual void endSession();
    virtual void endSessionWithData(const OptionalData& data);
    virtual void sendSessionMessage(const OptionalData& message);
    virtual void setAudioEnabled(bool enabled);
    virtual void setMuted(bool muted);
    virtual void setInviteTimeout(std::int32_t seconds);

    // A legacy session relays between the client's socket and its media connection; a tunnel
    // session closes the socket, and so does a legacy session that already has one.
    virtual void startListeningOnClientSocket(platform::qlm::UniqueFd socket, bool isRawSocket);
    bool hasClientSocket() const;

    // The controller forgets the session: it ends without telling anyone, sending anything or
    // submitting a metric, and lets its connections and sockets go.
    virtual void cleanupSession();

    // --- signalling from the other end (commands 233 to 237) ---
    // The payload of the command and its sender (none when it could not be told). Only recorded
    // in the log until the session's signalling is built.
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

    // --- timers, ending and data path ---
    // What the session reaches outside itself as it waits, connects, relays and ends. An empty
    // hook does nothing and finds nothing (tests leave out what they do not need).
    struct EndingCollaborators {
        // The session controller's critical-reliability update.
        std::function<void()> updateCriticalReliabilityState;
        // Calls the listener operation on the clients of the session's service that hold
        // `entitlement` (boosted).
        std::function<void(std::string_view entitlement, const std::string& selector,
                           std::vector<platform::Value> arguments)>
            notifyClients;
        // Sends the object message to the client whose listener ID is `clientID` when it holds
        // `entitlement` for the session's service; false when there is no such client.
        std::function<bool(const std::string& clientID, std::string_view entitlement,
                           const platform::qlm::Message& message)>
            sendObjectToClient;
        // The paired-device test of the session's account and service.
        std::function<bool(std::string_view destination)> isDefaultPairedDevice;
        // The device unique ID the account knows for a push token; none when unknown.
        std::function<std::optional<std::string>(const platform::Value::Data& pushToken)>
            deviceIDForPushToken;
        // The local-link controller; its completions run on the main queue.
        std::function<void(
            const platform::Value::Dict& options,
            std::function<void(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error)>
                completion)>
            openSocketWithOptions;
        std::function<void(const platform::Value::Dict& options)> closeSocketWithOptions;
        std::function<void(
            const std::string& device, const std::string& localPartyID,
            std::function<void(const OptionalData& data, const std::optional<platform::Error>& error)>
                dataReadyHandler)>
            createConnectionDataForDevice;
        std::function<void(const std::string& device, const OptionalData& remoteConnectionData,
                           std::function<void(const std::optional<platform::Error>& error)> completion)>
            processRemoteConnectionDataForDevice;
        std::function<void(const std::string& device)> stopUDPGlobalLinkForDevice;
        // The network state the end metric reports.
        std::function<bool()> isNetworkEnabled;
        std::function<bool()> isNetworkActive;
        std::function<bool()> isNetworkReachable;
        // The session-ended metric.
        std::function<void(const SVXQldLogging::SessionEnded& metric)> submitSessionEnded;
    };
    static constexpr auto kEndingCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(EndingCollaborators, updateCriticalReliabilityState),
        SVX_NAMED_FIELD(EndingCollaborators, notifyClients),
        SVX_NAMED_FIELD(EndingCollaborators, sendObjectToClient),
        SVX_NAMED_FIELD(EndingCollaborators, isDefaultPairedDevice),
        SVX_NAMED_FIELD(EndingCollaborators, deviceIDForPushToken),
        SVX_NAMED_FIELD(EndingCollaborators, openSocketWithOptions),
        SVX_NAMED_FIELD(EndingCollaborators, closeSocketWithOptions),
        SVX_NAMED_FIELD(EndingCollaborators, createConnectionDataForDevice),
        SVX_NAMED_FIELD(EndingCollaborators, processRemoteConnectionDataForDevice),
        SVX_NAMED_FIELD(EndingCollaborators, stopUDPGlobalLinkForDevice),
        SVX_NAMED_FIELD(EndingCollaborators, isNetworkEnabled),
        SVX_NAMED_FIELD(EndingCollaborators, isNetworkActive),
        SVX_NAMED_FIELD(EndingCollaborators, isNetworkReachable),
        SVX_NAMED_FIELD(EndingCollaborators, submitSessionEnded),
    };
    template <class Visitor>
    static void forEachEndingHook(const EndingCollaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kEndingCollaboratorHooks, visit);
    }
    // Set once, right after creation and before the session is used.
    void setEndingCollaborators(EndingCollaborators collaborators);

    // The media connection's reports (main queue).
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

    // Sets SRTP of both directions up from the key material the session holds (both sides'
    // contributions combined), this side's SSRC and first sequence number and the peer's
    // (SSRCRecv, seqRecvStart), then zeroes the key material. False when the SRTP module refuses.
    bool setupEncryption(std::uint32_t SSRCSend, std::uint16_t seqSendStart);
    bool encryptionInitialized() const;

    // The tunnel session's device socket: `device` is the unique ID (the global UDP link) or
    // kSVXDefaultPairedDeviceID. The opened socket goes to the session's owner.
    void openSocketToDevice(const std::string& device);
    void closeSocketToDevice(const std::string& device);
    // What the local-link controller is asked with; the push token is not used.
    platform::Value::Dict socketOptionsForDevice(const std::optional<std::string>& device,
                                                 const std::optional<std::string>& deviceUniqueID,
                                                 const OptionalData& pushToken) const;
    // The device unique ID of the first destination whose push token the account knows; the
    // first non-empty push token of the destinations.
    std::optional<std::string> acceptedDeviceUniqueID() const;
    OptionalData acceptedDeviceToken() const;
    // --- end timers, ending and data path ---

  private:
    void sendInvitation(const std::optional<platform::Value::Dict>& options, const OptionalData& data,
                        bool declineOnError);
    void receivedSignalling(const char* command, const platform::Value::Dict& payload,
                            const std::optional<std::string>& fromID) const;
    // Where a signalling command would leave for the destinations.
    void signallingUnavailable(const char* command, const OptionalData& data) const;

    const std::string m_uniqueID;
    const std::string m_accountID;
    const std::set<std::string> m_destinations;
    const bool m_isInitiator;
    const std::int64_t m_peerProtocolVersion;
    const bool m_isLegacy;

    mutable std::mutex m_mutex;
    std::uint32_t m_state;
    std::uint32_t m_reason = kSVXDSessionEndReasonNone;
    double m_inviteTimeout = kSVXDSessionDefaultInviteTimeout;
    std::string m_clientID;
    OptionalData m_remoteBlob;
    KeyMaterial m_keyMaterial{};
    std::uint32_t m_SSRCRecv = 0;
    std::uint16_t m_seqRecvStart = 0;
    std::optional<platform::Value> m_remoteUseCloudPairedControlChannel;

    // --- timers, ending and data path ---
    // Work that reaches the session later (timers, queued timer changes, delegate calls) goes
    // through this anchor, which the destructor clears under its lock. Recursive: a session's own
    // work may re-enter it.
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
    void onMain(std::function<void(SVXDSession&)> work) const;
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
    // Each queues its change on the main queue, in call order.
    void setInvitationTimeoutTimer();
    void clearInvitationTimeoutTimer();
    void setConnectionTimeoutTimer();
    void clearConnectionTimeoutTimer();
    void setEndSessionTimeoutTimer();
    void clearEndSessionTimeoutTimer();
    void clearAllTimers();
    void inviteTimedOut();
    void connectionTimedOut();
    void endSessionTimedOut();
    // Ends with the reason: the end date, timers, metric, reason, then the end itself.
    void endSessionNow(std::uint32_t reason);
    void endSessionInternal();
    void notifyClientsSessionStopped();
    void submitQldMetricsForSVXSessionWithEndReason(std::uint32_t reason);
    void handleSendrikError(const std::optional<platform::Error>& error);
    void cleanupSessionConnection();
    void cleanupSocketPairConnection();
    void updateCriticalReliabilityState() const;
    void broadcast(std::string_view entitlement, const char* selector,
                   std::vector<platform::Value> arguments) const;
    void handOverDeviceSocket(platform::qlm::UniqueFd socket, const std::optional<platform::Error>& error);
    // Destinations as a log shows them: a token URI's push token by its size.
    static platform::Value destinationsValue(const std::set<std::string>& destinations);

    std::shared_ptr<Anchor> m_anchor;
    EndingCollaborators m_ending;
    std::string m_serviceIdentifier;
    // This end's party ID (a new GUID) and, in a tunnel session, its connection data.
    std::string m_participantID;
    OptionalData m_localBlob;
    // Main queue only.
    std::shared_ptr<platform::Timer> m_inviteTimer;
    std::shared_ptr<platform::Timer> m_connectionTimer;
    std::shared_ptr<platform::Timer> m_endSessionTimer;
    // Under m_mutex.
    double m_connectionTimeout = 0;
    double m_endSessionTimeout = 0;
    std::optional<platform::Date> m_startConnectingDate;
    std::optional<platform::Date> m_startDate;
    std::optional<platform::Date> m_endDate;
    std::optional<platform::Error> m_error;
    std::shared_ptr<SVXSessionConnection> m_connection;
    std::shared_ptr<SVXBaseSocketPairConnection> m_baseSocketPairConnection;
    // Main queue only once set up.
    SRTPEncryptionState m_encryptionState{};
    bool m_encryptionInitialized = false;
    std::uint32_t m_SSRCSend = 0;
    std::uint16_t m_seqSendStart = 0;
    std::uint16_t m_seqSend = 0;
    // --- end timers, ending and data path ---
};

static_assert(platform::aggregateFieldCount<SVXDSession::EndingCollaborators> ==
              std::tuple_size_v<decltype(SVXDSession::kEndingCollaboratorHooks)>);

}  // namespace svx
