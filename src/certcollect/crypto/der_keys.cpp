#include "certcollect/crypto/der_keys.h"

namespace svx::certcollect {

namespace {

const std::uint8_t k_op[] = {0x0C, 1, 'o'};
const std::uint8_t k_crennet_handle[] = {0x0C, 2, 'b', 'h'};
const std::uint8_t k_crennet_class[] = {0x0C, 2, 'b', 'c'};
const std::uint8_t k_data[] = {0x0C, 1, 'd'};
const std::uint8_t k_auth_data[] = {0x0C, 2, 'a', 'd'};
const std::uint8_t k_acl[] = {0x0C, 3, 'a', 'c', 'l'};
const std::uint8_t k_protected_data[] = {0x0C, 2, 'p', 'd'};
const std::uint8_t k_external_data[] = {0x0C, 2, 'e', 'd'};
const std::uint8_t k_pad[] = {0x0C, 3, 'p', 'a', 'd'};
const std::uint8_t k_tag[] = {0x0C, 3, 't', 'a', 'g'};
const std::uint8_t k_wrapped_key[] = {0x0C, 2, 'w', 'k'};
const std::uint8_t k_acm_handle[] = {0x0C, 4, 'a', 'c', 'm', 'h'};
const std::uint8_t k_access_groups[] = {0x0C, 2, 'a', 'g'};
const std::uint8_t k_passcode[] = {0x0C, 1, 'p'};
const std::uint8_t k_salt[] = {0x0C, 4, 's', 'a', 'l', 't'};
const std::uint8_t k_iterations[] = {0x0C, 4, 'i', 't', 'e', 'r'};
const std::uint8_t k_flags[] = {0x0C, 1, 'f'};
const std::uint8_t k_public_key[] = {0x0C, 3, 'p', 'u', 'b'};
const std::uint8_t k_type[] = {0x0C, 2, 'k', 't'};
const std::uint8_t k_version[] = {0x0C, 2, 'k', 'v'};
const std::uint8_t k_uuid[] = {0x0C, 3, 'k', 'i', 'd'};
const std::uint8_t k_ref_key[] = {0x0C, 2, 'r', 'k'};
const std::uint8_t k_ref_key_mac[] = {0x0C, 3, 'r', 'k', 'm'};
const std::uint8_t k_acl_constraint_policy[] = {0x0C, 3, 'c', 'p', 'o'};
const std::uint8_t k_acl_constraint_kofn[] = {0x0C, 4, 'c', 'k', 'o', 'n'};
const std::uint8_t k_acl_constraint_user_passcode[] = {0x0C, 3, 'c', 'u', 'p'};
const std::uint8_t k_acl_constraint_bio[] = {0x0C, 4, 'c', 'b', 'i', 'o'};
const std::uint8_t k_acl_constraint_op_bool[] = {0x0C, 3, 'c', 'o', 'b'};
const std::uint8_t k_acl_constraint_access_groups[] = {0x0C, 3, 'c', 'a', 'g'};
const std::uint8_t k_acl_param_credential_max_age[] = {0x0C, 4, 'p', 'c', 'm', 'a'};
const std::uint8_t k_acl_param_kofn[] = {0x0C, 5, 'p', 'k', 'o', 'f', 'n'};
const std::uint8_t k_acl_param_require_passcode[] = {0x0C, 3, 'p', 'r', 'p'};
const std::uint8_t k_op_default_acl[] = {0x0C, 4, 'd', 'a', 'c', 'l'};
const std::uint8_t k_op_encrypt[] = {0x0C, 2, 'o', 'e'};
const std::uint8_t k_reserved[] = {0x0C, 2, 'o', 'e'};
const std::uint8_t k_op_decrypt[] = {0x0C, 2, 'o', 'd'};
const std::uint8_t k_op_sync[] = {0x0C, 2, 'o', 's'};
const std::uint8_t k_op_delete[] = {0x0C, 4, 'o', 'd', 'e', 'l'};
const std::uint8_t k_op_create[] = {0x0C, 2, 'o', 'c'};
const std::uint8_t k_op_sign[] = {0x0C, 4, 'o', 's', 'g', 'n'};
const std::uint8_t k_op_set_key_class[] = {0x0C, 4, 'o', 's', 'k', 'c'};
const std::uint8_t k_op_wrap[] = {0x0C, 2, 'o', 'w'};
const std::uint8_t k_op_unwrap[] = {0x0C, 3, 'o', 'u', 'w'};
const std::uint8_t k_op_compute_key[] = {0x0C, 3, 'o', 'c', 'k'};
const std::uint8_t k_op_attest[] = {0x0C, 2, 'o', 'a'};
const std::uint8_t k_config_graceperiod[] = {0x0C, 2, 'g', 'p'};
const std::uint8_t k_config_backoff_delay[] = {0x0C, 2, 'b', 'd'};
const std::uint8_t k_config_max_unlock_attempts[] = {0x0C, 3, 'm', 'u', 'a'};
const std::uint8_t k_op_sik_collection[] = {0x0C, 3, 'o', 's', 'c'};
const std::uint8_t k_op_sik_attest[] = {0x0C, 3, 'o', 's', 'a'};
const std::uint8_t k_op_get_sik_status[] = {0x0C, 4, 'o', 'g', 's', 's'};
const std::uint8_t k_sik_pub[] = {0x0C, 4, 's', 'i', 'k', 'p'};
const std::uint8_t k_gid_pub[] = {0x0C, 4, 'g', 'i', 'd', 'p'};

}  // namespace

const std::uint8_t* const der_key_op = k_op;
const std::uint8_t* const der_key_crennet_handle = k_crennet_handle;
const std::uint8_t* const der_key_crennet_class = k_crennet_class;
const std::uint8_t* const der_key_data = k_data;
const std::uint8_t* const der_key_auth_data = k_auth_data;
const std::uint8_t* const der_key_acl = k_acl;
const std::uint8_t* const der_key_protected_data = k_protected_data;
const std::uint8_t* const der_key_external_data = k_external_data;
const std::uint8_t* const der_key_pad = k_pad;
const std::uint8_t* const der_key_tag = k_tag;
const std::uint8_t* const der_key_wrapped_key = k_wrapped_key;
const std::uint8_t* const der_key_acm_handle = k_acm_handle;
const std::uint8_t* const der_key_access_groups = k_access_groups;
const std::uint8_t* const der_key_passcode = k_passcode;
const std::uint8_t* const der_key_salt = k_salt;
const std::uint8_t* const der_key_iterations = k_iterations;
const std::uint8_t* const der_key_flags = k_flags;
const std::uint8_t* const der_key_public_key = k_public_key;
const std::uint8_t* const der_key_type = k_type;
const std::uint8_t* const der_key_version = k_version;
const std::uint8_t* const der_key_uuid = k_uuid;
const std::uint8_t* const der_key_ref_key = k_ref_key;
const std::uint8_t* const der_key_ref_key_mac = k_ref_key_mac;
const std::uint8_t* const der_key_acl_constraint_policy = k_acl_constraint_policy;
const std::uint8_t* const der_key_acl_constraint_kofn = k_acl_constraint_kofn;
const std::uint8_t* const der_key_acl_constraint_user_passcode = k_acl_constraint_user_passcode;
const std::uint8_t* const der_key_acl_constraint_bio = k_acl_constraint_bio;
const std::uint8_t* const der_key_acl_constraint_op_bool = k_acl_constraint_op_bool;
const std::uint8_t* const der_key_acl_constraint_access_groups = k_acl_constraint_access_groups;
const std::uint8_t* const der_key_acl_param_credential_max_age = k_acl_param_credential_max_age;
const std::uint8_t* const der_key_acl_param_kofn = k_acl_param_kofn;
const std::uint8_t* const der_key_acl_param_require_passcode = k_acl_param_require_passcode;
const std::uint8_t* const der_key_op_default_acl = k_op_default_acl;
const std::uint8_t* const der_key_op_encrypt = k_op_encrypt;
const std::uint8_t* const der_reserved = k_reserved;
const std::uint8_t* const der_key_op_decrypt = k_op_decrypt;
const std::uint8_t* const der_key_op_sync = k_op_sync;
const std::uint8_t* const der_key_op_delete = k_op_delete;
const std::uint8_t* const der_key_op_create = k_op_create;
const std::uint8_t* const der_key_op_sign = k_op_sign;
const std::uint8_t* const der_key_op_set_key_class = k_op_set_key_class;
const std::uint8_t* const der_key_op_wrap = k_op_wrap;
const std::uint8_t* const der_key_op_unwrap = k_op_unwrap;
const std::uint8_t* const der_key_op_compute_key = k_op_compute_key;
const std::uint8_t* const der_key_op_attest = k_op_attest;
const std::uint8_t* const der_key_config_graceperiod = k_config_graceperiod;
const std::uint8_t* const der_key_config_backoff_delay = k_config_backoff_delay;
const std::uint8_t* const der_key_config_max_unlock_attempts = k_config_max_unlock_attempts;
const std::uint8_t* const der_key_op_sik_collection = k_op_sik_collection;
const std::uint8_t* const der_key_op_sik_attest = k_op_sik_attest;
const std::uint8_t* const der_key_op_get_sik_status = k_op_get_sik_status;
const std::uint8_t* const der_key_sik_pub = k_sik_pub;
const std::uint8_t* const der_key_gid_pub = k_gid_pub;

}  // namespace svx::certcollect
