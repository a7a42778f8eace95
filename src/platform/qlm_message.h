// A message of the inter-process message service: a dictionary body plus attached descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform::qlm {

inline constexpr const char* kQLMErrorDomain = "SVXQLMErrorDomain";
enum QLMErrorCode : std::int64_t {
    kQLMErrorInvalidServiceName = 1,  // empty, too long, bad characters, or a path too long for a socket
    kQLMErrorServiceUnavailable = 2,  // nobody listens on that service
    kQLMErrorServiceInUse = 3,        // another listener already serves that name
    kQLMErrorConnectionInvalid = 4,   // the connection is closed: peer gone, protocol violation, overflow
    kQLMErrorCancelled = 5,           // the connection was cancelled (or dropped) by its owner
    kQLMErrorMessageTooLarge = 6,     // the encoded body exceeds kMaxMessageSize
    kQLMErrorTooManyDescriptors = 7,  // more than kMaxDescriptors descriptors
    kQLMErrorInvalidMessage = 8,      // cannot be encoded, or a reply sent where a request belongs
    kQLMErrorBadFrame = 9,            // a frame from a peer that breaks the protocol
    kQLMErrorSystem = 10,             // a system call failed; the info holds "errno"
    kQLMErrorBadDescriptor = 11,      // a descriptor that cannot be duplicated
};

// Largest encoded body of one message, and most descriptors one message carries.
inline constexpr std::size_t kMaxMessageSize = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxDescriptors = 16;

// Body plus descriptors. A key holds either a body value or a descriptor, never both: setting one
// drops the other. Copies share the descriptors (each stays open until the last copy goes); a
// receiver that keeps a descriptor takes its own duplicate with copyDescriptor().
class Message {
  public:
    Message() = default;
    explicit Message(Value::Dict body) : m_body(std::move(body)) {}

    const Value::Dict& body() const { return m_body; }
    // Replaces the body; descriptors under keys the new body also holds are dropped.
    void setBody(Value::Dict body);
    // The body value at `key` (null when absent or when the key holds a descriptor).
    const Value& operator[](std::string_view key) const;
    void set(std::string key, Value value);
    // Removes a body value or a descriptor.
    void remove(std::string_view key);

    // Attaches a close-on-exec duplicate of `fd` under `key`; the caller keeps its own descriptor.
    Result<void> setDescriptor(std::string key, int fd);
    // Attaches `fd` itself; the message takes ownership.
    void setDescriptor(std::string key, UniqueFd fd);
    // A new close-on-exec duplicate of the descriptor at `key` (the caller closes it), or -1.
    int copyDescriptor(std::string_view key) const;
    bool hasDescriptor(std::string_view key) const;
    std::vector<std::string> descriptorKeys() const;
    std::size_t descriptorCount() const { return m_descriptors.size(); }

    // Set on received messages: the sender's id for it, and whether it waits for a reply.
    std::uint64_t messageID() const { return m_messageID; }
    bool wantsReply() const { return m_wantsReply; }
    // Set on replies: the id of the request answered.
    bool isReply() const { return m_replyToID != 0; }
    std::uint64_t replyToID() const { return m_replyToID; }

    // An empty reply to this request, to fill and send on the connection it came from; nothing
    // when the message does not wait for a reply (it was sent with send(), or is a reply itself).
    std::optional<Message> createReply() const;

    // The body's description and the keys of the descriptors (what %@ prints).
    std::string description() const;
    // The body's shape for a log line: its keys (the first 32, each cut to 64 bytes) with each
    // value's kind and size, never the values. Bounded whatever a client sent.
    std::string summary() const;

  private:
    friend class Connection;

    Value::Dict m_body;
    std::map<std::string, std::shared_ptr<const UniqueFd>, std::less<>> m_descriptors;
    std::uint64_t m_messageID = 0;
    std::uint64_t m_replyToID = 0;
    bool m_wantsReply = false;
};

}  // namespace svx::platform::qlm
