#include <utility>

#include "platform/clock.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_delivery_push.h"
#include "platform/message_wire.h"
#include "platform/push_connection.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "MessageDelivery";

// The daemon's push connection as it is when each message goes: deliveries are made at start-up,
// some before the connection is started. Without one every send fails at once.
class SharedPushTransport final : public VroPushTransport {
  public:
    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                  Completion completion) override {
        sendPush(topic, std::move(payload), wantsResponse, 60.0, std::move(completion));
    }
    void sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse, double timeout,
                  Completion completion) override {
        if (std::shared_ptr<PushConnection> connection = PushConnection::shared()) {
            connection->sendPush(topic, std::move(payload), wantsResponse, timeout, std::move(completion));
            return;
        }
        completion(std::nullopt,
                   Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer,
                                          "No push connection for outgoing messages"));
    }
    // A send without a connection fails at once, so it needs no time-out of the delivery either.
    bool handlesTimeouts() const override { return true; }
};

}  // namespace

std::shared_ptr<VroPushTransport> VroPushTransport::platformTransport() {
    static const std::shared_ptr<VroPushTransport> transport = std::make_shared<SharedPushTransport>();
    return transport;
}

VroPushMessageDelivery::VroPushMessageDelivery(Queue& completionQueue,
                                               std::shared_ptr<VroPushTransport> transport)
    : m_completionQueue(completionQueue), m_transport(std::move(transport)) {}

Result<Value::Dict> VroPushMessageDelivery::payloadForMessage(const SVXBaseMessage& message) const {
    const std::optional<std::int64_t> command = message.command();
    Value::Dict payload;
    if (message.wantsBinaryPush()) {
        Result<Value::Data> body = VroMessageWire::encodeBody(message.messageBody().value_or(Value::Dict{}),
                                                              message.wantsCompressedBody());
        if (!body)
            return body.error();
        std::optional<Value::Dict> headers = message.additionalMessageHeadersForOutgoingPush();
        if (!headers)
            headers = message.nonStandardMessageHeadersForOutgoingPush();
        if (headers)
            payload["h"] = Value(std::move(*headers));
        if (message.wantsBodySignature()) {
            const std::optional<Value::Data> key = message.identityPrivateKey();
            if (key) {
                const Value::Data nonce = VroMessageWire::makeNonce(Clock::now().unixTime());
                Result<Value::Data> signature =
                    VroMessageWire::sign(*key, VroMessageWire::bodySigningInput(nonce, *body));
                if (!signature)
                    return signature.error();
                payload["n"] = Value(nonce);
                payload["sig"] = Value(std::move(*signature));
            }
        }
        payload["b"] = Value(std::move(*body));
    } else {
        payload = message.messageBody().value_or(Value::Dict{});
    }
    if (command)
        payload["c"] = Value(*command);
    payload["v"] = Value(protocolVersion());
    return payload;
}

bool VroPushMessageDelivery::sendMessage(std::shared_ptr<SVXBaseMessage> message) {
    if (!message)
        return false;
    if (std::optional<Error> refusal = prerequisiteError(*message)) {
        completeLater(m_completionQueue, std::move(message), std::move(refusal), kVroResultCodeNoReply);
        return false;
    }
    Result<Value::Dict> payload = payloadForMessage(*message);
    if (!payload) {
        completeLater(m_completionQueue, std::move(message), payload.error(), kVroResultCodeNoReply);
        return false;
    }
    auto send = std::make_shared<Send>();
    send->message = std::move(message);
    send->payload = std::move(*payload);
    {
        std::lock_guard lock(m_mutex);
        m_waiting.push_back(send);
    }
    startNext();
    return true;
}

std::shared_ptr<SVXBaseMessage> VroPushMessageDelivery::currentMessage() const {
    std::lock_guard lock(m_mutex);
    return m_sending.empty() ? nullptr : m_sending.front()->message;
}

std::vector<std::shared_ptr<SVXBaseMessage>> VroPushMessageDelivery::allMessages() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SVXBaseMessage>> all;
    for (const auto* list : {&m_sending, &m_waiting})
        for (const std::shared_ptr<Send>& send : *list)
            all.push_back(send->message);
    return all;
}

std::vector<std::shared_ptr<SVXBaseMessage>> VroPushMessageDelivery::queuedMessages() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SVXBaseMessage>> waiting;
    for (const std::shared_ptr<Send>& send : m_waiting)
        waiting.push_back(send->message);
    return waiting;
}

void VroPushMessageDelivery::startNext() {
    std::vector<std::shared_ptr<Send>> starting;
    {
        std::lock_guard lock(m_mutex);
        while (!m_waiting.empty() && m_inFlight < maxConcurrentMessages()) {
            starting.push_back(m_waiting.front());
            m_sending.push_back(m_waiting.front());
            m_waiting.pop_front();
            ++m_inFlight;
        }
    }
    for (const std::shared_ptr<Send>& send : starting) {
        const SVXBaseMessage& message = *send->message;
        SVX_LOG_DEBUG(kLogCategory, "Pushing %@", message.description());
        std::weak_ptr<VroPushMessageDelivery> weakSelf = weak_from_this();
        if (!m_transport->handlesTimeouts())
            m_completionQueue.asyncAfter(message.timeout(), [weakSelf, send] {
                if (auto self = weakSelf.lock())
                    self->finish(send, std::nullopt,
                                 Error::withDescription(kVroURLErrorDomain, kVroURLErrorTimedOut,
                                                        "The push service did not answer in time"));
            });
        m_transport->sendPush(message.topic().value_or(""), send->payload, message.wantsResponse(),
                              message.timeout(),
                              [weakSelf, send](std::optional<Value::Dict> reply, std::optional<Error> error) {
                                  auto self = weakSelf.lock();
                                  if (!self)
                                      return;
                                  self->m_completionQueue.async([self, send, reply = std::move(reply),
                                                                 error = std::move(error)]() mutable {
                                      self->finish(send, std::move(reply), std::move(error));
                                  });
                              });
    }
}

// On the completion queue.
void VroPushMessageDelivery::finish(const std::shared_ptr<Send>& send, std::optional<Value::Dict> reply,
                                    std::optional<Error> error) {
    if (send->finished)
        return;
    send->finished = true;
    {
        std::lock_guard lock(m_mutex);
        --m_inFlight;
        std::erase(m_sending, send);
    }
    SVXBaseMessage& message = *send->message;
    std::int64_t resultCode = 0;
    if (!error && reply) {
        Value::Dict map = *reply;
        if (auto it = reply->find("b"); it != reply->end()) {
            const Value::Data* body = it->second.asData();
            Result<Value::Dict> decoded =
                body ? VroMessageWire::decodeReply(
                           message.wantsCompressedBody()
                               ? std::optional<std::string_view>(VroMessageWire::kCompressedEncoding)
                               : std::nullopt,
                           *body)
                     : Result<Value::Dict>(Error::withDescription(kMessageDeliveryErrorDomain,
                                                                  kMessageDeliveryErrorBadReply,
                                                                  "The push reply's body is not bytes"));
            if (decoded)
                map = std::move(*decoded);
            else
                error = decoded.error();
        }
        if (!error) {
            if (Result<std::int64_t> status = resultCodeForReply(map)) {
                message.setResponseDictionary(map);
                message.handleResponseDictionary(map);
                resultCode = *status;
            } else {
                error = status.error();
            }
        }
    } else if (!error && message.wantsResponse()) {
        error = Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorBadReply,
                                       "The push service answered without a reply");
    }
    if (error)
        resultCode = resultCodeForError(*error);
    if (!error && message.wantsDeliveryStatus())
        if (const SVXBaseMessage::DeliveryAcknowledgementBlock acknowledged =
                message.deliveryAcknowledgementBlock())
            acknowledged(send->message);
    if (const SVXBaseMessage::CompletionBlock completion = message.completionBlock())
        completion(send->message, error, resultCode);
    startNext();
}

void InProcessPushTransport::sendPush(const std::string& topic, Value::Dict payload, bool wantsResponse,
                                      Completion completion) {
    std::lock_guard lock(m_mutex);
    m_pushes.push_back({topic, std::move(payload), wantsResponse});
    m_completions.push_back(std::move(completion));
}

std::vector<InProcessPushTransport::Push> InProcessPushTransport::pushes() const {
    std::lock_guard lock(m_mutex);
    return m_pushes;
}

bool InProcessPushTransport::answer(std::size_t index, std::optional<Value::Dict> reply,
                                    std::optional<Error> error) {
    Completion completion;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_completions.size() || !m_completions[index])
            return false;
        completion = std::move(m_completions[index]);
        m_completions[index] = nullptr;
    }
    completion(std::move(reply), std::move(error));
    return true;
}

}  // namespace svx::platform
