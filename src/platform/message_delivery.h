// Delivery of identity-server requests over HTTP. A request is an object of a small class on the
// base VroSVXMessage: the class says where the request goes (its server-bag key), what it sends
// (headers and body) and how the reply fills its response fields; the delivery object does the
// transport and calls the request's completion once, with the request and an error (none on
// success).
//
// Linux has no identity server for us to reach: the production delivery sends nothing and
// completes every request with kMessageDeliveryErrorNoServer, never with success. Tests use
// RecordingMessageDelivery and play the server themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// The version of the identity protocol our requests speak (their "x-protocol-version" header).
inline constexpr std::int64_t SVXIDProtocolVersionNumber = 1;

inline constexpr const char* kMessageDeliveryErrorDomain = "SVXMessageDeliveryErrorDomain";
enum MessageDeliveryErrorCode : std::int64_t {
    kMessageDeliveryErrorNoServer = 1,  // no identity server can be reached from this machine
};

// The base of the identity-server requests. Request fields are set by the creator before sending
// and response fields written only by handleResponseDictionary; the delivery hands the request
// back through the completion's queue, so neither needs a lock.
class VroSVXMessage {
  public:
    // Called once, with the request (its reply, if any, already read into its response fields)
    // and the error of the delivery or the server, none on success.
    using CompletionBlock =
        std::function<void(const std::shared_ptr<VroSVXMessage>& message, const std::optional<Error>& error)>;

    virtual ~VroSVXMessage() = default;

    // The server-bag key whose URL the request goes to.
    virtual std::string bagKey() const = 0;
    // Extra HTTP headers and the body; the base adds none and sends an empty body.
    virtual Value::Dict additionalMessageHeaders() const { return {}; }
    virtual Value::Dict messageBody() const { return {}; }
    // Reads the reply map into the response fields. The reply comes from outside: a class takes a
    // value only when it has the kind it expects.
    virtual void handleResponseDictionary(const Value::Dict& response);
    // A copy with every request and response field (the delivery may send a copy).
    virtual std::shared_ptr<VroSVXMessage> copy() const = 0;
    // For log lines. Never shows key material, certificates or tokens: only whether they are set.
    virtual std::string description() const;

    // The signing identity and the push token of body-signed requests.
    const std::optional<Value::Data>& IDCertificate() const { return m_IDCertificate; }
    void setIDCertificate(std::optional<Value::Data> certificate) {
        m_IDCertificate = std::move(certificate);
    }
    const std::optional<Value::Data>& identityPrivateKey() const { return m_identityPrivateKey; }
    void setIdentityPrivateKey(std::optional<Value::Data> key) { m_identityPrivateKey = std::move(key); }
    const std::optional<Value::Data>& pushToken() const { return m_pushToken; }
    void setPushToken(std::optional<Value::Data> token) { m_pushToken = std::move(token); }
    const CompletionBlock& completionBlock() const { return m_completionBlock; }
    void setCompletionBlock(CompletionBlock completion) { m_completionBlock = std::move(completion); }

  protected:
    VroSVXMessage() = default;
    VroSVXMessage(const VroSVXMessage&) = default;
    VroSVXMessage& operator=(const VroSVXMessage&) = default;

    // The base part of description(): the class name and which base fields are set.
    std::string baseDescription(const char* className) const;

  private:
    std::optional<Value::Data> m_IDCertificate;
    std::optional<Value::Data> m_identityPrivateKey;
    std::optional<Value::Data> m_pushToken;
    CompletionBlock m_completionBlock;
};

// "<n bytes>" or "(null)": how log lines show a secret or a token.
std::string redactedDataDescription(const std::optional<Value::Data>& data);

class MessageDelivery {
  public:
    virtual ~MessageDelivery() = default;

    // Sends the request; its completion block is called exactly once, later, on the delivery's
    // completion queue (never inside this call). False when the request will not go out (it
    // still completes, with the error).
    virtual bool sendMessage(std::shared_ptr<VroSVXMessage> message) = 0;

    // The production delivery, identifying itself with `userAgent`; completions run on
    // `completionQueue`, which must outlive it. It has no server to send to on Linux.
    static std::shared_ptr<MessageDelivery> createHTTP(std::string userAgent, Queue& completionQueue);
};

// For tests: records every request sent, and completes one when the test answers it, at once on
// the caller's thread.
class RecordingMessageDelivery : public MessageDelivery {
  public:
    bool sendMessage(std::shared_ptr<VroSVXMessage> message) override;

    // The requests sent, in order.
    std::vector<std::shared_ptr<VroSVXMessage>> messages() const;
    std::size_t messageCount() const;

    // Answers the request at `index`: reads `response` (when there is one) into its response
    // fields, then calls its completion with `error`. False, doing nothing, for an index out of
    // range or a request already answered.
    bool complete(std::size_t index, const std::optional<Value::Dict>& response,
                  const std::optional<Error>& error = std::nullopt);

  private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<VroSVXMessage>> m_messages;
    std::vector<bool> m_completed;
};

}  // namespace svx::platform
