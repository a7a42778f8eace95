#include "key_store_stand_in.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/encode_list.h"

namespace svx::testing {

namespace fostrel = platform::fostrel;
using namespace svx::certcollect;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kBadArgument = fostrel::kKernBadArgument;

struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

Bytes uncompressedPublicKey(EVP_PKEY* key) {
    Bytes pub(65);
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &size);
    pub.resize(size);
    return pub;
}

// A P-256 key whose y is the smaller of the two roots, so that its x alone names it.
PKey compactKey() {
    static const std::uint8_t p[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (;;) {
        PKey key(EVP_EC_gen("P-256"));
        const Bytes pub = uncompressedPublicKey(key.get());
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
}

Bytes signDigest(EVP_PKEY* key, const std::uint8_t* digest, std::size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes sig(80);
    std::size_t size = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, sig.data(), &size, digest, length) != 1)
        size = 0;
    EVP_PKEY_CTX_free(ctx);
    sig.resize(size);
    return sig;
}

// The dictionary an EncodeList holds, as bytes.
Bytes encoded(encode_list* list) {
    std::uint8_t* der = nullptr;
    std::size_t size = 0;
    Bytes bytes;
    if (encode_list_dict(list, &der, &size) == 0)
        bytes.assign(der, der + size);
    encode_list_release_buffer(der, size);
    encode_list_free(list);
    return bytes;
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

struct KeyStoreStandIn::Keys {
    std::map<std::string, PKey> byID;  // hex of "kid"
    PKey sik = PKey(EVP_EC_gen("P-256"));
};

KeyStoreStandIn::KeyStoreStandIn() : m_keys(std::make_unique<Keys>()) {}
KeyStoreStandIn::~KeyStoreStandIn() = default;

void KeyStoreStandIn::setAnswer(std::uint32_t selector, fostrel::Reply reply) {
    std::lock_guard lock(m_mutex);
    m_answers[selector] = std::move(reply);
}

std::vector<fostrel::Request> KeyStoreStandIn::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

Bytes KeyStoreStandIn::sikPublicKey() const {
    std::lock_guard lock(m_mutex);
    return uncompressedPublicKey(m_keys->sik.get());
}

void KeyStoreStandIn::serve(int socket) {
    fostrel::serveConnection(socket, [this](const fostrel::Request& request, platform::qlm::UniqueFd*) {
        return handle(request);
    });
}

fostrel::Reply KeyStoreStandIn::handle(const fostrel::Request& request) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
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
        reply.structOutput = keyOperation(request.structInput, &reply.status);
        if (reply.structOutput.size() > request.structOutSize)
            reply = {fostrel::kKernError};
        return reply;
    }
    auto answer = m_answers.find(request.selector);
    if (answer == m_answers.end())
        return {fostrel::kKernError};
    return answer->second;
}

Bytes KeyStoreStandIn::keyOperation(const Bytes& request, std::uint32_t* status) {
    const std::uint8_t* dict = request.data();
    const std::uint8_t* end = dict + request.size();
    *status = kBadArgument;
    if (der_skip_any(dict, end) != end)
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
        auto key = m_keys->byID.find(hexOf(id, id_len));
        return key == m_keys->byID.end() ? nullptr : key->second.get();
    };

    if (der_key_equal(op, der_key_op_create)) {
        std::int64_t type = 0, key_class = 0;
        der_dict_get_number(der_key_type, dict, end, &type);
        der_dict_get_number(der_key_crennet_class, dict, end, &key_class);
        PKey key = compactKey();
        const Bytes pub = uncompressedPublicKey(key.get());
        std::uint8_t id[16];
        RAND_bytes(id, sizeof id);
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
        m_keys->byID[hexOf(id, sizeof id)] = std::move(key);
        *status = fostrel::kKernSuccess;
        return encoded(&blob);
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
        const Bytes sik = uncompressedPublicKey(m_keys->sik.get());
        encode_list list = nullptr;
        encode_list_add_data(&list, der_key_sik_pub, sik.data(), sik.size());
        const std::uint8_t* salt = nullptr;
        std::size_t salt_len = 0;
        if (der_dict_get_data(der_key_salt, dict, end, &salt, &salt_len))
            encode_list_add_data(&list, der_key_salt, salt, salt_len);
        *status = fostrel::kKernSuccess;
        return encoded(&list);
    }
    if (der_key_equal(op, der_key_op_sik_attest)) {
        EVP_PKEY* key = namedKey();
        if (key == nullptr)
            return {};
        // The SIK's signature over SHA-256 of the attested key's uncompressed public key.
        const Bytes pub = uncompressedPublicKey(key);
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(pub.data(), pub.size(), digest);
        const Bytes sig = signDigest(m_keys->sik.get(), digest, sizeof digest);
        encode_list list = nullptr;
        encode_list_add_data(&list, der_key_data, sig.data(), sig.size());
        encode_list_add_data(&list, der_key_public_key, pub.data(), pub.size());
        *status = fostrel::kKernSuccess;
        return encoded(&list);
    }
    if (der_key_equal(op, der_key_op_get_sik_status)) {
        encode_list list = nullptr;
        encode_list_add_number(&list, der_key_flags, 1);
        *status = fostrel::kKernSuccess;
        return encoded(&list);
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

bool opensslVerifiesP256(const Bytes& pub, const Bytes& digest, const Bytes& sig) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok =
        EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    if (ok) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        ok = EVP_PKEY_verify_init(ctx) == 1 &&
             EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

}  // namespace svx::testing
