// The kernel's message interface for an upcall service: the kernel sends a message with one block
// of out-of-line memory and a trailer that says who sent it, and waits for one reply. Linux has no
// such interface; here it runs over the service's Unix stream socket in the inter-process service
// directory (the socket the service manager holds for it, else one of its own), with the peer's
// kernel-recorded identity standing in for the message's sender.
//
// A frame, little-endian, each way:
//   u32 message size M, u32 out-of-line size N, the M bytes of the message, the N bytes of memory.
// The message starts with the kernel's header: u32 bits, u32 size, u32 remote port, u32 local port,
// u32 voucher, u32 id (24 bytes); M is a multiple of 4 from 24 to the receiver's largest message.
//
// What the receiver gets, as the kernel delivers it (KernelMessage): the message with its size field
// set to the bytes that were sent, followed by its trailer, and the out-of-line memory beside it.
// The audit trailer (type 0, size 52) holds a sequence number, the sender's uid and gid and, at its
// offset 20, the sender's audit token: the connecting process's (qlm::PeerIdentity), whose process
// id word is 0 only for the sandbox's stand-in: a root peer whose executable an entry of the
// entitlement registry names with the signing identifier kKernelUpcallSandboxSigningIdentifier. The
// kernel vouches only for the process that connected, while it has the ids it connected with:
// bytes that another one sent (a socket handed on), that it sent after changing its user or group,
// or from a peer whose identity could not be established, come with the minimum trailer (type 0,
// size 8), and the connection closes once the reply is sent. The credentials are those of each
// read of the socket, which never joins two senders' bytes; a frame written at once is one read.
// Memory declared larger than kKernelUpcallMaxOutOfLineSize is not delivered: the message comes
// without it, and the connection closes once the reply is sent.
//
// Connections are capped per user as qlm::Listener caps them, and one that sends no whole frame for
// the listener's idle time-out is closed. Each connection has one frame in flight: the next is served
// once the reply to the last has been written. What is read ahead of it is bounded (the largest
// message and 4 KiB, or the frame's own memory), so a peer that does not read its replies holds that.
// A message larger than the largest the receiver takes, or a frame that breaks these rules, is
// logged and its connection closed unanswered, as is one that the server does not answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_listener.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"

namespace svx::platform {

inline constexpr std::uint32_t kKernelUpcallMaxOutOfLineSize = 64 * 1024;
inline constexpr std::uint32_t kKernelUpcallMaxMessageSize = 1024;
inline constexpr std::uint32_t kKernelUpcallMessageHeaderSize = 24;
inline constexpr std::uint32_t kKernelUpcallAuditTrailerSize = 52;
inline constexpr std::uint32_t kKernelUpcallMinimumTrailerSize = 8;
inline constexpr std::uint32_t kKernelUpcallAuditTokenTrailerOffset = 20;
inline constexpr const char* kKernelUpcallSandboxSigningIdentifier = "com.orvale.sandbox.kernel";

struct KernelMessage {
    // The message, then (received only) its trailer.
    std::vector<std::uint8_t> bytes;
    // The out-of-line memory; none when it was declared too large and left unread.
    std::optional<std::vector<std::uint8_t>> outOfLine = std::vector<std::uint8_t>();

    // The little-endian word at `offset`; 0 for one that does not lie wholly inside.
    std::uint32_t word(std::size_t offset) const;
    // Writes the word, growing the message with zeros to reach it.
    void setWord(std::size_t offset, std::uint32_t value);
};

class KernelUpcall {
  public:
    // Serves one message; the reply to send, or none to send nothing (the connection then closes).
    using Server = std::function<std::optional<KernelMessage>(KernelMessage& request)>;

    // Checks in the service: messages of at most `maxMessageSize` bytes are served one at a time on
    // `queue`.
    static Result<std::shared_ptr<KernelUpcall>> checkIn(std::string_view serviceName, Queue& queue,
                                                         std::uint32_t maxMessageSize, Server server);
    ~KernelUpcall();
    KernelUpcall(const KernelUpcall&) = delete;
    KernelUpcall& operator=(const KernelUpcall&) = delete;

    // Replaces the listener's limits (from the environment until then) for connections accepted
    // from now on.
    void setLimits(const qlm::ListenerLimits& limits);
    // Stops accepting and closes every connection. Callable from any thread.
    void cancel();

    // The sending side, for the kernel's stand-in and tests: blocking, each bounded by `timeout`
    // seconds. connect() opens a connection to the service.
    static Result<qlm::UniqueFd> connect(std::string_view serviceName);
    // Writes one frame: the message and the memory, the frame announcing `announcedOutOfLine`
    // bytes of memory when given (more than follow: a torn frame) and the memory's size otherwise.
    static Result<void> writeFrame(int socket, std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t> outOfLine,
                                   std::optional<std::uint32_t> announcedOutOfLine = std::nullopt);
    // Reads one frame (no trailer is added: it is a reply).
    static Result<KernelMessage> readFrame(int socket, double timeout);

    struct State;

  private:
    explicit KernelUpcall(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace svx::platform
