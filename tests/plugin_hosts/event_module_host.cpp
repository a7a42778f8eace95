#include "event_module_host.h"

#include <dlfcn.h>

namespace svx::testing {

platform::Result<std::unique_ptr<EventModuleHost>> EventModuleHost::load(const std::filesystem::path& path,
                                                                         std::string moduleName) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return platform::Error::withDescription("SVXPluginHostErrorDomain", 1, ::dlerror());
    return std::unique_ptr<EventModuleHost>(new EventModuleHost(handle, std::move(moduleName)));
}

// The module stays loaded: what it started (queues, observers) may still run its code.
EventModuleHost::~EventModuleHost() = default;

void* EventModuleHost::symbol(const char* name) const {
    return ::dlsym(m_handle, name);
}

bool EventModuleHost::callEntry(const char* function) const {
    auto entry = reinterpret_cast<void (*)(const platform::qlm::EventModule*)>(symbol(function));
    if (entry == nullptr)
        return false;
    entry(&m_module);
    return true;
}

}  // namespace svx::testing
