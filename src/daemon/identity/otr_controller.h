// The OTR controller: the single owner of the OTR sessions between this device and its paired
// device, one session per OTR token. It keeps the live sessions in a cache (restoring them from the
// OTR key storage), negotiates them with the paired device over the local link, tracks each
// token's negotiation in a record with its 30-second time-out and a negotiation count that lets a
// side ignore stale replies, tells the local link's connections when a negotiation completes or
// times out (one callback of each kind per message priority, run on the daemon's priority queue of
// that priority), suspends negotiations that cannot go on and resumes them on request.
//
// Negotiation packets are outside input: the OTR session layer checks them, and a failure only
// removes the token's session and starts again. The last packet of a finished exchange delivered
// again is ignored: the session, its record and its stored key stay, and nothing is answered. A failure that
// repeats restarts after a growing delay, and after kSVXOTRMaxConsecutiveNegotiationFailures in a row the
// token is suspended until a resume or a completed negotiation, so a peer or link that always fails cannot
// keep both sides negotiating for ever.
//
// Locks: the record lock (a plain mutex) guards the records, both callback maps and the failure
// counts; the storage lock (recursive) guards the session cache. The order is always the storage
// lock first, then the record lock or the key storage's lock. No hook is called with the record
// lock held. Negotiation steps run on the encryption queue of the token's priority, so those of
// one priority never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "daemon/identity/otr_session_info.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/obrelle.h"
#include "platform/otr_session.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonPriorityQueueController;
class SVXEncryptionController;
class SVXOTRKeyStorage;
class SVXPairingManager;

// Test results of a negotiation a test asked for.
inline constexpr std::uint8_t kSVXOTRTestResultReady = 1;
inline constexpr std::uint8_t kSVXOTRTestResultNoSession = 2;
inline constexpr std::uint8_t kSVXOTRTestResultNoPublicKey = 3;
// The test callback's error for results 2 and 3 (codes 0 and 1).
inline constexpr const char* kSVXOTRErrorDomain = "SVXOTR";
// What a start's error handler is called with: the session's data-protection class is unavailable.
inline constexpr std::int64_t kSVXOTRStartErrorClassUnavailable = 1;
// The flags every session is created with.
inline constexpr std::uint32_t kSVXOTRSessionCreationFlags = 10;
// Bit 31 of a negotiation count on the wire marks the initiator's packets.
inline constexpr std::uint32_t kSVXOTRInitiatorBit = 0x80000000u;
inline constexpr std::uint32_t kSVXOTRNegotiationResultCompleted = 0;
// The bound on failing negotiations: restarts wait 1 s, 2 s, 4 s ... and the failure of this
// number in a row suspends the token.
inline constexpr unsigned kSVXOTRMaxConsecutiveNegotiationFailures = 5;
inline constexpr double kSVXOTRRenegotiationBaseDelay = 1.0;

class SVXOTRController : public std::enable_shared_from_this<SVXOTRController> {
  public:
    using Data = platform::Value::Data;
    using Session = platform::otr::SessionRef;
    // A session callback: the token.
    using SessionBlock = std::function<void(const std::string& token)>;
    using TestBlock = SVXOTRSessionInfo::TestBlock;
    // A start's error handler: kSVXOTRStartErrorClassUnavailable.
    using ErrorHandler = std::function<void(std::int64_t error)>;

    struct Collaborators {
        // Where the serialized sessions are kept.
        std::function<SVXOTRKeyStorage&()> keyStorage;
        // The encryption queues negotiations run on.
        SVXEncryptionController* encryptionController = nullptr;
        // The daemon's priority queues the session callbacks run on.
        SVXDaemonPriorityQueueController* priorityQueues = nullptr;
        // The paired device's public keys.
        SVXPairingManager* pairingManager = nullptr;
        // The data-protection class of the service whose push topic this is; none when no service
        // has it.
        std::function<std::optional<std::uint32_t>(std::string_view pushTopic)>
            dataProtectionClassForPushTopic;
        // The newest own full identity of a class (1 A, 0 C, any other D); none when there is none.
        std::function<platform::obrelle::FullIdentityRef(std::uint32_t dataProtectionClass)>
            latestFullIdentityForDataProtectionClass;
        // A peer's public identity from its published bytes. Empty: the library lacks it.
        std::function<platform::Result<platform::obrelle::PublicIdentityRef>(std::span<const std::uint8_t>)>
            publicIdentityCreateFromData;
        // The OTR session calls.
        std::function<platform::Result<Session>(const platform::obrelle::FullIdentityRef& own,
                                                const platform::obrelle::PublicIdentityRef& peer,
                                                std::uint32_t flags)>
            createSession;
        std::function<platform::Result<Session>(std::span<const std::uint8_t>)>
            createSessionFromSerialization;
        std::function<int(const Session&, Data& out)> appendSerialization;
        std::function<int(const Session&, Data& out)> appendStartPacket;
        std::function<int(const Session&, Data& out)> appendRestartPacket;
        std::function<int(const Session&, std::span<const std::uint8_t> packet, Data& reply)> processPacket;
        std::function<bool(const Session&)> isReadyForMessages;
        // What the session's state asks of its stored form (platform/otr_session.h).
        std::function<platform::otr::OTRSerializationNeed(const Session&)> serializationNeed;
        // Whether a packet is the last one of the session's finished exchange, arriving again.
        std::function<bool(const Session&, std::span<const std::uint8_t> packet)> isRepeatOfFinishedExchange;
        // Sends a negotiation packet to the active paired device (the local link controller);
        // returns at once.
        std::function<void(const std::string& token, std::uint32_t negotiationCount, const Data& packet)>
            sendOTRNegotiationMessage;
        // The negotiation metric (topic, priority, duration in ms, result).
        std::function<void(const std::string& topic, std::int64_t priority, std::uint64_t duration,
                           std::uint32_t result)>
            OTRSessionNegotiation;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, keyStorage),
        SVX_NAMED_FIELD(Collaborators, encryptionController),
        SVX_NAMED_FIELD(Collaborators, priorityQueues),
        SVX_NAMED_FIELD(Collaborators, pairingManager),
        SVX_NAMED_FIELD(Collaborators, dataProtectionClassForPushTopic),
        SVX_NAMED_FIELD(Collaborators, latestFullIdentityForDataProtectionClass),
        SVX_NAMED_FIELD(Collaborators, publicIdentityCreateFromData),
        SVX_NAMED_FIELD(Collaborators, createSession),
        SVX_NAMED_FIELD(Collaborators, createSessionFromSerialization),
        SVX_NAMED_FIELD(Collaborators, appendSerialization),
        SVX_NAMED_FIELD(Collaborators, appendStartPacket),
        SVX_NAMED_FIELD(Collaborators, appendRestartPacket),
        SVX_NAMED_FIELD(Collaborators, processPacket),
        SVX_NAMED_FIELD(Collaborators, isReadyForMessages),
        SVX_NAMED_FIELD(Collaborators, serializationNeed),
        SVX_NAMED_FIELD(Collaborators, isRepeatOfFinishedExchange),
        SVX_NAMED_FIELD(Collaborators, sendOTRNegotiationMessage),
        SVX_NAMED_FIELD(Collaborators, OTRSessionNegotiation),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the shared key storage, encryption controller, priority queues, pairing
    // manager and service registry, the linked OTR and message-protection calls, the daemon's
    // metrics, and what the program installs below.
    static Collaborators sharedCollaborators();
    // The collaborators with the linked OTR session and message-protection calls filled in (the
    // public identity, the session creation, serialization, packets and readiness).
    static Collaborators withLinkedCalls(Collaborators collaborators);
    // The key manager and the local link controller live in libraries above this one: the program
    // installs the own-identity source and the packet sender. Until then there is no identity
    // (every negotiation is suspended) and packets go nowhere.
    static void setSharedFullIdentitySource(
        std::function<platform::obrelle::FullIdentityRef(std::uint32_t dataProtectionClass)> source);
    static void setSharedNegotiationSender(
        std::function<void(const std::string& token, std::uint32_t negotiationCount, const Data& packet)>
            sender);
    static bool hasSharedFullIdentitySource();
    static bool hasSharedNegotiationSender();

    static std::shared_ptr<SVXOTRController> create(Collaborators collaborators);
    // The single controller, made on first use with sharedCollaborators().
    static SVXOTRController& sharedInstance();
    ~SVXOTRController();
    SVXOTRController(const SVXOTRController&) = delete;
    SVXOTRController& operator=(const SVXOTRController&) = delete;

    // --- session callbacks ---
    // Type kSVXOTRSessionBlockTypeCompletion or kSVXOTRSessionBlockTypeTimeout; replaces the
    // earlier callback of that type and priority. No callback: nothing happens.
    void addOTRSessionBlock(std::uint8_t blockType, SessionBlock block, std::int32_t priority);
    // Runs the callback of that type for the token's priority with the token, later, on the
    // daemon's priority queue of that priority.
    void performOTRSessionBlock(std::uint8_t blockType, const std::string& token);

    // --- records ---
    void setupNewSessionInfoWithToken(const std::string& token);
    void setSessionReady(const std::string& token);
    void setSessionNegotiationStart(const std::string& token);
    void setSessionNegotiationComplete(const std::string& token);
    void suspendSessionNegotiation(const std::string& token);
    // The paired device's control channel was lost: what a negotiation in progress sent on it may
    // be lost with it, so each is suspended, to start again on the next channel rather than at its
    // time-out.
    void suspendSessionNegotiationsInProgress();
    // Every suspended record that is neither negotiating nor ready starts again with the default
    // paired device, with reset; it stays suspended until its start clears that.
    void resumeSessionNegotiation();
    // Drops every record (and so their timers); the cache and the key storage stay.
    void resetAllSessions();
    bool isSessionNegotiating(const std::string& token);
    bool isSessionReady(const std::string& token);
    // For state dumps and tests: whether the token's negotiation waits for a resume.
    bool isSessionSuspended(const std::string& token);
    std::uint32_t sessionNegotiationCount(const std::string& token);
    double sessionStartTimeWithToken(const std::string& token);

    // --- session cache ---
    // The cached session, else the one restored from the key storage (a stored key that does not
    // restore is removed); none for an empty token.
    Session copySessionForToken(const std::string& token);
    // Caches the session and stores its serialized form; a session that cannot be serialized is
    // dropped from the cache with its stored key. Whether it was stored.
    bool serializeSession(const Session& session, const std::string& token);
    // After a message was protected or opened with the session (its counters moved), only while
    // the cache still holds that session, so that a session dropped meanwhile (a reset, a new
    // negotiation) does not come back. What a restart needs is stored when it needs it: a send
    // number past those the stored form reserved is stored, and written, before the message that
    // carries it leaves (a restored session never sends a number twice, which the peer would
    // refuse); the replay guard of opened messages is brought up to date at the next save, so a
    // restart after that save refuses them again.
    void serializeSessionIfCached(const Session& session, const std::string& token);
    void removeAllCachedSessionsFromMainQueue();

    // --- test callbacks ---
    // Stores the callback in the token's record (made when missing), on the encryption queue.
    void setOTRTestBlockFromCompletionBlock(TestBlock block, const std::string& token);
    TestBlock copyOTRTestBlock(const std::string& token);

    // --- negotiation ---
    // A received negotiation packet (possibly empty) and its count; processed on the encryption
    // queue of the token's priority. Returns at once.
    void processNegotiationData(const Data& packet, const std::string& deviceUniqueID,
                                const std::string& token, std::uint32_t negotiationCount);
    // Starts or restarts the token's negotiation with the paired device unless it runs or, without
    // reset, is ready; on the encryption queue of the token's priority. Returns at once.
    void startOTRNegotiationWithDeviceIfNeeded(const std::string& deviceUniqueID, const std::string& token,
                                               bool reset, ErrorHandler errorHandler);
    // Whether the token has a session ready for messages; waits for the token's encryption queue.
    bool hasMessagableOTRSessionForToken(const std::string& token);

    // The paired device's public identity of the class (1 A, 0 C, any other D), or none.
    platform::obrelle::PublicIdentityRef copyPairedDevicePublicIdentityWithDataProtectionClass(
        std::uint32_t dataProtectionClass);

  private:
    explicit SVXOTRController(Collaborators collaborators);

    // A new record whose time-out reaches this controller; the record lock is held.
    std::shared_ptr<SVXOTRSessionInfo> makeRecordLocked(const std::string& token);
    std::shared_ptr<SVXOTRSessionInfo> recordLocked(const std::string& token) const;

    Session cachedSessionForToken(const std::string& token);
    void cacheSession(const Session& session, const std::string& token);
    void reportOTRTestResult(const std::string& token, double setupTime, std::uint8_t result);

    // The token's data-protection class and own full identity, or none (logged; without an
    // identity the record is reset and suspended).
    struct TokenIdentity {
        std::uint32_t dataProtectionClass = 0;
        platform::obrelle::FullIdentityRef own;
    };
    std::optional<TokenIdentity> identityForToken(const std::string& token);

    void onQueueStartOTRNegotiationWithDeviceIfNeeded(const std::string& deviceUniqueID,
                                                      const std::string& token, bool reset,
                                                      const ErrorHandler& errorHandler);
    void kickoffOTRNegotiationWithDevice(const std::string& deviceUniqueID, const std::string& token,
                                         const Data& negotiationData);
    void onQueueProcessNegotiationData(const Data& packet, const std::string& deviceUniqueID,
                                       const std::string& token, std::uint32_t negotiationCount);
    void completeNegotiation(const std::string& token, const Session& session);
    // A failed negotiation starts again with reset, after a delay that grows with each failure in
    // a row; the failure that reaches the bound suspends the token instead.
    void renegotiate(const std::string& deviceUniqueID, const std::string& token);

    SVXOTRKeyStorage& keyStorage() const { return m_collaborators.keyStorage(); }
    bool isReady(const Session& session) const;

    const Collaborators m_collaborators;

    std::recursive_mutex m_storageLock;
    std::map<std::string, Session, std::less<>> m_sessionStorage;  // by token; m_storageLock

    // The record lock; also the records' own (their time-out takes it).
    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<SVXOTRSessionInfo>, std::less<>> m_sessionInfoToToken;
    std::map<std::int32_t, SessionBlock> m_priorityToCompletionBlocks;
    std::map<std::int32_t, SessionBlock> m_priorityToTimeoutBlocks;
    // Failed negotiations in a row, by token; gone after a completion or a resume.
    std::map<std::string, unsigned, std::less<>> m_negotiationFailures;
};
static_assert(std::tuple_size_v<decltype(SVXOTRController::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXOTRController::Collaborators>);

}  // namespace svx
