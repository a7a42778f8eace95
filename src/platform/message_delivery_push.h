// The push delivery: hands requests to the push service as push payloads, at most
// maxConcurrentMessages() at a time (the rest wait in order), and completes each when the push
// service answers with the reply command, fails it, or the request's time-out runs out.
//
// Payload form (see docs/architecture.md): a push-only message (SVXMessage) is its body map plus
// "c" = its command and "v" = the delivery's protocol version; a request in the binary push form
// (wantsBinaryPush) is {"c": command, "v": version, "b": the encoded body (deflated when the class
// compresses), "h": its push headers, with "n" and "sig" when the body is signed}. A reply is the
// payload the push service hands back: its "b" decoded when present, else the payload itself.
//
// The platform's transport is the push connection (push_connection.h); without one it fails every
// send at once (kMessageDeliveryErrorNoServer). Tests use InProcessPushTransport.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_delivery.h"

namespace svx::platform {

class VroPushTransport {
  public:
    // Called once, on any thread: the reply payload (for a message that wants a response; none
    // for one that does not) or the error.
    using Completion = std::function<void(std::optional<Value::Dict> reply, std::optional<Error> error)>;
    virtual ~VroPushTransport() = default;

    virtual void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                          Completion completion) = 0;
    // The same, for a transport that keeps the request's time-out itself (handlesTimeouts()), so
    // that what it reports is what happened: the push service took the message, or not.
    virtual void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                          double /*timeout*/, Completion completion) {
        sendPush(topic, std::move(payload), wantsResponse, std::move(completion));
    }
    virtual bool handlesTimeouts() const { return false; }

    // The platform's transport: the push connection when the daemon started one; otherwise
    // every send fails at once.
    static std::shared_ptr<VroPushTransport> platformTransport();
};

class VroPushMessageDelivery : public VroMessageDelivery,
                               public std::enable_shared_from_this<VroPushMessageDelivery> {
  public:
    VroPushMessageDelivery(Queue& completionQueue, std::shared_ptr<VroPushTransport> transport);

    bool sendMessage(std::shared_ptr<SVXBaseMessage> message) override;

    // The payload of `message`, in the form above.
    Result<Value::Dict> payloadForMessage(const SVXBaseMessage& message) const;
    std::shared_ptr<SVXBaseMessage> currentMessage() const override;
    std::vector<std::shared_ptr<SVXBaseMessage>> allMessages() const override;
    std::vector<std::shared_ptr<SVXBaseMessage>> queuedMessages() const override;

  private:
    struct Send {
        std::shared_ptr<SVXBaseMessage> message;
        Value::Dict payload;
        bool finished = false;
    };
    void startNext();
    void finish(const std::shared_ptr<Send>& send, std::optional<Value::Dict> reply,
                std::optional<Error> error);

    Queue& m_completionQueue;
    std::shared_ptr<VroPushTransport> m_transport;
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<Send>> m_waiting;
    std::size_t m_inFlight = 0;
    // The sends in flight, oldest first (m_inFlight of them).
    std::deque<std::shared_ptr<Send>> m_sending;
};

// For tests: records every push and answers one when the test says so (the answer reaches the
// delivery on the caller's thread, which posts the completion to its queue).
class InProcessPushTransport : public VroPushTransport {
  public:
    struct Push {
        std::string topic;
        Value::Dict payload;
        bool wantsResponse = false;
    };

    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                  Completion completion) override;

    std::vector<Push> pushes() const;
    // Answers push `index` once; false for an index out of range or one already answered.
    bool answer(std::size_t index, std::optional<Value::Dict> reply,
                std::optional<Error> error = std::nullopt);

  private:
    mutable std::mutex m_mutex;
    std::vector<Push> m_pushes;
    std::vector<Completion> m_completions;
};

}  // namespace svx::platform
