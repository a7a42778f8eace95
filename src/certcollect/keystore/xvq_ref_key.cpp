#include "certcollect/keystore/xvq_ref_key.h"

#include <cstdlib>
#include <cstring>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/ec.h"
#include "certcollect/crypto/ed25519.h"
#include "certcollect/crypto/encode_list.h"
#include "certcollect/keystore/xvq_connection.h"

namespace svx::certcollect {

namespace {

constexpr std::int64_t kKeyTypeEd25519 = 3;
constexpr std::int64_t kKeyTypeCompactP256 = 4;
constexpr std::int64_t kKeyTypeP256 = 5;
constexpr std::size_t kMaxSaltSize = 32;

// A builder list released, zero-filled, whatever the road out.
struct List {
    encode_list head = nullptr;
    ~List() { encode_list_free(&head); }
};

// An encoded request, wiped before it is released.
struct Encoded {
    std::uint8_t* der = nullptr;
    std::size_t len = 0;
    ~Encoded() { encode_list_release_buffer(der, len); }
};

std::uint8_t* copyBytes(const std::uint8_t* bytes, std::size_t len) {
    auto* copy = static_cast<std::uint8_t*>(std::malloc(len > 0 ? len : 1));
    if (copy != nullptr && len > 0)
        std::memcpy(copy, bytes, len);
    return copy;
}

void wipeAndFree(std::uint8_t* bytes, std::size_t len) {
    if (bytes == nullptr)
        return;
    secure_clear(len, bytes);
    std::free(bytes);
}

// Caller parameters: none, or exactly one DER item.
bool paramsAcceptable(const std::uint8_t* params, std::size_t params_len) {
    return params == nullptr ? params_len == 0 : xvq_is_single_der_item(params, params_len);
}

int mergeParams(List& list, const std::uint8_t* params, std::size_t params_len) {
    if (params == nullptr)
        return 0;
    return encode_list_merge_dict(&list.head, params, params + params_len);
}

// Points the key's positions into its blob; false when the blob is not one dictionary item.
bool locate(xvq_ref_key_t key) {
    if (!xvq_is_single_der_item(key->blob, key->blob_len))
        return false;
    key->blob_end = key->blob + key->blob_len;
    key->key_dict = nullptr;
    key->external_data = nullptr;
    der_dict_find_value(der_key_ref_key, &key->key_dict, key->blob, key->blob_end);
    if (!der_dict_find_value(der_key_external_data, &key->external_data, key->blob, key->blob_end))
        der_dict_find_value(der_key_auth_data, &key->external_data, key->blob, key->blob_end);
    return true;
}

// A new key owning a copy of `blob`.
int makeKey(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len, xvq_ref_key_t* out) {
    auto* key = static_cast<xvq_ref_key_s*>(std::calloc(1, sizeof(xvq_ref_key_s)));
    if (key == nullptr)
        return kXvqErrorNoMemory;
    key->blob = copyBytes(blob, blob_len);
    key->blob_len = static_cast<std::uint32_t>(blob_len);
    key->handle = handle;
    if (key->blob == nullptr) {
        std::free(key);
        return kXvqErrorNoMemory;
    }
    if (!locate(key)) {
        xvq_ref_key_free(&key);
        return kXvqErrorParameters;
    }
    *out = key;
    return kXvqSuccess;
}

// The entries an operation sets itself, added after the merged parameters.
using AddEntries = int (*)(List& list, const void* context);

// {"o": op} + the key's parameters + the caller's, without "ed" and the entries the operation
// sets, then those entries and "rk" = the key's blob.
int buildKeyRequest(xvq_ref_key_t key, const std::uint8_t* op, const std::uint8_t* params,
                    std::size_t params_len, const std::uint8_t* const* set_keys, std::size_t set_count,
                    AddEntries add, const void* context, Encoded& request) {
    if (!paramsAcceptable(params, params_len))
        return kXvqErrorParameters;
    List list;
    if (encode_list_add_key(&list.head, der_key_op, op) != 0)
        return kXvqErrorNoMemory;
    if (key->params != nullptr)
        mergeParams(list, key->params, key->params_len);
    mergeParams(list, params, params_len);
    encode_list_remove_key(&list.head, der_key_external_data);
    for (std::size_t i = 0; i < set_count; ++i)
        encode_list_remove_key(&list.head, set_keys[i]);
    if ((add != nullptr && add(list, context) != 0) ||
        encode_list_add_der(&list.head, der_key_ref_key, key->blob, key->blob_end) != 0)
        return kXvqErrorParameters;
    if (encode_list_dict(&list.head, &request.der, &request.len) != 0)
        return kXvqErrorParameters;
    return kXvqSuccess;
}

struct Bytes {
    const std::uint8_t* data;
    std::size_t len;
};

int addData(List& list, const void* context) {
    const auto* bytes = static_cast<const Bytes*>(context);
    return encode_list_add_data(&list.head, der_key_data, bytes->data, bytes->len);
}

int addDataItem(List& list, const void* context) {
    const auto* bytes = static_cast<const Bytes*>(context);
    if (!xvq_is_single_der_item(bytes->data, bytes->len))
        return -1;
    return encode_list_add_der(&list.head, der_key_data, bytes->data, bytes->data + bytes->len);
}

int addPeerKey(List& list, const void* context) {
    const auto* bytes = static_cast<const Bytes*>(context);
    return encode_list_add_data(&list.head, der_key_public_key, bytes->data, bytes->len);
}

// A key request with the given entries, sent for the key's bag.
int keyOperation(xvq_ref_key_t key, const std::uint8_t* op, const std::uint8_t* params,
                 std::size_t params_len, const std::uint8_t* const* set_keys, std::size_t set_count,
                 AddEntries add, const void* context, std::uint8_t** out, std::size_t* out_len) {
    if (key == nullptr)
        return kXvqErrorNoMemory;
    Encoded request;
    const int built =
        buildKeyRequest(key, op, params, params_len, set_keys, set_count, add, context, request);
    if (built != kXvqSuccess)
        return built;
    return xvq_key_operation(key->handle, request.der, request.len, out, out_len);
}

std::int64_t keyNumber(xvq_ref_key_t key, const std::uint8_t* name) {
    std::int64_t value = 0;
    if (key != nullptr && key->key_dict != nullptr)
        der_dict_get_number(name, key->key_dict, key->blob_end, &value);
    return value;
}

int mapOneStepCode(int status) {
    switch (status) {
        case -9:
        case -1:
            return kXvqGeneralError;
        case -8:
        case -5:
        case -2:
            return kXvqNotPermitted;
        default:
            return status;
    }
}

}  // namespace

int xvq_ref_key_create(std::int32_t handle, std::int32_t key_class, std::int32_t key_type,
                       const std::uint8_t* params, std::size_t params_len, xvq_ref_key_t* out) {
    if (out == nullptr || !paramsAcceptable(params, params_len))
        return kXvqErrorParameters;
    List list;
    if (encode_list_add_key(&list.head, der_key_op, der_key_op_create) != 0)
        return kXvqErrorNoMemory;
    mergeParams(list, params, params_len);
    encode_list_remove_key(&list.head, der_key_crennet_class);
    encode_list_remove_key(&list.head, der_key_type);
    if (encode_list_add_number(&list.head, der_key_crennet_class, key_class) != 0 ||
        encode_list_add_number(&list.head, der_key_type, key_type) != 0)
        return kXvqErrorNoMemory;
    Encoded request;
    if (encode_list_dict(&list.head, &request.der, &request.len) != 0)
        return kXvqErrorNoMemory;
    std::uint8_t* answer = nullptr;
    std::size_t answer_len = 0;
    const int status = xvq_key_operation(handle, request.der, request.len, &answer, &answer_len);
    if (status != kXvqSuccess)
        return status;
    const int made = makeKey(handle, answer, answer_len, out);
    wipeAndFree(answer, answer_len);
    // An answer that is not one dictionary is the key store's fault, not the caller's.
    return made == kXvqErrorParameters ? kXvqGeneralError : made;
}

int xvq_ref_key_create_with_blob(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len,
                                 xvq_ref_key_t* out) {
    if (out == nullptr || !xvq_is_single_der_item(blob, blob_len))
        return kXvqErrorParameters;
    return makeKey(handle, blob, blob_len, out);
}

int xvq_ref_key_sign(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                     const std::uint8_t* digest, std::size_t digest_len, std::uint8_t** sig,
                     std::size_t* sig_len) {
    if (digest == nullptr || sig == nullptr || sig_len == nullptr)
        return kXvqErrorParameters;
    const std::uint8_t* set[] = {der_key_data};
    const Bytes data{digest, digest_len};
    return keyOperation(key, der_key_op_sign, params, params_len, set, 1, addData, &data, sig, sig_len);
}

const std::uint8_t* xvq_ref_key_get_public_key(xvq_ref_key_t key, std::size_t* out_len) {
    if (key == nullptr || key->key_dict == nullptr)
        return nullptr;
    if (key->pub != nullptr) {
        if (out_len != nullptr)
            *out_len = key->pub_len;
        return key->pub;
    }
    const std::uint8_t* content = nullptr;
    std::size_t length = 0;
    if (!der_dict_get_data(der_key_public_key, key->key_dict, key->blob_end, &content, &length))
        return nullptr;
    if (keyNumber(key, der_key_type) != kKeyTypeCompactP256) {
        if (out_len != nullptr)
            *out_len = length;
        return content;
    }
    PublicKey pub{};
    if (ec_compact_import_pub(ec_cp_256(), length, content, &pub) != 0)
        return nullptr;
    const std::size_t size = 1 + 2 * 32;
    auto* expanded = static_cast<std::uint8_t*>(std::malloc(size));
    if (expanded == nullptr)
        return nullptr;
    ec_export_pub(&pub, expanded);
    key->pub = expanded;
    key->pub_len = static_cast<std::uint32_t>(size);
    if (out_len != nullptr)
        *out_len = size;
    return expanded;
}

int xvq_ref_key_free(xvq_ref_key_t* key) {
    if (key == nullptr || *key == nullptr)
        return kXvqErrorParameters;
    xvq_ref_key_s* k = *key;
    wipeAndFree(k->blob, k->blob_len);
    wipeAndFree(k->params, k->params_len);
    std::free(k->pub);
    std::free(k);
    *key = nullptr;
    return kXvqSuccess;
}

int xvq_sik_optional_params(const std::uint8_t* salt, std::size_t salt_len, const std::uint8_t* data,
                            std::size_t data_len, std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr || (salt != nullptr && salt_len > kMaxSaltSize))
        return kXvqErrorParameters;
    List list;
    if ((salt != nullptr && encode_list_add_data(&list.head, der_key_salt, salt, salt_len) != 0) ||
        (data != nullptr && encode_list_add_data(&list.head, der_key_data, data, data_len) != 0))
        return kXvqErrorNoMemory;
    std::uint8_t* der = nullptr;
    std::size_t len = 0;
    if (encode_list_dict(&list.head, &der, &len) != 0)
        return kXvqErrorParameters;
    *out = copyBytes(der, len);
    *out_len = len;
    encode_list_release_buffer(der, len);
    return *out != nullptr ? kXvqSuccess : kXvqErrorNoMemory;
}

namespace {

// {"o": op} merged with the caller's parameters, for no key bag.
int bagless(const std::uint8_t* op, const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
            std::size_t* out_len) {
    if (!paramsAcceptable(params, params_len))
        return kXvqErrorParameters;
    List list;
    if (encode_list_add_key(&list.head, der_key_op, op) != 0)
        return kXvqErrorNoMemory;
    mergeParams(list, params, params_len);
    encode_list_remove_key(&list.head, der_key_op);
    if (encode_list_add_key(&list.head, der_key_op, op) != 0)
        return kXvqErrorNoMemory;
    Encoded request;
    if (encode_list_dict(&list.head, &request.der, &request.len) != 0)
        return kXvqErrorParameters;
    return xvq_key_operation(kXvqNoBag, request.der, request.len, out, out_len);
}

}  // namespace

int xvq_sik_collection(const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                       std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    return bagless(der_key_op_sik_collection, params, params_len, out, out_len);
}

int xvq_get_sik_status(const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                       std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    return bagless(der_key_op_get_sik_status, params, params_len, out, out_len);
}

int xvq_sik_attest(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                   std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    return keyOperation(key, der_key_op_sik_attest, params, params_len, nullptr, 0, nullptr, nullptr, out,
                        out_len);
}

int xvq_ref_key_encrypt(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                        const std::uint8_t* plaintext, std::size_t plaintext_len, std::uint8_t** out,
                        std::size_t* out_len) {
    if (plaintext == nullptr || out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    const std::uint8_t* set[] = {der_key_data};
    const Bytes data{plaintext, plaintext_len};
    return keyOperation(key, der_key_op_encrypt, params, params_len, set, 1, addData, &data, out, out_len);
}

namespace {

struct Ciphertext {
    const std::uint8_t* pd;
    const std::uint8_t* pd_end;
    const std::uint8_t* tag;
    const std::uint8_t* tag_end;
};

int addCiphertext(List& list, const void* context) {
    const auto* c = static_cast<const Ciphertext*>(context);
    if (encode_list_add_der(&list.head, der_key_data, c->pd, c->pd_end) != 0)
        return -1;
    return encode_list_add_der(&list.head, der_key_tag, c->tag, c->tag_end);
}

}  // namespace

int xvq_ref_key_decrypt(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                        const std::uint8_t* input, std::size_t input_len, std::uint8_t** out,
                        std::size_t* out_len) {
    if (key == nullptr || out == nullptr || out_len == nullptr || !xvq_is_single_der_item(input, input_len))
        return kXvqErrorParameters;
    if (der_dict_find_value(der_key_version, nullptr, key->key_dict, key->blob_end)) {
        const std::uint8_t* set[] = {der_key_data};
        const Bytes data{input, input_len};
        return keyOperation(key, der_key_op_decrypt, params, params_len, set, 1, addDataItem, &data, out,
                            out_len);
    }
    DictLookup lookups[] = {{der_key_protected_data, nullptr, nullptr}, {der_key_tag, nullptr, nullptr}};
    DictFindParams find{2, 0, 0, lookups};
    der_dict_iterate(input, input + input_len, dict_find_params_cb, &find);
    if (find.found != 2 || find.repeated_key)
        return kXvqErrorParameters;
    const Ciphertext c{lookups[0].value, lookups[0].value_end, lookups[1].value, lookups[1].value_end};
    const std::uint8_t* set[] = {der_key_data, der_key_tag};
    return keyOperation(key, der_key_op_decrypt, params, params_len, set, 2, addCiphertext, &c, out, out_len);
}

int xvq_ref_key_delete(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len) {
    return keyOperation(key, der_key_op_delete, params, params_len, nullptr, 0, nullptr, nullptr, nullptr,
                        nullptr);
}

int xvq_ref_key_wrap(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                     const std::uint8_t* bytes, std::size_t bytes_len, std::uint8_t** out,
                     std::size_t* out_len) {
    if (bytes == nullptr || out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    const std::uint8_t* set[] = {der_key_data};
    const Bytes data{bytes, bytes_len};
    return keyOperation(key, der_key_op_wrap, params, params_len, set, 1, addData, &data, out, out_len);
}

int xvq_ref_key_unwrap(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                       const std::uint8_t* wrapped, std::size_t wrapped_len, std::uint8_t** out,
                       std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr || !xvq_is_single_der_item(wrapped, wrapped_len))
        return kXvqErrorParameters;
    const std::uint8_t* set[] = {der_key_data};
    const Bytes data{wrapped, wrapped_len};
    return keyOperation(key, der_key_op_unwrap, params, params_len, set, 1, addDataItem, &data, out, out_len);
}

int xvq_ref_key_compute_key(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                            const std::uint8_t* peer_pub, std::size_t peer_pub_len, std::uint8_t** out,
                            std::size_t* out_len) {
    if (peer_pub == nullptr || out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    const std::uint8_t* set[] = {der_key_public_key};
    const Bytes data{peer_pub, peer_pub_len};
    return keyOperation(key, der_key_op_compute_key, params, params_len, set, 1, addPeerKey, &data, out,
                        out_len);
}

namespace {

int addAttested(List& list, const void* context) {
    const auto* attested = static_cast<const xvq_ref_key_s*>(context);
    List inner;
    if (attested->params != nullptr)
        encode_list_merge_dict(&inner.head, attested->params, attested->params + attested->params_len);
    encode_list_remove_key(&inner.head, der_key_ref_key);
    if (encode_list_add_der(&inner.head, der_key_ref_key, attested->blob, attested->blob_end) != 0)
        return -1;
    return encode_list_add_list(&list.head, der_key_data, &inner.head);
}

}  // namespace

int xvq_ref_key_attest(xvq_ref_key_t key, xvq_ref_key_t attested, const std::uint8_t* params,
                       std::size_t params_len, std::uint8_t** out, std::size_t* out_len) {
    if (attested == nullptr || out == nullptr || out_len == nullptr)
        return kXvqErrorParameters;
    const std::uint8_t* set[] = {der_key_data};
    return keyOperation(key, der_key_op_attest, params, params_len, set, 1, addAttested, attested, out,
                        out_len);
}

namespace {

int addClass(List& list, const void* context) {
    return encode_list_add_number(&list.head, der_key_crennet_class,
                                  *static_cast<const std::int32_t*>(context));
}

}  // namespace

int xvq_ref_key_set_key_class(xvq_ref_key_t key, std::int32_t key_class, const std::uint8_t* params,
                              std::size_t params_len) {
    if (key == nullptr)
        return kXvqErrorNoMemory;
    const std::uint8_t* set[] = {der_key_crennet_class};
    std::uint8_t* answer = nullptr;
    std::size_t answer_len = 0;
    int status = keyOperation(key, der_key_op_set_key_class, params, params_len, set, 1, addClass, &key_class,
                              &answer, &answer_len);
    if (status != kXvqSuccess)
        return status;
    if (!xvq_is_single_der_item(answer, answer_len)) {
        wipeAndFree(answer, answer_len);
        return kXvqGeneralError;
    }
    // The answer is the key's new blob; the old one and the expanded public key go.
    wipeAndFree(key->blob, key->blob_len);
    std::free(key->pub);
    key->pub = nullptr;
    key->pub_len = 0;
    key->blob = answer;
    key->blob_len = static_cast<std::uint32_t>(answer_len);
    locate(key);
    return kXvqSuccess;
}

int xvq_ref_key_verify_sig(xvq_ref_key_t key, const std::uint8_t*, std::size_t, const std::uint8_t* data,
                           std::size_t data_len, const std::uint8_t* sig, std::size_t sig_len) {
    if (key == nullptr || data == nullptr || sig == nullptr)
        return kXvqErrorParameters;
    const std::int64_t type = keyNumber(key, der_key_type);
    if (type != kKeyTypeCompactP256 && type != kKeyTypeP256 && type != kKeyTypeEd25519)
        return kXvqErrorParameters;
    std::size_t content_len = 0;
    const std::uint8_t* content = der_decode_tl(DER_OCTET_STRING, &content_len, sig, sig + sig_len);
    if (content == nullptr || content + content_len != sig + sig_len)
        return kXvqErrorVerify;
    std::size_t pub_len = 0;
    const std::uint8_t* pub_bytes = xvq_ref_key_get_public_key(key, &pub_len);
    if (type == kKeyTypeEd25519) {
        // The data is the message itself; key and signature have their fixed sizes.
        if (pub_bytes == nullptr || pub_len != 32)
            return kXvqErrorParameters;
        if (content_len != 64)
            return kXvqErrorVerify;
        return ed25519_verify(sha512_di(), data_len, data, content, pub_bytes) == 0 ? kXvqSuccess
                                                                                    : kXvqErrorVerify;
    }
    PublicKey pub{};
    if (pub_bytes == nullptr || ec_import_pub(ec_cp_256(), pub_len, pub_bytes, &pub) != 0)
        return kXvqErrorParameters;
    bool valid = false;
    const int checked = ec_verify(&pub, data_len, data, content_len, content, &valid);
    return checked == 0 && valid ? kXvqSuccess : kXvqErrorVerify;
}

const std::uint8_t* xvq_ref_key_get_blob(xvq_ref_key_t key, std::size_t* out_len) {
    if (key == nullptr)
        return nullptr;
    if (out_len != nullptr)
        *out_len = key->blob_len;
    return key->blob;
}

const std::uint8_t* xvq_ref_key_get_external_data(xvq_ref_key_t key, std::size_t* out_len) {
    if (key == nullptr || key->external_data == nullptr)
        return nullptr;
    const std::uint8_t* end = der_skip_any(key->external_data, key->blob_end);
    if (end == nullptr)
        return nullptr;
    if (out_len != nullptr)
        *out_len = static_cast<std::size_t>(end - key->external_data);
    return key->external_data;
}

const std::uint8_t* xvq_ref_key_get_uuid(xvq_ref_key_t key, std::size_t* out_len) {
    const std::uint8_t* content = nullptr;
    std::size_t length = 0;
    if (key == nullptr || key->key_dict == nullptr ||
        !der_dict_get_data(der_key_uuid, key->key_dict, key->blob_end, &content, &length))
        return nullptr;
    if (out_len != nullptr)
        *out_len = length;
    return content;
}

std::int32_t xvq_ref_key_get_handle(xvq_ref_key_t key) {
    return key ? key->handle : 0;
}
std::int64_t xvq_ref_key_get_raw_key_class(xvq_ref_key_t key) {
    return keyNumber(key, der_key_crennet_class);
}
std::int64_t xvq_ref_key_get_key_class(xvq_ref_key_t key) {
    return xvq_ref_key_get_raw_key_class(key) & 0x1f;
}
std::int64_t xvq_ref_key_get_type(xvq_ref_key_t key) {
    return keyNumber(key, der_key_type);
}
std::int64_t xvq_ref_key_get_version(xvq_ref_key_t key) {
    return keyNumber(key, der_key_version);
}

int xvq_ref_key_set_params(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len) {
    if (key == nullptr)
        return kXvqErrorNoMemory;
    if (params != nullptr && !xvq_is_single_der_item(params, params_len))
        return kXvqErrorParameters;
    std::uint8_t* copy = nullptr;
    if (params != nullptr && (copy = copyBytes(params, params_len)) == nullptr)
        return kXvqErrorNoMemory;
    wipeAndFree(key->params, key->params_len);
    key->params = copy;
    key->params_len = copy ? static_cast<std::uint32_t>(params_len) : 0;
    return kXvqSuccess;
}

namespace {

// Parameters whose external data has an "acl" without "oe" get "oe" = true in that acl.
int withEncryptInAcl(const std::uint8_t* params, std::size_t params_len, Encoded& result) {
    const std::uint8_t* ed = nullptr;
    const std::uint8_t* acl = nullptr;
    const std::uint8_t* end = params + params_len;
    if (!der_dict_find_value(der_key_external_data, &ed, params, end) ||
        !der_dict_find_value(der_key_acl, &acl, ed, end) ||
        der_dict_find_value(der_key_op_encrypt, nullptr, acl, end))
        return 1;
    List acl_list, ed_list, list;
    encode_list_merge_dict(&acl_list.head, acl, end);
    encode_list_merge_dict(&ed_list.head, ed, end);
    encode_list_merge_dict(&list.head, params, end);
    encode_list_remove_key(&ed_list.head, der_key_acl);
    encode_list_remove_key(&list.head, der_key_external_data);
    if (encode_list_add_bool(&acl_list.head, der_key_op_encrypt, 1) != 0 ||
        encode_list_add_list(&ed_list.head, der_key_acl, &acl_list.head) != 0 ||
        encode_list_add_list(&list.head, der_key_external_data, &ed_list.head) != 0 ||
        encode_list_dict(&list.head, &result.der, &result.len) != 0)
        return -1;
    return 0;
}

int encryptOnce(std::int32_t handle, std::int32_t key_class, const std::uint8_t* plaintext,
                std::size_t plaintext_len, const std::uint8_t* params, std::size_t params_len,
                std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr || plaintext == nullptr || !paramsAcceptable(params, params_len))
        return kXvqErrorParameters;
    Encoded adjusted;
    if (params != nullptr) {
        const int changed = withEncryptInAcl(params, params_len, adjusted);
        if (changed < 0)
            return kXvqErrorParameters;
        if (changed == 0) {
            params = adjusted.der;
            params_len = adjusted.len;
        }
    }
    xvq_ref_key_t key = nullptr;
    int status = xvq_ref_key_create(handle, key_class, 0, params, params_len, &key);
    if (status != kXvqSuccess)
        return status;
    std::uint8_t* ciphertext = nullptr;
    std::size_t ciphertext_len = 0;
    status = xvq_ref_key_encrypt(key, nullptr, 0, plaintext, plaintext_len, &ciphertext, &ciphertext_len);
    if (status == kXvqSuccess) {
        // One dictionary: the ciphertext's entries, the key blob's, and "ad" = the external data.
        List list;
        encode_list_merge_dict(&list.head, ciphertext, ciphertext + ciphertext_len);
        encode_list_merge_dict(&list.head, key->blob, key->blob_end);
        std::size_t ed_len = 0;
        const std::uint8_t* ed = xvq_ref_key_get_external_data(key, &ed_len);
        encode_list_remove_key(&list.head, der_key_auth_data);
        if (ed != nullptr && encode_list_add_der(&list.head, der_key_auth_data, ed, ed + ed_len) != 0)
            status = kXvqErrorNoMemory;
        Encoded merged;
        if (status == kXvqSuccess && encode_list_dict(&list.head, &merged.der, &merged.len) != 0)
            status = kXvqErrorParameters;
        if (status == kXvqSuccess) {
            *out = copyBytes(merged.der, merged.len);
            *out_len = merged.len;
            status = *out ? kXvqSuccess : kXvqErrorNoMemory;
        }
        wipeAndFree(ciphertext, ciphertext_len);
    }
    xvq_ref_key_free(&key);
    return status;
}

}  // namespace

int xvq_encrypt(std::int32_t handle, std::int32_t key_class, const std::uint8_t* plaintext,
                std::size_t plaintext_len, const std::uint8_t* params, std::size_t params_len,
                std::uint8_t** out, std::size_t* out_len) {
    return mapOneStepCode(
        encryptOnce(handle, key_class, plaintext, plaintext_len, params, params_len, out, out_len));
}

int xvq_decrypt(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len,
                const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                std::size_t* out_len) {
    xvq_ref_key_t key = nullptr;
    int status = xvq_ref_key_create_with_blob(handle, blob, blob_len, &key);
    if (status == kXvqSuccess) {
        status = xvq_ref_key_decrypt(key, params, params_len, blob, blob_len, out, out_len);
        xvq_ref_key_free(&key);
    }
    return mapOneStepCode(status);
}

int xvq_delete(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len,
               const std::uint8_t* params, std::size_t params_len) {
    xvq_ref_key_t key = nullptr;
    int status = xvq_ref_key_create_with_blob(handle, blob, blob_len, &key);
    if (status == kXvqSuccess) {
        status = xvq_ref_key_delete(key, params, params_len);
        xvq_ref_key_free(&key);
    }
    return mapOneStepCode(status);
}

int xvq_operation_optional_params(const std::uint8_t* access_groups, std::size_t access_groups_len,
                                  const std::uint8_t* external_data, std::size_t external_data_len,
                                  const std::uint8_t* acm_handle, std::size_t acm_handle_len,
                                  std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return -1;
    List list;
    if (xvq_is_single_der_item(access_groups, access_groups_len) &&
        encode_list_add_der(&list.head, der_key_access_groups, access_groups,
                            access_groups + access_groups_len) != 0)
        return -1;
    if (xvq_is_single_der_item(external_data, external_data_len) &&
        encode_list_add_der(&list.head, der_key_external_data, external_data,
                            external_data + external_data_len) != 0)
        return -1;
    if (acm_handle != nullptr &&
        encode_list_add_data(&list.head, der_key_acm_handle, acm_handle, acm_handle_len) != 0)
        return -1;
    Encoded encoded;
    if (encode_list_dict(&list.head, &encoded.der, &encoded.len) != 0)
        return -1;
    *out = copyBytes(encoded.der, encoded.len);
    *out_len = encoded.len;
    return *out != nullptr ? 0 : -1;
}

}  // namespace svx::certcollect
