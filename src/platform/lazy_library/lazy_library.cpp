#include "platform/lazy_library.h"

#include <dlfcn.h>

#include "platform/log.h"

namespace svx::platform {

bool LazyLibrary::load() {
    std::call_once(m_once, [this] {
        void* handle = ::dlopen(m_path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            SVX_LOG_ERROR(m_logCategory, "Cannot load %s: %s", m_path, why ? why : "unknown error");
            return;
        }
        auto* functions = new void*[m_names.size()];
        for (std::size_t i = 0; i < m_names.size(); ++i) {
            // From this library's own scope, never the process's: the program's definitions of
            // these names are the ones passing calls on to here.
            functions[i] = ::dlsym(handle, m_names[i]);
            if (functions[i] == nullptr) {
                SVX_LOG_ERROR(m_logCategory, "%s has no %s", m_path, m_names[i]);
                delete[] functions;
                return;
            }
        }
        m_functions = functions;
        m_loaded = true;
    });
    return m_loaded;
}

}  // namespace svx::platform
