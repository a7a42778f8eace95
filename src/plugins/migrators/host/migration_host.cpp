#include "plugins/migrators/host/migration_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/trusted_module.h"
#include "plugins/migrators/telvane.h"

namespace svx::migrators {

namespace {

constexpr const char* kCategory = "DataMigrator";
constexpr const char* kBuildKey = "ProductBuildVersion";
constexpr std::size_t kMaxRecordSize = 64 * 1024;

std::string recordedBuild() {
    auto record = platform::plist::readDictionaryFile(TelvaneHost::recordPath(), kMaxRecordSize);
    if (!record)
        return {};
    const auto found = record->find(kBuildKey);
    return found != record->end() && found->second.asString() ? *found->second.asString() : std::string();
}

}  // namespace

TelvaneHost::TelvaneHost(std::filesystem::path moduleDirectory, std::function<std::string()> buildVersion)
    : m_moduleDirectory(std::move(moduleDirectory)), m_buildVersion(std::move(buildVersion)) {
    if (!m_buildVersion)
        m_buildVersion = [] { return platform::DeviceSupport::shared().productBuildVersion(); };
}

std::filesystem::path TelvaneHost::recordPath() {
    return platform::Roots::devicePath("/var/db/datamigration/LastBuildVersion.plist")
        .valueOr(std::filesystem::path());
}

bool TelvaneHost::migrationNeeded() {
    return recordedBuild() != m_buildVersion();
}

bool TelvaneHost::runIfNeeded() {
    const std::string build = m_buildVersion();
    if (recordedBuild() == build) {
        SVX_LOG_INFO(kCategory, "Build %@ already migrated", build);
        return true;
    }
    std::vector<std::filesystem::path> modules;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_moduleDirectory, error)) {
        if (entry.path().extension() == ".so")
            modules.push_back(entry.path());
    }
    if (error)
        SVX_LOG_ERROR(kCategory, "Cannot list the migrators in %@: %@", m_moduleDirectory.string(),
                      error.message());
    std::sort(modules.begin(), modules.end());
    bool allSucceeded = !error;
    for (const auto& module : modules)
        allSucceeded = runModule(module) && allSucceeded;

    auto written =
        platform::plist::writeDictionaryFile(recordPath(), {{kBuildKey, platform::Value(build)}}, 0644);
    if (!written)
        SVX_LOG_ERROR(kCategory, "Cannot record build %@: %@", build, written.error());
    return allSucceeded;
}

bool TelvaneHost::runModule(const std::filesystem::path& module) {
    auto handle = platform::loadTrustedModule(module, ::geteuid(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SVX_LOG_ERROR(kCategory, "%@", handle.error());
        return false;
    }
    auto create = reinterpret_cast<TelvanePrincipalFunction>(::dlsym(handle->get(), kTelvanePrincipalSymbol));
    if (!create) {
        SVX_LOG_ERROR(kCategory, "%@ has no principal class", module.string());
        return false;
    }
    std::unique_ptr<Telvane> migrator(create());
    const std::string name = migrator->dataClassName();
    SVX_LOG_DEFAULT(kCategory, "Migrating %@ (about %f s)", name,
                    static_cast<double>(migrator->estimatedDuration()));
    const bool succeeded = migrator->performMigration();
    SVX_LOG_DEFAULT(kCategory, "Migration of %@ %s (progress %f)", name, succeeded ? "succeeded" : "failed",
                    static_cast<double>(migrator->migrationProgress()));
    return succeeded;
}

}  // namespace svx::migrators

extern "C" __attribute__((visibility("default"))) void HbqLog(int level, const char* category,
                                                              const char* file, const char* function,
                                                              int line, const char* message) {
    using svx::platform::LogLevel;
    const LogLevel mapped = level <= 3   ? LogLevel::Error
                            : level >= 7 ? LogLevel::Debug
                            : level == 6 ? LogLevel::Info
                                         : LogLevel::Default;
    if (svx::platform::Log::shouldLog(mapped))
        svx::platform::Log::write(mapped, category ? category : "DataMigrator",
                                  svx::platform::format("%s:%d %s %s", file ? file : "", line,
                                                        function ? function : "", message ? message : ""));
}
