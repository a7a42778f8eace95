#include "platform/message_delivery.h"

#include <utility>

#include "platform/format.h"
#include "platform/log.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "MessageDelivery";

// Stands in for the HTTP delivery of a device that can reach the identity servers: there is none
// from Linux, so a request fails at once rather than waiting for a time-out that would say less.
class HTTPMessageDelivery : public MessageDelivery {
  public:
    HTTPMessageDelivery(std::string userAgent, Queue& completionQueue)
        : m_userAgent(std::move(userAgent)), m_completionQueue(completionQueue) {}

    bool sendMessage(std::shared_ptr<VroSVXMessage> message) override {
        if (!message)
            return false;
        SVX_LOG_DEFAULT(kLogCategory, "%@: no identity server reachable, not sending %@", m_userAgent,
                        message->bagKey());
        m_completionQueue.async([message = std::move(message)] {
            if (const auto& completion = message->completionBlock())
                completion(message,
                           Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer,
                                                  "No identity server is reachable from this machine"));
        });
        return false;
    }

  private:
    const std::string m_userAgent;
    Queue& m_completionQueue;
};

}  // namespace

void VroSVXMessage::handleResponseDictionary(const Value::Dict&) {}

std::string VroSVXMessage::description() const {
    return baseDescription("VroSVXMessage") + ">";
}

std::string VroSVXMessage::baseDescription(const char* className) const {
    return format("<%@ bagKey: %@ certificate: %@ privateKey: %@ pushToken: %@", className, bagKey(),
                  redactedDataDescription(m_IDCertificate), redactedDataDescription(m_identityPrivateKey),
                  redactedDataDescription(m_pushToken));
}

std::string redactedDataDescription(const std::optional<Value::Data>& data) {
    return data ? format("<%zu bytes>", data->size()) : std::string("(null)");
}

std::shared_ptr<MessageDelivery> MessageDelivery::createHTTP(std::string userAgent, Queue& completionQueue) {
    return std::make_shared<HTTPMessageDelivery>(std::move(userAgent), completionQueue);
}

bool RecordingMessageDelivery::sendMessage(std::shared_ptr<VroSVXMessage> message) {
    if (!message)
        return false;
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_completed.push_back(false);
    return true;
}

std::vector<std::shared_ptr<VroSVXMessage>> RecordingMessageDelivery::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::size_t RecordingMessageDelivery::messageCount() const {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

bool RecordingMessageDelivery::complete(std::size_t index, const std::optional<Value::Dict>& response,
                                        const std::optional<Error>& error) {
    std::shared_ptr<VroSVXMessage> message;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_messages.size() || m_completed[index])
            return false;
        m_completed[index] = true;
        message = m_messages[index];
    }
    // Called without the lock: a completion may send the next request.
    if (response)
        message->handleResponseDictionary(*response);
    if (const auto& completion = message->completionBlock())
        completion(message, error);
    return true;
}

}  // namespace svx::platform
