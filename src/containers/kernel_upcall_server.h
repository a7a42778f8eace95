// The kernel's upcalls on "com.orvale.kestrind.upcall": when the sandbox starts a process it asks
// for that process's containers (data, application groups, system, system groups), which are made
// when missing, and gets their paths and its home and temporary directories back, as items of a
// pack buffer. Messages are served one at a time on the main queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/kernel_upcall.h"
#include "platform/qlm_peer_identity.h"

namespace svx::containers {

class KqmClientConnection;

inline constexpr std::uint32_t kKqmUpcallRequestMessageId = 322514900;
inline constexpr std::uint32_t kKqmUpcallReplyMessageIdOffset = 100;
inline constexpr std::uint32_t kKqmUpcallRequestSize = 52;
inline constexpr std::uint32_t kKqmUpcallErrorReplySize = 36;
inline constexpr std::uint32_t kKqmUpcallComplexBit = 0x80000000u;

// The kernel's return codes that the upcall answers.
enum : std::int32_t {
    kKqmUpcallSuccess = 0,
    kKqmUpcallInvalidArgument = 4,
    kKqmUpcallFailure = 5,
    kKqmUpcallNoMemory = 9,
    kKqmUpcallTypeError = -300,
    kKqmUpcallBadId = -303,
    kKqmUpcallBadArguments = -304,
    kKqmUpcallTrailerError = -309,
};

// Value types of the request's items.
enum : std::uint16_t {
    CM_KERN_REQUEST_CODE_SIGNATURE_ID = 0,
    CM_KERN_REQUEST_CONTAINER_ID = 1,
    CM_KERN_REQUEST_APPLICATION_ID = 2,
    CM_KERN_REQUEST_PERSONA_ID = 3,
    CM_KERN_REQUEST_APP_GROUP_ID = 4,
    CM_KERN_REQUEST_CONTAINER_TYPE = 5,
    CM_KERN_REQUEST_SYSTEM_CONTAINER_ID = 6,
    CM_KERN_REQUEST_SYSTEM_GROUP_CONTAINER_ID = 7,
};

// Value types of the reply's items.
enum : std::uint16_t {
    CM_KERN_REPLY_STATUS = 0,
    CM_KERN_REPLY_DATA_CONTAINER_PATH = 1,
    CM_KERN_REPLY_TEMP_DIR_PATH = 2,
    CM_KERN_REPLY_APP_GROUP_ID = 3,
    CM_KERN_REPLY_APP_GROUP_PATH = 4,
    CM_KERN_REPLY_HOME_DIR_PATH = 100,
    CM_KERN_REPLY_SYSTEM_CONTAINER_PATH = 101,
    CM_KERN_REPLY_SYSTEM_GROUP_ID = 102,
    CM_KERN_REPLY_SYSTEM_GROUP_PATH = 103,
};

struct sb_packbuff;

// The request as the kernel sends it, for a request buffer of `bufferSize` bytes and a reply
// port: complex, 52 bytes, one out-of-line descriptor.
platform::KernelMessage KqmUpcallRequestMessage(std::uint32_t bufferSize, std::uint32_t replyPort = 0);

// What a request asks for.
struct KqmUpcallRequest {
    std::optional<std::string> codeSignatureId;
    std::optional<std::string> containerId;
    std::uint32_t personaId = 0;
    std::uint32_t containerType = 0;
    std::optional<std::string> systemContainerId;
    std::vector<std::string> groupIds;
    std::vector<std::string> systemGroupIds;
};

// Reads a request's items up to its END header: 0, or the return code that ends the request (5 for
// an item that cannot be read or a buffer that is not whole items and an END header, 4 for an
// unknown item).
std::int32_t KqmReadUpcallRequest(sb_packbuff* buffer, KqmUpcallRequest& request);

class KqmKernelUpcallServer {
  public:
    // The work runs through `connection`, the daemon's own.
    explicit KqmKernelUpcallServer(KqmClientConnection& connection);

    // Checks in the service (the handed socket, else one of its own) with its messages on the main
    // queue, and lets the connection look up other identifiers and groups.
    platform::Result<void> start();

    // Whether the message belongs to this service. For its two ids the reply is filled (an error
    // reply, or the success reply with the reply buffer as its memory); others leave it untouched.
    bool demux_server(platform::KernelMessage& request, platform::KernelMessage& reply);
    // The routine: a kernel return code and, for 0, the reply's pack buffer bytes.
    std::int32_t server_get_process_containers(const std::uint8_t* requestBytes, std::uint32_t requestSize,
                                               const platform::qlm::AuditToken& token,
                                               std::vector<std::uint8_t>& replyBytes);

    KqmClientConnection& connection() const { return m_connection; }

  private:
    KqmClientConnection& m_connection;
    std::shared_ptr<platform::KernelUpcall> m_service;
};

}  // namespace svx::containers
