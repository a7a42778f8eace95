#include "installhelper/delta_manifest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installhelper/logging.h"
#include "platform/value.h"

namespace svx::installhelper {

namespace {

constexpr std::size_t kMagicMax = 5;
constexpr std::size_t kVersionMax = 9;
constexpr std::size_t kSourceVersionMax = 511;
constexpr std::size_t kInfoPlistHashMax = 64;
constexpr std::size_t kSupportedDevicesMax = 2047;
constexpr std::size_t kTouchTimeMax = 24;

bool isCommand(std::uint8_t byte) {
    return byte == '+' || byte == '-' || byte == '=' || byte == '^' || byte == 'x';
}

platform::Value listValue(const std::vector<std::string>& names) {
    platform::Value::Array array;
    for (const std::string& name : names)
        array.emplace_back(name);
    return platform::Value(std::move(array));
}

std::vector<std::string> missingFrom(const std::vector<std::string>& names,
                                     const std::vector<std::string>& in) {
    std::vector<std::string> missing;
    for (const std::string& name : names)
        if (std::find(in.begin(), in.end(), name) == in.end())
            missing.push_back(name);
    return missing;
}

}  // namespace

DeltaManifest::~DeltaManifest() {
    if (m_mapping != nullptr)
        ::munmap(m_mapping, m_length);
    if (m_fd >= 0)
        ::close(m_fd);
}

std::unique_ptr<DeltaManifest> DeltaManifest::open_delta_manifest(const char* path,
                                                                  const DeltaManifestExpectations& expected) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        PQI_LOG_ERROR("Could not open %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        PQI_LOG_ERROR("Could not stat %s: %s", path, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    if (static_cast<std::uint64_t>(status.st_size) > kDeltaManifestMaxSize) {
        PQI_LOG_ERROR("Manifest file at %s is too big (%lld); refusing to deal with it.", path,
                      static_cast<long long>(status.st_size));
        ::close(fd);
        return nullptr;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(status.st_size);
    void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
        PQI_LOG_ERROR("Failed to map file at %s; error %s", path, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    if (::madvise(mapping, length, MADV_SEQUENTIAL) != 0)
        PQI_LOG_ERROR("madvise failed: %s", std::strerror(errno));
    std::unique_ptr<DeltaManifest> manifest(
        new DeltaManifest(static_cast<const std::uint8_t*>(mapping), length));
    manifest->m_mapping = mapping;
    manifest->m_fd = fd;
    if (!manifest->validate_stream(expected)) {
        PQI_LOG_ERROR("Invalid manifest file at %s", path);
        return nullptr;
    }
    return manifest;
}

std::unique_ptr<DeltaManifest> DeltaManifest::openBytes(const std::uint8_t* bytes, std::uint64_t length,
                                                        const DeltaManifestExpectations& expected) {
    std::unique_ptr<DeltaManifest> manifest(new DeltaManifest(bytes, length));
    if (!manifest->validate_stream(expected))
        return nullptr;
    return manifest;
}

bool DeltaManifest::read_bytes(void* out, std::uint64_t count) {
    // A read leaves at least one byte: no record ends the file without its terminator.
    if (m_offset >= m_length || m_length - m_offset <= count) {
        PQI_LOG_ERROR("Expected to read %ld bytes but stream didn't have that many", count);
        return false;
    }
    std::memcpy(out, m_bytes + m_offset, count);
    m_offset += count;
    return true;
}

bool DeltaManifest::read_string_to_terminator(std::string& out, std::size_t maxLength, bool orTab) {
    const std::uint64_t left = m_offset < m_length ? m_length - m_offset : 0;
    const std::uint64_t window = std::min<std::uint64_t>(left, maxLength + 1);
    const std::uint8_t* start = m_bytes + m_offset;
    for (std::uint64_t i = 0; i < window; ++i) {
        if (start[i] == '\n' || (orTab && start[i] == '\t')) {
            out.assign(reinterpret_cast<const char*>(start), i);
            m_offset += i + 1;
            return true;
        }
    }
    return false;
}

bool DeltaManifest::validate_stream(const DeltaManifestExpectations& expected) {
    std::string magic;
    if (!read_string_to_terminator(magic, kMagicMax, false)) {
        PQI_LOG_ERROR("Failed to read magic");
        return false;
    }
    if (magic != "Wemd") {
        PQI_LOG_ERROR("Stream had invalid magic: %s", magic);
        return false;
    }
    std::string versionText;
    if (!read_string_to_terminator(versionText, kVersionMax, false)) {
        PQI_LOG_ERROR("Failed to read version from manifest header");
        return false;
    }
    const long version = std::strtol(versionText.c_str(), nullptr, 10);
    if (version < 1 || version > 3) {
        PQI_LOG_ERROR("Manifest had invalid version: %ld; expected 1, 2, or 3", version);
        return false;
    }
    std::string sourceVersion;
    if (!read_string_to_terminator(sourceVersion, kSourceVersionMax, false)) {
        PQI_LOG_ERROR("Failed to read manifest source version");
        return false;
    }
    const char* first = expected.sourceVersion1 ? expected.sourceVersion1 : "0";
    const char* second = expected.sourceVersion2 ? expected.sourceVersion2 : "";
    std::string expectedSource = std::string(first) + " " + second;
    if (expectedSource.size() > kSourceVersionMax) {
        PQI_LOG_ERROR("Incoming expected source version string \"%s %s\" was too long", first, second);
        return false;
    }
    std::replace(expectedSource.begin(), expectedSource.end(), '\n', ' ');
    if (sourceVersion != expectedSource) {
        PQI_LOG_ERROR("Got manifest for version \"%s\", but expected version \"%s\"", sourceVersion,
                      expectedSource);
        return false;
    }
    if (version >= 2) {
        std::string hashText;
        if (!read_string_to_terminator(hashText, kInfoPlistHashMax, false)) {
            PQI_LOG_ERROR("Failed to read stream");
            return false;
        }
        if (expected.infoPlistHash == nullptr) {
            PQI_LOG_ERROR("expected_infoplisthash is NULL");
            return false;
        }
        // Both as zero-filled 65-byte fields.
        std::array<char, kInfoPlistHashMax + 1> hash{};
        std::array<char, kInfoPlistHashMax + 1> wanted{};
        std::memcpy(hash.data(), hashText.data(), hashText.size());
        const std::size_t wantedLength = ::strnlen(expected.infoPlistHash, kInfoPlistHashMax + 1);
        std::memcpy(wanted.data(), expected.infoPlistHash, std::min(wantedLength, wanted.size()));
        if (wantedLength > kInfoPlistHashMax || hash != wanted) {
            PQI_LOG_ERROR("compare of info plist hash failed");
            return false;
        }
    }
    if (version == 3 && !validate_supported_devices(expected.supportedDevices))
        return false;
    return true;
}

bool DeltaManifest::validate_supported_devices(const std::vector<std::string>* expected) {
    std::string line;
    if (!read_string_to_terminator(line, kSupportedDevicesMax, false)) {
        PQI_LOG_ERROR("Failed to read supported devices from stream");
        return false;
    }
    if (line.empty()) {
        if (expected == nullptr)
            return true;
        PQI_LOG_ERROR("Existing app lists supported devices but there were none in the manifest");
        return false;
    }
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = line.find(' ', start);
        names.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    if (expected == nullptr) {
        PQI_LOG_ERROR("Target app had no supported devices but patch did: %@", listValue(names));
        return false;
    }
    if (const auto missing = missingFrom(*expected, names); !missing.empty()) {
        PQI_LOG_ERROR("Expected supported devices had devices that were not in patch: %@",
                      listValue(missing));
        return false;
    }
    if (const auto extra = missingFrom(names, *expected); !extra.empty()) {
        PQI_LOG_ERROR("Patch listed devices that were not in expected supported devices: %@",
                      listValue(extra));
        return false;
    }
    return true;
}

bool DeltaManifest::read_next_manifest_command(DeltaManifestCommand& command) {
    std::uint8_t byte = 0;
    if (!read_bytes(&byte, 1)) {
        PQI_LOG_ERROR("Failed to read command from manifest");
        return false;
    }
    if (!isCommand(byte)) {
        PQI_LOG_ERROR("Stream had invalid command: %hhu", byte);
        return false;
    }
    command.command = static_cast<char>(byte);
    command.touchTime = 0;
    if (!read_string_to_terminator(command.path, kDeltaManifestPathMax, true)) {
        PQI_LOG_ERROR("Failed to read arg1 of command %hhu", byte);
        return false;
    }
    if (byte == '=') {
        std::string touch;
        if (!read_string_to_terminator(touch, kTouchTimeMax, true)) {
            PQI_LOG_ERROR("Failed to read arg2 of command %hhu", byte);
            return false;
        }
        command.touchTime = std::strtoll(touch.c_str(), nullptr, 10);
        if (command.touchTime == 0) {
            PQI_LOG_ERROR("Invalid touch time \"%s\" found for path \"%s\"", touch, command.path);
            return false;
        }
    }
    if (byte == 'x' && !command.path.starts_with("EOF")) {
        PQI_LOG_ERROR("Got malformed EOF marker");
        return false;
    }
    return true;
}

}  // namespace svx::installhelper
