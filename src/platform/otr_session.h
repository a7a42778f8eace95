// OTR sessions between two of our own daemons: a small authenticated key exchange and the message
// protection that runs on the keys it gives.
//
// Both ends hold a full identity of their own and the other's public identity (platform/obrelle.h).
// The initiator writes a start (or restart) packet with a fresh ephemeral P-256 key; the responder
// answers with its own ephemeral key and a signature over the whole exchange; the initiator checks
// it and answers with its signature; the responder checks that and answers with nothing. Both sides
// then hold the same two AES-256-GCM keys (one per direction, from ECDH of the ephemeral keys
// through HKDF-SHA-256). Protected messages carry a sequence number that must grow: a replayed or
// reordered message is refused. Packet and serialized layouts are in docs/otr-session.md.
//
// Every call answers a status, kOTRStatusSuccess (0) for success. Packets, protected messages and
// serialized sessions are outside input: every length is checked and a failing packet leaves the
// session as it was. A session is safe to use from several threads. A serialized session holds the
// own full identity and the session keys: it is a secret and never reaches a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/obrelle.h"
#include "platform/value.h"

namespace svx::platform::otr {

using OTRStatus = std::int32_t;
inline constexpr OTRStatus kOTRStatusSuccess = 0;
inline constexpr OTRStatus kOTRStatusParam = -50;              // a call the session's state does not allow
inline constexpr OTRStatus kOTRStatusMalformed = -26275;       // bytes that do not decode
inline constexpr OTRStatus kOTRStatusUnimplemented = -26276;   // the call is not there (an unbound name)
inline constexpr OTRStatus kOTRStatusAuthentication = -26277;  // a signature or tag that does not check
inline constexpr OTRStatus kOTRStatusReplay = -26278;          // a sequence number not above the last one
inline constexpr OTRStatus kOTRStatusNotReady = -26279;        // no session keys yet
inline constexpr OTRStatus kOTRStatusCrypto = -26280;          // the crypto library failed

// Session flags. Our exchange has one mode; the flags say what callers rely on and are kept with
// the session. Other bits are refused at creation.
inline constexpr std::uint32_t kOTRSessionFlagSignedEphemeralKeys = 0x2;
inline constexpr std::uint32_t kOTRSessionFlagRefuseReplays = 0x8;
// What the daemon's controller passes.
inline constexpr std::uint32_t kOTRSessionFlagsDaemon =
    kOTRSessionFlagSignedEphemeralKeys | kOTRSessionFlagRefuseReplays;

class Session {
  public:
    struct State;
    explicit Session(std::unique_ptr<State> state);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // For log lines: the address, the role and whether keys are there; never key material.
    std::string description() const;

    // For the implementation: the state, guarded by lock().
    State& state() const { return *m_state; }
    std::mutex& lock() const { return m_lock; }

  private:
    std::unique_ptr<State> m_state;
    mutable std::mutex m_lock;
};

using SessionRef = std::shared_ptr<Session>;

// A new session with no keys (same as obrelle::ObrFullIdentityCreateOTRSessionWithWithFlags).
Result<SessionRef> OTRSessionCreate(obrelle::FullIdentityRef own, obrelle::PublicIdentityRef peer,
                                    std::uint32_t flags);

// Appends the initiator's first packet to `out` and waits for the peer's reply. A restart does the
// same on a session that may already have keys: they are dropped, so that both ends agree on new
// ones. A start on a session that already has keys is refused (kOTRStatusParam): restart it.
OTRStatus OTRSessionAppendStartPacket(Session& session, Value::Data& out);
OTRStatus OTRSessionAppendRestartPacket(Session& session, Value::Data& out);

// Processes a packet of the peer and appends the reply to `reply`; an empty reply after success
// means that this side has nothing more to say. A received start replaces any exchange under way
// (a responder keeps its old keys until the new exchange completes); when both sides started at
// once, the start with the larger ephemeral key wins and the other side answers it.
OTRStatus OTRSessionProcessPacket(Session& session, std::span<const std::uint8_t> packet, Value::Data& reply);

// Whether the packet is the reply or confirm that finished the exchange whose keys the session
// uses, arriving again. OTRSessionProcessPacket answers such a repeat with success and no reply and
// keeps the session as it is; any other packet is processed as usual.
bool OTRSessionIsRepeatOfFinishedExchange(const Session& session, std::span<const std::uint8_t> packet);

// Whether the session has keys for messages.
bool OTRSessionIsReadyForMessages(const Session& session);

// The whole session, the exchange under way included, appended to `out`; and a session back.
// The form reserves the next kOTRSendSequenceReservation send numbers: restored from it, the
// session sends above them.
OTRStatus OTRSessionAppendSerialization(const Session& session, Value::Data& out);
Result<SessionRef> OTRSessionCreateFromData(std::span<const std::uint8_t> bytes);

// How many send numbers a serialization reserves ahead of the last one sent.
inline constexpr std::uint64_t kOTRSendSequenceReservation = 4096;

enum class OTRSerializationNeed {
    None,
    // Messages were opened since the last serialization: a session restored from the stored form
    // would open them again.
    Soon,
    // A message was protected with a number past those the last serialization (or the restore)
    // covered: a session restored from the stored form would send that number again, and the
    // peer would refuse it. Store a new serialization before that message leaves.
    BeforeSending,
};
// What the session's state asks of its stored form now.
OTRSerializationNeed OTRSessionSerializationNeed(const Session& session);

// Protects a message for the peer, and opens one of the peer's (refusing altered messages, and
// any whose sequence number is not above the last one opened). A failure appends nothing.
OTRStatus OTRSessionSignAndProtectMessage(Session& session, std::span<const std::uint8_t> message,
                                          Value::Data& out);
OTRStatus OTRSessionVerifyAndExposeMessage(Session& session, std::span<const std::uint8_t> protectedMessage,
                                           Value::Data& out);

}  // namespace svx::platform::otr
