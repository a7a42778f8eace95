// For tests: a delivery that records every request sent and completes one when the test answers
// it, at once on the caller's thread. Prerequisites are not checked: the test plays the server.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/message_delivery.h"

namespace svx::platform {

class RecordingMessageDelivery : public VroMessageDelivery {
  public:
    bool sendMessage(std::shared_ptr<SVXBaseMessage> message) override;
    // The requests not answered yet can be answered no more (complete() refuses them).
    void invalidate() override;

    // Nothing is in flight: every request not answered yet waits for the test, in order.
    std::shared_ptr<SVXBaseMessage> currentMessage() const override { return nullptr; }
    std::vector<std::shared_ptr<SVXBaseMessage>> allMessages() const override { return queuedMessages(); }
    std::vector<std::shared_ptr<SVXBaseMessage>> queuedMessages() const override;

    // The requests sent, in order.
    std::vector<std::shared_ptr<SVXBaseMessage>> messages() const;
    std::size_t messageCount() const;

    // Answers the request at `index`: reads `response` (when there is one) into its response
    // fields, then calls its completion with `error` and the result code the real deliveries would
    // give (a response whose status is not a whole number is not read and completes with
    // kMessageDeliveryErrorBadStatus). False, doing nothing, for an index out of range or a request
    // already answered.
    bool complete(std::size_t index, const std::optional<Value::Dict>& response,
                  const std::optional<Error>& error = std::nullopt);

  private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<SVXBaseMessage>> m_messages;
    std::vector<bool> m_completed;
};

}  // namespace svx::platform
