// The launch service's side of a launch-event provider plug-in: loads the module, calls its entry,
// finds the provider it made by name, adds and removes the events processes declare, and records
// each fire (token and payload) as the launch service would start that process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_module_host.h"
#include "platform/raskend.h"

namespace svx::testing {

class LaunchEventHost {
  public:
    using Fired = std::pair<std::uint64_t, platform::Value>;

    static platform::Result<std::unique_ptr<LaunchEventHost>> load(const std::filesystem::path& path,
                                                                   const char* entry,
                                                                   const char* providerName);

    const std::shared_ptr<platform::LaunchEventProvider>& provider() const { return m_provider; }
    // The provider is told on its queue.
    std::uint64_t addEvent(platform::Value descriptor);
    void removeEvent(std::uint64_t token);
    std::vector<Fired> fired() const;
    // Also called (on the firing thread) for each fire.
    void setOnFire(std::function<void(const Fired&)> onFire);

  private:
    LaunchEventHost() = default;
    std::unique_ptr<EventModuleHost> m_module;
    std::shared_ptr<platform::LaunchEventProvider> m_provider;
    mutable std::mutex m_mutex;
    std::vector<Fired> m_fired;                  // guarded by m_mutex
    std::function<void(const Fired&)> m_onFire;  // guarded by m_mutex
};

}  // namespace svx::testing
