// The key store's direct calls: one method call each, by selector. Each first gets the
// connection (0xe00002bc without one); a missing required input or out pointer is 0xe00002c2.
// "handle" is a key-bag handle, sent as a 64-bit scalar. Outputs marked copied in the comments
// are received in a fixed buffer and handed out in a new std::malloc'd buffer the caller frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/value.h"

namespace svx::certcollect {

inline constexpr std::size_t kXvqDeviceStateSize = 42;
inline constexpr std::size_t kXvqBagUUIDSize = 16;

// Passcodes and other fields travel packed: a 32-bit count, then each field's 32-bit length, its
// bytes and zeros up to a multiple of 4 (native byte order). Wiped before release by the calls.
struct XvqField {
    const std::uint8_t* data;
    std::size_t len;
};

int xvq_create_bag(const std::uint8_t* passcode, std::size_t passcode_len, std::uint32_t bag_kind,
                   std::int32_t* out_handle);
int xvq_create_escrow_bag(const std::uint8_t* passcode, std::size_t passcode_len, std::uint64_t value,
                          std::int32_t* out_handle);
int xvq_save_bag(std::int32_t handle, std::uint8_t** out, std::size_t* out_len);  // copied
int xvq_unload_bag(std::int32_t handle);
int xvq_set_system_with_passcode(std::int32_t handle, std::int32_t system_handle,
                                 const std::uint8_t* passcode, std::size_t passcode_len);
int xvq_set_system(std::int32_t handle, std::int32_t system_handle);
int xvq_load_bag(const std::uint8_t* data, std::size_t len, std::int32_t* out_handle);
int xvq_get_lock_state(std::int32_t handle, std::uint64_t* out_state);
int xvq_lock_device(std::int32_t handle, bool flag);
int xvq_unlock_device(std::int32_t handle, const std::uint8_t* passcode, std::size_t passcode_len);
int xvq_wrap_key(std::int32_t handle, std::uint64_t key_class, const std::uint8_t* key, std::size_t key_len,
                 std::uint8_t* wrapped, std::size_t* wrapped_len, std::uint64_t* out_scalar);
int xvq_unwrap_key(std::int32_t handle, std::uint64_t key_class, const std::uint8_t* wrapped,
                   std::size_t wrapped_len, std::uint8_t* key, std::size_t* key_len);
int xvq_unlock_bag(std::int32_t handle, const std::uint8_t* passcode, std::size_t passcode_len);
int xvq_lock_bag(std::int32_t handle);
int xvq_get_system(std::int32_t handle, std::uint64_t* out);
int xvq_change_secret(std::int32_t handle, std::uint64_t generation, const std::uint8_t* old_passcode,
                      std::size_t old_len, const std::uint8_t* new_passcode, std::size_t new_len,
                      std::uint64_t* out);
int xvq_internal_state();
// Exactly 42 bytes, else 0xe00002bc.
int xvq_get_device_state(std::int32_t handle, std::uint8_t* state);
int xvq_get_extended_device_state(std::int32_t handle, std::uint8_t* state);
int xvq_recover_with_escrow_bag(std::int32_t handle, XvqField a, XvqField b, XvqField c);
int xvq_obliterate_class_d();
int xvq_drain_backup_keys(std::int32_t handle, std::uint8_t** out, std::size_t* out_len);  // copied
// Copied when out is given.
int xvq_set_backup_bag(std::int32_t handle, std::uint64_t value, const std::uint8_t* data, std::size_t len,
                       std::uint8_t** out, std::size_t* out_len);
int xvq_clear_backup_bag(std::int32_t handle);
int xvq_get_bag_uuid(std::int32_t handle, std::uint8_t* uuid);
int xvq_assert_hold(std::int32_t handle, std::uint64_t type, std::uint64_t timeout);
int xvq_assert_drop(std::int32_t handle, std::uint64_t type);
// "GracePeriod", "BackOffDelay", "MaxUnlockAttempts" (numbers), at least one of them.
int xvq_set_configuration(std::int32_t handle, const platform::Value::Dict& configuration,
                          const std::uint8_t* passcode, std::size_t passcode_len);
int xvq_get_configuration(std::int32_t handle, platform::Value::Dict* out);
int xvq_stash_create(std::int32_t handle, std::uint64_t value, const std::uint8_t* data, std::size_t len);
int xvq_stash_load(std::int32_t handle);
int xvq_stash_verify(std::int32_t handle, bool* verified);
int xvq_stash_commit(std::int32_t handle);
int xvq_stash_destroy();
int xvq_auth_token_create(std::int32_t handle, std::uint64_t value, const std::uint8_t* data, std::size_t len,
                          std::uint8_t* token, std::size_t* token_len);
int xvq_generation(std::int32_t handle, std::uint64_t value, std::uint64_t* out);
int xvq_zmv_hmac_data(const std::uint8_t* data, std::size_t len, std::uint8_t** out, std::size_t* out_len);
int xvq_verify_password(std::int32_t handle, XvqField a, XvqField b);
int xvq_remote_session(std::int32_t handle, std::uint64_t value, XvqField a, XvqField b, XvqField c,
                       std::uint64_t* out);
// Copied (256 bytes at most) when out is given.
int xvq_remote_session_step(std::int32_t handle, const std::uint8_t* data, std::size_t len,
                            std::uint8_t** out, std::size_t* out_len);
int xvq_remote_peer_setup(std::int32_t handle, const std::uint8_t* data, std::size_t len, std::uint8_t** out,
                          std::size_t* out_len);
int xvq_remote_peer_register(std::int32_t handle, const std::uint8_t* data, std::size_t len,
                             std::uint8_t** out, std::size_t* out_len);
int xvq_remote_peer_confirm(std::int32_t handle, const std::uint8_t* data, std::size_t len,
                            std::uint8_t** out, std::size_t* out_len);
int xvq_reset_session(std::int32_t handle, const std::uint8_t* data, std::size_t len, std::uint8_t** out,
                      std::size_t* out_len);
int xvq_create_signing_key(std::int32_t handle, std::uint64_t value, std::uint8_t** out,
                           std::size_t* out_len);
int xvq_sign_signing_key(std::int32_t handle, std::uint64_t a, std::uint64_t b, XvqField x, XvqField y,
                         std::uint8_t** out, std::size_t* out_len);
int xvq_stash_enable(std::int32_t handle);
int xvq_stash_persist(std::int32_t handle);
// Mode 1 answers a copied blob and needs the out pointers.
int xvq_stash_escrow(std::int32_t handle, std::uint64_t mode, XvqField a, XvqField b, std::uint8_t** out,
                     std::size_t* out_len);
int xvq_unload_session_bags(std::int32_t handle);
// Sets the connection's notification port (type 0).
int xvq_register_for_notifications(std::uint64_t port);

}  // namespace svx::certcollect
