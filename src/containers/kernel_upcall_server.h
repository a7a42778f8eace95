// The kernel's upcalls on "com.orvale.kestrind.upcall". This daemon checks the service in and
// receives its messages on the main queue; it does not serve upcalls yet: each message is logged
// and its connection closed, so the caller sees at once that no answer comes.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/qlm.h"

namespace svx::containers {

class KqmKernelUpcallServer {
  public:
    // Checks in the service (the handed socket, else one of its own) with its messages on the main
    // queue.
    platform::Result<void> start();
    void handleMessage(const std::shared_ptr<platform::qlm::Connection>& connection,
                       const platform::qlm::Message& message);

  private:
    std::shared_ptr<platform::qlm::Listener> m_listener;
};

}  // namespace svx::containers
