// The installer's error records: domain PqiInstallerErrorDomain (or the POSIX domain for failed
// system calls), with the name of the function that built the error and its source line, an
// optional underlying error and the caller's own info entries ("LegacyErrorString" most often).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/value.h"

namespace svx::installhelper {

inline constexpr const char* PqiInstallerErrorDomain = "PqiInstallerErrorDomain";
inline constexpr const char* PqiFunctionNameErrorKey = "FunctionName";
inline constexpr const char* PqiSourceFileLineErrorKey = "SourceFileLine";
inline constexpr const char* PqiPathArgumentErrorKey = "PathArgument";
inline constexpr const char* PqiLibtarvErrorNumberKey = "LibtarvErrorNumber";
inline constexpr const char* PqiLegacyErrorStringKey = "LegacyErrorString";
// Errors of a failed system call: the errno value is the code.
inline constexpr const char* PqiPOSIXErrorDomain = platform::files::kFileErrorDomain;
// The class library's own domain, for a property-list file that is not a dictionary (2048).
inline constexpr const char* PqiGeneralErrorDomain = "SVXGeneralErrorDomain";
inline constexpr std::int64_t PqiGeneralErrorPropertyListReadCorrupt = 2048;

// Keys shared with the installation daemon.
inline constexpr const char* kPqiCallbackPercentCompleteKey = "PercentComplete";
inline constexpr const char* kPqiInstallResultInstalledAppInfoArrayKey = "InstalledAppInfoArray";
inline constexpr const char* kPqiUninstallResultRemovedAppInfoArrayKey = "UninstalledAppInfoArray";
inline constexpr const char* kPqiUninstallParallelPlaceholderKey = "UninstallParallelPlaceholder";
inline constexpr const char* kPqiUpdateSystemAppDataContainerDataProtection =
    "UpdateSystemAppDataContainerDataProtection";
inline constexpr const char* kPqiDemotionCompleteNotificationName = "PlenthorDemotionCompleteNotification";
inline constexpr const char* kPqiDemotionCompleteErrorOccurredKey = "PlenthorDemotionCompleteErrorOccurred";
inline constexpr const char* kPqiPindrelSnapshotOptionCreatePlaceholder = "CreatePlaceholderOption";
inline constexpr const char* kPqiPindrelSnapshotOptionMaxPnqAppVersion = "MaxPnqVersion";
inline constexpr const char* kPqiPindrelSnapshotInfoDiskUsageBytes = "DiskUsageBytes";

// Fills the caller's error slot, when there is one.
inline void PqiSetError(platform::Error* slot, platform::Error error) {
    if (slot) {
        *slot = std::move(error);
    }
}

// An error with the message as description, the function and the line; nothing logged.
platform::Error PqiCreateError(const char* functionName, std::int32_t sourceLine, std::string_view domain,
                               std::int64_t code, std::string message);
// An error built from `userInfo` (or empty), the message (when given) as description and logged at
// error level under the function's name ("%d: %@ (%@)" with an underlying error, "%d: %@"
// without), the underlying error, the function and the line. Without a message nothing is logged.
platform::Error PqiCreateAndLogError(const char* functionName, std::int32_t sourceLine,
                                     std::string_view domain, std::int64_t code,
                                     const platform::Error* underlying, const platform::Value::Dict* userInfo,
                                     std::optional<std::string> message);

}  // namespace svx::installhelper

#define PQI_CREATE_ERROR(domain, code, fmt, ...)                           \
    ::svx::installhelper::PqiCreateError(__func__, __LINE__, domain, code, \
                                         ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
#define PQI_POSIX_ERROR(errnum, fmt, ...) \
    PQI_CREATE_ERROR(::svx::installhelper::PqiPOSIXErrorDomain, errnum, fmt __VA_OPT__(, ) __VA_ARGS__)
// An installer error (underlying error and info may be null), logged.
#define PQI_ERROR(code, underlying, userInfo, fmt, ...)                                                \
    ::svx::installhelper::PqiCreateAndLogError(                                                        \
        __func__, __LINE__, ::svx::installhelper::PqiInstallerErrorDomain, code, underlying, userInfo, \
        ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))
