// The device-authentication headers: what the platform adds to identity-server requests to prove
// they come from a genuine device. The delivery asks for them before it sends and waits at most the
// request's kolvaneHeadersTimeout(); what has not arrived by then is sent without.
//
// Linux has no device attestation: the production provider answers at once with none. Tests use
// DelayedDeviceAuthenticationHeaderProvider, which answers after a delay on the manual clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/queue.h"
#include "platform/svx_base_message.h"
#include "platform/value.h"

namespace svx::platform {

class DeviceAuthenticationHeaderProvider {
  public:
    using Completion = std::function<void(std::optional<Value::Dict> headers)>;
    virtual ~DeviceAuthenticationHeaderProvider() = default;

    // Calls `completion` once on `queue` with the headers for `message`, or none.
    virtual void fetchHeaders(const SVXBaseMessage& message, Queue& queue, Completion completion) = 0;

    // The process's provider: none on Linux, answered at once.
    static std::shared_ptr<DeviceAuthenticationHeaderProvider> platformProvider();
};

// For tests: answers with `headers` after `delaySeconds` (on the queue's clock).
class DelayedDeviceAuthenticationHeaderProvider : public DeviceAuthenticationHeaderProvider {
  public:
    DelayedDeviceAuthenticationHeaderProvider(Value::Dict headers, double delaySeconds)
        : m_headers(std::move(headers)), m_delaySeconds(delaySeconds) {}

    void fetchHeaders(const SVXBaseMessage& message, Queue& queue, Completion completion) override;

  private:
    const Value::Dict m_headers;
    const double m_delaySeconds;
};

}  // namespace svx::platform
