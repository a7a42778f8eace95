#include "platform/message_delivery.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_push.h"
#include "platform/message_delivery_recording.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "MessageDelivery";

std::mutex& factoryLock() {
    static std::mutex lock;
    return lock;
}

VroMessageDelivery::DeliveryFactory& factoryOverride() {
    static VroMessageDelivery::DeliveryFactory factory;
    return factory;
}

}  // namespace

std::int64_t VroMessageDelivery::resultCodeForError(const Error& error) {
    // The loading layer's codes are negative and the HTTP status is at least 100: neither can be
    // taken for a server's status. Everything else gets the one code that says "no reply".
    if (error.domain() == kVroURLErrorDomain && error.code() != 0)
        return error.code();
    if (error.domain() == kMessageDeliveryErrorDomain && error.code() == kMessageDeliveryErrorHTTPStatus) {
        auto it = error.userInfo().find(kMessageDeliveryHTTPStatusKey);
        if (it != error.userInfo().end() && it->second.asInt() && *it->second.asInt() != 0)
            return *it->second.asInt();
    }
    return kVroResultCodeNoReply;
}

Result<std::int64_t> VroMessageDelivery::resultCodeForReply(const Value::Dict& reply) {
    auto it = reply.find("status");
    if (it == reply.end())
        return std::int64_t{0};
    if (const std::optional<std::int64_t> status = it->second.asIntegral())
        return *status;
    // Read as anything, a status of the wrong kind could pass for 0, success.
    return Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorBadStatus,
                                  "The server's status is not a whole number");
}

std::optional<Error> VroMessageDelivery::prerequisiteError(const SVXBaseMessage& message) {
    std::vector<std::string> missing;
    if (message.hasRequiredKeys(&missing))
        return std::nullopt;
    Value::Array list;
    for (const std::string& item : missing)
        list.emplace_back(item);
    SVX_LOG_ERROR(kLogCategory, "Not sending %@: missing %@", message.className(), Value(list));
    return Error(kMessageDeliveryErrorDomain, kMessageDeliveryErrorMissingPrerequisites,
                 {{kErrorDescriptionKey, Value(format("%@ is missing a prerequisite", message.className()))},
                  {kMessageDeliveryMissingKey, Value(std::move(list))}});
}

void VroMessageDelivery::completeLater(Queue& queue, std::shared_ptr<SVXBaseMessage> message,
                                       std::optional<Error> error, std::int64_t resultCode) {
    queue.async([message = std::move(message), error = std::move(error), resultCode] {
        if (const SVXBaseMessage::CompletionBlock completion = message->completionBlock())
            completion(message, error, resultCode);
    });
}

std::shared_ptr<VroMessageDelivery> VroMessageDelivery::createHTTP(std::string userAgent,
                                                                   Queue& completionQueue,
                                                                   TransientErrorClassifier isTransient) {
    VroHTTPMessageDelivery::Configuration configuration;
    configuration.userAgent = std::move(userAgent);
    configuration.completionQueue = &completionQueue;
    configuration.isTransient = std::move(isTransient);
    return std::make_shared<VroHTTPMessageDelivery>(std::move(configuration));
}

VroMessageDelivery::DeliveryFactory VroMessageDelivery::ZnqMessageDeliveryClass() {
    std::lock_guard lock(factoryLock());
    if (factoryOverride())
        return factoryOverride();
    return [] {
        return std::make_shared<VroPushMessageDelivery>(Queue::main(), VroPushTransport::platformTransport());
    };
}

void VroMessageDelivery::setZnqMessageDeliveryClassForTesting(DeliveryFactory factory) {
    std::lock_guard lock(factoryLock());
    factoryOverride() = std::move(factory);
}

// ----- recording fake ---------------------------------------------------------------------------

bool RecordingMessageDelivery::sendMessage(std::shared_ptr<SVXBaseMessage> message) {
    if (!message)
        return false;
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
    m_completed.push_back(false);
    return true;
}

void RecordingMessageDelivery::invalidate() {
    std::lock_guard lock(m_mutex);
    std::fill(m_completed.begin(), m_completed.end(), true);
}

std::vector<std::shared_ptr<SVXBaseMessage>> RecordingMessageDelivery::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::vector<std::shared_ptr<SVXBaseMessage>> RecordingMessageDelivery::queuedMessages() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SVXBaseMessage>> waiting;
    for (std::size_t i = 0; i < m_messages.size(); ++i)
        if (!m_completed[i])
            waiting.push_back(m_messages[i]);
    return waiting;
}

std::size_t RecordingMessageDelivery::messageCount() const {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

bool RecordingMessageDelivery::complete(std::size_t index, const std::optional<Value::Dict>& response,
                                        const std::optional<Error>& error) {
    std::shared_ptr<SVXBaseMessage> message;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_messages.size() || m_completed[index])
            return false;
        m_completed[index] = true;
        message = m_messages[index];
    }
    // Called without the lock: a completion may send the next request.
    std::optional<Error> completionError = error;
    std::int64_t resultCode = kVroResultCodeNoReply;
    if (response) {
        // As the real deliveries do: a reply whose status is unusable is not read.
        Result<std::int64_t> status = resultCodeForReply(*response);
        if (status) {
            message->setResponseDictionary(*response);
            message->handleResponseDictionary(*response);
            resultCode = *status;
        } else {
            completionError = status.error();
            resultCode = resultCodeForError(*completionError);
        }
    } else if (error) {
        resultCode = resultCodeForError(*error);
    } else {
        completionError = Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorNoServer,
                                                 "The request ended without a reply");
    }
    if (const SVXBaseMessage::CompletionBlock completion = message->completionBlock())
        completion(message, completionError, resultCode);
    return true;
}

}  // namespace svx::platform
