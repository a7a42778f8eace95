// The wake services of an agent: the named services its messaging service's definition names
// (LaunchNamedServiceNotification), to which the daemon sends a wake for a message it holds for the
// agent. Started on demand through one, the agent only has to be running: it takes each connection
// and drops what it sends, and its messaging service then fetches what waits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/qlm_listener.h"

namespace svx::agents {

class SVXAgentWakeService {
  public:
    // The wake services the definition of `serviceIdentifier` names (none when it names none).
    static std::vector<std::string> wakeServiceNamesForService(const std::string& serviceIdentifier);

    // Listens on each name; one that cannot be opened is logged and left out.
    explicit SVXAgentWakeService(const std::vector<std::string>& names);
    ~SVXAgentWakeService();
    SVXAgentWakeService(const SVXAgentWakeService&) = delete;
    SVXAgentWakeService& operator=(const SVXAgentWakeService&) = delete;

    std::size_t listenerCount() const { return m_listeners.size(); }

  private:
    std::shared_ptr<platform::Queue> m_queue;
    std::vector<std::shared_ptr<platform::qlm::Listener>> m_listeners;
};

}  // namespace svx::agents
