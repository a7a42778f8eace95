// One real-time session of a client between this device and one or more destinations of one of
// the daemon's accounts: its kind (legacy, carried by a media connection under SRTP, or tunnel,
// carried by a local-link socket handed to the client), its state 1 to 6 and end reason, the
// signalling commands 232 to 237 it sends through the account's send path and those it receives,
// and the client operations on it (invite, accept, decline, cancel, end, in-session messages,
// audio and mute).
//
// Everything of a session runs on the main queue. The accessors the session controller reads
// from other queues (state, end reason, client ID) are atomic or locked.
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

#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/sessions/session_connection.h"
#include "daemon/sessions/srtp/srtp.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/send_parameters.h"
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
inline constexpr std::uint32_t kSVXDSessionEndReasonCancelled = 5;
inline constexpr std::uint32_t kSVXDSessionEndReasonPeerEnded = 7;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoConnectionData = 8;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoRemoteConnectionData = 9;
inline constexpr std::uint32_t kSVXDSessionEndReasonEndedByInitiator = 11;
inline constexpr std::uint32_t kSVXDSessionEndReasonEndedByReceiver = 12;
inline constexpr std::uint32_t kSVXDSessionEndReasonNoNetwork = 13;
inline constexpr std::uint32_t kSVXDSessionEndReasonBadAccept = 14;
inline constexpr std::uint32_t kSVXDSessionEndReasonPeerHasNoWifi = 15;
inline constexpr std::uint32_t kSVXDSessionEndReasonMissingEncryptionSetup = 17;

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
// What the session log is opened with.
inline constexpr std::uint32_t kSVXDSessionLegacyLoggingFlags = 0x21FF;
inline constexpr std::uint32_t kSVXDSessionTunnelLoggingFlags = 0x1FF;
// The name of a legacy session's media connection queue, with the unique ID.
inline constexpr const char* kSVXDSessionConnectionQueueNameFormat =
    "com.orvale.svx.Session-ConnectionQueue-%@";

class SVXDAccount;

class SVXDSession : public SVXSessionConnectionDelegate {
  public:
    using OptionalData = std::optional<platform::Value::Data>;
    using KeyMaterial = std::array<std::uint8_t, kSVXDSessionKeyMaterialLength>;
    using ConnectionDataHandler =
        std::function<void(const OptionalData& connectionData, const std::optional<platform::Error>& error)>;

    // --- creation and signalling: what the session reaches ---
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
        // The local-link controller; the data handler runs on the main queue.
        std::function<void(const std::string& device)> startUDPGlobalLinkForDevice;
        std::function<void(const std::string& device)> stopUDPGlobalLinkForDevice;
        std::function<void(const std::string& device, const std::string& localPartyID,
                           ConnectionDataHandler dataReadyHandler)>
            createConnectionDataForDevice;
        std::function<void(const std::string& device, bool isInitiator,
                           const std::optional<std::string>& remotePartyID)>
            startConnectionForDevice;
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
        SVX_NAMED_FIELD(Collaborators, startConnectionForDevice),
        SVX_NAMED_FIELD(Collaborators, makeConnection),
        SVX_NAMED_FIELD(Collaborators, updateCriticalReliabilityState),
        SVX_NAMED_FIELD(Collaborators, notifyClients),
        SVX_NAMED_FIELD(Collaborators, hasFixedInterface),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The daemon's: the shared account registry, push handler, account send path, local-link
    // controller, session controller and client broadcaster.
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
    std::optional<bool> audioEnabled() const;
    std::optional<bool> muted() const;
    std::string clientID() const;
    OptionalData remoteBlob() const { return m_remoteBlob; }
    void setRemoteBlob(OptionalData blob) { m_remoteBlob = std::move(blob); }
    std::int64_t peerProtocolVersion() const { return m_peerProtocolVersion; }
    bool isLegacy() const { return m_isLegacy; }
    const std::string& participantID() const { return m_participantID; }
    const std::string& serviceName() const { return m_serviceName; }
    bool encryptionInitialized() const { return m_encryptionInitialized; }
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

    // Records the end and its reason.
    virtual void endSessionWithReason(std::uint32_t reason);
    // Whether the path to the peer works; the completion runs on the main queue.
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

    // Takes over the client's end of a socket (a second one replaces the first). Relaying between
    // it and the session's connection needs that connection; until then the socket is only held.
    virtual void startListeningOnClientSocket(platform::qlm::UniqueFd socket, bool isRawSocket);
    bool hasClientSocket() const;
    bool clientSocketIsRaw() const;

    // The controller forgets the session: it ends without telling anyone, and lets the client's
    // socket go.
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

    // --- media connection callbacks (defined with the timers and ending) ---
    void connectionDidStart(SVXSessionConnection& connection, bool didStart,
                            const std::optional<platform::Error>& error) override;
    void connectionDidStop(SVXSessionConnection& connection,
                           const std::optional<platform::Error>& error) override;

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

    // --- timers, ending and the device socket (defined with the timers and ending and with the
    // data path) ---
    void setInvitationTimeoutTimer();
    void setConnectionTimeoutTimer();
    void clearAllTimers();
    void handleSendrikError(const std::optional<platform::Error>& error);
    // Opens the local-link socket to the device (the session's unique ID, or the default paired
    // device) for the tunnel session's client.
    void openSocketToDevice(const std::string& deviceID);

  private:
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
    bool setUpEncryption(const std::uint8_t* peerKeyMaterial, bool asInitiator);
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
    std::shared_ptr<platform::Queue> m_connectionQueue;
    std::shared_ptr<SVXSessionConnection> m_connection;
    // What the media connection holds weakly as its delegate: it forwards to this session.
    std::shared_ptr<SVXSessionConnectionDelegate> m_connectionDelegate;
    OptionalData m_localBlob;
    OptionalData m_remoteBlob;
    std::optional<platform::Date> m_startConnectingDate;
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
    std::optional<platform::Value> m_remoteUseCloudPairedControlChannel;
    // Cleared at destruction: a delayed CANCEL notice or a late send report then does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    // --- guarded by m_mutex: the client's requests and the controller may come from other queues ---
    mutable std::mutex m_mutex;
    std::optional<bool> m_audioEnabled;
    std::optional<bool> m_muted;
    std::string m_clientID;
    platform::qlm::UniqueFd m_clientSocket;
    bool m_clientSocketIsRaw = false;
};

static_assert(platform::aggregateFieldCount<SVXDSession::Collaborators> ==
              std::tuple_size_v<decltype(SVXDSession::kCollaboratorHooks)>);

}  // namespace svx
