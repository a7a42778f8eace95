#include "installhelper/safe_harbor_manager.h"

#include <utility>
#include <vector>

#include "installhelper/data_container.h"
#include "installhelper/errors.h"
#include "installhelper/file_manager.h"
#include "installhelper/logging.h"
#include "installhelper/utilities.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

PqiSafeHarborManager& PqiSafeHarborManager::defaultManager() {
    static PqiSafeHarborManager manager;
    return manager;
}

bool PqiSafeHarborManager::fromPqih_createSafeHarborWithIdentifier(const std::string& identifier,
                                                                   KqmContainerClass containerType,
                                                                   const fs::path& source, Error* error) {
    const long type = static_cast<long>(containerType);
    if (containerType != 2 && containerType != 4 && containerType != 6 && containerType != 7) {
        PqiSetError(error, PQI_ERROR(25, nullptr, nullptr,
                                     "Safe harbors are not supported for container type %ld", type));
        return false;
    }
    const fs::path infoPath = source / "Info/Info.plist";
    platform::Result<Value::Dict> info = PqiDictionaryWithContentsOfURL(infoPath);
    if (!info) {
        PqiSetError(error, PQI_ERROR(31, &info.error(), nullptr,
                                     "Could not load safe harbor Info.plist at path %@", infoPath.native()));
        return false;
    }
    bool created = false;
    Error failure;
    auto container = PqiContainer::containerWithIdentifier<PqiDataContainer>(identifier, containerType, true,
                                                                             &created, &failure);
    if (!container) {
        PqiSetError(error, PQI_ERROR(21, &failure, nullptr,
                                     "Failed to create container with identifier %@ of type %ld: %@",
                                     identifier, type, failure));
        return false;
    }
    if (!created) {
        PqiSetError(
            error, PQI_ERROR(32, nullptr, nullptr,
                             "Safe harbor already exists with identifier %@ for type %ld", identifier, type));
        return false;
    }

    PqiFileManager& files = PqiFileManager::defaultManager();
    // What was moved from the source, to be moved back should a later step fail: the source is
    // the only copy of the data.
    std::vector<std::pair<fs::path, fs::path>> moved;
    auto abandon = [&](Error failed) {
        for (auto entry = moved.rbegin(); entry != moved.rend(); ++entry) {
            if (platform::Result<void> back = files.moveItemAtURL(entry->second, entry->first); !back) {
                PQI_LOG_ERROR_IN("fromPqih_createSafeHarborWithIdentifier",
                                 "Failed to move %@ back to %@ : %@", entry->second.native(),
                                 entry->first.native(), back.error());
            }
        }
        container->container()->destroyContainerWithCompletion([identifier,
                                                                type](std::optional<Error> destroyed) {
            if (destroyed) {
                PQI_LOG_ERROR_IN("fromPqih_createSafeHarborWithIdentifier",
                                 "Failed to destroy safe harbor container from failed register operation for "
                                 "identifier %@ container type %ld : %@",
                                 identifier, type, *destroyed);
            }
        });
        PqiSetError(error, std::move(failed));
        return false;
    };

    const fs::path url = container->containerURL();
    if (url.empty()) {
        return abandon(
            PQI_ERROR(21, nullptr, nullptr,
                      "Failed to get URL for new safe harbor container with identifier %@ type %ld: %@",
                      identifier, type, Value()));
    }
    if (!container->container()->setInfoValue(Value(*info), kPqiSafeHarborInfoKey, &failure)) {
        return abandon(
            PQI_ERROR(21, &failure, nullptr,
                      "Failed to set safe harbor attribute on new safe harbor container with identifier "
                      "%@ type %ld: %@",
                      identifier, type, failure));
    }
    const fs::path contents = source / "Container";
    auto entries = files.urlsForItemsInDirectoryAtURL(contents, true);
    if (!entries) {
        return abandon(
            PQI_ERROR(21, &entries.error(), nullptr,
                      "Failed to get URLs for items in safe harbor's container directory at %@ : %@",
                      contents.native(), entries.error()));
    }
    for (const PqiDirectoryItem& entry : *entries) {
        const fs::path destination = url / entry.url.filename();
        if (platform::Result<void> removed = files.removeItemAtURL(destination); !removed) {
            PQI_LOG_ERROR("Failed to remove destination of safe harbor install %@ : %@", destination.native(),
                          removed.error());
        }
        const bool existed = files.itemExistsAtURL(entry.url);
        if (platform::Result<void> move = files.moveItemIfExistsAtURL(entry.url, destination); !move) {
            return abandon(PQI_ERROR(21, &move.error(), nullptr, "Failed to move %@ to %@ : %@",
                                     entry.url.native(), destination.native(), move.error()));
        }
        if (existed) {
            moved.emplace_back(entry.url, destination);
        }
    }
    if (!container->container()->recreateDefaultStructure(&failure)) {
        return abandon(
            PQI_ERROR(21, &failure, nullptr,
                      "Failed to recreate default container structure for container with identifier %@ "
                      "type %ld: %@",
                      identifier, type, failure));
    }
    if (!container->makeContainerLiveWithError(&failure)) {
        return abandon(
            PQI_ERROR(21, &failure, nullptr,
                      "Failed to make safe harbor active for container with identifier %@ type %ld: %@",
                      identifier, type, failure));
    }
    if (platform::Result<void> removed = files.removeItemAtURL(source); !removed) {
        PQI_LOG_ERROR("Failed to remove safe harbor directory at %@", source.native());
    }
    return true;
}

}  // namespace svx::installhelper
