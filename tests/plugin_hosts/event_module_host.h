// The inter-process event host's side of an event module: loads the module and calls its entry
// with the module's description, as the host does once per process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/qlm.h"

namespace svx::testing {

class EventModuleHost {
  public:
    static platform::Result<std::unique_ptr<EventModuleHost>> load(const std::filesystem::path& path,
                                                                   std::string moduleName);
    ~EventModuleHost();
    EventModuleHost(const EventModuleHost&) = delete;
    EventModuleHost& operator=(const EventModuleHost&) = delete;

    // Calls the entry (void entry(const qlm::EventModule*)); false when the module lacks it.
    bool callEntry(const char* function) const;
    void* symbol(const char* name) const;
    const platform::qlm::EventModule& module() const { return m_module; }

  private:
    EventModuleHost(void* handle, std::string moduleName)
        : m_handle(handle), m_module{std::move(moduleName)} {}
    void* m_handle;
    platform::qlm::EventModule m_module;
};

}  // namespace svx::testing
