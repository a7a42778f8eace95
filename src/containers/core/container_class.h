// Container classes and the rules each class sets: where its containers live, who owns them, the
// modes of their directories and which users may ask for them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/device_users.h"
#include "platform/value.h"

namespace svx::containers {

using KqmContainerClass = std::uint64_t;

inline constexpr KqmContainerClass kKqmContainerClassUndefined = 0;
inline constexpr KqmContainerClass kKqmContainerClassApplicationBundle = 1;
inline constexpr KqmContainerClass kKqmContainerClassApplicationData = 2;
inline constexpr KqmContainerClass kKqmContainerClassPluginBundle = 3;
inline constexpr KqmContainerClass kKqmContainerClassPluginData = 4;
inline constexpr KqmContainerClass kKqmContainerClassVPNPluginBundle = 5;
inline constexpr KqmContainerClass kKqmContainerClassVPNPluginData = 6;
inline constexpr KqmContainerClass kKqmContainerClassAppGroup = 7;
inline constexpr KqmContainerClass kKqmContainerClassFrameworkBundle = 8;
inline constexpr KqmContainerClass kKqmContainerClassQLMServiceData = 9;
inline constexpr KqmContainerClass kKqmContainerClassInternalDaemonData = 10;
inline constexpr KqmContainerClass kKqmContainerClassTempDir = 11;
inline constexpr KqmContainerClass kKqmContainerClassSystem = 12;
inline constexpr KqmContainerClass kKqmContainerClassSystemGroup = 13;
inline constexpr KqmContainerClass kKqmContainerClassMax = 14;

// The relative directory of each class, indexed by class number (0 to 14).
extern const std::array<const char*, 15> gContainerContentClassStringNames;
// The class's directory name; nullptr for a number above 14.
const char* KqmContainerClassName(KqmContainerClass containerClass);

// The metadata file at the root of every container (the walks that set owners and ACLs leave it).
inline constexpr const char* kKqmMetadataFileName = ".com.orvale.velmarosk.metadata.plist";

// The device's user ids the rules speak of.
inline constexpr std::uint32_t kKqmInstallerUserId = platform::DeviceUsers::kInstallerId;              // 33
inline constexpr std::uint32_t kKqmSystemContainerUserId = platform::DeviceUsers::kSystemContainerId;  // 499
inline constexpr std::uint32_t kKqmMobileUserId = platform::DeviceUsers::kMobileId;                    // 501
inline constexpr std::uint32_t kKqmNobodyUserId = platform::DeviceUsers::kNobodyId;                    // -2
// In requests only: the calling user, or the current mobile user.
inline constexpr std::uint32_t kKqmCallerUserId = 1;

bool KqmIsValidContainerClass(KqmContainerClass containerClass);     // 1 to 13
bool KqmIsBundleContainerClass(KqmContainerClass containerClass);    // 1, 3, 5, 8
bool KqmIsSystemContainerClass(KqmContainerClass containerClass);    // 12, 13
bool KqmIsUserDataContainerClass(KqmContainerClass containerClass);  // 2, 4, 6, 7, 9, 10, 11
bool KqmIsGlobalContainerClass(KqmContainerClass containerClass);    // bundle or system

std::uint32_t KqmPosixOwnerForContainerClass(KqmContainerClass containerClass, std::uint32_t userId);
std::uint32_t KqmPosixOwnerForContainerSubdirectories(KqmContainerClass containerClass, std::uint32_t userId);
std::uint32_t KqmUserIdForContainerClass(KqmContainerClass containerClass, std::uint32_t userId);
std::uint16_t KqmPermissionsForContainerClass(KqmContainerClass containerClass);
bool KqmIsUserIdValidForContainerClass(KqmContainerClass containerClass, std::uint32_t userId);

void KqmRunBlockForAllValidUsers(const std::function<void(std::uint32_t userId)>& block);
void KqmRunBlockForEveryUserDataContainerClass(const std::function<void(KqmContainerClass)>& block);
void KqmRunBlockForEveryBundleContainerClass(const std::function<void(KqmContainerClass)>& block);
void KqmRunBlockForEveryGlobalContainerClass(
    const std::function<void(KqmContainerClass, std::uint32_t userId)>& block);

// Whether the host's multi-user configuration flags can be read and have bit 31 set. Linux has no
// such flags: nothing can be read unless a test sets them.
bool KqmIsConfiguredForMultiUser();
void KqmSetMultiUserFlagsForTesting(std::optional<std::uint32_t> flags);

// Whether every element is of `kind` (true for an empty array).
bool KqmArrayContainsOnlyClass(const platform::Value::Array& array, platform::Value::Kind kind);

}  // namespace svx::containers
