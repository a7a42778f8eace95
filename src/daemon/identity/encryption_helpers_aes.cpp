// AES, the local-delivery envelope and the test of its keys.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/core/data_protection_class.h"
#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/encryption_warning.h"
#include "platform/crypto.h"
#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {

namespace {

// Encrypts and decrypts bytes with AES in CBC mode, and builds and opens the envelope that carries
// a payload between paired devices. Sealing encrypts the payload under a fresh random key, then
// signs and protects that key together with the hash of the result. Opening first turns duplicates
// away, then exposes the signed part, compares its hash and decrypts the payload last. Peer keys
// and the device's own identity come from m_collaborators by data protection class. The error slot
// is written when the public/private stage fails; other failures return none and leave it alone.
constexpr const char* kCategory = "ZENDRACEncryption";

using Data = platform::Value::Data;

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Null makes SVXCryptAES give up, so a key of another length is neither padded nor cut to fit.
const EVP_CIPHER* cbcCipherForKeyLength(std::size_t length) {
    switch (length) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// Key material (the envelope key, and what holds a copy of it): overwritten with zeros before its
// memory goes.
struct WipedData {
    explicit WipedData(std::size_t length) : bytes(length) {}
    // A plain memset right before release may be optimized away. This covers size() bytes as they
    // stand at destruction, so shrinking or regrowing the buffer while it holds a key would put
    // bytes out of its reach.
    ~WipedData() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    WipedData(const WipedData&) = delete;
    WipedData& operator=(const WipedData&) = delete;
    Data bytes;
};

}  // namespace

// Padding is PKCS#7, OpenSSL's default. Missing data, a key length without a cipher, oversized
// input and a failed OpenSSL call come back alike as none, so callers cannot tell them apart.
std::optional<Data> SVXEncryptionHelpers::SVXCryptAES(Direction direction, const std::optional<Data>& data,
                                                      const std::optional<Data>& key) {
    const bool encrypt = direction == Direction::Encrypt;
    static const Data kEmptyKey;
    const Data* keyBytes = key ? &*key : &kEmptyKey;
    if (!key)
        SVX_LOG_DEFAULT(kCategory, "asked to %@, but key is NULL!", encrypt ? "encrypt" : "decrypt");
    // Missing differs from empty: an empty payload encrypts to one block of padding.
    if (!data)
        return std::nullopt;
    // The cipher follows the key's length; any other length has no cipher, as an empty key has not.
    const EVP_CIPHER* cipher = cbcCipherForKeyLength(keyBytes->size());
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context)
        return std::nullopt;
    static const unsigned char kZeroIV[16] = {};
    // The key pointer is read for as many bytes as the cipher wants, so the cipher must come from
    // the key's own length. With the fixed IV, equal key and data give equal output; envelopes
    // differ because each draws a new key.
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, keyBytes->data(), kZeroIV, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // OpenSSL counts in int. Staying 32 below the limit keeps the cast below valid and lets the
    // output, up to a block longer, fit as well.
    if (data->size() > static_cast<std::size_t>(INT32_MAX) - 32)
        return std::nullopt;
    // The whole input plus the final block.
    const std::size_t blockSize = 16;
    // Encryption adds a full block when the input is already whole: 40 bytes give 16 * (2 + 1) =
    // 48, and 48 give 64. Decryption returns less than its input, but the update call needs room
    // for one block more.
    const std::size_t outputLength =
        encrypt ? blockSize * (data->size() / blockSize + 1) : data->size() + blockSize;
    Data output(outputLength);
    int updated = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &updated, data->data(),
                         static_cast<int>(data->size())) != 1)
        return std::nullopt;
    int finished = 0;
    // Decryption fails here on input that is not whole blocks or has wrong padding. The buffer may
    // hold decrypted text by then, hence the wipe.
    if (EVP_CipherFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
        OPENSSL_cleanse(output.data(), output.size());
        return std::nullopt;
    }
    // When 48 bytes decrypt to 40, updated is 32 and finished is 8, so the 64-byte buffer shrinks
    // to 40.
    output.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished));
    return output;
}

// Key first here, data first in SVXCryptAES; both have the same type, so a swap would compile.
std::optional<Data> SVXEncryptionHelpers::encryptDataWithAESKey(const std::optional<Data>& key,
                                                                const std::optional<Data>& data) {
    return SVXCryptAES(Direction::Encrypt, data, key);
}

std::optional<Data> SVXEncryptionHelpers::decryptDataWithAESKey(const std::optional<Data>& key,
                                                                const std::optional<Data>& data) {
    return SVXCryptAES(Direction::Decrypt, data, key);
}

// Null tells both callers to return none. The slot keeps the bound calls apart: sealing uses 1
// here and 2 for signing, opening 3 and 4.
SVXEncryptionHelpers::PublicIdentityRef SVXEncryptionHelpers::pairedDevicePublicIdentity(
    std::size_t slot, const std::string& deviceID, std::uint32_t dataProtectionClass) {
    auto create = bound<platform::weak_link::ObrPublicIdentityCreateFromData>(
        slot, platform::kObrelleLibraryName, platform::kObrPublicIdentityCreateFromDataSymbol);
    const std::optional<Data> key = m_collaborators.pairedDevicePublicKey
                                        ? m_collaborators.pairedDevicePublicKey(deviceID, dataProtectionClass)
                                        : std::nullopt;
    SVX_LOG_DEFAULT(kCategory, "Public Key for Device Class %@ for UniqueID %@: %@",
                    SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass), deviceID,
                    key ? platform::VroHexStringFromData(*key) : std::string("(null)"));
    std::string failure = "(no key)";
    if (key && !key->empty() && create) {
        auto identity = create(*key);
        if (identity)
            return *identity;
        failure = identity.error().description();
    } else if (!create) {
        failure = "(the call is not there)";
    }
    SVX_LOG_DEFAULT(kCategory, "Public Identity Fetch Error: %@", failure);
    return nullptr;
}

std::optional<Data> SVXEncryptionHelpers::encryptLocalDeliveryPayload(
    const std::optional<Data>& payload, const std::string& toDevice, const std::string& /*forService*/,
    std::uint32_t dataProtectionClass, std::int64_t /*encryptionType*/, std::int64_t /*priority*/,
    std::int32_t* error) {
    SVX_LOG_DEFAULT(kCategory, "Incoming Encryption Request");
    // A map without "sed" would only be refused on the other side.
    if (!payload)
        return std::nullopt;
    // Tested at the signing step, so a missing call is reported through error there, after the key
    // is made and the payload encrypted.
    auto signAndProtect = bound<platform::weak_link::ObrSignAndProtectMessage>(
        2, platform::kObrelleLibraryName, platform::kObrSignAndProtectMessageSymbol);
    PublicIdentityRef deviceIdentity = pairedDevicePublicIdentity(1, toDevice, dataProtectionClass);
    if (!deviceIdentity)
        return std::nullopt;
    FullIdentityRef fullIdentity = m_collaborators.latestCopyObrelleIdentity
                                       ? m_collaborators.latestCopyObrelleIdentity(dataProtectionClass)
                                       : nullptr;
    if (!fullIdentity) {
        SVX_LOG_DEFAULT(kCategory, "Unable to fetch full identify for data protection class %@",
                        SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass));
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kCategory, "Using full identity: %@", fullIdentity->description());
    SVX_LOG_DEFAULT(kCategory, "Fetched device public identity: %@",
                    platform::format("%p", static_cast<const void*>(deviceIdentity.get())));

    WipedData key(kEnvelopeKeyLength);
    if (!m_collaborators.randomBytes || !m_collaborators.randomBytes(key.bytes)) {
        SVX_LOG_DEFAULT(kCategory, "Failed To Generate Key");
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kCategory, "Symmestric key generated Sucessfully");
    std::optional<Data> sealed = SVXCryptAES(Direction::Encrypt, payload, key.bytes);
    if (!sealed)
        return std::nullopt;
    SVX_LOG_DEFAULT(kCategory, "Data encrypted with Symmestric key sucessfully");

    // The key and the hash of the sealed data, signed together: "sed" cannot be changed unseen.
    const Data sealedHash = platform::sha256(*sealed);
    // Layout: the 16-byte key, then the 32-byte SHA-256 of the sealed data, 48 in all. The opening
    // side splits at kEnvelopeKeyLength, so both must change together.
    WipedData signedPart(0);
    // Room for both first: a growing buffer would leave a copy of the key behind unwiped.
    signedPart.bytes.reserve(kEnvelopeKeyLength + sealedHash.size());
    signedPart.bytes.assign(key.bytes.begin(), key.bytes.end());
    signedPart.bytes.insert(signedPart.bytes.end(), sealedHash.begin(), sealedHash.end());
    Data protectedKey;
    std::optional<platform::Error> failure;
    bool ok = false;
    if (signAndProtect && sealedHash.size() == kEnvelopeHashLength) {
        auto result = signAndProtect(signedPart.bytes, *fullIdentity, *deviceIdentity);
        ok = result.ok();
        if (ok)
            protectedKey = std::move(*result);
        else
            failure = result.error();
    }
    if (!ok) {
        SVX_LOG_DEFAULT(kCategory, "   Public/Private encryption failed with error: %@",
                        failure ? failure->description() : std::string("(the call is not there)"));
        if (error)
            *error = SVXEncryptionErrorTypePublicPrivateEncryptionFailed;
        // This code adds a warning; the result and error are the same as for other signing
        // failures.
        if (failure && failure->code() == kInvalidItemReferenceCode)
            SVXEncryptionWarn(
                "   ********* Security reported invalid local item ref, this is bad - we're purging this, "
                "and please file this");
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kCategory, "Encryption Success");
    platform::Value::Dict envelope;
    envelope[kEnvelopeKeyKey] = platform::Value(std::move(protectedKey));
    // The move gives up the contents of sealed, so it has to follow the hashing above.
    envelope[kEnvelopeDataKey] = platform::Value(std::move(*sealed));
    return platform::ZqwEncodeDictionary(envelope);
}

std::optional<Data> SVXEncryptionHelpers::decryptLocalDeliveryPayload(
    const std::optional<Data>& envelope, const std::string& /*forService*/, std::uint32_t dataProtectionClass,
    const std::string& fromDevice, std::int64_t /*encryptionType*/, std::int64_t /*priority*/,
    std::int32_t* error) {
    SVX_LOG_DEFAULT(kCategory, "Incoming Decryption Request");
    std::optional<platform::Value::Dict> map;
    if (envelope)
        map = platform::ZqwDecodeDictionary(*envelope);
    // Both point into map, which must stay unchanged while they are used. A missing entry, or one
    // that is not bytes, leaves null, and the check below refuses it.
    const Data* protectedKey = nullptr;
    const Data* sealed = nullptr;
    if (map) {
        if (auto it = map->find(kEnvelopeKeyKey); it != map->end())
            protectedKey = it->second.asData();
        if (auto it = map->find(kEnvelopeDataKey); it != map->end())
            sealed = it->second.asData();
    }
    if (!protectedKey || protectedKey->empty() || !sealed || sealed->empty()) {
        SVX_LOG_DEFAULT(kCategory, "Received invalid payload for decryption, failing");
        return std::nullopt;
    }
    // Both parts make the envelope: an altered copy neither counts as the genuine one nor hides it.
    const Data sealedHash = platform::sha256(*sealed);
    // The fingerprint is SHA-256 over the protected part's hash followed by the sealed data's
    // hash.
    std::optional<Data> hash = SVXCopyPayloadHash(*protectedKey);
    if (hash) {
        hash->insert(hash->end(), sealedHash.begin(), sealedHash.end());
        hash = platform::sha256(*hash);
    }
    // Runs before the signature is checked: an envelope that then fails to open still counts as
    // seen, and a second try ends here with error untouched.
    if (isDuplicateHash(hash))
        return std::nullopt;

    auto verifyAndExpose = bound<platform::weak_link::ObrVerifyAndExposeMessage>(
        4, platform::kObrelleLibraryName, platform::kObrVerifyAndExposeMessageSymbol);
    PublicIdentityRef deviceIdentity = pairedDevicePublicIdentity(3, fromDevice, dataProtectionClass);
    if (!deviceIdentity)
        return std::nullopt;
    FullIdentityRef fullIdentity = m_collaborators.latestCopyObrelleIdentity
                                       ? m_collaborators.latestCopyObrelleIdentity(dataProtectionClass)
                                       : nullptr;
    if (!fullIdentity) {
        SVX_LOG_DEFAULT(kCategory, "Unable to fetch full identify for data protection class %@",
                        SVXDataProtectionClassStringFromDataProtectionClass(dataProtectionClass));
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kCategory, "Using full identity: %@", fullIdentity->description());
    SVX_LOG_DEFAULT(kCategory, "Fetched device public identity: %@",
                    platform::format("%p", static_cast<const void*>(deviceIdentity.get())));

    WipedData exposed(0);
    // Empty means no failure so far. An error whose description is empty is still caught, as
    // exposed then stays empty and fails the length check below.
    std::string failure;
    if (!verifyAndExpose) {
        failure = "(the call is not there)";
    } else if (auto result = verifyAndExpose(*protectedKey, *deviceIdentity, *fullIdentity)) {
        // Moved rather than copied, so the exposed key lands in a holder that wipes it.
        exposed.bytes = std::move(*result);
    } else {
        failure = result.error().description();
    }
    // The signed part is the key and the hash of the very "sed" that came with it.
    if (failure.empty() && (exposed.bytes.size() != kEnvelopeKeyLength + kEnvelopeHashLength ||
                            sealedHash.size() != kEnvelopeHashLength))
        failure = "(the signed part is not a key and a hash)";
    else if (failure.empty() && CRYPTO_memcmp(exposed.bytes.data() + kEnvelopeKeyLength, sealedHash.data(),
                                              kEnvelopeHashLength) != 0)
        failure = "(the sealed data is not the one signed)";
    // Altered sealed data ends here, before AES, so it gives this error and not a padding failure.
    if (!failure.empty()) {
        SVX_LOG_DEFAULT(kCategory, "   Public/Private decryption failed with error: %@", failure);
        if (error)
            *error = SVXEncryptionErrorTypePublicPrivateDecryptionFailed;
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kCategory, "Symmetric Key Decryption Success");
    WipedData key(0);
    // Takes bytes 0 to 15 of the 48; the length check above makes the range valid.
    key.bytes.assign(exposed.bytes.begin(), exposed.bytes.begin() + kEnvelopeKeyLength);
    // A failure here returns none without setting error.
    std::optional<Data> payload = SVXCryptAES(Direction::Decrypt, *sealed, key.bytes);
    if (payload)
        SVX_LOG_DEFAULT(kCategory, "Symmetric Key Payload Decryption Success");
    return payload;
}

// Tells whether the two lookups that sealing and opening depend on find something: a non-empty
// public key of the peer, and this device's own identity for the class. The key is not parsed and
// the bound calls are not tried, so true is no promise that sealing will succeed.
bool SVXEncryptionHelpers::areDataProtectionKeysAvailableForService(const std::string& /*forService*/,
                                                                    std::uint32_t dataProtectionClass,
                                                                    const std::string& fromDevice) {
    const std::optional<Data> key =
        m_collaborators.pairedDevicePublicKey
            ? m_collaborators.pairedDevicePublicKey(fromDevice, dataProtectionClass)
            : std::nullopt;
    if (!key || key->empty())
        return false;
    return m_collaborators.latestCopyObrelleIdentity &&
           m_collaborators.latestCopyObrelleIdentity(dataProtectionClass) != nullptr;
}

}  // namespace svx
