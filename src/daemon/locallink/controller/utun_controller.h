// The local-link controller: the link to the paired device and the client sockets over it.
#pragma once

#include <memory>
#include <string>

#include "platform/queue.h"

namespace svx {

class SVXUTunController {
  public:
    // `transportQueue` is the serial queue the link's work runs on.
    explicit SVXUTunController(std::shared_ptr<platform::Queue> transportQueue);
    SVXUTunController(const SVXUTunController&) = delete;
    SVXUTunController& operator=(const SVXUTunController&) = delete;

    // Runs its link work on its own serial queue, "SVXUTunController".
    static SVXUTunController& sharedInstance();

    // Re-reads the controller's settings on the transport queue; returns at once.
    void reloadSettings();

    // Closes every client socket that belongs to the client with that listener ID.
    void cleanupSocketsForClient(const std::string& listenerID);

  private:
    const std::shared_ptr<platform::Queue> m_transportQueue;
};

}  // namespace svx
