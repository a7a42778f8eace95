#include "crashreport/crash_log_housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/clock.h"
#include "platform/crash_report.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/format.h"
#include "platform/fxq_registry.h"
#include "platform/kernel_diagnostics.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/quendal.h"
#include "platform/roots.h"

namespace svx::crashreport {

using platform::Value;
using platform::qlm::UniqueFd;

namespace {

constexpr const char* kCategory = "Ollander";
constexpr const char* kMobileHomeDevicePath = "/var/mobile";
constexpr const char* kMobileLogsInHome = "Library/Logs";
constexpr const char* kAlwaysFolders[] = {
    "/private/var/logs",
    "/Library/Logs/Ombrelk",
    "/Library/Logs/Ombrelk/Baseband",
    "/Library/Logs/Ombrelk/Panics",
    "/Library/Logs/OrvaleSupport",
    "/Library/Logs/Limberosk",
};
constexpr int kSymlinkAttempts = 5;
constexpr auto kSymlinkRetryDelay = std::chrono::milliseconds(50);
constexpr int kMaxRemovalDepth = 64;
constexpr std::int32_t kProtectionClassC = 3;

struct MobileUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

MobileUser mobileUser() {
    const auto& users = platform::DeviceUsers::shared();
    return {users.hostUid(platform::DeviceUsers::kMobileId).value_or(0),
            users.hostGid(platform::DeviceUsers::kMobileId).value_or(0)};
}

std::optional<UniqueFd> openMobileHome() {
    auto home = platform::openDeviceDirectoryNoFollow(kMobileHomeDevicePath);
    if (!home) {
        return std::nullopt;
    }
    return std::move(home).value();
}

// Makes the directory `name` in `parent` (mode `mode`) and opens it, no link followed.
std::optional<UniqueFd> makeAndOpen(int parent, const std::string& name, mode_t mode) {
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    auto opened = platform::openBeneathNoFollow(parent, name, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        return std::nullopt;
    }
    return std::move(opened).value();
}

// Makes each folder of a device path from the root down (parents the device would have included).
void makeAlwaysFolder(const std::string& devicePath) {
    auto host = platform::Roots::devicePath(devicePath);
    if (!host) {
        return;
    }
    const std::filesystem::path root = platform::Roots::root();
    auto rootFd = platform::openDeviceDirectoryNoFollow("/", O_RDONLY);
    if (!rootFd) {
        return;
    }
    UniqueFd at = std::move(rootFd).value();
    for (const auto& component : host->lexically_relative(root)) {
        const std::string name = component.string();
        if (name.empty() || name == ".") {
            continue;
        }
        auto next = makeAndOpen(at.get(), name, 0755);
        if (!next) {
            return;
        }
        at = std::move(*next);
    }
    (void)::fchmod(at.get(), 0755);
}

void removeBeneath(int parent, const std::string& name, int depth) {
    if (depth < kMaxRemovalDepth) {
        if (auto dir = platform::openBeneathNoFollow(parent, name, O_RDONLY | O_DIRECTORY)) {
            UniqueFd fd = std::move(dir).value();
            std::vector<std::string> names;
            if (DIR* listing = ::fdopendir(::dup(fd.get()))) {
                while (const dirent* entry = ::readdir(listing)) {
                    const std::string child = entry->d_name;
                    if (child != "." && child != "..") {
                        names.push_back(child);
                    }
                }
                ::closedir(listing);
            }
            for (const std::string& child : names) {
                if (::unlinkat(fd.get(), child.c_str(), 0) != 0) {
                    removeBeneath(fd.get(), child, depth + 1);
                }
            }
        }
    }
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void count(const std::string& key) {
    platform::VqaClientAddValueForScalarKey(key, 1);
    SVX_LOG_INFO(kCategory, "counted %@", key);
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What fgets with 32 bytes gives at `offset`, less its last character.
std::optional<std::string> headerVersion(int fd) {
    char buffer[31];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(kGeneralLogVersionOffset));
    if (n <= 0) {
        return std::nullopt;
    }
    std::string line(buffer, static_cast<std::size_t>(n));
    if (auto newline = line.find('\n'); newline != std::string::npos) {
        line.resize(newline + 1);
    }
    line.pop_back();
    return line;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i ? separator : "");
        text += parts[i];
    }
    return text;
}

}  // namespace

std::string CrashLogHousekeeping::generalLogHeader() {
    const std::string version = platform::TvkOSVersion();
    const std::string model = platform::KernelDiagnostics::machineName();
    const std::string serial = platform::FxqRegistry::platformSerialNumber().value_or("Unknown");
    const std::time_t now = static_cast<std::time_t>(platform::Clock::now().unixTime());
    std::tm local{};
    ::localtime_r(&now, &local);
    const long offset = local.tm_gmtoff;
    const int zone = static_cast<int>(offset / 3600 * 100 + (offset % 3600) / 60);
    return platform::format(kGeneralLogHeaderFormat, version.empty() ? std::string("???") : version, model,
                            serial, local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                            local.tm_min, local.tm_sec, platform::format("%+05d", zone));
}

void CrashLogHousekeeping::prepareFolders() {
    const mode_t previous = ::umask(002);
    for (const char* folder : kAlwaysFolders) {
        makeAlwaysFolder(folder);
    }
    // What the mobile user's crash-log folder becomes a link to must be there for reports to land.
    if (platform::TvkInMultiUserMode()) {
        makeAlwaysFolder(platform::kUnsubmittedLogsDevicePath);
    }
    const MobileUser mobile = mobileUser();
    if (mobile.uid != 0 && mobile.gid != 0) {
        ::umask(077);
        if (auto home = openMobileHome()) {
            if (auto library = platform::openBeneathNoFollow(home->get(), "Library", O_PATH | O_DIRECTORY)) {
                if (auto logs = makeAndOpen(library.value().get(), "Logs", 0700)) {
                    (void)::fchown(logs->get(), mobile.uid, mobile.gid);
                    std::vector<std::string> below;
                    if (!platform::TvkInMultiUserMode()) {
                        below.push_back("Ombrelk");
                    }
                    below.push_back("OrvaleSupport");
                    for (const std::string& name : below) {
                        if (auto folder = makeAndOpen(logs->get(), name, 0700)) {
                            (void)::fchown(folder->get(), mobile.uid, mobile.gid);
                        }
                    }
                }
            }
        }
    }
    ::umask(previous);
}

void CrashLogHousekeeping::linkMobileCrashLogs() {
    const std::string path = std::string(kMobileLogsDevicePath) + "/Ombrelk";
    const std::string destination = platform::UnSubmittedLogsContainerLocation().string();
    auto home = openMobileHome();
    if (!home) {
        return;
    }
    auto logsOpened = platform::openBeneathNoFollow(home->get(), kMobileLogsInHome, O_RDONLY | O_DIRECTORY);
    if (!logsOpened) {
        return;
    }
    const UniqueFd logs = std::move(logsOpened).value();
    for (int i = 1; i <= kSymlinkAttempts; ++i) {
        struct stat followed {};
        struct stat itself {};
        const bool isFolder =
            ::fstatat(logs.get(), "Ombrelk", &followed, 0) == 0 && S_ISDIR(followed.st_mode);
        if (isFolder) {
            if (::fstatat(logs.get(), "Ombrelk", &itself, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(itself.st_mode)) {
                return;
            }
            const std::string moved = platform::format("Ombrelk-%d", i);
            const std::string movedPath = platform::format("%s-%d", path, i);
            if (::renameat(logs.get(), "Ombrelk", logs.get(), moved.c_str()) == 0) {
                removeBeneath(logs.get(), moved, 0);
                if (::symlinkat(destination.c_str(), logs.get(), "Ombrelk") == 0) {
                    count(kSymlinkSuccessKey);
                    return;
                }
                SVX_LOG_ERROR(kCategory, "Couldn't symlink %@ to %@. Error: %@", path, destination,
                              std::string(std::strerror(errno)));
                if (i == kSymlinkAttempts) {
                    count(kSymlinkFailKey);
                    return;
                }
            } else {
                SVX_LOG_ERROR(kCategory, "Couldn't move %@ to %@", path, movedPath);
                if (i == kSymlinkAttempts) {
                    count(kSymlinkMovementFailKey);
                    return;
                }
            }
            std::this_thread::sleep_for(kSymlinkRetryDelay);
            continue;
        }
        if (::symlinkat(destination.c_str(), logs.get(), "Ombrelk") == 0) {
            return;
        }
        SVX_LOG_ERROR(kCategory, "Couldn't symlink %@ to %@. Error: %@", path, destination,
                      std::string(std::strerror(errno)));
    }
}

void CrashLogHousekeeping::writeGeneralLogHeader(const std::string& folderDevicePath, mode_t mode,
                                                 uid_t owner, bool inMobileHome) {
    const std::string path = platform::format("%s%s", folderDevicePath, "/general.log").substr(0, 255);
    std::optional<UniqueFd> folder;
    if (inMobileHome) {
        // The mobile user owns what lies below its home: every step is taken by descriptor.
        auto home = openMobileHome();
        const std::string relative = folderDevicePath.substr(std::strlen(kMobileHomeDevicePath) + 1);
        if (home) {
            if (auto opened = platform::openBeneathNoFollow(home->get(), relative, O_PATH | O_DIRECTORY)) {
                folder = std::move(opened).value();
            }
        }
    } else if (auto opened = platform::openDeviceDirectoryNoFollow(folderDevicePath)) {
        folder = std::move(opened).value();
    }
    if (!folder) {
        SVX_LOG_DEFAULT(kCategory, "open of '%s' failed '%s'", path, std::string(std::strerror(errno)));
        return;
    }
    struct stat st {};
    if (::fstatat(folder->get(), "general.log", &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return;
        }
        UniqueFd existing(
            ::openat(folder->get(), "general.log", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (existing) {
            if (auto version = headerVersion(existing.get());
                version && *version == platform::TvkOSVersion()) {
                return;
            }
        }
    } else if (errno != ENOENT) {
        return;
    }
    UniqueFd file(
        ::openat(folder->get(), "general.log", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file) {
        SVX_LOG_DEFAULT(kCategory, "open of '%s' failed '%s'", path, std::string(std::strerror(errno)));
        return;
    }
    // Truncated only once it is known to be this folder's own file: a hard link to another file
    // is left as it is.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        ::ftruncate(file.get(), 0) != 0) {
        SVX_LOG_DEFAULT(kCategory, "open of '%s' failed '%s'", path,
                        std::string("not a regular file of its own"));
        return;
    }
    (void)::fchown(file.get(), owner, static_cast<gid_t>(-1));
    (void)::fchmod(file.get(), mode);
    (void)platform::fileops::setProtectionClass(file.get(), kProtectionClassC);
    (void)writeAll(file.get(), generalLogHeader());
}

std::string CrashLogHousekeeping::restartReasonKey(std::int64_t panicCount, std::int64_t failCount,
                                                   std::int64_t stage,
                                                   const std::vector<std::string>& faults) {
    if (panicCount == 0 && failCount == 1 && stage == 255 && faults == std::vector<std::string>{"btn_rst"}) {
        return "com.orvale.usage.restart_reason.two_finger_shutdown";
    }
    if (panicCount == 1 && failCount == 0 && stage == 0 && faults.empty()) {
        return "com.orvale.usage.restart_reason.panic";
    }
    if (panicCount > 0 || failCount >= 1) {
        std::string key = platform::format(
            "com.orvale.usage.restart_reason.dirty_shutdown.reset_count-%@.boot_fail_count-%@.boot_stage-%@."
            "boot_"
            "faults-%@",
            std::to_string(panicCount), std::to_string(failCount), std::to_string(stage),
            joined(faults, "&"));
        if (key.size() >= 256) {
            key.resize(255);
        }
        return key;
    }
    return "com.orvale.usage.restart_reason.clean_shutdown";
}

void CrashLogHousekeeping::reportBootRecord() {
    const Value::Dict match{{"FxqPMUBootErrorClear", 0}};
    auto properties = platform::FxqRegistry::matchingServiceProperties("FxqService", match);
    if (!properties) {
        SVX_LOG_DEFAULT(kCategory, "Failed to locate PMU service");
        return;
    }
    const Value record(*properties);
    const std::int64_t panicCount = record["FxqPMUBootErrorPanicCount"].asIntegral().value_or(0);
    const std::int64_t failCount = record["FxqPMUBootErrorFailCount"].asIntegral().value_or(0);
    const std::int64_t stage = record["FxqPMUBootErrorStage"].asIntegral().value_or(0);
    const std::string appName = record["FxqPMUBootErrorAppName"].asString()
                                    ? *record["FxqPMUBootErrorAppName"].asString()
                                    : std::string();
    std::vector<std::string> faults;
    if (const Value::Array* list = record["FxqPMUBootErrorFaults"].asArray()) {
        for (const Value& fault : *list) {
            if (const std::string* text = fault.asString()) {
                faults.push_back(*text);
            }
        }
    }
    count(restartReasonKey(panicCount, failCount, stage, faults));
    if (!(panicCount > 0 || failCount >= 1)) {
        return;
    }
    const std::string incident = platform::UUID::random().string();
    const Value deviceKey = platform::QnqCopyAnswer("InverseDeviceID");
    const double now = platform::Clock::now().secondsSinceReferenceDate;
    const std::string body = platform::format(
        "Incident Identifier: %@\nOmbrelk Key:   %@\nDate: %@\nReset count: %@\nBoot failure count: %@\nBoot "
        "faults: %@\nBoot stage: %@\nBoot app: %@\n",
        incident, deviceKey.asString() ? *deviceKey.asString() : std::string(),
        platform::OrvaleErrorReport::formatReportDate(now), std::to_string(panicCount),
        std::to_string(failCount), joined(faults, " "), std::to_string(stage), appName);
    const bool written = platform::TvkWriteLogForSubmission(
        platform::kOmqProblemTypeResetCounter, "ResetCounter",
        Value::Dict{{platform::kOmqProblemReportAppNameKey, "Reset count"}},
        [&](int fd) { return writeAll(fd, body); });
    if (written) {
        (void)platform::FxqRegistry::setServiceProperty("FxqService", "FxqPMUBootErrorClear", 1);
    } else {
        SVX_LOG_DEFAULT(kCategory, "Failed to log boot failure: %d", static_cast<int>(panicCount));
    }
    const std::string logPath = std::string(kRootSupportLogsDevicePath) + "/general.log";
    auto folder = platform::openDeviceDirectoryNoFollow(kRootSupportLogsDevicePath);
    UniqueFd log;
    if (folder) {
        log = UniqueFd(::openat(folder.value().get(), "general.log",
                                O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat st {};
    if (!log || ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SVX_LOG_ERROR(kCategory, "Failed to open Xqc log file (%s) for writing", logPath);
        return;
    }
    const std::string line = platform::format("%@,%@,%@,%@\n", platform::Date{now},
                                              std::string(platform::kOmqProblemTypeResetCounter), incident,
                                              std::to_string(panicCount));
    (void)writeAll(log.get(), line);
}

int CrashLogHousekeeping::run() {
    prepareFolders();
    if (platform::TvkInMultiUserMode()) {
        linkMobileCrashLogs();
    }
    const MobileUser mobile = mobileUser();
    writeGeneralLogHeader(kRootSupportLogsDevicePath, 0644, 0, false);
    writeGeneralLogHeader("/var/mobile/Library/Logs/OrvaleSupport", 0600, mobile.uid, true);
    reportBootRecord();
    return 0;
}

}  // namespace svx::crashreport
