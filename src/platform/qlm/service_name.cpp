#include <sys/un.h>

#include "platform/format.h"
#include "platform/qlm.h"
#include "platform/roots.h"

namespace svx::platform::qlm {

namespace {

Error invalidName(std::string_view name, const char* why) {
    return Error::withDescription(kQLMErrorDomain, kQLMErrorInvalidServiceName,
                                  format("Invalid service name \"%s\": %s", std::string(name), why));
}

}  // namespace

Result<void> validateServiceName(std::string_view name) {
    if (name.empty()) {
        return invalidName(name, "empty");
    }
    if (name.size() > kMaxServiceNameLength) {
        return invalidName(name.substr(0, kMaxServiceNameLength), "longer than 100 bytes");
    }
    if (name.front() == '.') {
        return invalidName(name, "starts with '.'");
    }
    for (char ch : name) {
        bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  ch == '.' || ch == '_' || ch == '-';
        if (!ok) {
            return Error::withDescription(
                kQLMErrorDomain, kQLMErrorInvalidServiceName,
                "Invalid service name: only letters, digits, '.', '_' and '-' are allowed");
        }
    }
    return {};
}

Result<std::filesystem::path> serviceSocketPath(std::string_view name) {
    if (Result<void> valid = validateServiceName(name); !valid) {
        return valid.error();
    }
    std::filesystem::path path = Roots::runtimeDir() / "qlm" / std::string(name);
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return Error::withDescription(
            kQLMErrorDomain, kQLMErrorInvalidServiceName,
            format("Socket path %s for service \"%s\" is too long for a socket address", path.native(),
                   std::string(name)));
    }
    return path;
}

}  // namespace svx::platform::qlm
