#include "installhelper/system_app_data_larkspel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "installhelper/container_protection_manager.h"
#include "installhelper/data_container.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/logging.h"
#include "platform/file_operations.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

namespace {

// At most this much of the attribute is read.
constexpr std::size_t kMaxBundleIdAttributeSize = 1024;

bool isPOSIXError(const Error& error, int code) {
    return error.domain() == PqiPOSIXErrorDomain && error.code() == code;
}

Value urlList(const std::vector<PqiDirectoryItem>& items) {
    Value::Array urls;
    for (const PqiDirectoryItem& item : items) {
        urls.emplace_back(item.url.native());
    }
    return Value(std::move(urls));
}

}  // namespace

bool PqiSystemAppDataLarkspel::performMigrationWithError(Error* error) {
    PQI_LOG_NOTICE("Migrating system app data containers");
    migrateAppsWithError(error);
    PQI_LOG_NOTICE("Migration complete");
    return true;
}

bool PqiSystemAppDataLarkspel::migrateAppsWithError(Error* error) {
    const fs::path old = PqiGlobalConfiguration::sharedInstance().oldContainerPath();
    auto entries = PqiFileManager::defaultManager().urlsForItemsInDirectoryAtURL(old, true);
    if (!entries) {
        if (isPOSIXError(entries.error(), ENOENT)) {
            return true;
        }
        PqiSetError(error, PQI_ERROR(4, &entries.error(), nullptr, "Failed to enumerate %@", old.native()));
        return false;
    }
    for (const PqiDirectoryItem& entry : *entries) {
        migrateContainer(entry.url, nullptr);
    }
    return true;
}

std::optional<std::string> PqiSystemAppDataLarkspel::containerBundleIdentifierForOldContainer(
    const fs::path& container, bool* unreadable) {
    *unreadable = false;
    platform::Result<Value::Data> value = platform::fileops::itemAttribute(
        container, kPqiContainerBundleIdAttributeName, kMaxBundleIdAttributeSize);
    if (!value || value->empty()) {
        const int code = value ? 0 : static_cast<int>(value.error().code());
        PQI_LOG_ERROR("getxattr for %s on %@ returned %ld : %s", kPqiContainerBundleIdAttributeName,
                      container.native(), value ? 0L : -1L, std::strerror(code));
        // Absent (or empty) names no application; any other failure says nothing about one.
        *unreadable = !value && code != ENODATA;
        return std::nullopt;
    }
    // The terminating zero byte is dropped.
    return std::string(value->begin(), value->end() - 1);
}

bool PqiSystemAppDataLarkspel::migrateContainer(const fs::path& container, Error* error) {
    PqiFileManager& files = PqiFileManager::defaultManager();
    auto entries = files.urlsForItemsInDirectoryAtURL(container, false);
    if (!entries) {
        if (isPOSIXError(entries.error(), ENOTDIR)) {
            PQI_LOG_NOTICE("Ignoring non-directory at %@", container.native());
            return true;
        }
        PqiSetError(error,
                    PQI_ERROR(4, &entries.error(), nullptr, "Failed to enumerate %@", container.native()));
        return false;
    }
    std::optional<fs::path> app;
    for (const PqiDirectoryItem& entry : *entries) {
        const std::string extension = entry.url.extension().string();
        if (extension == ".vpnplugin") {
            PQI_LOG_NOTICE("Skipping VPN plugin container %@", container.native());
            return true;
        }
        if (extension == ".app") {
            app = entry.url;
            break;
        }
    }
    if (!app) {
        PQI_LOG_ERROR("Didn't find any app in %@", container.native());
        return false;
    }
    struct stat st {};
    if (::lstat(app->c_str(), &st) != 0) {
        PQI_LOG_ERROR("Failed to lstat %s : %s", app->native(), std::strerror(errno));
        return false;
    }
    if (!S_ISLNK(st.st_mode)) {
        PQI_LOG_NOTICE("Skipping non-system-app container %@", container.native());
        return true;
    }
    bool unreadable = false;
    const std::optional<std::string> identifier =
        containerBundleIdentifierForOldContainer(container, &unreadable);
    if (unreadable) {
        // Whose data this is cannot be told: it stays for a later run.
        PQI_LOG_ERROR("Keeping container %@ whose bundle identifier could not be read", container.native());
        return false;
    }
    PqiGlobalConfiguration& configuration = PqiGlobalConfiguration::sharedInstance();
    std::optional<Value> entry;
    if (identifier) {
        for (const std::optional<Value::Dict>& map :
             {configuration.systemAppBundleIDToInfoMap(), configuration.internalAppBundleIDToInfoMap()}) {
            if (map && map->contains(*identifier)) {
                entry = map->at(*identifier);
                break;
            }
        }
    }
    if (!entry) {
        PQI_LOG_NOTICE("Failed to locate system/internal app with bundle id %@ at %@; deleting container",
                       identifier ? Value(*identifier) : Value(), container.native());
        if (platform::Result<void> removed = files.removeItemAtURL(container); !removed) {
            PQI_LOG_ERROR("Failed to remove container for unresolvable system/internal app at %@ : %@",
                          container.native(), removed.error());
        }
        return false;
    }
    const Value::Dict* info = entry->asDict();
    const Value* url = info && info->contains(kPqiBundleURLKey) ? &info->at(kPqiBundleURLKey) : nullptr;
    if (!url || !url->asString()) {
        PQI_LOG_ERROR("Found app info map entry for %@ but it didn't have a bundle URL", *identifier);
        return false;
    }
    Error failure;
    auto bundle = PqiBundle::bundleForURL<PqiExecutableBundle>(*url->asString(), &failure);
    if (!bundle) {
        PQI_LOG_ERROR("Failed to create bundle for %@ : %@", *url, failure);
        return false;
    }
    PQI_LOG_NOTICE("Migrating app data for %@ in %@", *identifier, container.native());
    if (!migrateBundleDataInContainer(container, *bundle, error)) {
        return false;
    }
    (void)files.removeItemAtURL(*app);
    auto left = files.urlsForItemsInDirectoryAtURL(container, false);
    if (!left) {
        PQI_LOG_ERROR("Failed to enumerate container %@ : %@", container.native(), left.error());
        return true;
    }
    if (!left->empty()) {
        PQI_LOG_ERROR("Found missed items: %@", urlList(*left));
        return true;
    }
    PQI_LOG_NOTICE("Migration complete for %@ in %@; removing old container", *identifier,
                   container.native());
    if (platform::Result<void> removed = files.removeItemAtURL(container); !removed) {
        PQI_LOG_ERROR("Failed to remove migrated container %@ : %@", container.native(), removed.error());
    }
    return true;
}

bool PqiSystemAppDataLarkspel::migrateBundleDataInContainer(const fs::path& container,
                                                            PqiExecutableBundle& bundle, Error* error) {
    Error failure;
    if (!bundle.codeSigningInfoByValidatingResources(false, false, false, &failure)) {
        PQI_LOG_ERROR("Skipping bundle %@ because we failed to validate its code signature",
                      bundle.bundleURL().native());
        PqiSetError(error, std::move(failure));
        return false;
    }
    bool created = false;
    std::shared_ptr<PqiDataContainer> data =
        bundle.dataContainerCreatingIfNeeded(true, true, &created, &failure);
    if (!data) {
        PqiSetError(error, std::move(failure));
        return false;
    }
    const fs::path destination = data->containerURL();
    if (destination.empty()) {
        PqiSetError(
            error, PQI_ERROR(4, nullptr, nullptr, "Failed to get URL for container %@", data->description()));
        return false;
    }
    for (const std::string& item : PqiGlobalConfiguration::appUserDataItemNames()) {
        if (!migrateBundleDataItem(item, container, destination, error)) {
            return false;
        }
    }
    if (created) {
        PqiContainerProtectionManager::defaultManager().setDataProtectionOnDataContainer(*data, bundle,
                                                                                         false);
    }
    return true;
}

bool PqiSystemAppDataLarkspel::migrateBundleDataItem(const std::string& item, const fs::path& from,
                                                     const fs::path& to, Error* error) {
    PqiFileManager& files = PqiFileManager::defaultManager();
    (void)files.removeItemAtURL(to / item);
    if (platform::Result<void> moved = files.moveItemIfExistsAtURL(from / item, to / item); !moved) {
        PqiSetError(error, moved.error());
        return false;
    }
    return true;
}

}  // namespace svx::installhelper
