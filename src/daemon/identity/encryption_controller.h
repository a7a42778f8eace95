// The encryption controller: the daemon's message encryption and decryption, and the three serial
// encryption queues all message-protection and OTR work runs on, one per message priority (100
// sync, 300 urgent, 200 and every other value default). Work of different priorities runs in
// parallel, work of one priority in the order it was queued. No lock is taken here.
//
// Peer messages are protected and opened asynchronously: when no public key of the peer is stored
// the peer ID cache first runs an identity query; the completion reports on the main queue. The
// paired device's local link uses the synchronous operations, which wait for the queue. The
// controller keeps the public key store in step with the client data the peer ID cache learns.
//
// Each queue carries a marker: under the address of its priority's key string the queue-specific
// value 1. Code runs on a priority's queue exactly when that marker is visible where it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "daemon/identity/encryption_types.h"
#include "platform/aggregate_fields.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {

inline constexpr const char* kSVXEncryptionQueueSyncName = "_SVXEncryptionQueueSync";
inline constexpr const char* kSVXEncryptionQueueDefaultName = "_SVXEncryptionQueueDefault";
inline constexpr const char* kSVXEncryptionQueueUrgentName = "_SVXEncryptionQueueUrgent";
// The name both peer-ID-cache registrations are made under.
inline constexpr const char* kSVXEncryptionControllerToken = "kSVXEncryptionControllerToken";

class SVXEncryptionHelpers;
class SVXPeerIDManager;
class SVXPublicKeyStorage;

// (push token or none, encryption type, success, result or none, error; 0 on success).
using SVXEncryptionCompletion =
    std::function<void(const std::optional<platform::Value::Data>& token, std::int64_t encryptionType,
                       bool success, const std::optional<platform::Value::Data>& result, std::int32_t error)>;

class SVXEncryptionController {
  public:
    using Block = std::function<void()>;
    using Data = platform::Value::Data;

    struct Collaborators {
        // The peer ID cache (main queue only), the public key store and the encryption helpers.
        std::function<SVXPeerIDManager&()> peerIDManager;
        std::function<SVXPublicKeyStorage&()> publicKeyStorage;
        std::function<SVXEncryptionHelpers&()> encryptionHelpers;
        // Runs a work item on the main queue.
        std::function<void(std::function<void()>)> performOnMain;
        // The name of the client-data entry that holds a peer's public key.
        std::function<std::string()> identityClientInfoName;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, peerIDManager),
        SVX_NAMED_FIELD(Collaborators, publicKeyStorage),
        SVX_NAMED_FIELD(Collaborators, encryptionHelpers),
        SVX_NAMED_FIELD(Collaborators, performOnMain),
        SVX_NAMED_FIELD(Collaborators, identityClientInfoName),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's peer ID cache, key store, helpers and main queue.
    static Collaborators sharedCollaborators();

    // The marker keys: their addresses are the keys.
    static constexpr char kSyncContextKey[] = "_MessageEncryptionContextSync";
    static constexpr char kDefaultContextKey[] = "_MessageEncryptionContextDefault";
    static constexpr char kUrgentContextKey[] = "_MessageEncryptionContextUrgent";

    // Creates the sync, default and urgent encryption queues with their markers; nothing else: a
    // controller made so only runs work on its queues.
    SVXEncryptionController();
    // The queues, then the client-data and purge registrations with the peer ID cache, removed again
    // when the controller goes.
    explicit SVXEncryptionController(Collaborators collaborators);
    ~SVXEncryptionController();
    SVXEncryptionController(const SVXEncryptionController&) = delete;
    SVXEncryptionController& operator=(const SVXEncryptionController&) = delete;

    // The process's controller, created on first use and never destroyed.
    static SVXEncryptionController& sharedInstance();

    // Logs the wrong-thread warning group (with a backtrace) when the caller is not on the
    // priority's queue; the caller goes on either way.
    void checkThreadPriority(std::int64_t priority);
    // Runs the block later on the priority's queue; an empty block does nothing.
    void performBlock(Block block, std::int64_t priority);
    // With `waitUntilDone`: runs the block on the priority's queue and returns once it has run; at
    // once on the calling thread when the caller already is on that queue, so that encryption work
    // asking for more work of its own priority cannot wait on itself. Without: performBlock().
    void performBlock(Block block, bool waitUntilDone, std::int64_t priority);

    // The queue a priority's work runs on, and the address of its marker key.
    platform::Queue* queueForPriority(std::int64_t priority) const;
    static const void* specificForPriority(std::int64_t priority);
    // Whether the calling code runs on the priority's queue: its marker is visible.
    static bool isRunningOnPriority(std::int64_t priority);

    // --- peer messages (asynchronous) ---
    // Public/private protection of `data` for the destination device; queries the destination URI
    // first (for sending) when its key is not stored. A failure forgets the destination's peer
    // tokens before the completion runs, so that the next send queries anew.
    void encryptMessageData(const std::optional<Data>& data, const std::string& myURI,
                            const std::optional<Data>& myIdentity, const std::string& toURI,
                            const std::optional<Data>& toToken, const std::string& service,
                            std::int64_t priority, SVXEncryptionCompletion completion);
    // Opens `data` from the sender's device. Type 2 completes before returning, unchanged; OTR is
    // not opened here (error 120); a protected payload without the sender's token is refused
    // (error 200), since nothing could tell who sent it. Without the sender's key its peer tokens
    // are forgotten and its URI queried first.
    void decryptMessageData(const std::optional<Data>& data, const std::string& myURI,
                            const std::optional<Data>& myIdentity, const std::string& fromURI,
                            const std::optional<Data>& token, const std::string& service,
                            std::int64_t encryptionType, std::int64_t priority,
                            SVXEncryptionCompletion completion);

    // --- the paired device (synchronous) ---
    // The protected payload or none; `encryptionType` gets the type used. With no push token, OTR
    // token and device ID: none, error 250. Type 2 gives the payload back. `error` may be null.
    std::optional<Data> encryptMessageData(const std::optional<Data>& data,
                                           const std::optional<Data>& toToken, std::int64_t* encryptionType,
                                           const std::string& deviceID, std::int64_t priority,
                                           std::int32_t* error);
    std::optional<Data> encryptMessageData(const std::optional<Data>& data,
                                           const std::optional<Data>& toToken, const std::string& otrToken,
                                           const std::string& deviceID, std::int64_t* encryptionType,
                                           std::int64_t priority, std::int32_t* error);
    std::optional<Data> decryptMessageData(const std::optional<Data>& data,
                                           const std::optional<Data>& fromToken, std::int64_t encryptionType,
                                           const std::string& deviceID, std::int64_t priority,
                                           std::int32_t* error);
    std::optional<Data> decryptMessageData(const std::optional<Data>& data,
                                           const std::optional<Data>& fromToken, const std::string& otrToken,
                                           const std::string& deviceID, std::int64_t encryptionType,
                                           std::int64_t priority, std::int32_t* error);

    // --- error notes: the helpers' framed report, written from the default queue ---
    void noteDecryptionErrorForToken(const std::optional<Data>& token, const std::string& forURI,
                                     const std::string& fromURI, const std::string& forService,
                                     const std::optional<Data>& messageData, std::int64_t type);
    void noteEncryptionErrorForToken(const std::optional<Data>& token, const std::string& forURI,
                                     const std::string& fromURI, const std::string& forService,
                                     const std::optional<Data>& messageData, std::int64_t type);
    // A peer said it could not open a message from this device, or could not protect one for it.
    void noteRemoteDecryptionErrorForToken(const std::optional<Data>& token, const std::string& forURI,
                                           const std::string& fromURI, const std::string& forService,
                                           const std::optional<Data>& messageData, std::int64_t type);
    void noteRemoteEncryptionErrorForToken(const std::optional<Data>& token, const std::string& forURI,
                                           const std::string& fromURI, const std::string& forService,
                                           const std::optional<Data>& messageData, std::int64_t type);

  private:
    struct EncryptRequest;
    struct DecryptRequest;
    void encryptWork(const std::shared_ptr<const EncryptRequest>& request);
    // On the main queue, asks the identity servers for `peerURI` (`forSending` as the query
    // takes it); on success runs `work` on the queue of `priority`, else logs the query's error for
    // that URI and calls `failed`. `what` names the work in the log ("encryption", "decryption").
    void queryPeerThenPerform(const std::string& peerURI,
                              const std::optional<platform::Value::Data>& myIdentity,
                              const std::string& myURI, const std::string& service, bool forSending,
                              std::int64_t priority, const char* what, std::function<void()> work,
                              std::function<void()> failed);
    void decryptWork(const std::shared_ptr<const DecryptRequest>& request);
    void noteError(const std::optional<Data>& token, const std::string& forURI, const std::string& fromURI,
                   const std::string& forService, const std::optional<Data>& messageData, std::int64_t type,
                   bool encrypt, bool remote);
    void clientDataUpdated(const std::string& service, const Data& pushToken, const std::string& uri,
                           const std::string& fromURI, const platform::Value::Dict& clientData);
    void clientDataPurged(const std::string& service, const Data& pushToken, const std::string& uri,
                          const std::string& fromURI);

    std::optional<Collaborators> m_collaborators;
    std::shared_ptr<platform::Queue> m_syncQueue;
    std::shared_ptr<platform::Queue> m_defaultQueue;
    std::shared_ptr<platform::Queue> m_urgentQueue;
};
static_assert(std::tuple_size_v<decltype(SVXEncryptionController::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXEncryptionController::Collaborators>);

}  // namespace svx
