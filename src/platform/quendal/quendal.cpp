#include "platform/quendal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device_support.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/qlm_unique_fd.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

constexpr std::size_t kMaxDevicePropertiesSize = 1024 * 1024;

// The answers, read through one descriptor that was checked: what is trusted is what is read.
Value::Dict deviceProperties() {
    const std::filesystem::path path = QnqDevicePropertiesPath();
    qlm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno != ENOENT) {
            SVX_LOG_ERROR("Quendal", "Ignoring device properties %s: %s", path.string(),
                          std::strerror(errno));
        }
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SVX_LOG_ERROR("Quendal", "Ignoring device properties %s: not a regular file", path.string());
        return {};
    }
    // Root's alone: whoever could write it would decide what the device claims to be.
    std::optional<std::string> why = files::whyOthersCanChange(st, false);
    if (!why && st.st_uid != 0) {
        why = format("owned by user %u, not root", static_cast<unsigned>(st.st_uid));
    }
    if (why) {
        SVX_LOG_ERROR("Quendal", "Ignoring device properties %s: %@", path.string(), *why);
        return {};
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxDevicePropertiesSize) {
        SVX_LOG_ERROR("Quendal", "Ignoring device properties %s: larger than %zu bytes", path.string(),
                      kMaxDevicePropertiesSize);
        return {};
    }
    Value::Data bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    auto decoded = plist::decode(bytes);
    if (!decoded || !decoded->asDict()) {
        SVX_LOG_ERROR("Quendal", "Ignoring device properties %s: not a dictionary property list",
                      path.string());
        return {};
    }
    return *decoded->asDict();
}

}  // namespace

std::filesystem::path QnqDevicePropertiesPath() {
    auto path = Roots::devicePath("/etc/sorvex/device-properties.plist");
    return path ? *path : std::filesystem::path();
}

Value QnqCopyAnswer(std::string_view property) {
    if (property == kQnqInternalBuild) {
        return Value(DeviceSupport::shared().isInternalInstall());
    }
    Value::Dict properties = deviceProperties();
    auto it = properties.find(std::string(property));
    return it == properties.end() ? Value() : it->second;
}

bool QnqGetBoolAnswer(std::string_view property) {
    const Value answer = QnqCopyAnswer(property);
    if (auto b = answer.asBool()) {
        return *b;
    }
    if (auto i = answer.asIntegral()) {
        return *i != 0;
    }
    return false;
}

}  // namespace svx::platform
