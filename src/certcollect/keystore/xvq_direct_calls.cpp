#include "certcollect/keystore/xvq_direct_calls.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/encode_list.h"
#include "certcollect/keystore/xvq_connection.h"

namespace svx::certcollect {

namespace {

using Scalars = std::initializer_list<std::uint64_t>;

std::uint64_t scalar(std::int64_t value) {
    return static_cast<std::uint64_t>(value);
}

// A missing input or out pointer: the connection comes first, as with every call.
int missingArgument() {
    return get_xvq_client_connection() == 0 ? kXvqGeneralError : kXvqBadArgument;
}

// A buffer wiped when it goes.
struct Wiped {
    std::vector<std::uint8_t> bytes;
    explicit Wiped(std::size_t size = 0) : bytes(size) {}
    ~Wiped() { secure_clear(bytes.size(), bytes.data()); }
};

// The packed form of the fields; a missing field is an empty one.
void pack(Wiped& packed, std::initializer_list<XvqField> fields) {
    auto put32 = [&](std::uint32_t word) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&word);
        packed.bytes.insert(packed.bytes.end(), bytes, bytes + 4);
    };
    put32(static_cast<std::uint32_t>(fields.size()));
    for (const XvqField& field : fields) {
        const std::size_t len = field.data ? field.len : 0;
        put32(static_cast<std::uint32_t>(len));
        if (len > 0)
            packed.bytes.insert(packed.bytes.end(), field.data, field.data + len);
        packed.bytes.resize((packed.bytes.size() + 3) / 4 * 4, 0);
    }
}

// A call without outputs, or with one scalar output when `out` is given.
int call(std::uint32_t selector, Scalars scalars, const std::uint8_t* in = nullptr, std::size_t in_len = 0,
         std::uint64_t* out = nullptr) {
    std::uint64_t received[1] = {0};
    std::uint32_t count = 0;
    const int status = xvq_call(selector, {scalars.begin(), scalars.size()}, {in, in ? in_len : 0},
                                {received, out ? 1u : 0u}, &count, {}, nullptr);
    if (status == kXvqSuccess && out != nullptr)
        *out = count > 0 ? received[0] : 0;
    return status;
}

// A call whose structure output is received in `receive` bytes and handed out as a new buffer.
int copied(std::uint32_t selector, Scalars scalars, const std::uint8_t* in, std::size_t in_len,
           std::size_t receive, std::uint8_t** out, std::size_t* out_len) {
    Wiped received(out ? receive : 0);
    std::size_t size = 0;
    const int status = xvq_call(selector, {scalars.begin(), scalars.size()}, {in, in ? in_len : 0}, {},
                                nullptr, received.bytes, &size);
    if (status != kXvqSuccess || out == nullptr)
        return status;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size > 0 ? size : 1));
    if (copy == nullptr)
        return kXvqNoMemory;
    std::memcpy(copy, received.bytes.data(), size);
    *out = copy;
    *out_len = size;
    return kXvqSuccess;
}

// A structure output into the caller's buffer of *len bytes; *len becomes the size received.
int intoBuffer(std::uint32_t selector, Scalars scalars, const std::uint8_t* in, std::size_t in_len,
               std::uint8_t* buffer, std::size_t* len, std::uint64_t* out_scalar = nullptr) {
    if (buffer == nullptr || len == nullptr)
        return missingArgument();
    std::uint64_t received[1] = {0};
    std::uint32_t count = 0;
    std::size_t size = 0;
    const int status = xvq_call(selector, {scalars.begin(), scalars.size()}, {in, in ? in_len : 0},
                                {received, out_scalar ? 1u : 0u}, &count, {buffer, *len}, &size);
    if (status == kXvqSuccess) {
        *len = size;
        if (out_scalar != nullptr)
            *out_scalar = count > 0 ? received[0] : 0;
    }
    return status;
}

// An answer of exactly `size` bytes into the caller's buffer.
int exactly(std::uint32_t selector, std::int32_t handle, std::uint8_t* out, std::size_t size) {
    if (out == nullptr)
        return missingArgument();
    Wiped received(size + 1);
    std::size_t len = received.bytes.size();
    const int status = intoBuffer(selector, {scalar(handle)}, nullptr, 0, received.bytes.data(), &len);
    if (status != kXvqSuccess)
        return status;
    if (len != size)
        return kXvqGeneralError;
    std::memcpy(out, received.bytes.data(), size);
    return kXvqSuccess;
}

int createBag(const std::uint8_t* passcode, std::size_t len, std::uint64_t kind, std::uint64_t value,
              std::int32_t* out_handle) {
    if (out_handle == nullptr)
        return missingArgument();
    std::uint64_t handle = 0;
    const int status = call(2, {kind, value}, passcode, len, &handle);
    if (status == kXvqSuccess)
        *out_handle = static_cast<std::int32_t>(handle);
    return status;
}

}  // namespace

int xvq_create_bag(const std::uint8_t* passcode, std::size_t passcode_len, std::uint32_t bag_kind,
                   std::int32_t* out_handle) {
    return createBag(passcode, passcode_len, bag_kind, scalar(-1), out_handle);
}

int xvq_create_escrow_bag(const std::uint8_t* passcode, std::size_t passcode_len, std::uint64_t value,
                          std::int32_t* out_handle) {
    return createBag(passcode, passcode_len, 2, value, out_handle);
}

int xvq_save_bag(std::int32_t handle, std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return missingArgument();
    return copied(3, {scalar(handle)}, nullptr, 0, kXvqReceiveSize, out, out_len);
}

int xvq_unload_bag(std::int32_t handle) {
    return call(4, {scalar(handle)});
}

int xvq_set_system_with_passcode(std::int32_t handle, std::int32_t system_handle,
                                 const std::uint8_t* passcode, std::size_t passcode_len) {
    Wiped packed;
    if (passcode != nullptr)
        pack(packed, {{passcode, passcode_len}});
    const std::uint8_t* in = passcode ? packed.bytes.data() : nullptr;
    if (system_handle != 0)
        return call(5, {scalar(handle), scalar(system_handle)}, in, packed.bytes.size());
    return call(5, {scalar(handle)}, in, packed.bytes.size());
}

int xvq_set_system(std::int32_t handle, std::int32_t system_handle) {
    return xvq_set_system_with_passcode(handle, system_handle, nullptr, 0);
}

int xvq_load_bag(const std::uint8_t* data, std::size_t len, std::int32_t* out_handle) {
    if (data == nullptr || out_handle == nullptr)
        return missingArgument();
    std::uint64_t handle = 0;
    const int status = call(6, {}, data, len, &handle);
    if (status == kXvqSuccess)
        *out_handle = static_cast<std::int32_t>(handle);
    return status;
}

int xvq_get_lock_state(std::int32_t handle, std::uint64_t* out_state) {
    if (out_state == nullptr)
        return missingArgument();
    return call(7, {scalar(handle)}, nullptr, 0, out_state);
}

int xvq_lock_device(std::int32_t handle, bool flag) {
    return call(flag ? 32 : 8, {scalar(handle)});
}

int xvq_unlock_device(std::int32_t handle, const std::uint8_t* passcode, std::size_t passcode_len) {
    return call(9, {scalar(handle)}, passcode, passcode_len);
}

int xvq_wrap_key(std::int32_t handle, std::uint64_t key_class, const std::uint8_t* key, std::size_t key_len,
                 std::uint8_t* wrapped, std::size_t* wrapped_len, std::uint64_t* out_scalar) {
    if (key == nullptr)
        return missingArgument();
    std::uint64_t ignored = 0;
    return intoBuffer(10, {scalar(handle), key_class}, key, key_len, wrapped, wrapped_len,
                      out_scalar ? out_scalar : &ignored);
}

int xvq_unwrap_key(std::int32_t handle, std::uint64_t key_class, const std::uint8_t* wrapped,
                   std::size_t wrapped_len, std::uint8_t* key, std::size_t* key_len) {
    if (wrapped == nullptr)
        return missingArgument();
    return intoBuffer(11, {scalar(handle), key_class}, wrapped, wrapped_len, key, key_len);
}

int xvq_unlock_bag(std::int32_t handle, const std::uint8_t* passcode, std::size_t passcode_len) {
    return call(12, {scalar(handle)}, passcode, passcode_len);
}

int xvq_lock_bag(std::int32_t handle) {
    return call(13, {scalar(handle)});
}

int xvq_get_system(std::int32_t handle, std::uint64_t* out) {
    if (out == nullptr)
        return missingArgument();
    if (handle != 0)
        return call(14, {scalar(handle)}, nullptr, 0, out);
    return call(14, {}, nullptr, 0, out);
}

int xvq_change_secret(std::int32_t handle, std::uint64_t generation, const std::uint8_t* old_passcode,
                      std::size_t old_len, const std::uint8_t* new_passcode, std::size_t new_len,
                      std::uint64_t* out) {
    Wiped packed;
    pack(packed, {{old_passcode, old_len}, {new_passcode, new_len}});
    std::uint64_t ignored = 0;
    return call(15, {scalar(handle), generation}, packed.bytes.data(), packed.bytes.size(),
                out ? out : &ignored);
}

int xvq_internal_state() {
    return call(16, {});
}

int xvq_get_device_state(std::int32_t handle, std::uint8_t* state) {
    return exactly(17, handle, state, kXvqDeviceStateSize);
}

int xvq_get_extended_device_state(std::int32_t handle, std::uint8_t* state) {
    return exactly(35, handle, state, kXvqDeviceStateSize);
}

int xvq_recover_with_escrow_bag(std::int32_t handle, XvqField a, XvqField b, XvqField c) {
    Wiped packed;
    pack(packed, {a, b, c});
    return call(18, {scalar(handle)}, packed.bytes.data(), packed.bytes.size());
}

int xvq_obliterate_class_d() {
    return call(19, {});
}

int xvq_drain_backup_keys(std::int32_t handle, std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return missingArgument();
    return copied(20, {scalar(handle)}, nullptr, 0, kXvqReceiveSize, out, out_len);
}

int xvq_set_backup_bag(std::int32_t handle, std::uint64_t value, const std::uint8_t* data, std::size_t len,
                       std::uint8_t** out, std::size_t* out_len) {
    const bool wanted = out != nullptr && out_len != nullptr;
    return copied(21, {scalar(handle), value, wanted ? 1u : 0u}, data, len, kXvqReceiveSize,
                  wanted ? out : nullptr, out_len);
}

int xvq_clear_backup_bag(std::int32_t handle) {
    return call(22, {scalar(handle)});
}

int xvq_get_bag_uuid(std::int32_t handle, std::uint8_t* uuid) {
    return exactly(23, handle, uuid, kXvqBagUUIDSize);
}

int xvq_assert_hold(std::int32_t handle, std::uint64_t type, std::uint64_t timeout) {
    return call(26, {scalar(handle), type, timeout});
}

int xvq_assert_drop(std::int32_t handle, std::uint64_t type) {
    return call(27, {scalar(handle), type});
}

namespace {

struct ConfigurationKey {
    const char* name;
    const std::uint8_t* const* key;
};
const ConfigurationKey kConfigurationKeys[] = {{"GracePeriod", &der_key_config_graceperiod},
                                               {"BackOffDelay", &der_key_config_backoff_delay},
                                               {"MaxUnlockAttempts", &der_key_config_max_unlock_attempts}};

}  // namespace

int xvq_set_configuration(std::int32_t handle, const platform::Value::Dict& configuration,
                          const std::uint8_t* passcode, std::size_t passcode_len) {
    encode_list list = nullptr;
    int found = 0;
    int status = kXvqSuccess;
    for (const auto& entry : kConfigurationKeys) {
        auto value = configuration.find(entry.name);
        if (value == configuration.end())
            continue;
        auto number = value->second.asIntegral();
        if (!number) {
            status = kXvqBadArgument;
            break;
        }
        ++found;
        if (encode_list_add_number(&list, *entry.key, *number) != 0)
            status = kXvqNoMemory;
    }
    if (status == kXvqSuccess && found == 0)
        status = kXvqBadArgument;
    if (status == kXvqSuccess && passcode != nullptr &&
        encode_list_add_data(&list, der_key_passcode, passcode, passcode_len) != 0)
        status = kXvqNoMemory;
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    if (status == kXvqSuccess && encode_list_dict(&list, &der, &der_len) != 0)
        status = kXvqNoMemory;
    encode_list_free(&list);
    if (status == kXvqSuccess)
        status = call(30, {scalar(handle)}, der, der_len);
    encode_list_release_buffer(der, der_len);
    return status;
}

int xvq_get_configuration(std::int32_t handle, platform::Value::Dict* out) {
    if (out == nullptr)
        return missingArgument();
    Wiped received(kXvqReceiveSize);
    std::size_t len = received.bytes.size();
    const int status = intoBuffer(31, {scalar(handle)}, nullptr, 0, received.bytes.data(), &len);
    if (status != kXvqSuccess)
        return status;
    const std::uint8_t* dict = received.bytes.data();
    out->clear();
    for (const auto& entry : kConfigurationKeys) {
        std::int64_t number = 0;
        if (der_dict_get_number(*entry.key, dict, dict + len, &number))
            (*out)[entry.name] = platform::Value(static_cast<long long>(number));
    }
    return kXvqSuccess;
}

int xvq_stash_create(std::int32_t handle, std::uint64_t value, const std::uint8_t* data, std::size_t len) {
    return call(33, {scalar(handle), value}, data, len);
}

int xvq_stash_load(std::int32_t handle) {
    std::uint64_t ignored = 0;
    return call(34, {scalar(handle), 0}, nullptr, 0, &ignored);
}

int xvq_stash_verify(std::int32_t handle, bool* verified) {
    if (verified == nullptr)
        return missingArgument();
    std::uint64_t result = 0;
    const int status = call(34, {scalar(handle), 1}, nullptr, 0, &result);
    if (status == kXvqSuccess)
        *verified = result != 0;
    return status;
}

int xvq_stash_commit(std::int32_t handle) {
    return call(36, {scalar(handle)});
}
int xvq_stash_destroy() {
    return call(37, {});
}

int xvq_auth_token_create(std::int32_t handle, std::uint64_t value, const std::uint8_t* data, std::size_t len,
                          std::uint8_t* token, std::size_t* token_len) {
    return intoBuffer(38, {scalar(handle), value}, data, len, token, token_len);
}

int xvq_generation(std::int32_t handle, std::uint64_t value, std::uint64_t* out) {
    if (out == nullptr)
        return missingArgument();
    return call(40, {scalar(handle), value}, nullptr, 0, out);
}

int xvq_zmv_hmac_data(const std::uint8_t* data, std::size_t len, std::uint8_t** out, std::size_t* out_len) {
    if (data == nullptr || out == nullptr || out_len == nullptr)
        return missingArgument();
    return copied(41, {}, data, len, kXvqReceiveSize, out, out_len);
}

int xvq_verify_password(std::int32_t handle, XvqField a, XvqField b) {
    Wiped packed;
    pack(packed, {a, b});
    return call(42, {scalar(handle)}, packed.bytes.data(), packed.bytes.size());
}

int xvq_remote_session(std::int32_t handle, std::uint64_t value, XvqField a, XvqField b, XvqField c,
                       std::uint64_t* out) {
    if (out == nullptr)
        return missingArgument();
    Wiped packed;
    pack(packed, {a, b, c});
    return call(44, {scalar(handle), value}, packed.bytes.data(), packed.bytes.size(), out);
}

int xvq_remote_session_step(std::int32_t handle, const std::uint8_t* data, std::size_t len,
                            std::uint8_t** out, std::size_t* out_len) {
    return copied(45, {scalar(handle)}, data, len, kXvqSmallReceiveSize, out_len ? out : nullptr, out_len);
}

int xvq_remote_peer_setup(std::int32_t handle, const std::uint8_t* data, std::size_t len, std::uint8_t** out,
                          std::size_t* out_len) {
    return copied(46, {scalar(handle)}, data, len, kXvqSmallReceiveSize, out_len ? out : nullptr, out_len);
}

int xvq_remote_peer_register(std::int32_t handle, const std::uint8_t* data, std::size_t len,
                             std::uint8_t** out, std::size_t* out_len) {
    return copied(47, {scalar(handle)}, data, len, kXvqSmallReceiveSize, out_len ? out : nullptr, out_len);
}

int xvq_remote_peer_confirm(std::int32_t handle, const std::uint8_t* data, std::size_t len,
                            std::uint8_t** out, std::size_t* out_len) {
    return copied(48, {scalar(handle)}, data, len, kXvqSmallReceiveSize, out_len ? out : nullptr, out_len);
}

int xvq_reset_session(std::int32_t handle, const std::uint8_t* data, std::size_t len, std::uint8_t** out,
                      std::size_t* out_len) {
    return copied(52, {scalar(handle)}, data, len, kXvqSmallReceiveSize, out_len ? out : nullptr, out_len);
}

int xvq_create_signing_key(std::int32_t handle, std::uint64_t value, std::uint8_t** out,
                           std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return missingArgument();
    return copied(49, {scalar(handle), value}, nullptr, 0, kXvqSmallReceiveSize, out, out_len);
}

int xvq_sign_signing_key(std::int32_t handle, std::uint64_t a, std::uint64_t b, XvqField x, XvqField y,
                         std::uint8_t** out, std::size_t* out_len) {
    if (out == nullptr || out_len == nullptr)
        return missingArgument();
    Wiped packed;
    pack(packed, {x, y});
    return copied(50, {scalar(handle), a, b}, packed.bytes.data(), packed.bytes.size(), kXvqSmallReceiveSize,
                  out, out_len);
}

int xvq_stash_enable(std::int32_t handle) {
    return call(51, {scalar(handle)});
}
int xvq_stash_persist(std::int32_t handle) {
    return call(53, {scalar(handle)});
}
int xvq_unload_session_bags(std::int32_t handle) {
    return call(55, {scalar(handle)});
}

int xvq_stash_escrow(std::int32_t handle, std::uint64_t mode, XvqField a, XvqField b, std::uint8_t** out,
                     std::size_t* out_len) {
    if (mode == 1 && (out == nullptr || out_len == nullptr))
        return missingArgument();
    Wiped packed;
    pack(packed, {a, b});
    return copied(54, {scalar(handle), mode}, packed.bytes.data(), packed.bytes.size(), kXvqReceiveSize,
                  mode == 1 ? out : nullptr, out_len);
}

int xvq_register_for_notifications(std::uint64_t port) {
    return xvq_set_notification_port(0, port);
}

}  // namespace svx::certcollect
