/*
 * Plays the launch service for one event module. load() opens the module, calls its entry and then
 * looks up by name the provider that the entry should have made, so the lookup cannot come first.
 * Adding and removing events goes straight to that provider. Each fire comes back through a
 * callback that records it under the mutex and then hands it to the listener, if one is set.
 */
#include "launch_event_host.h"

namespace svx::testing {

platform::Result<std::unique_ptr<LaunchEventHost>> LaunchEventHost::load(const std::filesystem::path& path,
                                                                         const char* entry,
                                                                         const char* providerName) {
    auto module = EventModuleHost::load(path, path.stem().string());
    if (!module)
        return module.error();
    if (!(*module)->callEntry(entry))
        return platform::Error::withDescription("SVXPluginHostErrorDomain", 2,
                                                std::string("No entry ") + entry);
    std::unique_ptr<LaunchEventHost> host(new LaunchEventHost);
    host->m_module = std::move(*module);
    host->m_provider = platform::LaunchEventProvider::named(providerName);
    if (!host->m_provider)
        return platform::Error::withDescription("SVXPluginHostErrorDomain", 3,
                                                std::string("The module made no provider ") + providerName);
    return host;
}

std::uint64_t LaunchEventHost::addEvent(platform::Value descriptor) {
    // The callback holds a plain pointer to this host, so the host must outlive any fire the
    // provider can still deliver.
    return m_provider->addEvent(std::move(descriptor),
                                [this](std::uint64_t token, const platform::Value& payload) {
                                    std::function<void(const Fired&)> onFire;
                                    {
                                        std::lock_guard lock(m_mutex);
                                        m_fired.emplace_back(token, payload);
                                        // The listener is copied under the lock and called after
                                        // it is released. The mutex is not recursive, so a
                                        // listener that calls fired() or setOnFire() would
                                        // otherwise deadlock.
                                        onFire = m_onFire;
                                    }
                                    if (onFire)
                                        onFire({token, payload});
                                });
}

void LaunchEventHost::removeEvent(std::uint64_t token) {
    m_provider->removeEvent(token);
}

std::vector<LaunchEventHost::Fired> LaunchEventHost::fired() const {
    std::lock_guard lock(m_mutex);
    return m_fired;
}

void LaunchEventHost::setOnFire(std::function<void(const Fired&)> onFire) {
    std::lock_guard lock(m_mutex);
    m_onFire = std::move(onFire);
}

}  // namespace svx::testing
