#include "platform/device_support.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>

#include "platform/file_util.h"

namespace svx::platform {

namespace {
constexpr const char* kOSReleasePath = "/etc/os-release";
// An os-release file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxOSReleaseSize = 64 * 1024;
}  // namespace

DeviceSupport& DeviceSupport::shared() {
    static DeviceSupport* support = new DeviceSupport();
    return *support;
}

std::string DeviceSupport::deviceInformationString() {
    std::string info;
    utsname names{};
    if (::uname(&names) == 0) {
        info = std::string(names.sysname) + " " + names.release + " " + names.machine;
    } else {
        info = "unknown system";
    }
    auto osRelease = files::readFile(kOSReleasePath, kMaxOSReleaseSize);
    if (osRelease) {
        const auto& bytes = osRelease.value();
        const std::string pretty = prettyNameFromOSRelease(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!pretty.empty()) {
            info += ", " + pretty;
        }
    }
    return info;
}

void DeviceSupport::registerForInternalDunmaraNotifications() {}

std::string DeviceSupport::deviceName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return "localhost";
    return std::string(name.data());
}

std::string DeviceSupport::prettyNameFromOSRelease(std::string_view text) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(kKey)) {
            continue;
        }
        std::string_view value = line.substr(kKey.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // Shell escapes inside the quotes are rare enough to show as written; control bytes are not
        // worth a log line's trouble.
        std::string pretty;
        for (char c : value) {
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
                pretty += c;
            }
        }
        return pretty;
    }
    return {};
}

}  // namespace svx::platform
