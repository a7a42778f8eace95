#include "platform/service_definitions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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

using FileStamp = ServiceDefinitionFileStamp;

std::optional<FileStamp> stamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    constexpr std::int64_t kBillion = 1000000000;
    return FileStamp{path.filename().string(), static_cast<std::int64_t>(status.st_size),
                     status.st_mtim.tv_sec * kBillion + status.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(status.st_ino)};
}

constexpr std::int64_t kPreparedFormat = 1;

// The definitions of the prepared form at `path` when it was made from exactly the files `stamps`
// describe.
std::optional<std::vector<Value::Dict>> preparedDefinitions(const std::filesystem::path& path,
                                                            const std::vector<FileStamp>& stamps) {
    auto bytes = files::readFileNoFollow(path, kPreparedServiceDefinitionsMaxFileSize);
    if (!bytes)
        return std::nullopt;
    auto prepared = decodePreparedServiceDefinitions(*bytes);
    if (!prepared) {
        SVX_LOG_DEFAULT(kLogCategory, "Ignoring malformed prepared service definitions %s", path.string());
        return std::nullopt;
    }
    if (prepared->files != stamps)
        return std::nullopt;
    return std::move(prepared->definitions);
}

// Best effort: a reader that may not write there (an installed set) reads the files each time.
void writePrepared(const std::filesystem::path& path, const std::vector<FileStamp>& stamps,
                   const std::vector<Value::Dict>& definitions) {
    auto bytes = encodePreparedServiceDefinitions({stamps, definitions});
    if (!bytes)
        return;
    if (auto written = files::writeAtomically(path, *bytes, 0644); !written)
        SVX_LOG_DEBUG(kLogCategory, "Not keeping prepared service definitions at %s: %@", path.string(),
                      written.error());
}

// The last set read in full, so that a second reader in the process (the daemon reads the set at
// start and again for account requests) does not parse the same files again.
struct ParsedSet {
    std::mutex mutex;
    std::filesystem::path directory;
    std::vector<FileStamp> files;
    std::vector<Value::Dict> definitions;
    bool valid = false;
};

ParsedSet& lastParsedSet() {
    static ParsedSet* const set = new ParsedSet;
    return *set;
}

std::vector<Value::Dict> readSet(const std::filesystem::path& directory, bool keepPrepared);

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
    // A reader keeps the prepared form only of the device's own set, under the root: the installed
    // set is prepared by the install and the sources' by the build.
    const auto device = Roots::devicePath(kServiceDefinitionsDevicePath);
    return readSet(directory, device && directory.lexically_normal() == device->lexically_normal());
}

namespace {

std::vector<Value::Dict> readSet(const std::filesystem::path& directory, bool keepPrepared) {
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
        if (cache.valid && cache.directory == directory && cache.files == stamps)
            return cache.definitions;
    }
    const std::filesystem::path preparedPath = preparedServiceDefinitionsPath(directory);
    if (!stamps.empty() && !ec) {
        if (auto prepared = preparedDefinitions(preparedPath, stamps)) {
            std::lock_guard lock(cache.mutex);
            cache.directory = directory;
            cache.files = stamps;
            cache.definitions = *prepared;
            cache.valid = true;
            return std::move(*prepared);
        }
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
        if (keepPrepared)
            writePrepared(preparedPath, stamps, definitions);
        std::lock_guard lock(cache.mutex);
        cache.directory = directory;
        cache.files = std::move(stamps);
        cache.definitions = definitions;
        cache.valid = true;
    }
    return definitions;
}

}  // namespace

std::filesystem::path preparedServiceDefinitionsPath(const std::filesystem::path& directory) {
    // Nothing is written into the source tree: its set is prepared in the build tree.
    if (directory.lexically_normal() == std::filesystem::path(SVX_SERVICES_SOURCE_DIR).lexically_normal())
        return std::filesystem::path(SVX_BUILD_TREE_DIR) / kPreparedServiceDefinitionsName;
    return directory / kPreparedServiceDefinitionsName;
}

Result<void> prepareServiceDefinitions(const std::filesystem::path& directory) {
    const std::filesystem::path path = preparedServiceDefinitionsPath(directory);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    testing::forgetServiceDefinitionsReadInThisProcess();
    (void)readSet(directory, true);
    if (!std::filesystem::is_regular_file(path, ec))
        return Error::withDescription(files::kFileErrorDomain, EIO,
                                      "Could not prepare the service definitions in " + directory.string());
    return {};
}

Result<Value::Data> encodePreparedServiceDefinitions(const PreparedServiceDefinitions& prepared) {
    Value::Array files;
    for (const FileStamp& file : prepared.files)
        files.emplace_back(Value::Dict{{"Name", file.name},
                                       {"Size", static_cast<long long>(file.size)},
                                       {"Modified", static_cast<long long>(file.modifiedNanoseconds)},
                                       {"Inode", static_cast<long long>(file.inode)}});
    Value::Array definitions(prepared.definitions.begin(), prepared.definitions.end());
    return plist::encodeBinary(Value(Value::Dict{{"Format", static_cast<long long>(kPreparedFormat)},
                                                 {"Files", std::move(files)},
                                                 {"Definitions", std::move(definitions)}}));
}

std::optional<PreparedServiceDefinitions> decodePreparedServiceDefinitions(
    std::span<const std::uint8_t> bytes) {
    // Only the binary form is ever written.
    auto decoded = plist::decodeBinary(bytes);
    if (!decoded)
        return std::nullopt;
    const Value::Dict* top = decoded->asDict();
    if (top == nullptr || (*decoded)["Format"].asInt() != kPreparedFormat)
        return std::nullopt;
    const Value::Array* files = (*decoded)["Files"].asArray();
    const Value::Array* definitions = (*decoded)["Definitions"].asArray();
    if (files == nullptr || definitions == nullptr || files->size() != definitions->size())
        return std::nullopt;
    PreparedServiceDefinitions prepared;
    prepared.files.reserve(files->size());
    prepared.definitions.reserve(definitions->size());
    for (const Value& file : *files) {
        const std::string* name = file["Name"].asString();
        const auto size = file["Size"].asInt();
        const auto modified = file["Modified"].asInt();
        const auto inode = file["Inode"].asInt();
        if (!file.asDict() || !name || name->empty() || name->find('/') != std::string_view::npos || !size ||
            !modified || !inode)
            return std::nullopt;
        prepared.files.push_back(FileStamp{std::string(*name), *size, *modified, *inode});
    }
    for (const Value& definition : *definitions) {
        const Value::Dict* dict = definition.asDict();
        if (dict == nullptr)
            return std::nullopt;
        prepared.definitions.push_back(*dict);
    }
    return prepared;
}

namespace testing {
void forgetServiceDefinitionsReadInThisProcess() {
    ParsedSet& cache = lastParsedSet();
    std::lock_guard lock(cache.mutex);
    cache.valid = false;
}
}  // namespace testing

}  // namespace svx::platform
