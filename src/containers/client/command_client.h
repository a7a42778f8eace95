// A client of the container manager's command service: one connection, one request at a time,
// each answered by its reply dictionary or by why none came.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::containers {

class KqmCommandClient {
  public:
    // Connects to the service (the launch service starts the daemon at the first message).
    static platform::Result<std::unique_ptr<KqmCommandClient>> connect();
    ~KqmCommandClient();
    KqmCommandClient(const KqmCommandClient&) = delete;
    KqmCommandClient& operator=(const KqmCommandClient&) = delete;

    // Sends the request and waits up to `timeoutSeconds` for its reply. The daemon answers a
    // request it will not serve by cancelling the connection: that comes back as an error of
    // kQLMErrorDomain (kQLMErrorConnectionInvalid), as does every later request on it.
    platform::Result<platform::Value::Dict> send(platform::Value::Dict request, double timeoutSeconds = 30);

  private:
    KqmCommandClient(std::shared_ptr<platform::Queue> queue,
                     std::shared_ptr<platform::qlm::Connection> connection);

    std::shared_ptr<platform::Queue> m_queue;
    std::shared_ptr<platform::qlm::Connection> m_connection;
};

// One command on a connection of its own: the reply when its "ReplyError" is 1, else an error of
// "KqmErrorDomain" with that code (73 when no reply came, the transport's error beneath).
platform::Result<platform::Value::Dict> KqmPerformCommand(platform::Value::Dict request);

}  // namespace svx::containers
