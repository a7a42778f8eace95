/*
 * Makes identities of two P-256 keys, one for signing and one for key agreement, and converts them
 * to and from bytes. Both serializations are a magic, a version and two length-prefixed DER keys,
 * with a protection class byte added in the full one. Input goes through Reader, then
 * decodePrivate or decodePublic, which accept a key only if it fills its field, is on the expected
 * curve and passes OpenSSL's check. Decoded public identities are shared through a small locked
 * list that the whole process uses. The functions are also handed out as a table, and a few key
 * helpers are exported to the crypto namespace.
 */
#include "platform/obrelle.h"

#include "platform/obrelle/obrelle_internal.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>

#include "platform/format.h"

namespace svx::platform::obrelle {

namespace {

// The two magics differ in their third byte, which stops a public identity from being read as a
// full one or the reverse.
constexpr std::array<std::uint8_t, 4> kFullMagic{'O', 'B', 'F', 'I'};
constexpr std::array<std::uint8_t, 4> kPublicMagic{'O', 'B', 'P', 'I'};
// Written into both serializations and compared for equality when reading, so raising it makes all
// earlier bytes unreadable.
constexpr std::uint8_t kVersion = 1;
// A DER P-256 key is about 120 bytes; anything far longer is not one.
constexpr std::size_t kMaxKeySize = 1024;
// Used both to generate keys and to compare with the group name OpenSSL reports, so it must be the
// spelling OpenSSL itself returns for P-256.
constexpr const char* kCurveName = "prime256v1";

Error obrelleError(std::int64_t code, std::string description) {
    return Error::withDescription(kObrelleErrorDomain, code, std::move(description));
}

Error malformed(const char* what) {
    return obrelleError(kObrelleErrorMalformed,
                        std::string("Malformed message protection identity: ") + what);
}

// The returned Key is null when generation fails; callers test it.
Key generateKey() {
    return Key(EVP_EC_gen(kCurveName));
}

// A decoded key is only usable when it is an EC key on our curve.
bool isOurKind(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC"))
        return false;
    // A group name that does not fit the buffer makes the query fail, and the key is then refused
    // like one on another curve.
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length) == 1 &&
           std::strcmp(group, kCurveName) == 0;
}

// The vector returned holds the private key in the clear, and the caller has to cleanse it.
// OpenSSL's own buffer is cleared here as it is freed.
std::optional<Value::Data> privateDER(EVP_PKEY* key) {
    unsigned char* raw = nullptr;
    const int length = i2d_PrivateKey(key, &raw);
    if (length <= 0)
        return std::nullopt;
    Value::Data der(raw, raw + length);
    OPENSSL_clear_free(raw, static_cast<std::size_t>(length));
    return der;
}

std::optional<Value::Data> publicDER(EVP_PKEY* key) {
    unsigned char* raw = nullptr;
    const int length = i2d_PUBKEY(key, &raw);
    if (length <= 0)
        return std::nullopt;
    Value::Data der(raw, raw + length);
    OPENSSL_free(raw);
    return der;
}

// Writes a big-endian two-byte length and then the bytes: a 300-byte field starts with 0x01 0x2C.
// The limit is the one Reader::field applies, so an oversized field is refused at writing, with
// out left as it was, rather than at reading.
bool appendField(Value::Data& out, const Value::Data& field) {
    if (field.size() > kMaxKeySize)
        return false;
    out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
    return true;
}

// Reads the fields of a serialization, checking each length against what is left.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    // Moves on only when the magic matches; on a mismatch the position stays where it was.
    bool magic(const std::array<std::uint8_t, 4>& expected) {
        if (m_bytes.size() < expected.size() ||
            !std::equal(expected.begin(), expected.end(), m_bytes.begin()))
            return false;
        m_bytes = m_bytes.subspan(expected.size());
        return true;
    }
    std::optional<std::uint8_t> byte() {
        if (m_bytes.empty())
            return std::nullopt;
        const std::uint8_t b = m_bytes.front();
        m_bytes = m_bytes.subspan(1);
        return b;
    }
    // Returns a view into the input, not a copy, so the input must outlive it. On failure nothing
    // is consumed.
    std::optional<std::span<const std::uint8_t>> field() {
        if (m_bytes.size() < 2)
            return std::nullopt;
        // The high byte comes first: 0x01 0x02 means 256 + 2 = 258.
        const std::size_t length = (static_cast<std::size_t>(m_bytes[0]) << 8) | m_bytes[1];
        // The subtraction cannot wrap because at least two bytes are known to be there. An empty
        // field is refused, since no key encodes to nothing.
        if (length == 0 || length > kMaxKeySize || m_bytes.size() - 2 < length)
            return std::nullopt;
        auto f = m_bytes.subspan(2, length);
        m_bytes = m_bytes.subspan(2 + length);
        return f;
    }
    // Callers check this after the last field, so that trailing bytes make the whole serialization
    // malformed.
    bool atEnd() const { return m_bytes.empty(); }

  private:
    std::span<const std::uint8_t> m_bytes;
};

// Lets unique_ptr free the context on each return path.
struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// The key's halves belong together (private) or its point lies on the curve and is not infinity
// (public; with cofactor one that puts it in the group, so no scalar multiplication is needed).
bool keyChecks(EVP_PKEY* key, bool isPrivate) {
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // OpenSSL reports errors as zero or as negative values, so only exactly 1 counts as passed.
    return context && (isPrivate ? EVP_PKEY_pairwise_check(context.get())
                                 : EVP_PKEY_public_check_quick(context.get())) == 1;
}

// Returns null for anything but one complete, consistent private key on the expected curve. The
// conditions run left to right, so the costlier pairwise check happens only once form and curve
// are right.
Key decodePrivate(std::span<const std::uint8_t> der) {
    // d2i advances p past what it parsed, and the caller's span stays as it is. Comparing p with
    // the end of the field reveals bytes left over after the key.
    const unsigned char* p = der.data();
    Key key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
    // The whole field must be the key, and the key ours.
    if (!key || p != der.data() + der.size() || !isOurKind(key.get()) || !keyChecks(key.get(), true)) {
        // A failed parse leaves entries in the thread's OpenSSL error queue, where a later,
        // unrelated call could mistake them for its own.
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// The public counterpart of decodePrivate. Its point check matters later, because deriveShared
// does not check the peer key again.
Key decodePublic(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key || p != der.data() + der.size() || !isOurKind(key.get()) || !keyChecks(key.get(), false)) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// Only the listed codes become an enum value; casting the byte directly would let unknown classes
// into the program. A new class must be added here or its serialized identities will not load.
std::optional<CredentialProtectionClass> protectionFromCode(std::uint8_t code) {
    switch (code) {
        case static_cast<std::uint8_t>(CredentialProtectionClass::WhenUnlocked):
        case static_cast<std::uint8_t>(CredentialProtectionClass::AfterFirstUnlock):
        case static_cast<std::uint8_t>(CredentialProtectionClass::Always):
            return static_cast<CredentialProtectionClass>(code);
        default:
            return std::nullopt;
    }
}

// Reads a serialized full identity's header: the magic, the version and the protection class.
Result<CredentialProtectionClass> readFullHeader(Reader& reader) {
    // Both readers of full identities start here, so they accept the same headers. On success the
    // reader stands at the first key field, offset 4 + 1 + 1 = 6.
    if (!reader.magic(kFullMagic))
        return malformed("not an identity");
    auto version = reader.byte();
    // An empty optional compares unequal to a value, so input that ends after the magic is refused
    // here as well.
    if (version != kVersion)
        return malformed("unknown version");
    auto code = reader.byte();
    auto protection = code ? protectionFromCode(*code) : std::nullopt;
    if (!protection)
        return malformed("unknown protection class");
    return *protection;
}

}  // namespace

FullIdentity::FullIdentity(std::unique_ptr<Keys> keys, CredentialProtectionClass protection)
    : m_keys(std::move(keys)), m_protection(protection) {}
// Defined in this file because unique_ptr needs the complete Keys type to destroy it.
FullIdentity::~FullIdentity() = default;

std::string FullIdentity::description() const {
    // Shows only the address and the class number, so the text can be logged without giving away
    // key material.
    return format("<FullIdentity %p class %d>", static_cast<const void*>(this),
                  numberForCredentialProtectionClass(protectionClass()));
}

PublicIdentity::PublicIdentity(std::unique_ptr<Keys> keys) : m_keys(std::move(keys)) {}
PublicIdentity::~PublicIdentity() = default;

// Signing and agreement use separate keys. If either cannot be made, no identity is returned and
// the other key is freed with keys.
Result<FullIdentityRef> createFullIdentity(CredentialProtectionClass protection) {
    auto keys = std::make_unique<FullIdentity::Keys>();
    keys->signing = generateKey();
    keys->agreement = generateKey();
    if (!keys->signing || !keys->agreement)
        return obrelleError(kObrelleErrorCrypto, "Could not make message protection keys");
    return std::make_shared<FullIdentity>(std::move(keys), protection);
}

// Looks at the header only, so it answers without decoding any key. Success does not mean that
// fullIdentityFromData will accept the same bytes.
Result<CredentialProtectionClass> protectionClassOfData(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    return readFullHeader(reader);
}

Result<FullIdentityRef> fullIdentityFromData(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    auto protection = readFullHeader(reader);
    if (!protection)
        return protection.error();
    auto signing = reader.field();
    // The second field is read only after the first succeeded, since a failed read leaves the
    // reader in place and a second try would start at the same bytes.
    auto agreement = signing ? reader.field() : std::nullopt;
    if (!signing || !agreement || !reader.atEnd())
        return malformed("bad lengths");
    auto keys = std::make_unique<FullIdentity::Keys>();
    keys->signing = decodePrivate(*signing);
    keys->agreement = decodePrivate(*agreement);
    // One test covers both keys, as a refused key comes back as null.
    if (!keys->signing || !keys->agreement)
        return malformed("bad key");
    return std::make_shared<FullIdentity>(std::move(keys), *protection);
}

Result<void> appendSerialization(const FullIdentity& identity, Value::Data& out) {
    auto signing = privateDER(identity.keys().signing.get());
    auto agreement = privateDER(identity.keys().agreement.get());
    // Built in a separate buffer so that out is untouched on failure. With two 121-byte keys the
    // result is 6 + 2 * (2 + 121) = 252 bytes.
    Value::Data serialized(kFullMagic.begin(), kFullMagic.end());
    serialized.push_back(kVersion);
    serialized.push_back(static_cast<std::uint8_t>(identity.protectionClass()));
    const bool ok =
        signing && agreement && appendField(serialized, *signing) && appendField(serialized, *agreement);
    // Clears whichever private encodings were made, on success and failure alike, so it has to
    // come before the test of ok.
    for (auto* key : {&signing, &agreement})
        if (*key)
            OPENSSL_cleanse((*key)->data(), (*key)->size());
    if (!ok) {
        OPENSSL_cleanse(serialized.data(), serialized.size());
        return obrelleError(kObrelleErrorCrypto, "Could not serialize a message protection identity");
    }
    out.insert(out.end(), serialized.begin(), serialized.end());
    // The caller's buffer now holds the private keys, and looking after that copy is up to the
    // caller.
    OPENSSL_cleanse(serialized.data(), serialized.size());
    return {};
}

Result<PublicIdentityRef> copyPublicIdentity(const FullIdentity& identity) {
    // Through the public encoding, so that the copy holds no private half.
    auto signing = publicDER(identity.keys().signing.get());
    auto agreement = publicDER(identity.keys().agreement.get());
    // If an encoding failed both keys stay null, so the single test below catches that as well as
    // a failed decode.
    auto keys = std::make_unique<PublicIdentity::Keys>();
    if (signing && agreement) {
        keys->signing = decodePublic(*signing);
        keys->agreement = decodePublic(*agreement);
    }
    if (!keys->signing || !keys->agreement)
        return obrelleError(kObrelleErrorCrypto, "Could not make the public identity");
    return std::make_shared<const PublicIdentity>(std::move(keys));
}

Result<void> appendPublicSerialization(const PublicIdentity& identity, Value::Data& out) {
    auto signing = publicDER(identity.keys().signing.get());
    auto agreement = publicDER(identity.keys().agreement.get());
    // There is no protection class here, so the first key field starts at offset 5, not 6. Nothing
    // in this buffer is secret and it is not cleansed.
    Value::Data serialized(kPublicMagic.begin(), kPublicMagic.end());
    serialized.push_back(kVersion);
    if (!signing || !agreement || !appendField(serialized, *signing) || !appendField(serialized, *agreement))
        return obrelleError(kObrelleErrorCrypto, "Could not serialize a public identity");
    out.insert(out.end(), serialized.begin(), serialized.end());
    return {};
}

namespace {

// Peers' public identities decoded lately, by their exact bytes. A peer's key is read again for
// every message to or from it, and decoding it (two DER keys, each checked) costs more than
// protecting the message; bytes that decoded once decode the same way again, so the identity made
// then is handed out again. Failures are not kept: refused bytes are refused anew each time.
class DecodedPublicIdentities {
  public:
    // Bounds both the memory held and the length of the linear search in find. Adding a 65th entry
    // drops the one used longest ago.
    static constexpr std::size_t kCapacity = 64;

    // Returns null on a miss. The lock is held throughout because a hit also changes the list, by
    // moving the entry to the front.
    PublicIdentityRef find(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            // Compares lengths as well as contents, so bytes that merely begin like a kept entry
            // do not match.
            if (std::equal(it->bytes.begin(), it->bytes.end(), bytes.begin(), bytes.end())) {
                // The most recent first, so that the least used one goes when the list is full.
                m_entries.splice(m_entries.begin(), m_entries, it);
                return m_entries.front().identity;
            }
        }
        return nullptr;
    }
    // Must be given only bytes that passed all the checks, since a later hit skips them. It does
    // not look for an existing entry: two threads that miss on the same bytes may both add one,
    // and find then returns the one nearer the front.
    void keep(std::span<const std::uint8_t> bytes, PublicIdentityRef identity) {
        std::lock_guard lock(m_lock);
        m_entries.push_front(Entry{Value::Data(bytes.begin(), bytes.end()), std::move(identity)});
        if (m_entries.size() > kCapacity)
            m_entries.pop_back();
    }

  private:
    struct Entry {
        // An owned copy, because the caller's span may be gone by the next lookup.
        Value::Data bytes;
        PublicIdentityRef identity;
    };
    std::mutex m_lock;
    std::list<Entry> m_entries;
};

DecodedPublicIdentities& decodedPublicIdentities() {
    // Never destroyed, so a call made while the program shuts down still finds a live list and
    // mutex.
    static auto* decoded = new DecodedPublicIdentities;
    return *decoded;
}

}  // namespace

Result<PublicIdentityRef> publicIdentityFromData(std::span<const std::uint8_t> bytes) {
    // Decoding below runs without the lock, so a slow decode does not hold up other threads'
    // lookups.
    if (PublicIdentityRef known = decodedPublicIdentities().find(bytes))
        return known;
    Reader reader(bytes);
    if (!reader.magic(kPublicMagic))
        return malformed("not a public identity");
    if (reader.byte() != kVersion)
        return malformed("unknown version");
    auto signing = reader.field();
    auto agreement = signing ? reader.field() : std::nullopt;
    if (!signing || !agreement || !reader.atEnd())
        return malformed("bad lengths");
    auto keys = std::make_unique<PublicIdentity::Keys>();
    keys->signing = decodePublic(*signing);
    keys->agreement = decodePublic(*agreement);
    if (!keys->signing || !keys->agreement)
        return malformed("bad key");
    // The same object goes to later callers with equal bytes, so it is const and shared rather
    // than copied.
    auto identity = std::make_shared<const PublicIdentity>(std::move(keys));
    // Reached only after both keys passed, which is what keeps refused bytes out of the list.
    decodedPublicIdentities().keep(bytes, identity);
    return PublicIdentityRef(std::move(identity));
}

Result<void> purgeFromStore(const FullIdentity&) {
    return {};
}

Result<CredentialProtectionClass> copyProtectionClass(const FullIdentity& identity) {
    return identity.protectionClass();
}

Result<void> updateProtectionClass(FullIdentity& identity, CredentialProtectionClass protection) {
    // Changes the identity object only. Bytes serialized earlier keep the old class, and the next
    // appendSerialization writes the new one.
    identity.setProtectionClass(protection);
    return {};
}

Library Library::linked() {
    // Designated initializers must follow the order in which Library declares its members, so a
    // new entry has to go in the matching place.
    return Library{
        .createWithProtectionClass = obrelle::createFullIdentity,
        .createFromData = obrelle::fullIdentityFromData,
        .appendSerialization = obrelle::appendSerialization,
        .publicIdentityCopyFromPrivate = obrelle::copyPublicIdentity,
        .appendPublicSerialization = obrelle::appendPublicSerialization,
        .purgeFromStore = obrelle::purgeFromStore,
        .copyProtectionClass = obrelle::copyProtectionClass,
        .protectionClassOfData = obrelle::protectionClassOfData,
        .updateProtectionClass = obrelle::updateProtectionClass,
        .publicIdentityCreateFromData = obrelle::publicIdentityFromData,
        .signAndProtectMessage = obrelle::ObrSignAndProtectMessage,
        .verifyAndExposeMessage = obrelle::ObrVerifyAndExposeMessage,
        .copyProtectedMsgHash = obrelle::ObrCopyProtectedMsgHash,
        .createOTRSessionWithFlags = obrelle::ObrFullIdentityCreateOTRSessionWithWithFlags,
    };
}

}  // namespace svx::platform::obrelle

namespace svx::platform::obrelle::crypto {

Key generateKey() {
    // The qualification is needed: an unqualified generateKey here would find this function and
    // call itself without end.
    return obrelle::generateKey();
}

std::optional<Value::Data> privateKeyDER(EVP_PKEY* key) {
    return obrelle::privateDER(key);
}

Key keyFromPrivateDER(std::span<const std::uint8_t> der) {
    // Refuses what could not be one of our keys before OpenSSL parses it, with the size limit that
    // the serialized fields use.
    if (der.empty() || der.size() > kMaxKeySize)
        return nullptr;
    return obrelle::decodePrivate(der);
}

std::optional<Value::Data> publicKeyDER(EVP_PKEY* key) {
    return obrelle::publicDER(key);
}

bool isP256(EVP_PKEY* key) {
    return obrelle::isOurKind(key);
}

}  // namespace svx::platform::obrelle::crypto
