// The encryption helpers: a message payload turned into its protected form and back.
//
// - Public/private protection toward one peer: signed with one of the device's own full identities
//   and protected for the peer's public identity by the message-protection calls.
// - OTR: protected with an established session with the paired device.
// - The framed error report in the log for every public/private failure.
// - AES-128-CBC (PKCS7 padding, all-zero IV) and the local-delivery envelope
//   {"ekd": the fresh 16-byte key and the SHA-256 of "sed", signed with the sender's full identity
//   of the message's data-protection class and protected for the paired device's public identity of
//   that class; "sed": the payload under that key}, with the test whether its keys are there. The
//   signed hash is the envelope's integrity: a "sed" changed or cut in any way is refused.
//
// Error slot: every message operation takes a pointer to an SVXEncryptionErrorType (null allowed,
// never written then). An encryption never overwrites a non-zero value already in the slot (and
// then writes no report); a decryption always overwrites it.
//
// The platform calls are bound at run time by name, each into a slot of its own that is filled
// once, on first use, under its own guard, and never cleared; an empty slot (the name is not
// there) fails its operation. Received protected payloads and envelopes are checked against the
// message hash store, so that one delivered twice is opened once.
//
// Everything received is hostile: a payload or envelope whose hash cannot be made is not taken for
// a duplicate but opened without the check (with a warning), so it gets its decryption error.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "daemon/identity/encryption_types.h"
#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/message_hash_store.h"
#include "platform/obrelle.h"
#include "platform/otr_session.h"
#include "platform/value.h"
#include "platform/weak_link.h"

namespace svx {

class SVXPublicKeyStorage;

class SVXEncryptionHelpers {
  public:
    using Data = platform::Value::Data;
    using FullIdentityRef = platform::obrelle::FullIdentityRef;
    using PublicIdentityRef = platform::obrelle::PublicIdentityRef;
    using OTRSessionRef = platform::otr::SessionRef;

    // The credential store's invalid-item-reference error code.
    static constexpr std::int64_t kInvalidItemReferenceCode = -25304;
    // The status an OTR call counts as when it cannot be bound.
    static constexpr std::int32_t kOTRUnavailableStatus = -26276;
    // The length of the local-delivery envelope's key.
    static constexpr std::size_t kEnvelopeKeyLength = 16;
    // What is signed in "ekd" after the key: the SHA-256 of "sed".
    static constexpr std::size_t kEnvelopeHashLength = 32;
    // The two entries of the local-delivery envelope.
    static constexpr const char* kEnvelopeKeyKey = "ekd";
    static constexpr const char* kEnvelopeDataKey = "sed";

    struct Collaborators {
        // The run-time lookup of a platform call by name (library, symbol): a std::function of the
        // name's type in the any, or an empty any when the name is not there.
        std::function<std::any(std::string_view library, std::string_view symbol)> weakLinkSymbol;
        // The key manager: the current, the newest of a class (1 A, 0 C, any other D) and the
        // previous full identity, and the current identity's public data (for the report).
        std::function<FullIdentityRef()> copyObrelleIdentity;
        std::function<FullIdentityRef(std::int64_t dataProtectionClass)> latestCopyObrelleIdentity;
        std::function<FullIdentityRef()> copyOldObrelleIdentity;
        std::function<std::optional<Data>()> publicObrelleData;
        // The public key store of peers' and own devices' keys.
        std::function<SVXPublicKeyStorage&()> publicKeyStorage;
        // The OTR controller: the session of an OTR token, and the paired device's public identity
        // for a data-protection class.
        std::function<OTRSessionRef(const std::string& otrToken)> copySessionForToken;
        // Keeps the session's new state after a message was protected or opened with it (written
        // with the OTR key storage's other changes).
        std::function<void(const OTRSessionRef& session, const std::string& otrToken)> saveSession;
        std::function<PublicIdentityRef(std::uint32_t dataProtectionClass)> copyPairedDevicePublicIdentity;
        // The paired device's public key of a data-protection class (1 A, 0 C, any other D), by
        // unique ID; none for an unknown device.
        std::function<std::optional<Data>(const std::string& deviceID, std::uint32_t dataProtectionClass)>
            pairedDevicePublicKey;
        // The account registry's queries for the own devices' identities (called on the main queue).
        std::function<void()> issueDependentIDQueries;
        // Runs a work item on the main queue.
        std::function<void(std::function<void()>)> performOnMain;
        // The data-protection class of a push topic's service; 0 (C) for none.
        std::function<std::uint32_t(const std::string& pushTopic)> dataProtectionClassForPushTopic;
        // The encryption controller's check that the caller runs on the priority's queue (logs only).
        std::function<void(std::int64_t priority)> checkThreadPriority;
        // The received-payload hashes.
        std::function<platform::SVXMessageHashStore&()> messageHashStore;
        // Fills the bytes from the cryptographic random generator; false on failure.
        std::function<bool(std::span<std::uint8_t>)> randomBytes;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, weakLinkSymbol),
        SVX_NAMED_FIELD(Collaborators, copyObrelleIdentity),
        SVX_NAMED_FIELD(Collaborators, latestCopyObrelleIdentity),
        SVX_NAMED_FIELD(Collaborators, copyOldObrelleIdentity),
        SVX_NAMED_FIELD(Collaborators, publicObrelleData),
        SVX_NAMED_FIELD(Collaborators, publicKeyStorage),
        SVX_NAMED_FIELD(Collaborators, copySessionForToken),
        SVX_NAMED_FIELD(Collaborators, saveSession),
        SVX_NAMED_FIELD(Collaborators, copyPairedDevicePublicIdentity),
        SVX_NAMED_FIELD(Collaborators, pairedDevicePublicKey),
        SVX_NAMED_FIELD(Collaborators, issueDependentIDQueries),
        SVX_NAMED_FIELD(Collaborators, performOnMain),
        SVX_NAMED_FIELD(Collaborators, dataProtectionClassForPushTopic),
        SVX_NAMED_FIELD(Collaborators, checkThreadPriority),
        SVX_NAMED_FIELD(Collaborators, messageHashStore),
        SVX_NAMED_FIELD(Collaborators, randomBytes),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }

    // What the program installs from the libraries above this one (the key manager, the pairing
    // manager, the account registry, the OTR controller). Until then each answers none.
    struct Neighbours {
        std::function<FullIdentityRef()> copyObrelleIdentity;
        std::function<FullIdentityRef(std::int64_t dataProtectionClass)> latestCopyObrelleIdentity;
        std::function<FullIdentityRef()> copyOldObrelleIdentity;
        std::function<std::optional<Data>()> publicObrelleData;
        std::function<OTRSessionRef(const std::string& otrToken)> copySessionForToken;
        std::function<void(const OTRSessionRef& session, const std::string& otrToken)> saveSession;
        std::function<PublicIdentityRef(std::uint32_t dataProtectionClass)> copyPairedDevicePublicIdentity;
        std::function<std::optional<Data>(const std::string& deviceID, std::uint32_t dataProtectionClass)>
            pairedDevicePublicKey;
        std::function<void()> issueDependentIDQueries;
    };
    // Each member replaces the one installed before when set; empty members keep theirs.
    static void setSharedNeighbours(Neighbours neighbours);
    static bool hasSharedKeyManager();
    static bool hasSharedPairingSource();

    // The process's own: the platform's name table, the shared key store, hash store, encryption
    // controller, service registry and main queue, and the neighbours as installed.
    static Collaborators sharedCollaborators();

    explicit SVXEncryptionHelpers(Collaborators collaborators);
    SVXEncryptionHelpers(const SVXEncryptionHelpers&) = delete;
    SVXEncryptionHelpers& operator=(const SVXEncryptionHelpers&) = delete;

    // The process's helpers, created on first use and never destroyed.
    static SVXEncryptionHelpers& sharedInstance();

    // --- message protection ---
    // Protects `data` with the type in `encryptionType` (0 OTR, 1 public/private; anything else
    // leaves it and gives none). Absent or empty data: type set to 2, none.
    std::optional<Data> encryptMessage(const std::optional<Data>& data, const std::string& forURI,
                                       const std::string& fromURI, const std::string& forService,
                                       const std::optional<Data>& forToken, std::int64_t* encryptionType,
                                       std::int64_t priority, std::int32_t* error);
    std::optional<Data> encryptMessage(const std::optional<Data>& data, const std::string& forURI,
                                       const std::string& fromURI, const std::string& forService,
                                       const std::optional<Data>& forToken, const std::string& otrToken,
                                       const std::string& deviceID, std::int64_t* encryptionType,
                                       std::int64_t priority, std::int32_t* error);
    // Opens `data` of the type; type 2 gives it back unchanged. A duplicate opens as an empty buffer.
    std::optional<Data> decryptMessage(const std::optional<Data>& data, const std::string& forURI,
                                       const std::string& fromURI, const std::string& forService,
                                       const std::optional<Data>& fromToken, std::int64_t encryptionType,
                                       std::int64_t priority, std::int32_t* error);
    std::optional<Data> decryptMessage(const std::optional<Data>& data, const std::string& forURI,
                                       const std::string& fromURI, const std::string& forService,
                                       const std::optional<Data>& fromToken, const std::string& otrToken,
                                       const std::string& deviceID, std::int64_t encryptionType,
                                       std::int64_t priority, std::int32_t* error);
    // The framed report of a failure (nothing for OTR). Shows sizes and identities, never payload
    // bytes or key material.
    void noteEncryptionErrorForToken(const std::optional<Data>& token, const std::string& forURI,
                                     const std::string& fromURI, const std::string& forService,
                                     const std::optional<Data>& messageData, std::int64_t type, bool encrypt,
                                     bool remote, std::int64_t priority);

    // --- AES and the local-delivery envelope ---
    // AES-CBC with PKCS7 padding and an all-zero IV, the key's length choosing AES-128/192/256; none
    // for an absent key or data, or a failing cipher.
    static std::optional<Data> encryptDataWithAESKey(const std::optional<Data>& key,
                                                     const std::optional<Data>& data);
    static std::optional<Data> decryptDataWithAESKey(const std::optional<Data>& key,
                                                     const std::optional<Data>& data);
    // Seals `payload` for the paired device's key of `dataProtectionClass`, signed with the own full
    // identity of that class. An absent payload gives none at once. Writes only 201.
    std::optional<Data> encryptLocalDeliveryPayload(const std::optional<Data>& payload,
                                                    const std::string& toDevice,
                                                    const std::string& forService,
                                                    std::uint32_t dataProtectionClass,
                                                    std::int64_t encryptionType, std::int64_t priority,
                                                    std::int32_t* error);
    // Opens an envelope of `dataProtectionClass` from the paired device: its key of the class checks
    // the signature, the own full identity of the class opens it. Writes only 200, also for a "sed"
    // that is not the one signed. A repeated envelope (both parts the same) gives none and leaves
    // the slot.
    std::optional<Data> decryptLocalDeliveryPayload(const std::optional<Data>& envelope,
                                                    const std::string& forService,
                                                    std::uint32_t dataProtectionClass,
                                                    const std::string& fromDevice,
                                                    std::int64_t encryptionType, std::int64_t priority,
                                                    std::int32_t* error);
    bool areDataProtectionKeysAvailableForService(const std::string& forService,
                                                  std::uint32_t dataProtectionClass,
                                                  const std::string& fromDevice);

  private:
    enum class Direction { Encrypt, Decrypt };
    static std::optional<Data> SVXCryptAES(Direction direction, const std::optional<Data>& data,
                                           const std::optional<Data>& key);

    // One platform call bound once by name; empty when the name is not there.
    struct Slot {
        std::once_flag once;
        std::any function;
    };
    const std::any& bind(std::size_t slot, const char* library, const char* symbol);
    // The slot's call, or an empty function when it is empty or bound with another type.
    template <class Signature>
    std::function<Signature> bound(std::size_t slot, const char* library, const char* symbol) {
        if (auto* function = std::any_cast<std::function<Signature>>(&bind(slot, library, symbol)))
            return *function;
        return {};
    }

    struct PublicPrivateResult {
        std::optional<Data> data;
        bool invalidItemReference = false;
    };
    bool SVXEncryptPublicPrivate(const std::string& forService, const std::string& forURI,
                                 const std::string& fromURI, const std::optional<Data>& forToken,
                                 const std::string& deviceID, std::int64_t priority,
                                 const std::optional<Data>& data, PublicPrivateResult& result);
    bool SVXEncryptOTR(const std::string& otrToken, std::int64_t priority, const std::optional<Data>& data,
                       std::optional<Data>& result);
    bool SVXDecryptPublicPrivate(const std::string& forService, const std::string& forURI,
                                 const std::string& fromURI, const std::optional<Data>& fromToken,
                                 const std::string& deviceID, std::int64_t priority,
                                 const std::optional<Data>& data, std::optional<Data>& result);
    bool SVXDecryptOTR(const std::string& otrToken, std::int64_t priority, const std::optional<Data>& data,
                       std::optional<Data>& result);
    // The hash that identifies a protected message; none when it cannot be made.
    std::optional<Data> SVXCopyPayloadHash(const Data& protectedData);
    // Whether the protected bytes were seen before (their date renewed); records them otherwise.
    // Unhashable bytes are no duplicate.
    bool isDuplicatePayload(const Data& protectedData);
    // The same for a hash made by the caller (none: no duplicate).
    bool isDuplicateHash(const std::optional<Data>& hash);

    PublicIdentityRef peerPublicIdentity(std::uint32_t dataProtectionClass, bool pairedDevice,
                                         const std::optional<Data>& token, const std::string& forURI,
                                         const std::string& fromURI, const std::string& forService,
                                         const std::string& deviceID, std::int64_t priority,
                                         bool queryWhenMissing);
    PublicIdentityRef pairedDevicePublicIdentity(std::size_t slot, const std::string& deviceID,
                                                 std::uint32_t dataProtectionClass);
    void checkThread(std::int64_t priority);

    Collaborators m_collaborators;
    std::array<Slot, 10> m_slots;  // 1 ... 9
};
static_assert(std::tuple_size_v<decltype(SVXEncryptionHelpers::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXEncryptionHelpers::Collaborators>);

}  // namespace svx
