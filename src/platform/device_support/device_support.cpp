#include "platform/device_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {
constexpr const char* kOSReleasePath = "/etc/os-release";
// An os-release file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxOSReleaseSize = 64 * 1024;
constexpr const char* kInstallSettingsPath = "/etc/sorvex/install.plist";
constexpr const char* kRestrictionsPath = "/etc/sorvex/restrictions.plist";
constexpr std::size_t kMaxInstallSettingsSize = 64 * 1024;

}  // namespace

Value::Dict DeviceSupport::privateSettings(const char* devicePath) {
    auto path = Roots::devicePath(devicePath);
    if (!path)
        return {};
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0)
        return {};
    // Whoever can write this file decides whether debug switches count.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
        SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: not a private file of root or of this user",
                      path->string());
        return {};
    }
    auto bytes = files::readFile(*path, kMaxInstallSettingsSize);
    if (!bytes)
        return {};
    auto decoded = plist::decode(*bytes);
    if (!decoded || !decoded->asDict()) {
        SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: not a dictionary property list", path->string());
        return {};
    }
    return *decoded->asDict();
}

namespace {
Value::Dict installSettings() {
    return DeviceSupport::privateSettings(kInstallSettingsPath);
}

// A boolean of the settings; `fallback` when absent or not a boolean.
bool settingsFlag(const Value::Dict& settings, const char* key, bool fallback) {
    auto it = settings.find(key);
    return it == settings.end() ? fallback : it->second.asBool().value_or(fallback);
}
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

namespace {
constexpr const char* kDeviceNamePath = "/etc/sorvex/device-name";

std::string hostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0)
        return "localhost";
    return std::string(name.data());
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2, value = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, value = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, value = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3f);
        }
        constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}
}  // namespace

std::filesystem::path DeviceSupport::deviceNamePath() {
    return Roots::devicePath(kDeviceNamePath).value();
}

std::optional<std::string> DeviceSupport::deviceNameFromFileText(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    constexpr std::string_view kBlanks = " \t\r";
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return std::nullopt;
    line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    if (line.size() > kMaxDeviceNameLength || !isUTF8(line))
        return std::nullopt;
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
    }
    return std::string(line);
}

std::string DeviceSupport::deviceName() {
    const std::filesystem::path path = deviceNamePath();
    // Opened without following a link and checked through the descriptor, so that what is checked
    // is what is read. Non-blocking, so that a FIFO put there cannot stall the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: %s", path.string(), std::strerror(errno));
        return hostName();
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Another local user must not be able to rename the device towards the servers.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & 022) != 0) {
        SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: not a private file of root or of this user",
                      path.string());
        return hostName();
    }
    // One byte more than accepted tells a file that is too large.
    std::string text(kMaxDeviceNameFileSize + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: %s", path.string(), std::strerror(errno));
            return hostName();
        }
        if (n == 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    if (length > kMaxDeviceNameFileSize) {
        SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: larger than %zu bytes", path.string(),
                      kMaxDeviceNameFileSize);
        return hostName();
    }
    text.resize(length);
    auto name = deviceNameFromFileText(text);
    if (!name) {
        SVX_LOG_ERROR("DeviceSupport", "Ignoring %s: its first line is no device name", path.string());
        return hostName();
    }
    return *name;
}

bool DeviceSupport::isInternalInstall() {
    const Value::Dict settings = installSettings();
    auto it = settings.find("InternalInstall");
    return it != settings.end() && it->second.asBool().value_or(false);
}

std::string DeviceSupport::productBuildVersion() {
    const Value::Dict settings = installSettings();
    auto it = settings.find("ProductBuildVersion");
    if (it == settings.end() || !it->second.asString())
        return {};
    return *it->second.asString();
}

namespace {
std::optional<std::string> installString(const char* key) {
    const Value::Dict settings = installSettings();
    auto it = settings.find(key);
    if (it == settings.end() || !it->second.asString())
        return std::nullopt;
    return *it->second.asString();
}

bool installFlag(const char* key) {
    const Value::Dict settings = installSettings();
    auto it = settings.find(key);
    return it != settings.end() && it->second.asBool().value_or(false);
}

}  // namespace

std::optional<std::filesystem::path> DeviceSupport::soundPlaybackToolPath() {
    auto value = installString("SoundPlaybackToolPath");
    if (!value)
        return std::nullopt;
    std::filesystem::path path(*value);
    // A relative path would depend on the daemon's working directory.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::string DeviceSupport::model() {
    if (auto value = installString("Model"))
        return *value;
    utsname names{};
    return ::uname(&names) == 0 ? std::string(names.machine) : std::string("unknown");
}

std::string DeviceSupport::productName() {
    return installString("ProductName").value_or("Linux");
}

std::string DeviceSupport::productVersion() {
    if (auto value = installString("ProductVersion"))
        return *value;
    utsname names{};
    return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

std::optional<std::string> DeviceSupport::deviceColor() {
    return installString("DeviceColor");
}
std::optional<std::string> DeviceSupport::enclosureColor() {
    return installString("EnclosureColor");
}

std::int64_t DeviceSupport::deviceType() {
    const Value::Dict settings = installSettings();
    auto it = settings.find("DeviceType");
    return it == settings.end() ? 0 : it->second.asInt().value_or(0);
}

bool DeviceSupport::supportsMMS() {
    return installFlag("SupportsMMS");
}
bool DeviceSupport::supportsWendry() {
    return installFlag("SupportsWendry");
}
bool DeviceSupport::supportsTethering() {
    return installFlag("SupportsTethering");
}
bool DeviceSupport::isTelephonyDevice() {
    return installFlag("TelephonyDevice");
}

bool DeviceSupport::vistroSupported() {
    return settingsFlag(installSettings(), "VistroSupported", true);
}
bool DeviceSupport::callingSupported() {
    return settingsFlag(installSettings(), "CallingSupported", true);
}
bool DeviceSupport::quilloSupported() {
    return settingsFlag(installSettings(), "QuilloSupported", true);
}

std::filesystem::path DeviceSupport::restrictionsPath() {
    return Roots::devicePath(kRestrictionsPath).value();
}
Result<std::unique_ptr<SystemConfigurationPreferences>> DeviceSupport::watchManagedPreferences(
    NotificationCenter& center, Queue& queue) {
    auto created = SystemConfigurationPreferences::createForFile("managed-preferences", restrictionsPath());
    if (!created)
        return created.error();
    auto handle = std::move(created.value());
    handle->setCallback([&center](SystemConfigurationPreferences&, std::uint32_t) {
        center.post(kHqmxManagedPreferencesChangedNotification, kHqmxObjectName);
    });
    handle->setDispatchQueue(queue);
    return handle;
}

bool DeviceSupport::vistroBlocked() {
    return settingsFlag(privateSettings(kRestrictionsPath), "VistroBlocked", false);
}
bool DeviceSupport::callingBlocked() {
    return settingsFlag(privateSettings(kRestrictionsPath), "CallingBlocked", false);
}
bool DeviceSupport::quilloBlocked() {
    return settingsFlag(privateSettings(kRestrictionsPath), "QuilloBlocked", false);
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
