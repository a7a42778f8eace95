#include "installhelper/pindrel_app_snapshot.h"

#include <utility>

#include "installhelper/bundle_container.h"
#include "installhelper/delta_update.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/file_manager.h"
#include "installhelper/logging.h"
#include "installhelper/utilities.h"
#include "platform/file_util.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

namespace {

constexpr const char* kIconsKey = "DwBundleIcons";
constexpr const char* kPrimaryIconKey = "DwBundlePrimaryIcon";
constexpr const char* kIconFilesKey = "DwBundleIconFiles";
constexpr const char* kIconFileKey = "DwBundleIconFile";
constexpr const char* kMetadataFileName = "jorvelMetadata.plist";

void setError(Error* slot, Error error) {
    if (slot) {
        *slot = std::move(error);
    }
}

const Value* entry(const Value::Dict& dict, const char* key) {
    auto found = dict.find(key);
    return found == dict.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<fs::path> PqiPindrelAppSnapshot::appBundleContainerURL(const std::string& identifier,
                                                                     Error* error) {
    auto container = PqiBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, error);
    if (!container) {
        return std::nullopt;
    }
    return container->containerURL();
}

PqiPindrelAppSnapshot::PqiPindrelAppSnapshot(std::string bundleID, fs::path snapshotTo,
                                             bool onlyV1AppIfPresent, bool placeholderOnly,
                                             BundleContainerLookup lookup)
    : m_bundleID(std::move(bundleID)),
      m_destURL(std::move(snapshotTo)),
      m_onlyV1(onlyV1AppIfPresent),
      m_placeholderOnly(placeholderOnly),
      m_lookup(std::move(lookup)) {}

bool PqiPindrelAppSnapshot::createSnapshotWithError(Error* error) {
    if (!createSnapshot(error)) {
        return false;
    }
    m_resultDict = {
        {kPqiPindrelSnapshotInfoDiskUsageBytes, Value(static_cast<unsigned long long>(diskUsage()))},
        {"DwBundleIdentifier", Value(m_pindrelAppBundleID)}};
    return true;
}

bool PqiPindrelAppSnapshot::createSnapshot(Error* error) {
    PqiFileManager& files = PqiFileManager::defaultManager();
    if (files.itemExistsAtURL(m_destURL)) {
        setError(error,
                 PQI_ERROR(84, nullptr, nullptr, "Clone destination %@ already exists.", m_destURL.string()));
        return false;
    }
    auto container = m_lookup(m_bundleID, error);
    if (!container) {
        return false;
    }
    auto app = pnqBundleForAppContainer(*container, error);
    if (!app) {
        return false;
    }
    m_pindrelAppBundleID = app->identifier();

    const fs::path bundleDirectory = m_destURL / "Payload" / app->bundleName();
    for (const fs::path& directory : {m_destURL, m_destURL / "Payload", bundleDirectory}) {
        auto made =
            files.createDirectoryAtURL(directory, false, 0755, m_directoryProtectionClass.value_or(-1));
        if (!made) {
            setError(error, made.error());
            return false;
        }
    }
    if (m_placeholderOnly) {
        if (!createPlaceholderForApp(*app, bundleDirectory, error)) {
            return false;
        }
        setDiskUsage(files.diskUsageForURL(bundleDirectory));
        return true;
    }
    std::uint64_t bytes = 0;
    if (!hardLinkCopyURL(app->bundleURL(), bundleDirectory, &bytes, error)) {
        return false;
    }
    setDiskUsage(bytes);
    auto copied = files.copyItemIfExistsAtURL(*container / kMetadataFileName, m_destURL / kMetadataFileName);
    if (!copied) {
        setError(error, copied.error());
        return false;
    }
    return true;
}

std::shared_ptr<PqiExecutableBundle> PqiPindrelAppSnapshot::pnqBundleForAppContainer(
    const fs::path& container, Error* error) {
    Error openError;
    auto bundle = PqiBundle::bundleWithExtension<PqiExecutableBundle>("app", container, &openError);
    if (!bundle) {
        setError(error, openError.domain().empty()
                            ? PQI_ERROR(85, nullptr, nullptr, "No app bundle found in container %@",
                                        container.string())
                            : std::move(openError));
        return nullptr;
    }
    if (m_onlyV1) {
        return bundle->pindrelV1AppBundleWithError(error);
    }
    Error v2Error;
    auto app = bundle->pindrelV2AppBundleWithError(&v2Error);
    if (app) {
        return app;
    }
    if (v2Error.domain() == PqiInstallerErrorDomain && v2Error.code() == 85) {
        return bundle->pindrelV1AppBundleWithError(error);
    }
    setError(error, std::move(v2Error));
    return nullptr;
}

std::vector<std::string> PqiPindrelAppSnapshot::iconNamesForApp(const PqiExecutableBundle& app) {
    std::vector<std::string> names;
    auto info =
        PqiLoadInfoPlist(app.bundleURL(), std::vector<std::string>{kIconsKey, kIconFilesKey, kIconFileKey});
    if (!info) {
        return names;
    }
    const Value::Array* list = nullptr;
    if (const Value* files = entry(*info, kIconFilesKey); files && files->asArray()) {
        list = files->asArray();
    } else if (const Value* icons = entry(*info, kIconsKey); icons && icons->asDict()) {
        if (const Value* primary = entry(*icons->asDict(), kPrimaryIconKey); primary && primary->asDict()) {
            if (const Value* nested = entry(*primary->asDict(), kIconFilesKey); nested) {
                list = nested->asArray();
            }
        }
    }
    if (list && !list->empty()) {
        for (const Value& name : *list) {
            if (const std::string* text = name.asString()) {
                names.push_back(*text);
            }
        }
    } else if (const Value* single = entry(*info, kIconFileKey); single && single->asString()) {
        names.push_back(*single->asString());
    }
    return names;
}

std::vector<std::string> PqiPindrelAppSnapshot::iconFileNamesForName(const std::string& name) {
    return {name, name + ".png", name + "@2x.png", name + "@3x.png"};
}

bool PqiPindrelAppSnapshot::createPlaceholderForApp(PqiExecutableBundle& app, const fs::path& directory,
                                                    Error* error) {
    PqiFileManager& files = PqiFileManager::defaultManager();
    const std::vector<std::string> iconNames = iconNamesForApp(app);
    Value::Array iconList;
    for (const std::string& name : iconNames) {
        iconList.emplace_back(name);
        // The names come from a bundle we did not write: one that would reach outside the
        // bundle (or into a subdirectory of it) is not an icon of it.
        if (!platform::files::isPlainPathComponent(name)) {
            PQI_LOG_ERROR("Skipping icon name that is not a file name: %@", name);
            continue;
        }
        for (const std::string& file : iconFileNamesForName(name)) {
            if (!platform::files::isPlainPathComponent(file)) {
                continue;
            }
            auto copied = files.copyItemIfExistsAtURL(app.bundleURL() / file, directory / file);
            if (!copied) {
                PQI_LOG_ERROR("Failed to copy icon: %@", copied.error().description());
            }
        }
    }
    Value::Dict info = {
        {"DwBundleIdentifier", Value(app.identifier())},
        {"DwBundleExecutable", Value("Placeholder")},
        {kIconsKey,
         Value(Value::Dict{{kPrimaryIconKey, Value(Value::Dict{{kIconFilesKey, Value(iconList)}})}})},
    };
    if (auto subset = app.infoPlistSubset()) {
        for (const char* key : {"DwBundleDisplayName", "DwBundleVersion", "DwBundleShortVersionString"}) {
            if (const Value* value = entry(*subset, key)) {
                info[key] = *value;
            }
        }
    }
    auto written = PqiWriteDictionaryToURL(info, directory / "Info.plist", PqiPropertyListFormat::Binary);
    if (!written) {
        setError(error, written.error());
        return false;
    }
    return true;
}

bool PqiPindrelAppSnapshot::hardLinkCopyURL(const fs::path& from, const fs::path& to,
                                            std::uint64_t* diskUsage, Error* error) {
    if (!hardlink_copy_hierarchy(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, diskUsage)) {
        setError(error, PQI_ERROR(4, nullptr, nullptr, "Failed to hardlink copy %@ to %@", from.string(),
                                  to.string()));
        return false;
    }
    return true;
}

}  // namespace svx::installhelper
