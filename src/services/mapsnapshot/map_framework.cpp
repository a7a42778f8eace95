#include "services/mapsnapshot/map_framework.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#include "platform/log.h"
#include "platform/roots.h"
#include "platform/trusted_module.h"

namespace svx::mapsnapshot {

namespace {
constexpr const char* kLogCategory = "SnapshotService";
}

std::shared_ptr<void> MapFramework::load(const std::filesystem::path& path) {
    auto loaded = platform::loadTrustedModule(path, ::geteuid(), RTLD_NOW);
    if (!loaded) {
        SVX_LOG_DEBUG(kLogCategory, "%@", loaded.error().localizedDescription());
        SVX_LOG_ERROR(kLogCategory, "### Failed to Soft Linked: %s", kNessalyFrameworkPath);
        return nullptr;
    }
    return *loaded;
}

void MapFramework::loadOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the life of the process.
        static std::shared_ptr<void> handle;
        auto path = platform::Roots::devicePath(kNessalyFrameworkPath);
        if (!path) {
            SVX_LOG_ERROR(kLogCategory, "### Failed to Soft Linked: %s", kNessalyFrameworkPath);
            return;
        }
        handle = load(*path);
    });
}

}  // namespace svx::mapsnapshot
