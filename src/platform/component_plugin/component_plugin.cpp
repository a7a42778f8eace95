/*
 * Opens a module with dlopen, binds its exported functions to plug-in types, and calls such a
 * function when an instance is wanted. Separately, one process-wide table counts live instances
 * per factory; its mutex is taken for each change or lookup, so any thread may use it. Closing a
 * module does not consult that table, so the owner of a ComponentPlugIn decides when its instances
 * are gone and it may be destroyed.
 */
#include "platform/component_plugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/format.h"

namespace svx::platform::component_plugin {

namespace {

constexpr const char* kErrorDomain = "SVXComponentPlugInErrorDomain";

struct InstanceCounts {
    std::mutex mutex;
    std::map<UUID, std::size_t> counts;
};

// Allocated once and never freed, so the mutex and map still exist for an object that unregisters
// itself during static destruction.
InstanceCounts& instanceCounts() {
    static InstanceCounts* counts = new InstanceCounts;
    return *counts;
}

}  // namespace

void registerFactoryInstance(const UUID& factoryID) {
    InstanceCounts& all = instanceCounts();
    std::lock_guard lock(all.mutex);
    ++all.counts[factoryID];
}

void unregisterFactoryInstance(const UUID& factoryID) {
    InstanceCounts& all = instanceCounts();
    std::lock_guard lock(all.mutex);
    auto it = all.counts.find(factoryID);
    if (it == all.counts.end())
        return;
    // An entry leaves the map at zero, so a stored count is at least one and cannot wrap below
    // zero; a surplus call finds no entry and does nothing.
    if (--it->second == 0)
        all.counts.erase(it);
}

std::size_t factoryInstanceCount(const UUID& factoryID) {
    InstanceCounts& all = instanceCounts();
    std::lock_guard lock(all.mutex);
    auto it = all.counts.find(factoryID);
    return it == all.counts.end() ? 0 : it->second;
}

Result<std::unique_ptr<ComponentPlugIn>> ComponentPlugIn::load(const std::filesystem::path& path) {
    struct stat st {};
    if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error::withDescription(kErrorDomain, 1, format("%@ is not a module file", path.string()));
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Error::withDescription(kErrorDomain, 2,
                                      format("Cannot load %@: %s", path.string(), why ? why : "unknown"));
    }
    return std::unique_ptr<ComponentPlugIn>(new ComponentPlugIn(handle));
}

ComponentPlugIn::~ComponentPlugIn() {
    ::dlclose(m_handle);
}

Result<void> ComponentPlugIn::registerFactory(const UUID& factoryID, const UUID& typeID,
                                              std::string_view functionName) {
    auto function = reinterpret_cast<FactoryFunction>(symbol(functionName));
    if (function == nullptr)
        return Error::withDescription(kErrorDomain, 3,
                                      format("The module exports no factory %@", std::string(functionName)));
    // A multimap, so registering the same pair twice keeps both entries.
    m_factoriesByType.emplace(typeID, Factory{factoryID, function});
    return {};
}

void* ComponentPlugIn::createInstance(const UUID& typeID) const {
    auto it = m_factoriesByType.find(typeID);
    if (it == m_factoriesByType.end())
        return nullptr;
    return it->second.function(nullptr, &typeID);
}

void* ComponentPlugIn::symbol(std::string_view name) const {
    // A string_view need not end in a null byte, which dlsym requires, hence the copy.
    return ::dlsym(m_handle, std::string(name).c_str());
}

}  // namespace svx::platform::component_plugin
