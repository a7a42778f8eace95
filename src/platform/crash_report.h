// Crash reports: a small text file per crash, for a process that ends (or goes on) after something
// went wrong that nobody caught.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kCrashReportDevicePath = "/var/mobile/Library/Logs/CrashReporter";
// Where diagnostic reports go unless told otherwise. The crash-log housekeeping tool makes it at
// boot (on a multi-user device a link to the unsubmitted-logs folder, which it makes too); writers
// never do.
inline constexpr const char* kOmbrelkLogsDevicePath = "/var/mobile/Library/Logs/Ombrelk";

// The unsubmitted-logs folder of the crash-report library's system group container.
inline constexpr const char* kUnsubmittedLogsDevicePath =
    "/var/containers/Shared/SystemGroup/systemgroup.com.orvale.ombrelk/Library/UnsubmittedLogs";

// Creates a new report file "<stem><ext>" in the folder at `folderDevicePath` under the root (or
// "<stem>-<n><ext>" when that name is taken), and hands its descriptor to `write`. The folder is
// opened from the root down without following any symbolic link (openat2 RESOLVE_NO_SYMLINKS), the
// file created O_EXCL: no planted link is followed and no file replaced. Mode 0640; run as root the
// file is root's with the group of the device's "mobile" user, so that the user's tools may read it.
// The folder must exist. One link is taken: the mobile user's crash-log folder (kOmbrelkLogsDevicePath)
// when the crash-log housekeeping tool made it a link, root's, to the unsubmitted-logs folder
// (UnSubmittedLogsContainerLocation) on a multi-user device; the file then goes to that folder, opened
// by its own path. The file's path; a failed `write` removes the file again.
Result<std::filesystem::path> createReportFile(std::string_view folderDevicePath, std::string_view stem,
                                               std::string_view extension,
                                               const std::function<bool(int fd)>& write);
// Opens the directory at `devicePath` under the root (O_PATH unless `flags` say otherwise)
// without following a symbolic link anywhere on the way.
Result<qlm::UniqueFd> openDeviceDirectoryNoFollow(std::string_view devicePath, int flags = 0);
// The same below an open directory: `relative` must not climb out of it.
Result<qlm::UniqueFd> openBeneathNoFollow(int directoryFd, std::string_view relative, int flags,
                                          mode_t mode = 0);

class CrashReport {
  public:
    // Writes "<process>-<unix time>.crash" in the crash-report folder under the current root,
    // holding the process name, the date, `reason` and the calling thread's backtrace; the
    // file's path. Made to run from a terminate handler: it only allocates, formats and writes.
    static Result<std::filesystem::path> write(std::string_view processName, std::string_view reason);

    // The calling thread's backtrace, one frame a line, names demangled where they are known.
    static std::string currentBacktrace();

    // For a failure that was caught and survived: logs (in `category`) the calling thread's
    // backtrace, then a simulated crash report naming `reason`, as error lines; no file is written.
    static void logBacktrace(std::string_view category);
    static void logSimulatedCrash(std::string_view category, std::string_view reason);

    // The report of an exception that escaped: "** INTERNAL ERROR: Uncaught Exception **", then
    // "Exception: " with "<thread> " (when named), the exception's type and ": ", its message, then
    // "Stack:" and the frames.
    static std::string exceptionReportText(const std::exception& exception, const std::string& threadName,
                                           const std::string& stack);
    // Writes that report (the calling thread's name and backtrace) for `processName` and aborts. Of
    // two threads reporting at once, the first one's report is kept: the second waits on a lock that
    // is never released.
    [[noreturn]] static void crashOnException(std::string_view processName, const std::exception& exception);
};

// The problem types of the reports of this system.
inline constexpr const char* kOmqProblemTypeStackshot = "288";
inline constexpr const char* kOmqProblemTypeResetCounter = "115";
// Keys of a report's binary image maps.
inline constexpr const char* kOmqBinaryInfoIdentifierKey = "Identifier";
inline constexpr const char* kOmqBinaryInfoExecutablePathKey = "ExecutablePath";
inline constexpr const char* kOmqBinaryInfoArchitectureKey = "Architecture";
inline constexpr const char* kOmqBinaryInfoDwarfUUIDKey = "DwarfUUID";
// Options of TvkWriteLogForSubmission.
inline constexpr const char* kOmqProblemReportAppNameKey = "app_name";

// The analytics component: the operating system's version text ("<version> (<build>)" from the
// install settings), and the tasking value for `key` from the root-owned property list
// "/etc/sorvex/tasking.plist" (null when absent or untrusted).
std::string TvkOSVersion();
Value TvkGetDATaskingValue(std::string_view key);
// Whether the device runs several users (the device property "MultiUserMode").
bool TvkInMultiUserMode();
// The unsubmitted-logs folder of the crash-report library's system group container (a host path).
std::filesystem::path UnSubmittedLogsContainerLocation();
// The thermal sensor values, in millidegrees, of the device's thermal zones.
Value::Array GetThermalState();
// Writes a log for submission into the default folder: a metadata line naming `problemType`,
// `logName` and `options`, then what `writer` writes to the open descriptor. Whether it was written.
bool TvkWriteLogForSubmission(std::string_view problemType, std::string_view logName,
                              const Value::Dict& options, const std::function<bool(int fd)>& writer);

// The report base: names, stores and serialises one report that a concrete report describes. A
// report file is one JSON line of metadata, then one JSON line per section of the report.
class OrvaleErrorReport {
  public:
    OrvaleErrorReport();
    virtual ~OrvaleErrorReport();
    OrvaleErrorReport(const OrvaleErrorReport&) = delete;
    OrvaleErrorReport& operator=(const OrvaleErrorReport&) = delete;

    // What a concrete report provides.
    virtual std::string problemType() const = 0;
    virtual std::string reportNamePrefix() const = 0;
    virtual std::optional<std::string> orvaleCareCSVFieldsWithCount(unsigned count) const = 0;
    virtual unsigned logLimit() const = 0;
    virtual bool isActionable() const = 0;
    using SectionWriter = std::function<void(const Value::Dict& section)>;
    virtual void generateLogAtLevel(int level, const SectionWriter& block) = 0;

    // Writes the report into the folder at `folderDevicePath` (default kOmbrelkLogsDevicePath) as
    // "<prefix>-<yyyy-MM-dd-HHmmss>.ips"; nothing for a report that is not actionable.
    Result<std::filesystem::path> saveToDir(std::optional<std::string> folderDevicePath = std::nullopt);

    const std::string& incidentID() const { return m_incidentID; }
    void setIncidentID(std::string id) { m_incidentID = std::move(id); }
    // Seconds since 1 January 2001.
    double captureTime() const { return m_captureTime; }
    void setCaptureTime(double time) { m_captureTime = time; }
    std::vector<std::string>& notes() { return m_notes; }

    // The device: "InverseDeviceID" of the device properties, the model, the kernel's version.
    std::string deviceID() const;
    std::string hardwareModel() const;
    std::string kernelVersionDescription() const;
    bool isInternalInstall() const;
    bool isInternalOrCarrierInstall() const;
    // The kernel's command line; nothing when unreadable.
    std::optional<std::string> bootArgs() const;
    // The system log of the last minutes (of `pid` when non-zero), from the journal; nothing when
    // it cannot be read.
    std::optional<std::string> getSyslogForPid(int pid, const std::optional<std::string>& sender) const;
    // Runs `task` and waits for it at most `timeoutMilliseconds`; whether it finished.
    bool executeWithTimeout(const std::function<void()>& task, int timeoutMilliseconds);

    // "yyyy-MM-dd HH:mm:ss.ss Z" (local time, en_US_POSIX) of a time since 1 January 2001.
    static std::string formatReportDate(double secondsSinceReferenceDate);
    // A value as JSON text (data as hexadecimal text, dates as report dates).
    static std::string jsonText(const Value& value);

  private:
    std::string m_incidentID;
    double m_captureTime = 0;
    std::vector<std::string> m_notes;
};

}  // namespace svx::platform
