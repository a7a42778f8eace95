#include "certcollect/keystore_service/key_store_service.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/encode_list.h"
#include "platform/file_util.h"
#include "platform/log.h"

namespace svx::certcollect {

namespace fostrel = platform::fostrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kCategory = "KeyStore";
constexpr std::size_t kKeyIDLength = 16;
constexpr std::size_t kMaxKeyFileSize = 4096;

struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

Bytes uncompressedPublicKey(EVP_PKEY* key) {
    Bytes pub(65);
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &size) != 1)
        size = 0;
    pub.resize(size);
    return pub;
}

// A P-256 key whose y is the smaller of the two roots, so that its x alone names it.
PKey compactKey() {
    static const std::uint8_t p[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Half of all keys qualify: the chance that 64 in a row do not is 2^-64.
    for (int attempt = 0; attempt < 64; ++attempt) {
        PKey key(EVP_EC_gen("P-256"));
        const Bytes pub = key ? uncompressedPublicKey(key.get()) : Bytes();
        if (pub.size() != 65)
            continue;
        // p - y, compared with y, both big-endian.
        std::uint8_t other[32];
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            int d = p[i] - pub[33 + i] - borrow;
            borrow = d < 0;
            other[i] = static_cast<std::uint8_t>(d);
        }
        if (std::memcmp(pub.data() + 33, other, 32) <= 0)
            return key;
    }
    return nullptr;
}

Bytes signDigest(EVP_PKEY* key, const std::uint8_t* digest, std::size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes sig(80);
    std::size_t size = sig.size();
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &size, digest, length) != 1)
        size = 0;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(size);
    return sig;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

struct KeyStoreService::Key {
    PKey key;
};

KeyStoreService::KeyStoreService(std::optional<std::filesystem::path> keyDirectory)
    : m_directory(std::move(keyDirectory)) {}

KeyStoreService::~KeyStoreService() = default;

std::optional<std::string> KeyStoreService::whyKeyDirectoryUnusable(const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0)
        return "the key directory " + directory.string() + " cannot be examined: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return "the key directory " + directory.string() + " is not a directory of this user";
    if ((st.st_mode & 077) != 0 || ::access(directory.c_str(), W_OK) != 0)
        return "the key directory " + directory.string() + " is open to group or others, or not writable";
    return std::nullopt;
}

bool KeyStoreService::store(const std::string& name, const Key& key) {
    if (!m_directory)
        return true;
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key.key.get(), &der);
    if (length <= 0)
        return false;
    const Bytes bytes(der, der + length);
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    auto written = platform::files::writeAtomically(*m_directory / (name + ".key"), bytes, 0600);
    if (!written)
        SVX_LOG_ERROR(kCategory, "Cannot keep key %s: %@", name, written.error());
    return written.ok();
}

KeyStoreService::Key* KeyStoreService::keyNamed(const std::uint8_t* id, std::size_t length) {
    if (length != kKeyIDLength)
        return nullptr;
    const std::string name = hexOf(id, length);  // hex digits only: a file name of its own
    if (auto found = m_keys.find(name); found != m_keys.end())
        return found->second.get();
    if (!m_directory)
        return nullptr;
    auto bytes = platform::files::readFile(*m_directory / (name + ".key"), kMaxKeyFileSize);
    if (!bytes)
        return nullptr;
    const unsigned char* at = bytes->data();
    PKey key(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(bytes->size())));
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) {
        SVX_LOG_ERROR(kCategory, "Key %s is not a private key", name);
        return nullptr;
    }
    return m_keys.emplace(name, std::make_unique<Key>(Key{std::move(key)})).first->second.get();
}

KeyStoreService::Key* KeyStoreService::sik() {
    if (auto found = m_keys.find("sik"); found != m_keys.end())
        return found->second.get();
    if (m_directory) {
        if (auto bytes = platform::files::readFile(*m_directory / "sik.key", kMaxKeyFileSize)) {
            const unsigned char* at = bytes->data();
            PKey key(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(bytes->size())));
            OPENSSL_cleanse(bytes->data(), bytes->size());
            if (key)
                return m_keys.emplace("sik", std::make_unique<Key>(Key{std::move(key)})).first->second.get();
            SVX_LOG_ERROR(kCategory, "The SIK file is not a private key: making a new SIK");
        }
    }
    auto made = std::make_unique<Key>(Key{PKey(EVP_EC_gen("P-256"))});
    if (!made->key || !store("sik", *made))
        return nullptr;
    return m_keys.emplace("sik", std::move(made)).first->second.get();
}

std::vector<std::uint8_t> KeyStoreService::sikPublicKey() {
    std::lock_guard lock(m_mutex);
    Key* key = sik();
    return key ? uncompressedPublicKey(key->key.get()) : Bytes();
}

fostrel::Reply KeyStoreService::handle(const fostrel::Request& request) {
    fostrel::Reply reply;
    if (request.kind == fostrel::RequestKind::Open) {
        reply.status = request.type == 0 ? fostrel::kKernSuccess : fostrel::kKernNoInterface;
        return reply;
    }
    if (request.kind != fostrel::RequestKind::Call)
        return reply;
    if (request.selector == 0)
        return reply;
    if (request.selector == 43) {
        std::lock_guard lock(m_mutex);
        reply.structOutput = keyOperation(request.structInput, &reply.status);
        if (reply.structOutput.size() > request.structOutSize)
            reply = {fostrel::kKernError};
        return reply;
    }
    return {fostrel::kKernError};
}

Bytes KeyStoreService::keyOperation(const Bytes& request, std::uint32_t* status) {
    const std::uint8_t* dict = request.data();
    const std::uint8_t* end = dict + request.size();
    *status = fostrel::kKernBadArgument;
    if (request.empty() || der_skip_any(dict, end) != end)
        return {};
    const std::uint8_t* op = nullptr;
    if (!der_dict_find_value(der_key_op, &op, dict, end) || der_skip_any(op, end) == nullptr)
        return {};
    // The key a request names: "rk" is the blob, whose "rk" holds the key's "kid".
    auto namedKey = [&]() -> EVP_PKEY* {
        const std::uint8_t *blob = nullptr, *key_dict = nullptr, *id = nullptr;
        std::size_t id_len = 0;
        if (!der_dict_find_value(der_key_ref_key, &blob, dict, end) ||
            !der_dict_find_value(der_key_ref_key, &key_dict, blob, end) ||
            !der_dict_get_data(der_key_uuid, key_dict, end, &id, &id_len))
            return nullptr;
        Key* key = keyNamed(id, id_len);
        return key ? key->key.get() : nullptr;
    };

    if (der_key_equal(op, der_key_op_create)) {
        std::int64_t type = 0, key_class = 0;
        der_dict_get_number(der_key_type, dict, end, &type);
        der_dict_get_number(der_key_crennet_class, dict, end, &key_class);
        auto key = std::make_unique<Key>(Key{compactKey()});
        std::uint8_t id[kKeyIDLength];
        if (!key->key || RAND_bytes(id, sizeof id) != 1) {
            *status = fostrel::kKernError;
            return {};
        }
        const std::string name = hexOf(id, sizeof id);
        if (!store(name, *key)) {
            *status = fostrel::kKernError;
            return {};
        }
        const Bytes pub = uncompressedPublicKey(key->key.get());
        encode_list key_dict = nullptr;
        encode_list_add_number(&key_dict, der_key_type, type);
        encode_list_add_number(&key_dict, der_key_crennet_class, key_class);
        encode_list_add_data(&key_dict, der_key_uuid, id, sizeof id);
        encode_list_add_data(&key_dict, der_key_public_key, pub.data() + 1, 32);
        encode_list external = nullptr;
        encode_list_add_data(&external, der_key_uuid, id, sizeof id);
        encode_list blob = nullptr;
        encode_list_add_list(&blob, der_key_ref_key, &key_dict);
        encode_list_add_list(&blob, der_key_external_data, &external);
        encode_list_free(&key_dict);
        encode_list_free(&external);
        m_keys[name] = std::move(key);
        *status = fostrel::kKernSuccess;
        return encode_list_take_dict(&blob);
    }
    if (der_key_equal(op, der_key_op_sign)) {
        EVP_PKEY* key = namedKey();
        const std::uint8_t* digest = nullptr;
        std::size_t digest_len = 0;
        if (key == nullptr || !der_dict_get_data(der_key_data, dict, end, &digest, &digest_len))
            return {};
        *status = fostrel::kKernSuccess;
        return derOctetString(signDigest(key, digest, digest_len));
    }
    if (der_key_equal(op, der_key_op_sik_collection)) {
        Key* identity = sik();
        if (identity == nullptr) {
            *status = fostrel::kKernError;
            return {};
        }
        const Bytes sikKey = uncompressedPublicKey(identity->key.get());
        encode_list list = nullptr;
        encode_list_add_data(&list, der_key_sik_pub, sikKey.data(), sikKey.size());
        const std::uint8_t* salt = nullptr;
        std::size_t salt_len = 0;
        if (der_dict_get_data(der_key_salt, dict, end, &salt, &salt_len))
            encode_list_add_data(&list, der_key_salt, salt, salt_len);
        *status = fostrel::kKernSuccess;
        return encode_list_take_dict(&list);
    }
    if (der_key_equal(op, der_key_op_sik_attest)) {
        EVP_PKEY* key = namedKey();
        Key* identity = sik();
        if (key == nullptr || identity == nullptr)
            return {};
        // The SIK's signature over SHA-256 of the attested key's uncompressed public key.
        const Bytes pub = uncompressedPublicKey(key);
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(pub.data(), pub.size(), digest);
        const Bytes sig = signDigest(identity->key.get(), digest, sizeof digest);
        encode_list list = nullptr;
        encode_list_add_data(&list, der_key_data, sig.data(), sig.size());
        encode_list_add_data(&list, der_key_public_key, pub.data(), pub.size());
        *status = fostrel::kKernSuccess;
        return encode_list_take_dict(&list);
    }
    if (der_key_equal(op, der_key_op_get_sik_status)) {
        encode_list list = nullptr;
        encode_list_add_number(&list, der_key_flags, 1);
        *status = fostrel::kKernSuccess;
        return encode_list_take_dict(&list);
    }
    return {};
}

Bytes derOctetString(const Bytes& content) {
    Bytes item(der_sizeof(DER_OCTET_STRING, content.size()));
    std::uint8_t* end = item.data() + item.size();
    der_encode_tl(DER_OCTET_STRING, content.size(), item.data(),
                  der_encode_body(content.size(), content.data(), item.data(), end));
    return item;
}

}  // namespace svx::certcollect
