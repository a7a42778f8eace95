#include "containers/core/container_class.h"

#include <atomic>
#include <mutex>

#include "platform/quendal.h"

namespace svx::containers {

const std::array<const char*, 15> gContainerContentClassStringNames = {
    "Undefined",
    "Bundle/Application",
    "Data/Application",
    "Bundle/ZandrowPlugin",
    "Data/ZandrowPlugin",
    "Bundle/VPNPlugin",
    "Data/VPNPlugin",
    "Shared/AppGroup",
    "Bundle/Framework",
    "Data/QLMService",
    "Data/InternalDaemon",
    "Data/TempDir",
    "Data/System",
    "Shared/SystemGroup",
    "MAX",
};

const char* KqmContainerClassName(KqmContainerClass containerClass) {
    return containerClass < gContainerContentClassStringNames.size()
               ? gContainerContentClassStringNames[containerClass]
               : nullptr;
}

bool KqmIsValidContainerClass(KqmContainerClass c) {
    return c >= 1 && c <= 13;
}

bool KqmIsBundleContainerClass(KqmContainerClass c) {
    return c == 1 || c == 3 || c == 5 || c == 8;
}

bool KqmIsSystemContainerClass(KqmContainerClass c) {
    return c == 12 || c == 13;
}

bool KqmIsUserDataContainerClass(KqmContainerClass c) {
    return c == 2 || c == 4 || c == 6 || c == 7 || c == 9 || c == 10 || c == 11;
}

bool KqmIsGlobalContainerClass(KqmContainerClass c) {
    return KqmIsBundleContainerClass(c) || KqmIsSystemContainerClass(c);
}

std::uint32_t KqmPosixOwnerForContainerClass(KqmContainerClass c, std::uint32_t userId) {
    return KqmIsBundleContainerClass(c) ? kKqmInstallerUserId : KqmIsSystemContainerClass(c) ? 0 : userId;
}

std::uint32_t KqmPosixOwnerForContainerSubdirectories(KqmContainerClass c, std::uint32_t userId) {
    return KqmIsBundleContainerClass(c)   ? kKqmInstallerUserId
           : KqmIsSystemContainerClass(c) ? kKqmNobodyUserId
                                          : userId;
}

std::uint32_t KqmUserIdForContainerClass(KqmContainerClass c, std::uint32_t userId) {
    return KqmIsBundleContainerClass(c)   ? kKqmInstallerUserId
           : KqmIsSystemContainerClass(c) ? kKqmSystemContainerUserId
                                          : userId;
}

std::uint16_t KqmPermissionsForContainerClass(KqmContainerClass c) {
    return KqmIsSystemContainerClass(c) ? 0 : 0755;
}

bool KqmIsUserIdValidForContainerClass(KqmContainerClass c, std::uint32_t userId) {
    if (KqmIsBundleContainerClass(c)) {
        return userId == kKqmInstallerUserId;
    }
    if (KqmIsSystemContainerClass(c)) {
        return userId == kKqmSystemContainerUserId;
    }
    return KqmIsUserDataContainerClass(c) && userId > 500;
}

void KqmRunBlockForAllValidUsers(const std::function<void(std::uint32_t)>& block) {
    block(kKqmMobileUserId);
}

void KqmRunBlockForEveryUserDataContainerClass(const std::function<void(KqmContainerClass)>& block) {
    for (KqmContainerClass c : {2, 4, 6, 7, 9, 10, 11}) {
        block(c);
    }
}

void KqmRunBlockForEveryBundleContainerClass(const std::function<void(KqmContainerClass)>& block) {
    for (KqmContainerClass c : {1, 3, 5, 8}) {
        block(c);
    }
}

void KqmRunBlockForEveryGlobalContainerClass(
    const std::function<void(KqmContainerClass, std::uint32_t)>& block) {
    for (KqmContainerClass c : {1, 3, 5, 8}) {
        block(c, kKqmInstallerUserId);
    }
    for (KqmContainerClass c : {12, 13}) {
        block(c, kKqmSystemContainerUserId);
    }
}

namespace {
std::mutex gMultiUserFlagsMutex;
std::optional<std::uint32_t> gMultiUserFlags;  // set by tests; the device properties otherwise
}  // namespace

bool KqmIsConfiguredForMultiUser() {
    {
        std::lock_guard lock(gMultiUserFlagsMutex);
        if (gMultiUserFlags) {
            return (*gMultiUserFlags & 0x80000000u) != 0;
        }
    }
    return platform::QnqGetBoolAnswer(platform::kQnqMultiUserMode);
}

void KqmSetMultiUserFlagsForTesting(std::optional<std::uint32_t> flags) {
    std::lock_guard lock(gMultiUserFlagsMutex);
    gMultiUserFlags = flags;
}

bool KqmArrayContainsOnlyClass(const platform::Value::Array& array, platform::Value::Kind kind) {
    for (const auto& element : array) {
        const bool sameKind = element.kind() == kind ||
                              (element.isNumber() &&
                               (kind == platform::Value::Kind::Int || kind == platform::Value::Kind::UInt ||
                                kind == platform::Value::Kind::Real));
        if (!sameKind) {
            return false;
        }
    }
    return true;
}

}  // namespace svx::containers
