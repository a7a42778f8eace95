/*
 * Runs the key exchange as a small state machine and seals messages with the keys it ends in. A
 * start sets the initiator waiting, processStart answers it and holds its keys in pendingKeys,
 * processReply installs the initiator's keys, and processConfirm installs the responder's.
 * Protecting, opening and serializing then work on the installed keys and their sequence counters.
 * The public calls on an existing session take its lock themselves, and the helpers that receive a
 * State or SessionKeys rely on that lock being held already.
 */
#include "platform/otr_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/format.h"
#include "platform/obrelle/obrelle_internal.h"

namespace svx::platform::otr {

namespace crypto = obrelle::crypto;
using obrelle::Key;

namespace {

constexpr std::uint8_t kPacketVersion = 1;
// These values are the second byte of what goes over the link, so both ends must agree on them.
// Types 1 to 4 go through OTRSessionProcessPacket; type 5 is accepted only by
// OTRSessionVerifyAndExposeMessage.
enum PacketType : std::uint8_t {
    kPacketStart = 1,
    kPacketRestart = 2,
    kPacketReply = 3,
    kPacketConfirm = 4,
    kPacketMessage = 5,
};

constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kKeySize = crypto::kAESKeySize;
constexpr std::size_t kSessionIDSize = 8;
// Applied to the peer's signatures when reading and to our own before sending, so that we do not
// send a signature that the other end would refuse as too long.
constexpr std::size_t kMaxSignatureSize = 80;
// Serialized identities are a few hundred bytes; far longer ones are not ours.
constexpr std::size_t kMaxIdentitySize = 4096;
// Bounds the private key encoding of a pending start. Writing and reading use the same limit, so a
// form that was written is not refused later for the size of this field.
constexpr std::size_t kMaxEphemeralSize = 1024;
// Version and type, session id, 8-byte sequence number and GCM nonce, in that order. The
// ciphertext starts at this offset, and everything before it is authenticated as associated data.
constexpr std::size_t kMessageHeaderSize = 2 + kSessionIDSize + 8 + crypto::kGCMNonceSize;

constexpr std::array<std::uint8_t, 4> kSerializationMagic{'O', 'T', 'R', 'S'};
// Version 2 adds the digest of the packet that finished the exchange; version 1 is still read.
constexpr std::uint8_t kSerializationVersion = 2;
constexpr std::uint8_t kSerializationVersionWithoutFinish = 1;

// These four labels are hashed, signed or fed to the key derivation. Both ends must use identical
// text, otherwise signatures do not verify or the derived keys differ.
constexpr std::string_view kTranscriptLabel = "OTRS v1 transcript";
constexpr std::string_view kResponderLabel = "OTRS v1 responder";
constexpr std::string_view kInitiatorLabel = "OTRS v1 initiator";
constexpr std::string_view kKeysInfo = "OTRS v1 session keys";

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Point = std::array<std::uint8_t, crypto::kPointSize>;
using Transcript = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// The keys of one completed exchange.
struct SessionKeys {
    // One end's send key is the other end's receive key. The two directions never share a key, so
    // equal sequence numbers on both sides do not collide.
    std::array<std::uint8_t, kKeySize> send{};
    std::array<std::uint8_t, kKeySize> receive{};
    std::array<std::uint8_t, kSessionIDSize> id{};
    // Starts at 0, and the first message carries 1. After a restore it holds the reserved mark,
    // which may be higher than any number really sent.
    std::uint64_t sendSequence = 0;     // the last number sent
    std::uint64_t receiveSequence = 0;  // the last number opened
    // What the last serialization (or the restore) wrote for each: numbers sent up to
    // sendReserved are covered by it, and receiveSerialized is where its replay guard stands.
    // Kept in memory only.
    std::uint64_t sendReserved = 0;
    std::uint64_t receiveSerialized = 0;
    // SHA-256 of the reply (initiator) or confirm (responder) that finished the exchange, so that
    // the same packet arriving again is known for a repeat.
    std::optional<Digest> finishedBy;

    // Key sets are handed from pendingKeys to keys by pointer and not copied, so the key bytes
    // stay in one place and are wiped when the owning pointer lets go, for example when a restart
    // drops the old keys.
    ~SessionKeys() {
        OPENSSL_cleanse(send.data(), send.size());
        OPENSSL_cleanse(receive.data(), receive.size());
    }
};

// The numbers are written into serialized sessions, so existing values must keep their meaning.
enum class Pending : std::uint8_t {
    None = 0,
    AwaitingReply = 1,    // we sent a start
    AwaitingConfirm = 2,  // we answered a start
};

}  // namespace

struct Session::State {
    obrelle::FullIdentityRef own;
    obrelle::PublicIdentityRef peer;
    std::uint32_t flags = 0;
    // Encoded once in makeSession and then left unchanged. Both ends must hash the same bytes for
    // the same identity, or the signatures over the transcript fail.
    Value::Data ownPublic;  // serialized public identities, bound into every transcript
    Value::Data peerPublic;

    Pending pending = Pending::None;
    // AwaitingReply: our ephemeral key and nonce.
    Key ephemeral;
    // Whether this process sent the pending start. One read back from storage was sent by a
    // process that is gone: the peer may never have had it, so it claims no precedence.
    bool startSentHere = false;
    Point ephemeralPoint{};
    Nonce nonce{};
    // AwaitingConfirm: the exchange's transcript and the keys it gives once the initiator signs it.
    Transcript transcript{};
    // Must be set whenever pending is AwaitingConfirm: serialization dereferences it without a
    // check. These keys protect nothing until processConfirm moves them to keys.
    std::unique_ptr<SessionKeys> pendingKeys;

    // Null until an exchange completes. A responder may hold working keys here while a newer
    // exchange waits in pendingKeys, and messages continue on the old ones meanwhile.
    std::unique_ptr<SessionKeys> keys;

    // Our identity as serialized the last time, with the protection class it named: the session
    // is serialized after every message it protects or opens, and encoding the identity's
    // private keys costs far more than all the rest. Only the class of an identity can change.
    Value::Data ownSerialized;
    std::optional<CredentialProtectionClass> ownSerializedClass;

    // The cached encoding contains our private identity keys. The session keys are wiped by their
    // own destructor.
    ~State() { crypto::wipe(ownSerialized); }

    // Forgets the exchange under way but leaves keys alone, which is how a responder stays able to
    // talk during a new exchange. ephemeralPoint and nonce may keep old values; they were sent in
    // the open and are read only while pending is AwaitingReply. A caller that wants pendingKeys
    // must move them out first.
    void clearPending() {
        pending = Pending::None;
        ephemeral.reset();
        startSentHere = false;
        pendingKeys.reset();
        OPENSSL_cleanse(transcript.data(), transcript.size());
    }
};

namespace {

// Accepts 0, 0x2, 0x8 and 0xA; a value such as 0x1 or 0x12 is refused because it has a bit outside
// the daemon mask.
bool validFlags(std::uint32_t flags) {
    return (flags & ~kOTRSessionFlagsDaemon) == 0;
}

// Hashes the exchange in a fixed order, initiator before responder, whichever side is computing.
// The side that started passes weInitiated as true and the other passes false, so both arrive at
// the same 32 bytes.
Transcript transcriptOf(const Session::State& state, bool weInitiated,
                        std::span<const std::uint8_t> initiatorPoint,
                        std::span<const std::uint8_t> initiatorNonce,
                        std::span<const std::uint8_t> responderPoint,
                        std::span<const std::uint8_t> responderNonce) {
    const Value::Data& initiator = weInitiated ? state.ownPublic : state.peerPublic;
    const Value::Data& responder = weInitiated ? state.peerPublic : state.ownPublic;
    Value::Data bytes;
    crypto::appendBytes(bytes, bytesOf(kTranscriptLabel));
    // Flags do not travel in any packet, but since they are hashed here, two ends created with
    // different flags compute different transcripts and the initiator refuses the reply with
    // kOTRStatusAuthentication.
    crypto::appendU32(bytes, state.flags);
    crypto::appendField(bytes, initiator);
    crypto::appendField(bytes, responder);
    crypto::appendBytes(bytes, initiatorPoint);
    crypto::appendBytes(bytes, initiatorNonce);
    crypto::appendBytes(bytes, responderPoint);
    crypto::appendBytes(bytes, responderNonce);
    return crypto::sha256(bytes);
}

// Puts the role in front of the transcript before signing. Both sides sign the same transcript,
// and without the label a responder's signature could be sent back as the initiator's.
Value::Data labelled(std::string_view label, const Transcript& transcript) {
    Value::Data bytes(label.begin(), label.end());
    crypto::appendBytes(bytes, transcript);
    return bytes;
}

// Turns the two ephemeral keys into a key set with both counters at 0, or gives null when the key
// agreement or HKDF fails. The transcript goes into HKDF too, so the keys belong to this one
// exchange even apart from the ephemeral secrets.
std::unique_ptr<SessionKeys> deriveKeys(EVP_PKEY* ownEphemeral, EVP_PKEY* peerEphemeral,
                                        const Transcript& transcript, bool weInitiated) {
    auto shared = crypto::deriveShared(ownEphemeral, peerEphemeral);
    if (!shared)
        return nullptr;
    // With 32-byte AES-256 keys this is 72 bytes: 0 to 31 protect initiator to responder, 32 to 63
    // the other way, and 64 to 71 are the session id. The initiator therefore sends with the first
    // part and the responder receives with it.
    std::array<std::uint8_t, 2 * kKeySize + kSessionIDSize> material{};
    const bool ok = crypto::hkdf(*shared, transcript, bytesOf(kKeysInfo), material);
    crypto::wipe(*shared);
    if (!ok)
        return nullptr;
    auto keys = std::make_unique<SessionKeys>();
    const auto* initiatorToResponder = material.data();
    const auto* responderToInitiator = material.data() + kKeySize;
    std::copy_n(weInitiated ? initiatorToResponder : responderToInitiator, kKeySize, keys->send.begin());
    std::copy_n(weInitiated ? responderToInitiator : initiatorToResponder, kKeySize, keys->receive.begin());
    std::copy_n(material.data() + 2 * kKeySize, kSessionIDSize, keys->id.begin());
    OPENSSL_cleanse(material.data(), material.size());
    return keys;
}

// Shared by start and restart. Everything that can fail runs before the state is touched, so an
// error leaves keys and any pending exchange in place. A plain start on a session without keys may
// be repeated: it replaces the earlier pending start, whose reply will then no longer verify.
OTRStatus appendStart(Session& session, Value::Data& out, bool restart) {
    std::lock_guard lock(session.lock());
    Session::State& state = session.state();
    if (!restart && state.keys)
        return kOTRStatusParam;
    Key ephemeral = crypto::generateKey();
    auto point = ephemeral ? crypto::publicPoint(ephemeral.get()) : std::nullopt;
    Nonce nonce{};
    if (!point || !crypto::randomBytes(nonce))
        return kOTRStatusCrypto;
    // A restart means the peer is to agree on new keys: the old ones are not used again.
    state.keys.reset();
    state.clearPending();
    state.pending = Pending::AwaitingReply;
    // Lets this start claim precedence in processStart if the peer's own start crosses it on the
    // link.
    state.startSentHere = true;
    state.ephemeral = std::move(ephemeral);
    state.ephemeralPoint = *point;
    state.nonce = nonce;
    out.push_back(kPacketVersion);
    out.push_back(restart ? kPacketRestart : kPacketStart);
    crypto::appendBytes(out, *point);
    crypto::appendBytes(out, nonce);
    return kOTRStatusSuccess;
}

// The responder's side of a start: a fresh ephemeral key, the transcript signed, keys held back
// until the initiator signs too.
OTRStatus processStart(Session::State& state, crypto::Reader& reader, Value::Data& reply) {
    auto theirPoint = reader.bytes(crypto::kPointSize);
    auto theirNonce = reader.bytes(kNonceSize);
    if (!theirPoint || !theirNonce || !reader.atEnd())
        return kOTRStatusMalformed;
    Key theirKey = crypto::keyFromPublicPoint(*theirPoint);
    if (!theirKey)
        return kOTRStatusMalformed;
    // Example: if the first differing byte is 0x10 in their point and 0x9f in ours, theirs is
    // smaller, so we return success with no reply and go on waiting. The peer makes the same
    // comparison, finds our point larger and answers it. Both ends must compare the same way, or
    // both would answer or both would wait.
    if (state.pending == Pending::AwaitingReply && state.startSentHere &&
        std::lexicographical_compare(theirPoint->begin(), theirPoint->end(), state.ephemeralPoint.begin(),
                                     state.ephemeralPoint.end())) {
        // Both sides started: ours wins, and the peer answers it.
        return kOTRStatusSuccess;
    }
    // The ephemeral private key is a local and is released on return. Only the keys derived from
    // it are kept, so a pending confirm needs no private key in storage.
    Key ephemeral = crypto::generateKey();
    auto point = ephemeral ? crypto::publicPoint(ephemeral.get()) : std::nullopt;
    Nonce nonce{};
    if (!point || !crypto::randomBytes(nonce))
        return kOTRStatusCrypto;
    const Transcript transcript = transcriptOf(state, false, *theirPoint, *theirNonce, *point, nonce);
    auto keys = deriveKeys(ephemeral.get(), theirKey.get(), transcript, false);
    auto signature = crypto::sign(state.own->keys().signing.get(), labelled(kResponderLabel, transcript));
    if (!keys || !signature || signature->size() > kMaxSignatureSize)
        return kOTRStatusCrypto;
    // Reached only once the answer is certain to be built. This also gives up a start of our own
    // that lost the comparison, or an earlier exchange still waiting for its confirm; installed
    // keys stay until the confirm verifies.
    state.clearPending();
    state.pending = Pending::AwaitingConfirm;
    state.transcript = transcript;
    state.pendingKeys = std::move(keys);
    reply.push_back(kPacketVersion);
    reply.push_back(kPacketReply);
    crypto::appendBytes(reply, *point);
    crypto::appendBytes(reply, nonce);
    crypto::appendField(reply, *signature);
    return kOTRStatusSuccess;
}

// The initiator's side of the reply: check the responder's signature, take the keys, sign.
OTRStatus processReply(Session::State& state, crypto::Reader& reader, Value::Data& reply) {
    auto theirPoint = reader.bytes(crypto::kPointSize);
    auto theirNonce = reader.bytes(kNonceSize);
    auto signature = reader.field(kMaxSignatureSize);
    if (!theirPoint || !theirNonce || !signature || !reader.atEnd())
        return kOTRStatusMalformed;
    // Checked after parsing, so a badly formed reply gives kOTRStatusMalformed in any state and
    // only a well-formed one that nobody asked for gives kOTRStatusParam.
    if (state.pending != Pending::AwaitingReply)
        return kOTRStatusParam;
    Key theirKey = crypto::keyFromPublicPoint(*theirPoint);
    if (!theirKey)
        return kOTRStatusMalformed;
    const Transcript transcript =
        transcriptOf(state, true, state.ephemeralPoint, state.nonce, *theirPoint, *theirNonce);
    // Our point and nonce are part of the transcript, so a reply to an earlier start fails here.
    // The failure leaves the pending start untouched, and the right reply can still complete it.
    if (!crypto::verify(state.peer->keys().signing.get(), labelled(kResponderLabel, transcript), *signature))
        return kOTRStatusAuthentication;
    auto keys = deriveKeys(state.ephemeral.get(), theirKey.get(), transcript, true);
    auto ownSignature = crypto::sign(state.own->keys().signing.get(), labelled(kInitiatorLabel, transcript));
    if (!keys || !ownSignature || ownSignature->size() > kMaxSignatureSize)
        return kOTRStatusCrypto;
    // The initiator is ready from here on, while the responder becomes ready only when the confirm
    // arrives. A message that overtakes the confirm is refused there: kOTRStatusNotReady without
    // keys, or kOTRStatusAuthentication if older keys with another session id are still in use.
    state.clearPending();
    state.keys = std::move(keys);
    reply.push_back(kPacketVersion);
    reply.push_back(kPacketConfirm);
    crypto::appendField(reply, *ownSignature);
    return kOTRStatusSuccess;
}

// The responder's last step: the initiator signed the same transcript, so the held keys are good.
OTRStatus processConfirm(Session::State& state, crypto::Reader& reader) {
    auto signature = reader.field(kMaxSignatureSize);
    if (!signature || !reader.atEnd())
        return kOTRStatusMalformed;
    if (state.pending != Pending::AwaitingConfirm)
        return kOTRStatusParam;
    if (!crypto::verify(state.peer->keys().signing.get(), labelled(kInitiatorLabel, state.transcript),
                        *signature))
        return kOTRStatusAuthentication;
    // Taken out before clearPending, which would otherwise destroy them. Assigning to keys
    // afterwards wipes and replaces any older set.
    auto keys = std::move(state.pendingKeys);
    state.clearPending();
    state.keys = std::move(keys);
    return kOTRStatusSuccess;
}

// The send number written is a mark no number sent reaches: the last mark while the numbers sent
// stay within it, else kOTRSendSequenceReservation past the last one sent. A session restored from
// this form goes on above the mark, so it never sends a number the peer has seen.
void appendKeys(Value::Data& out, SessionKeys& keys) {
    // Example: after message 1 on new keys the mark is 0, so 1 + 4096 = 4097 is written. Messages
    // 2 to 4097 leave the mark unchanged, and 4098 moves it to 8194. Near the top of the range the
    // mark stops at UINT64_MAX instead of wrapping, and a session restored from that refuses to
    // send. Keys that have sent nothing write 0.
    const std::uint64_t reserved = keys.sendSequence <= keys.sendReserved ? keys.sendReserved
                                   : keys.sendSequence > UINT64_MAX - kOTRSendSequenceReservation
                                       ? UINT64_MAX
                                       : keys.sendSequence + kOTRSendSequenceReservation;
    crypto::appendBytes(out, keys.send);
    crypto::appendBytes(out, keys.receive);
    crypto::appendBytes(out, keys.id);
    crypto::appendU64(out, reserved);
    crypto::appendU64(out, keys.receiveSequence);
    // Records what the form now covers, which OTRSessionSerializationNeed compares against. The
    // serialized bytes must therefore really be stored: a caller that drops them gets no second
    // request for the same numbers.
    keys.sendReserved = reserved;
    keys.receiveSerialized = keys.receiveSequence;
}

std::unique_ptr<SessionKeys> readKeys(crypto::Reader& reader) {
    auto send = reader.bytes(kKeySize);
    auto receive = reader.bytes(kKeySize);
    auto id = reader.bytes(kSessionIDSize);
    auto sent = reader.u64();
    auto received = reader.u64();
    if (!send || !receive || !id || !sent || !received)
        return nullptr;
    auto keys = std::make_unique<SessionKeys>();
    std::copy(send->begin(), send->end(), keys->send.begin());
    std::copy(receive->begin(), receive->end(), keys->receive.begin());
    std::copy(id->begin(), id->end(), keys->id.begin());
    // Sending resumes above the stored mark. With 4097 stored, the next message is 4098, which is
    // past sendReserved, so a new serialization is asked for before it leaves.
    keys->sendSequence = *sent;
    keys->receiveSequence = *received;
    keys->sendReserved = *sent;
    keys->receiveSerialized = *received;
    return keys;
}

std::optional<Value::Data> publicBytes(const obrelle::PublicIdentity& identity) {
    Value::Data out;
    if (!obrelle::appendPublicSerialization(identity, out))
        return std::nullopt;
    return out;
}

// Whether the packet is the reply or confirm that finished the exchange whose keys are in use.
bool repeatsFinishedExchange(const Session::State& state, std::span<const std::uint8_t> packet) {
    if (packet.size() < 2 || packet[0] != kPacketVersion ||
        (packet[1] != kPacketReply && packet[1] != kPacketConfirm))
        return false;
    return state.keys && state.keys->finishedBy && *state.keys->finishedBy == crypto::sha256(packet);
}

Error sessionError(std::int64_t code, const char* what) {
    return Error::withDescription(obrelle::kObrelleErrorDomain, code, std::string("OTR session: ") + what);
}

// Common ground of new and restored sessions, so both pass the same identity and flag checks and
// get freshly encoded public identities. The result has no keys and no exchange under way.
Result<SessionRef> makeSession(obrelle::FullIdentityRef own, obrelle::PublicIdentityRef peer,
                               std::uint32_t flags) {
    if (!own || !peer)
        return sessionError(obrelle::kObrelleErrorMalformed, "an identity is missing");
    if (!validFlags(flags))
        return sessionError(obrelle::kObrelleErrorMalformed, "unknown flags");
    auto ownPublicIdentity = obrelle::copyPublicIdentity(*own);
    if (!ownPublicIdentity)
        return ownPublicIdentity.error();
    auto ownPublic = publicBytes(**ownPublicIdentity);
    auto peerPublic = publicBytes(*peer);
    if (!ownPublic || !peerPublic)
        return sessionError(obrelle::kObrelleErrorCrypto, "could not encode the identities");
    auto state = std::make_unique<Session::State>();
    state->own = std::move(own);
    state->peer = std::move(peer);
    state->flags = flags;
    state->ownPublic = std::move(*ownPublic);
    state->peerPublic = std::move(*peerPublic);
    return std::make_shared<Session>(std::move(state));
}

}  // namespace

Session::Session(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Session::~Session() = default;

// Takes the lock, which is not recursive, so it must not be called by code that already holds it.
std::string Session::description() const {
    std::lock_guard lock(m_lock);
    const char* pending = m_state->pending == Pending::AwaitingReply     ? " awaiting reply"
                          : m_state->pending == Pending::AwaitingConfirm ? " awaiting confirmation"
                                                                         : "";
    return format("<OTRSession %p%s%s>", static_cast<const void*>(this),
                  m_state->keys ? " ready" : " not ready", pending);
}

Result<SessionRef> OTRSessionCreate(obrelle::FullIdentityRef own, obrelle::PublicIdentityRef peer,
                                    std::uint32_t flags) {
    return makeSession(std::move(own), std::move(peer), flags);
}

OTRStatus OTRSessionAppendStartPacket(Session& session, Value::Data& out) {
    return appendStart(session, out, false);
}

OTRStatus OTRSessionAppendRestartPacket(Session& session, Value::Data& out) {
    return appendStart(session, out, true);
}

OTRStatus OTRSessionProcessPacket(Session& session, std::span<const std::uint8_t> packet,
                                  Value::Data& reply) {
    std::lock_guard lock(session.lock());
    crypto::Reader reader(packet);
    auto version = reader.u8();
    auto type = reader.u8();
    if (!version || !type || *version != kPacketVersion)
        return kOTRStatusMalformed;
    // The link may deliver the exchange's last packet twice: the keys it gave stay, nothing to say.
    if (repeatsFinishedExchange(session.state(), packet))
        return kOTRStatusSuccess;
    // Built apart so that a failure leaves `reply` as it was.
    Value::Data answer;
    OTRStatus status = kOTRStatusMalformed;
    switch (*type) {
        case kPacketStart:
        case kPacketRestart:
            status = processStart(session.state(), reader, answer);
            break;
        case kPacketReply:
            status = processReply(session.state(), reader, answer);
            break;
        case kPacketConfirm:
            status = processConfirm(session.state(), reader);
            break;
        default:
            // Messages are opened with OTRSessionVerifyAndExposeMessage, not here.
            return kOTRStatusMalformed;
    }
    if (status != kOTRStatusSuccess)
        return status;
    // The handler has just installed a new key set, so the digest is attached to those keys and
    // not to the ones they replaced.
    if ((*type == kPacketReply || *type == kPacketConfirm) && session.state().keys)
        session.state().keys->finishedBy = crypto::sha256(packet);
    reply.insert(reply.end(), answer.begin(), answer.end());
    return status;
}

bool OTRSessionIsRepeatOfFinishedExchange(const Session& session, std::span<const std::uint8_t> packet) {
    std::lock_guard lock(session.lock());
    return repeatsFinishedExchange(session.state(), packet);
}

bool OTRSessionIsReadyForMessages(const Session& session) {
    std::lock_guard lock(session.lock());
    return session.state().keys != nullptr;
}

// BeforeSending is tested first because it is the stricter need, and one new serialization settles
// both. Example: with sendReserved at 4097, a sendSequence of 4097 is covered and 4098 is not.
OTRSerializationNeed OTRSessionSerializationNeed(const Session& session) {
    std::lock_guard lock(session.lock());
    const SessionKeys* keys = session.state().keys.get();
    if (!keys)
        return OTRSerializationNeed::None;
    if (keys->sendSequence > keys->sendReserved)
        return OTRSerializationNeed::BeforeSending;
    if (keys->receiveSequence != keys->receiveSerialized)
        return OTRSerializationNeed::Soon;
    return OTRSerializationNeed::None;
}

// Although the session is const, this refreshes the cached identity and moves the marks in the key
// sets. All steps that report failure come before the first appendKeys, so a failed call does not
// claim that numbers are covered.
OTRStatus OTRSessionAppendSerialization(const Session& session, Value::Data& out) {
    std::lock_guard lock(session.lock());
    Session::State& state = session.state();
    Value::Data bytes(kSerializationMagic.begin(), kSerializationMagic.end());
    bytes.push_back(kSerializationVersion);
    crypto::appendU32(bytes, state.flags);
    // An empty class also counts as different, so the first call encodes the identity. If encoding
    // fails the class stays empty, this call reports kOTRStatusCrypto and the next one tries
    // again.
    if (const auto protection = state.own->protectionClass(); state.ownSerializedClass != protection) {
        crypto::wipe(state.ownSerialized);
        state.ownSerializedClass.reset();
        if (obrelle::appendSerialization(*state.own, state.ownSerialized))
            state.ownSerializedClass = protection;
    }
    const bool ownOK = state.ownSerializedClass && state.ownSerialized.size() <= kMaxIdentitySize &&
                       crypto::appendField(bytes, state.ownSerialized);
    if (!ownOK || state.peerPublic.size() > kMaxIdentitySize ||
        !crypto::appendField(bytes, state.peerPublic)) {
        // The buffer already holds our private identity, so it is wiped on the failing paths as
        // well as after the copy into out.
        crypto::wipe(bytes);
        return kOTRStatusCrypto;
    }
    bytes.push_back(static_cast<std::uint8_t>(state.pending));
    if (state.pending == Pending::AwaitingReply) {
        auto der = crypto::privateKeyDER(state.ephemeral.get());
        const bool ok = der && der->size() <= kMaxEphemeralSize && crypto::appendField(bytes, *der);
        if (der)
            crypto::wipe(*der);
        if (!ok) {
            crypto::wipe(bytes);
            return kOTRStatusCrypto;
        }
        crypto::appendBytes(bytes, state.nonce);
    } else if (state.pending == Pending::AwaitingConfirm) {
        crypto::appendBytes(bytes, state.transcript);
        appendKeys(bytes, *state.pendingKeys);
    }
    bytes.push_back(state.keys ? 1 : 0);
    if (state.keys) {
        appendKeys(bytes, *state.keys);
        bytes.push_back(state.keys->finishedBy ? 1 : 0);
        if (state.keys->finishedBy)
            crypto::appendBytes(bytes, *state.keys->finishedBy);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    crypto::wipe(bytes);
    return kOTRStatusSuccess;
}

// Reads the fields in the order OTRSessionAppendSerialization writes them. Whatever goes wrong,
// the caller gets the same malformed error. The state is filled without the lock because no other
// thread can know the session yet.
Result<SessionRef> OTRSessionCreateFromData(std::span<const std::uint8_t> bytes) {
    const Error malformed = sessionError(obrelle::kObrelleErrorMalformed, "malformed serialized session");
    crypto::Reader reader(bytes);
    auto magic = reader.bytes(kSerializationMagic.size());
    if (!magic || !std::equal(magic->begin(), magic->end(), kSerializationMagic.begin()))
        return malformed;
    const auto version = reader.u8();
    // An empty version, from input that ended early, compares unequal to both constants and is
    // refused here too.
    if (version != kSerializationVersion && version != kSerializationVersionWithoutFinish)
        return malformed;
    auto flags = reader.u32();
    auto ownBytes = reader.field(kMaxIdentitySize);
    auto peerBytes = reader.field(kMaxIdentitySize);
    if (!flags || !ownBytes || !peerBytes)
        return malformed;
    auto own = obrelle::fullIdentityFromData(*ownBytes);
    auto peer = obrelle::publicIdentityFromData(*peerBytes);
    if (!own || !peer)
        return malformed;
    auto session = makeSession(*own, *peer, *flags);
    if (!session)
        return malformed;
    Session::State& state = (*session)->state();
    auto pending = reader.u8();
    if (!pending)
        return malformed;
    switch (*pending) {
        case static_cast<std::uint8_t>(Pending::None):
            break;
        case static_cast<std::uint8_t>(Pending::AwaitingReply): {
            auto der = reader.field(kMaxEphemeralSize);
            auto nonce = reader.bytes(kNonceSize);
            if (!der || !nonce)
                return malformed;
            state.ephemeral = crypto::keyFromPrivateDER(*der);
            auto point = state.ephemeral ? crypto::publicPoint(state.ephemeral.get()) : std::nullopt;
            if (!point)
                return malformed;
            state.ephemeralPoint = *point;
            std::copy(nonce->begin(), nonce->end(), state.nonce.begin());
            // startSentHere stays false, so a start from the peer is answered whatever the order
            // of the keys. A late reply to the stored start can still complete, since the private
            // key and nonce are back.
            state.pending = Pending::AwaitingReply;
            break;
        }
        case static_cast<std::uint8_t>(Pending::AwaitingConfirm): {
            auto transcript = reader.bytes(state.transcript.size());
            if (!transcript)
                return malformed;
            std::copy(transcript->begin(), transcript->end(), state.transcript.begin());
            state.pendingKeys = readKeys(reader);
            if (!state.pendingKeys)
                return malformed;
            state.pending = Pending::AwaitingConfirm;
            break;
        }
        default:
            return malformed;
    }
    auto hasKeys = reader.u8();
    if (!hasKeys || *hasKeys > 1)
        return malformed;
    if (*hasKeys == 1) {
        state.keys = readKeys(reader);
        if (!state.keys)
            return malformed;
        // Version 1 ends after the keys. Such a session loads without a digest, so it does not
        // recognise a repeat of the packet that finished its exchange.
        if (version == kSerializationVersion) {
            auto hasFinish = reader.u8();
            if (!hasFinish || *hasFinish > 1)
                return malformed;
            if (*hasFinish == 1) {
                auto digest = reader.bytes(Digest().size());
                if (!digest)
                    return malformed;
                state.keys->finishedBy.emplace();
                std::copy(digest->begin(), digest->end(), state.keys->finishedBy->begin());
            }
        }
    }
    // Leftover bytes mean the layout was not what we took it for, so the whole form is refused.
    if (!reader.atEnd())
        return malformed;
    return session;
}

OTRStatus OTRSessionSignAndProtectMessage(Session& session, std::span<const std::uint8_t> message,
                                          Value::Data& out) {
    std::lock_guard lock(session.lock());
    SessionKeys* keys = session.state().keys.get();
    if (!keys)
        return kOTRStatusNotReady;
    // Adding 1 would wrap to 0, a number the peer refuses. The session stays unable to send until
    // an exchange gives new keys.
    if (keys->sendSequence == UINT64_MAX)
        return kOTRStatusNotReady;
    const std::uint64_t sequence = keys->sendSequence + 1;
    Value::Data sealed;
    sealed.push_back(kPacketVersion);
    sealed.push_back(kPacketMessage);
    crypto::appendBytes(sealed, keys->id);
    crypto::appendU64(sealed, sequence);
    // A random nonce rather than the sequence number: a session restored from an older
    // serialization sends numbers again, and must not reuse a nonce under the same key.
    std::array<std::uint8_t, crypto::kGCMNonceSize> nonce{};
    if (!crypto::randomBytes(nonce))
        return kOTRStatusCrypto;
    crypto::appendBytes(sealed, nonce);
    // A separate copy, because sealGCM receives sealed as its output while it reads the header,
    // and a view into a growing buffer could be left dangling.
    const Value::Data header = sealed;
    if (!crypto::sealGCM(keys->send, nonce, header, message, sealed))
        return kOTRStatusCrypto;
    // Advanced only after sealing worked, so a failure uses up no number. The caller then has to
    // ask OTRSessionSerializationNeed before it lets the message leave.
    keys->sendSequence = sequence;
    out.insert(out.end(), sealed.begin(), sealed.end());
    return kOTRStatusSuccess;
}

OTRStatus OTRSessionVerifyAndExposeMessage(Session& session, std::span<const std::uint8_t> protectedMessage,
                                           Value::Data& out) {
    std::lock_guard lock(session.lock());
    // An empty message is valid and is exactly header plus tag long. The check also makes the two
    // index reads and the later split at kMessageHeaderSize stay in range.
    if (protectedMessage.size() < kMessageHeaderSize + crypto::kGCMTagSize ||
        protectedMessage[0] != kPacketVersion || protectedMessage[1] != kPacketMessage)
        return kOTRStatusMalformed;
    SessionKeys* keys = session.state().keys.get();
    if (!keys)
        return kOTRStatusNotReady;
    crypto::Reader reader(protectedMessage.subspan(2));
    auto id = reader.bytes(kSessionIDSize);
    auto sequence = reader.u64();
    auto nonce = reader.bytes(crypto::kGCMNonceSize);
    if (!id || !sequence || !nonce)
        return kOTRStatusMalformed;
    // Catches messages sealed under other keys, such as those sent before a restart, before any
    // decryption is tried.
    if (!std::equal(id->begin(), id->end(), keys->id.begin()))
        return kOTRStatusAuthentication;
    // Gaps are allowed but going back is not: after 7, number 9 opens, and 8 arriving later is
    // refused as a replay.
    if (*sequence <= keys->receiveSequence)
        return kOTRStatusReplay;
    Value::Data plain;
    if (!crypto::openGCM(
            keys->receive, std::span<const std::uint8_t, crypto::kGCMNonceSize>(nonce->data(), nonce->size()),
            protectedMessage.first(kMessageHeaderSize), protectedMessage.subspan(kMessageHeaderSize), plain))
        return kOTRStatusAuthentication;
    // Moved only after the tag verified. The sequence number is part of the authenticated header,
    // so an altered number fails in openGCM and cannot push the counter up and shut out later
    // genuine messages.
    keys->receiveSequence = *sequence;
    out.insert(out.end(), plain.begin(), plain.end());
    crypto::wipe(plain);
    return kOTRStatusSuccess;
}

}  // namespace svx::platform::otr
