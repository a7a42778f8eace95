// The process's one connection to the kernel key store "OrvaleKeyStore", opened on first use on
// the serial queue "xvq-client-queue" and kept for the life of the process, and the two method
// calls everything else goes through: the reference-key call (selector 43) and a plain call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/fostrel.h"

namespace svx::certcollect {

// Status codes: 0 success; the driver framework's codes; the library's own small negatives.
inline constexpr int kXvqSuccess = 0;
inline constexpr int kXvqGeneralError = static_cast<int>(0xe00002bc);  // also "no connection"
inline constexpr int kXvqNoMemory = static_cast<int>(0xe00002bd);
inline constexpr int kXvqBadArgument = static_cast<int>(0xe00002c2);
inline constexpr int kXvqNotPermitted = static_cast<int>(0xe00002e2);
inline constexpr int kXvqErrorNoMemory = -10;  // out of memory, or no key
inline constexpr int kXvqErrorParameters = -11;
inline constexpr int kXvqErrorVerify = -6;

inline constexpr const char* kXvqServiceName = "OrvaleKeyStore";
inline constexpr const char* kXvqServicePath = "FxqService:/FxqResources/OrvaleKeyStore";
inline constexpr const char* kXvqClientQueueName = "xvq-client-queue";
inline constexpr double kXvqServiceWaitSeconds = 30;
inline constexpr std::uint32_t kXvqKeyOperationSelector = 43;
// The fixed receive buffers: most outputs, and those of the signing-key and remote calls.
inline constexpr std::size_t kXvqReceiveSize = 32768;
inline constexpr std::size_t kXvqSmallReceiveSize = 256;
// The handle of the calls that belong to no key bag.
inline constexpr std::int32_t kXvqNoBag = -1;

// 0 when there is none.
using xvq_connection_t = std::uint32_t;

// Opens the connection (registry path, then class, then the first-match wait of up to 30 s) and
// checks it with selector 0; 0 when there is none.
xvq_connection_t copy_xvq_client_connection();
// The process's connection, opened on "xvq-client-queue" unless already open; logs
// "failed to open connection to OrvaleKeyStore" when there is still none.
xvq_connection_t get_xvq_client_connection();

// A method call on the connection: kXvqGeneralError without one.
int xvq_call(std::uint32_t selector, std::span<const std::uint64_t> scalars_in,
             std::span<const std::uint8_t> struct_in, std::span<std::uint64_t> scalars_out,
             std::uint32_t* scalar_count, std::span<std::uint8_t> struct_out, std::size_t* struct_size);

// Sets the connection's notification port of `type`.
int xvq_set_notification_port(std::uint32_t type, std::uint64_t port);

// The reference-key call: handle as a 64-bit scalar (sign-extended), the encoded parameter
// dictionary (exactly one DER item, else kXvqBadArgument before anything is sent), the answer
// copied into a new buffer (std::malloc; the caller frees it) when `out` is given.
int xvq_key_operation(std::int32_t handle, const std::uint8_t* der, std::size_t der_len, std::uint8_t** out,
                      std::size_t* out_len);

// The wait for the service's first match; by default the notification's own (real time). Tests
// put one in that follows their manual clock.
using XvqServiceWait =
    std::function<bool(platform::fostrel::MatchNotification& notification, double seconds)>;
void xvq_set_service_wait(XvqServiceWait wait);
// For tests: the process's connection, as an open user client (over a socket pair); none closes it.
void xvq_set_connection_for_testing(std::unique_ptr<platform::fostrel::UserClient> client);

// Whether the bytes are exactly one DER item.
bool xvq_is_single_der_item(const std::uint8_t* der, std::size_t der_len);

}  // namespace svx::certcollect
