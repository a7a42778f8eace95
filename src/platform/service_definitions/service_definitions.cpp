#include "platform/service_definitions.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <tuple>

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

// What tells one version of a file from another without reading it.
struct FileStamp {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return FileStamp{path,           status.st_dev,         status.st_ino,
                     status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// The last set read in full, so that a second reader in the process (the daemon reads the set at
// start and again for account requests) does not parse the same files again.
struct ParsedSet {
    std::mutex mutex;
    std::vector<FileStamp> files;
    std::vector<Value::Dict> definitions;
    bool valid = false;
};

ParsedSet& lastParsedSet() {
    static ParsedSet* const set = new ParsedSet;
    return *set;
}

}  // namespace

std::optional<std::filesystem::path> installedServiceDefinitionsDirectory(
    const std::filesystem::path& executable) {
    if (const auto beside = (executable.parent_path() / SVX_SERVICES_RELATIVE_DIR).lexically_normal();
        isDirectory(beside))
        return beside;
    std::error_code treeError, programError;
    const auto buildTree = std::filesystem::weakly_canonical(SVX_BUILD_TREE_DIR, treeError);
    const auto program = std::filesystem::weakly_canonical(executable, programError);
    if (treeError || programError)
        return std::nullopt;
    // Only a program of the build tree may read the sources: an installed one reads its own set.
    if (const auto inTree = program.lexically_relative(buildTree); inTree.empty() || *inTree.begin() == "..")
        return std::nullopt;
    if (std::filesystem::path source(SVX_SERVICES_SOURCE_DIR); isDirectory(source))
        return source;
    return std::nullopt;
}

std::optional<std::filesystem::path> serviceDefinitionsDirectory() {
    if (auto device = Roots::devicePath(kServiceDefinitionsDevicePath); device && isDirectory(*device))
        return *device;
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::nullopt : installedServiceDefinitionsDirectory(executable);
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

    std::vector<FileStamp> stamps;
    for (const auto& file : files) {
        auto fileStamp = stamp(file);
        if (!fileStamp) {
            stamps.clear();
            break;
        }
        stamps.push_back(std::move(*fileStamp));
    }
    ParsedSet& cache = lastParsedSet();
    if (!stamps.empty()) {
        std::lock_guard lock(cache.mutex);
        if (cache.valid && cache.files == stamps)
            return cache.definitions;
    }

    std::vector<Value::Dict> definitions;
    bool allRead = !stamps.empty();
    for (const auto& file : files) {
        auto bytes = files::readFile(file, kServiceDefinitionMaxFileSize);
        allRead = allRead && bytes;
        if (!bytes) {
            SVX_LOG_ERROR(kLogCategory, "Skipping service definition file %s: %@", file.string(),
                          bytes.error());
            continue;
        }
        auto decoded = plist::decode(*bytes);
        allRead = allRead && decoded && decoded->asDict();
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
    // A set with a bad file is not kept, so that each reader hears of the file again.
    if (allRead && !ec) {
        std::lock_guard lock(cache.mutex);
        cache.files = std::move(stamps);
        cache.definitions = definitions;
        cache.valid = true;
    }
    return definitions;
}

}  // namespace svx::platform
