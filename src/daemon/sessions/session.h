// One real-time session of a client: its destinations, its state and end reason, and the client
// operations on it (invite, accept, decline, cancel, end, in-session messages, audio and mute).
//
// The signalling commands between the two ends do not travel yet: each operation records what it
// changes locally (state, end reason, time-out, audio and mute) and writes a log line where the
// command would be sent. Clients are not told about ends yet either (no session callbacks).
//
// Client requests may run on the main queue or on a priority queue, so the fields are guarded by
// the session's own lock.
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

// The service whose sessions tunnel over the local link; every other service's sessions carry
// their datagrams over the SRTP-protected legacy path.
inline constexpr const char* kSVXDSessionTunnelServiceIdentifier = "com.orvale.private.zelkin.phonelurvane";
// The daemon's own session protocol version, given to outgoing sessions as the peer's until the
// peer answers.
inline constexpr std::int64_t kSVXDSessionProtocolVersion = 2;
inline constexpr std::size_t kSVXDSessionKeyMaterialLength = 60;

// Seconds an invitation waits for an answer unless the client sets another time-out.
inline constexpr double kSVXDSessionDefaultInviteTimeout = 30.0;

class SVXDSession {
  public:
    using OptionalData = std::optional<platform::Value::Data>;
    using KeyMaterial = std::array<std::uint8_t, kSVXDSessionKeyMaterialLength>;

    // An initiator starts in state 1, a receiver in state 2. The service identifier of the
    // account chooses the datagram path (empty: legacy).
    SVXDSession(std::string accountID, std::set<std::string> destinations, std::int32_t transportType,
                std::string uniqueID, bool isInitiator,
                std::int64_t peerProtocolVersion = kSVXDSessionProtocolVersion,
                std::string_view serviceIdentifier = {});
    virtual ~SVXDSession() = default;
    SVXDSession(const SVXDSession&) = delete;
    SVXDSession& operator=(const SVXDSession&) = delete;

    const std::string& uniqueID() const { return m_uniqueID; }
    const std::string& accountID() const { return m_accountID; }
    const std::set<std::string>& destinations() const { return m_destinations; }
    bool isInitiator() const { return m_isInitiator; }
    std::uint32_t state() const;
    std::uint32_t reason() const;
    double inviteTimeout() const;
    std::optional<bool> audioEnabled() const;
    std::optional<bool> muted() const;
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

    // Records the end and its reason.
    virtual void endSessionWithReason(std::uint32_t reason);
    // Whether the path to the peer works: a legacy session (or one with the default paired
    // device, which the caller reports as such) succeeds at once; the local-link check of a
    // tunnel session is not there, so it fails. The completion runs on the main queue.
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

    // Takes over the client's end of a socket (a second one replaces the first). Relaying between
    // it and the session's connection needs that connection; until then the socket is only held.
    virtual void startListeningOnClientSocket(platform::qlm::UniqueFd socket, bool isRawSocket);
    bool hasClientSocket() const;
    bool clientSocketIsRaw() const;

    // The controller forgets the session: it ends without telling anyone, and lets the client's
    // socket go.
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

  private:
    void sendInvitation(const std::optional<platform::Value::Dict>& options, const OptionalData& data,
                        bool declineOnError);
    void receivedSignalling(const char* command, const platform::Value::Dict& payload,
                            const std::optional<std::string>& fromID) const;
    // Where a signalling command would leave for the destinations.
    void signallingUnavailable(const char* command, const OptionalData& data) const;
    // Records the end; the caller holds m_mutex.
    void endSessionWithReasonLocked(std::uint32_t reason);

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
    std::optional<bool> m_audioEnabled;
    std::optional<bool> m_muted;
    std::string m_clientID;
    OptionalData m_remoteBlob;
    KeyMaterial m_keyMaterial{};
    std::uint32_t m_SSRCRecv = 0;
    std::uint16_t m_seqRecvStart = 0;
    std::optional<platform::Value> m_remoteUseCloudPairedControlChannel;
    platform::qlm::UniqueFd m_clientSocket;
    bool m_clientSocketIsRaw = false;
};

}  // namespace svx
