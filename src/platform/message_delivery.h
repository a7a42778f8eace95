// Message deliveries: the objects that carry requests (SVXBaseMessage and its two bases) to the
// identity servers over HTTP or to the push service. The request class says what it is; the
// delivery does the transport and calls the request's completion exactly once, later, on the
// delivery's completion queue (never inside sendMessage), with the request, the error and the
// result code.
//
// What every delivery does before anything goes out: a request whose hasRequiredKeys() answers NO
// is not sent; it completes with kMessageDeliveryErrorMissingPrerequisites (info "missing": what
// the class said is missing). A request that ends without a reply always completes with an error
// and a non-zero result code; result code 0 means only "the server answered with status 0".
//
// The HTTP delivery is in message_delivery_http.h, the push delivery in message_delivery_push.h,
// the recording fake for tests in message_delivery_recording.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/message_constants.h"
#include "platform/queue.h"
#include "platform/svx_base_message.h"
#include "platform/svx_message.h"
#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx::platform {

class VroMessageDelivery {
  public:
    virtual ~VroMessageDelivery() = default;

    // Sends the request. False when it will not go out (it still completes, with the error).
    virtual bool sendMessage(std::shared_ptr<SVXBaseMessage> message) = 0;

    // Abandons every request handed over so far: their completions never run. The delivery stays
    // usable; requests sent afterwards go out and complete as usual. The base does nothing.
    virtual void invalidate() {}

    // --- what is still on its way ---
    // The request being sent now (the oldest in flight), every request not completed yet (in
    // flight, then waiting, in order), and those still waiting to go out. The base holds none.
    virtual std::shared_ptr<SVXBaseMessage> currentMessage() const { return nullptr; }
    virtual std::vector<std::shared_ptr<SVXBaseMessage>> allMessages() const { return {}; }
    virtual std::vector<std::shared_ptr<SVXBaseMessage>> queuedMessages() const { return {}; }
    // --- end what is still on its way ---

    // The protocol version the delivery announces, and how many messages it has in flight at once
    // (the rest wait their turn, in order).
    void setProtocolVersion(std::int64_t version) { m_protocolVersion.set(version); }
    std::int64_t protocolVersion() const { return m_protocolVersion.get(); }
    void setMaxConcurrentMessages(std::size_t count) { m_maxConcurrentMessages.set(count == 0 ? 1 : count); }
    std::size_t maxConcurrentMessages() const { return m_maxConcurrentMessages.get(); }
    // How the delivery names its client to the service.
    void setUserAgent(std::string userAgent) { m_userAgent.set(std::move(userAgent)); }
    std::string userAgent() const { return m_userAgent.get(); }
    // The largest push message in bytes, and the largest where large payloads are allowed.
    void setMaxMessageSize(std::int64_t size) { m_maxMessageSize.set(size); }
    std::int64_t maxMessageSize() const { return m_maxMessageSize.get(); }
    void setMaxLargeMessageSize(std::int64_t size) { m_maxLargeMessageSize.set(size); }
    std::int64_t maxLargeMessageSize() const { return m_maxLargeMessageSize.get(); }

    // Whether a failed attempt is worth another (a transient connectivity failure).
    using TransientErrorClassifier = std::function<bool(const Error& error)>;

    // The production HTTP delivery (on libcurl) with the platform's bag and device-authentication
    // headers, identifying itself with `userAgent`; completions run on `completionQueue`, which
    // must outlive it. Failures that `isTransient` accepts are retried (unless the class turns
    // managed retries off); the daemon passes its classifier (SVXCreateHTTPMessageDelivery).
    static std::shared_ptr<VroMessageDelivery> createHTTP(std::string userAgent, Queue& completionQueue,
                                                          TransientErrorClassifier isTransient = {});

    // The framework's push delivery class: what creates a plainly initialised push delivery
    // (completions on the main queue, the platform's push transport).
    using DeliveryFactory = std::function<std::shared_ptr<VroMessageDelivery>()>;
    static DeliveryFactory ZnqMessageDeliveryClass();
    // Replaces what ZnqMessageDeliveryClass() gives; none restores the framework's own.
    static void setZnqMessageDeliveryClassForTesting(DeliveryFactory factory);

    // What the deliveries share: the completion of a request that is not sent or ends without a
    // reply (an error; the result code is non-zero), and the result code of a reply: its "status"
    // (0 when it has none; a whole real counts as that integer). A status of any other kind is
    // kMessageDeliveryErrorBadStatus: such a reply is not read into the request, and its request
    // completes with that error and resultCodeForError's code, never as a success.
    static std::int64_t resultCodeForError(const Error& error);
    static Result<std::int64_t> resultCodeForReply(const Value::Dict& reply);
    // The refusal of a request whose prerequisites are missing; none when it may go.
    static std::optional<Error> prerequisiteError(const SVXBaseMessage& message);
    // Calls the completion of `message` on `queue`.
    static void completeLater(Queue& queue, std::shared_ptr<SVXBaseMessage> message,
                              std::optional<Error> error, std::int64_t resultCode);

  private:
    Property<std::int64_t> m_protocolVersion{0};
    Property<std::string> m_userAgent;
    Property<std::size_t> m_maxConcurrentMessages{8};
    Property<std::int64_t> m_maxMessageSize{4096};
    Property<std::int64_t> m_maxLargeMessageSize{16384};
};

}  // namespace svx::platform
