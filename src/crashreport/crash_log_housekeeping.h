// Ollander's run at boot: the crash-log folders with their owners and modes, the mobile user's
// crash-log folder as a link into the crash-report library's container on a multi-user device,
// the "general.log" headers, and the power-management record of the last restart counted and,
// for a failed boot, reported.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx::crashreport {

inline constexpr const char* kGeneralLogHeaderFormat =
    "Device Software Diagnostic Log\nVersion: 3\nOS-Version: %s\nModel: %s\nSerial Number: %s\nCreated: "
    "%d/%d/%d %d:%02d:%02d %s\n\n";
inline constexpr std::size_t kGeneralLogVersionOffset = 54;
inline constexpr const char* kRootSupportLogsDevicePath = "/Library/Logs/OrvaleSupport";
inline constexpr const char* kMobileLogsDevicePath = "/private/var/mobile/Library/Logs";
inline constexpr const char* kSymlinkSuccessKey =
    "com.orvale.trevanik.system_group_container_symlink_creation.success";
inline constexpr const char* kSymlinkFailKey =
    "com.orvale.trevanik.system_group_container_symlink_creation.fail";
inline constexpr const char* kSymlinkMovementFailKey =
    "com.orvale.trevanik.system_group_container_symlink_creation.movement_fail";

class CrashLogHousekeeping {
  public:
    // The whole run, as `main` makes it. Returns 0.
    static int run();

    static void prepareFolders();
    static void linkMobileCrashLogs();
    // The header of "general.log" in the folder at `folderDevicePath` (below the mobile home when
    // `inMobileHome`), unless it already names this OS version.
    static void writeGeneralLogHeader(const std::string& folderDevicePath, mode_t mode, uid_t owner,
                                      bool inMobileHome);
    static void reportBootRecord();

    // The restart-reason counter key of a power-management record.
    static std::string restartReasonKey(std::int64_t panicCount, std::int64_t failCount, std::int64_t stage,
                                        const std::vector<std::string>& faults);
    static std::string generalLogHeader();
};

}  // namespace svx::crashreport
