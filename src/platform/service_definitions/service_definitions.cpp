#include "platform/service_definitions.h"

#include <algorithm>
#include <system_error>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Services";

bool isDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> serviceDefinitionsDirectory() {
    if (auto device = Roots::devicePath(kServiceDefinitionsDevicePath); device && isDirectory(*device))
        return *device;
#ifdef SVX_SERVICES_INSTALL_DIR
    if (std::filesystem::path installed(SVX_SERVICES_INSTALL_DIR); isDirectory(installed))
        return installed;
#endif
    return std::nullopt;
}

std::vector<Value::Dict> SVXServiceDictionaries() {
    auto directory = serviceDefinitionsDirectory();
    if (!directory) {
        SVX_LOG_ERROR(kLogCategory, "No service definitions installed");
        return {};
    }
    return serviceDictionariesInDirectory(*directory);
}

std::vector<Value::Dict> serviceDictionariesInDirectory(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() == ".plist")
            files.push_back(path);
    }
    if (ec)
        SVX_LOG_ERROR(kLogCategory, "Could not list service definitions in %s: %s", directory.string(),
                      ec.message());
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    std::vector<Value::Dict> definitions;
    for (const auto& file : files) {
        auto bytes = files::readFile(file, kServiceDefinitionMaxFileSize);
        if (!bytes) {
            SVX_LOG_ERROR(kLogCategory, "Skipping service definition file %s: %@", file.string(),
                          bytes.error());
            continue;
        }
        auto decoded = plist::decode(*bytes);
        if (!decoded) {
            SVX_LOG_ERROR(kLogCategory, "Skipping service definition file %s: not a property list: %@",
                          file.string(), decoded.error());
            continue;
        }
        const Value::Dict* dict = decoded->asDict();
        if (dict == nullptr) {
            SVX_LOG_ERROR(kLogCategory,
                          "Skipping service definition file %s: its top object is not a dictionary",
                          file.string());
            continue;
        }
        definitions.push_back(*dict);
    }
    return definitions;
}

}  // namespace svx::platform
