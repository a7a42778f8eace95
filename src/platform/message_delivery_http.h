// The HTTP delivery of identity-server requests, on libcurl.
//
// A send: the prerequisites (hasRequiredKeys); the URL, the bag's value for the class's bag key;
// the device-authentication headers, waited for at most kolvaneHeadersTimeout(); the request in
// the wire form of message_wire.h, refused when a key of requiredKeys() is in neither its body nor
// its headers; then attempts on a transfer queue until one gets a reply or the send's time-out (the
// request's timeout(), for all attempts together) runs out. A failed attempt is tried again after
// a growing delay when the classifier calls its error transient and the class wants managed
// retries; an attempt that timed out starts afresh, with a whole time-out, up to
// maxTimeoutRetries() times when the class wants extra time-out retries. The reply's headers and
// map are read into the request (handleResponseHeaders, handleResponseDictionary) on the
// completion queue, and the completion follows.
//
// TLS is always verified (peer and host name). Plain http is allowed only to a loopback host.
// Attempts block their transfer-queue thread; under a ManualDispatcher they run inside
// runUntilIdle() on the test's thread, while the delays between attempts follow the manual clock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/device_auth_headers.h"
#include "platform/message_delivery.h"
#include "platform/server_bag.h"

namespace svx::platform {

class VroHTTPMessageDelivery : public VroMessageDelivery {
  public:
    struct Configuration {
        std::string userAgent;
        Queue* completionQueue = nullptr;      // the main queue when none
        std::shared_ptr<const ServerBag> bag;  // the platform's messaging bag when none
        std::shared_ptr<DeviceAuthenticationHeaderProvider> headerProvider;  // the platform's when none
        TransientErrorClassifier isTransient;                                // no managed retries when none
        double initialRetryDelay = 1.0;  // seconds; doubles with each retry
        double maxRetryDelay = 30.0;
        // For tests: a PEM file of the only certificate authorities to trust, in place of the
        // system's.
        std::optional<std::string> caCertificateFile;
    };

    explicit VroHTTPMessageDelivery(Configuration configuration);
    ~VroHTTPMessageDelivery() override;

    bool sendMessage(std::shared_ptr<SVXBaseMessage> message) override;
    // The requests in hand are dropped at their next step (an attempt already on the wire runs to
    // its end, unread); call on the completion queue.
    void invalidate() override;

    struct Core;

  private:
    std::shared_ptr<Core> m_core;
};

}  // namespace svx::platform
