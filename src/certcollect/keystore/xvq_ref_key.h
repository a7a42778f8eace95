// Reference keys of the kernel key store: a key lives inside the key store, the client holds the
// store's description of it (the blob, one parameter dictionary) and names it in every request.
// Buffers handed out (signatures, blobs, answers) are std::malloc'd and the caller's to free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace svx::certcollect {

struct xvq_ref_key_s {
    std::uint8_t* blob;
    std::uint32_t blob_len;
    const std::uint8_t* blob_end;
    const std::uint8_t* external_data;  // "ed" in the blob, else "ad"; null when neither
    const std::uint8_t* key_dict;       // "rk" in the blob: the key's own properties
    std::int32_t handle;
    std::uint8_t* params;  // merged into every request for the key; wiped when replaced
    std::uint32_t params_len;
    std::uint8_t* pub;  // the expanded public key, made once
    std::uint32_t pub_len;
};
using xvq_ref_key_t = xvq_ref_key_s*;

// What the daemon uses.
int xvq_ref_key_create(std::int32_t handle, std::int32_t key_class, std::int32_t key_type,
                       const std::uint8_t* params, std::size_t params_len, xvq_ref_key_t* out);
int xvq_ref_key_sign(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                     const std::uint8_t* digest, std::size_t digest_len, std::uint8_t** sig,
                     std::size_t* sig_len);
// Owned by the key; for key type 4 the 65-byte uncompressed form of the compact key.
const std::uint8_t* xvq_ref_key_get_public_key(xvq_ref_key_t key, std::size_t* out_len);
int xvq_ref_key_free(xvq_ref_key_t* key);
int xvq_sik_optional_params(const std::uint8_t* salt, std::size_t salt_len, const std::uint8_t* data,
                            std::size_t data_len, std::uint8_t** out, std::size_t* out_len);
int xvq_sik_collection(const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                       std::size_t* out_len);
int xvq_sik_attest(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                   std::size_t* out_len);

// The other key operations.
int xvq_ref_key_create_with_blob(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len,
                                 xvq_ref_key_t* out);
int xvq_ref_key_encrypt(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                        const std::uint8_t* plaintext, std::size_t plaintext_len, std::uint8_t** out,
                        std::size_t* out_len);
int xvq_ref_key_decrypt(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                        const std::uint8_t* input, std::size_t input_len, std::uint8_t** out,
                        std::size_t* out_len);
int xvq_ref_key_delete(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len);
int xvq_ref_key_wrap(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                     const std::uint8_t* bytes, std::size_t bytes_len, std::uint8_t** out,
                     std::size_t* out_len);
int xvq_ref_key_unwrap(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                       const std::uint8_t* wrapped, std::size_t wrapped_len, std::uint8_t** out,
                       std::size_t* out_len);
int xvq_ref_key_compute_key(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                            const std::uint8_t* peer_pub, std::size_t peer_pub_len, std::uint8_t** out,
                            std::size_t* out_len);
int xvq_ref_key_attest(xvq_ref_key_t key, xvq_ref_key_t attested, const std::uint8_t* params,
                       std::size_t params_len, std::uint8_t** out, std::size_t* out_len);
int xvq_ref_key_set_key_class(xvq_ref_key_t key, std::int32_t key_class, const std::uint8_t* params,
                              std::size_t params_len);
// 0 valid, -6 invalid, -11 when it cannot be checked; nothing is sent.
int xvq_ref_key_verify_sig(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len,
                           const std::uint8_t* data, std::size_t data_len, const std::uint8_t* sig,
                           std::size_t sig_len);
int xvq_get_sik_status(const std::uint8_t* params, std::size_t params_len, std::uint8_t** out,
                       std::size_t* out_len);

const std::uint8_t* xvq_ref_key_get_blob(xvq_ref_key_t key, std::size_t* out_len);
const std::uint8_t* xvq_ref_key_get_external_data(xvq_ref_key_t key, std::size_t* out_len);
const std::uint8_t* xvq_ref_key_get_uuid(xvq_ref_key_t key, std::size_t* out_len);
std::int32_t xvq_ref_key_get_handle(xvq_ref_key_t key);
std::int64_t xvq_ref_key_get_key_class(xvq_ref_key_t key);
std::int64_t xvq_ref_key_get_raw_key_class(xvq_ref_key_t key);
std::int64_t xvq_ref_key_get_type(xvq_ref_key_t key);
std::int64_t xvq_ref_key_get_version(xvq_ref_key_t key);
int xvq_ref_key_set_params(xvq_ref_key_t key, const std::uint8_t* params, std::size_t params_len);

// One-step forms; their codes are mapped (-9 and -1 to 0xe00002bc, -8, -5 and -2 to 0xe00002e2).
int xvq_encrypt(std::int32_t handle, std::int32_t key_class, const std::uint8_t* plaintext,
                std::size_t plaintext_len, const std::uint8_t* params, std::size_t params_len,
                std::uint8_t** out, std::size_t* out_len);
int xvq_decrypt(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len,
                const std::uint8_t* params, std::size_t params_len, std::uint8_t** out, std::size_t* out_len);
int xvq_delete(std::int32_t handle, const std::uint8_t* blob, std::size_t blob_len,
               const std::uint8_t* params, std::size_t params_len);
int xvq_operation_optional_params(const std::uint8_t* access_groups, std::size_t access_groups_len,
                                  const std::uint8_t* external_data, std::size_t external_data_len,
                                  const std::uint8_t* acm_handle, std::size_t acm_handle_len,
                                  std::uint8_t** out, std::size_t* out_len);

}  // namespace svx::certcollect
