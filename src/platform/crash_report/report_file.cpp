// The one writer of report files, and the report base that serialises concrete reports through it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/crash_report.h"
#include "platform/device_support.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/kernel_diagnostics.h"
#include "platform/log.h"
#include "platform/power_state.h"
#include "platform/quendal.h"
#include "platform/roots.h"
#include "platform/systemd_library.h"

namespace svx::platform {

namespace {

constexpr const char* kTaskingDevicePath = "/etc/sorvex/tasking.plist";
// Enough for any report name; more attempts mean something fills the folder on purpose.
constexpr int kMaxNameAttempts = 1000;

// The errno value stays the error's code, which createReportFile() relies on to tell ELOOP and
// EEXIST from other failures.
Error errnoError(int errnum, std::string_view what) {
    return Error::withDescription(files::kFileErrorDomain, errnum,
                                  format("%s: %s", what, std::strerror(errnum)));
}

// Carries on after short and interrupted writes. A result of 0 counts as failure, or the loop
// might never end.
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

void appendJSONString(std::string& out, std::string_view text) {
    out += '"';
    // Runs that need no escape go in whole: reports are mostly such text.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and look like control
        // characters. As it is they pass unchanged, which keeps UTF-8 text whole.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        // For a"b the quote is at i = 1: "a" goes out, plain moves to 2, the escape follows, and
        // the append after the loop adds "b".
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += format("\\u%04x", static_cast<unsigned>(c));
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

// The shortest text that reads back as the same number.
template <class T>
void appendNumber(std::string& out, T number) {
    // Room enough for the longest results: 20 characters for a 64-bit integer and 24 for a double.
    // to_chars() adds no null byte, so the returned pointer marks the end. A double of 1.0 comes
    // out as "1".
    char text[32];
    out.append(text, std::to_chars(text, text + sizeof text, number).ptr);
}

void appendJSON(std::string& out, const Value& value);

void appendJSONDict(std::string& out, const Value::Dict& dict) {
    out += '{';
    bool first = true;
    for (const auto& [key, element] : dict) {
        if (!first) {
            out += ',';
        }
        first = false;
        appendJSONString(out, key);
        out += ':';
        appendJSON(out, element);
    }
    out += '}';
}

void appendJSON(std::string& out, const Value& value) {
    // The kind just tested is what allows each branch to dereference its accessor's result without
    // a check.
    switch (value.kind()) {
        case Value::Kind::Null:
            out += "null";
            break;
        case Value::Kind::Bool:
            out += *value.asBool() ? "true" : "false";
            break;
        case Value::Kind::Int:
            appendNumber(out, *value.asInt());
            break;
        case Value::Kind::UInt:
            appendNumber(out, *value.asUInt());
            break;
        case Value::Kind::Real: {
            const double d = *value.asReal();
            // JSON has no form for infinity or NaN, which to_chars() would write as bare words
            // that a parser rejects.
            if (std::isfinite(d)) {
                appendNumber(out, d);
            } else {
                out += "null";
            }
            break;
        }
        case Value::Kind::String:
            appendJSONString(out, *value.asString());
            break;
        // JSON has no byte type, so the bytes become a string of two lower-case digits each: 0x0a
        // 0xff gives "0aff".
        case Value::Kind::Data: {
            std::string hex;
            for (std::uint8_t b : *value.asData()) {
                hex += format("%02x", static_cast<unsigned>(b));
            }
            appendJSONString(out, hex);
            break;
        }
        case Value::Kind::Date:
            appendJSONString(out,
                             OrvaleErrorReport::formatReportDate(value.asDate()->secondsSinceReferenceDate));
            break;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const Value& element : *value.asArray()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                appendJSON(out, element);
            }
            out += ']';
            break;
        }
        case Value::Kind::Dict:
            appendJSONDict(out, *value.asDict());
            break;
    }
}

// Local time for use in a file name, without the spaces and colons of formatReportDate(). Unix
// time 1700000000 gives "2023-11-14-221320" where local time is UTC. Reports of the same second
// share a stamp, and createReportFile() tells them apart by a number.
std::string reportFileStamp(double secondsSinceReferenceDate) {
    const std::time_t t = static_cast<std::time_t>(Date{secondsSinceReferenceDate}.unixTime());
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
    return text;
}

}  // namespace

Result<qlm::UniqueFd> openBeneathNoFollow(int directoryFd, std::string_view relative, int flags,
                                          mode_t mode) {
    // openat2 refuses an empty path, so an empty one stands for the directory itself.
    const std::string path(relative.empty() ? "." : relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2, unlike open, fails with EINVAL when a mode comes without a flag that creates a
    // file.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // These rules cover every component, while O_NOFOLLOW covers only the last. A link on the way
    // fails with ELOOP, the code createReportFile() looks for, and an absolute path or a ".." that
    // climbs out is refused too.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const int fd = static_cast<int>(::syscall(SYS_openat2, directoryFd, path.c_str(), &how, sizeof how));
    if (fd >= 0) {
        return qlm::UniqueFd(fd);
    }
    // Any other error is the answer about the path itself, ELOOP included, so it goes back to the
    // caller and the slower opener is not tried.
    if (errno != ENOSYS && errno != EPERM) {
        return errnoError(errno, path);
    }
    // A unit's system-call filter refuses openat2 (RestrictSUIDSGID= answers it ENOSYS): the shared
    // opener goes one component at a time, none through a link.
    auto opened = fileops::openBeneath(directoryFd, path, flags, mode, false);
    if (!opened.ok()) {
        return errnoError(static_cast<int>(opened.error().code()), path);
    }
    return std::move(*opened);
}

Result<qlm::UniqueFd> openDeviceDirectoryNoFollow(std::string_view devicePath, int flags) {
    auto host = Roots::devicePath(devicePath);
    if (!host) {
        return host.error();
    }
    const std::filesystem::path root = Roots::root();
    // The root itself is the install's to trust; everything below it is checked.
    qlm::UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
        return errnoError(errno, root.string());
    }
    // With the root at /r and the folder at /r/var/log this is "var/log", so the links of the
    // root's own path are not subject to the check.
    const std::filesystem::path relative = host->lexically_relative(root);
    // Flags of 0 mean O_PATH: such a descriptor can serve as the base for openat and fstat, but
    // cannot be used to list the folder.
    return openBeneathNoFollow(rootFd.get(), relative.string(), (flags ? flags : O_PATH) | O_DIRECTORY);
}

namespace {

// On a multi-user device the crash-log housekeeping tool (as root) makes the mobile user's crash-log
// folder a link to the unsubmitted-logs folder. That link, and only while it is root's and points
// there, leads to that folder: opened by its own path from the root, never through the link, so a
// link the user swaps in meanwhile leads nowhere.
Result<qlm::UniqueFd> openLinkedOmbrelkFolder(std::string_view folderDevicePath, Error refused) {
    auto asked = Roots::devicePath(folderDevicePath);
    auto ombrelk = Roots::devicePath(kOmbrelkLogsDevicePath);
    // The exception holds for this one folder. Any other gets back the refusal it came with, and
    // so does each failed check below, so the caller reports the first error.
    if (!asked || !ombrelk || asked->lexically_normal() != ombrelk->lexically_normal()) {
        return refused;
    }
    const std::filesystem::path device(kOmbrelkLogsDevicePath);
    // The parent stays open across the checks, so the stat and the read of the link both look in
    // the same directory even if its path changes meanwhile.
    auto parent = openDeviceDirectoryNoFollow(device.parent_path().native());
    if (!parent) {
        return refused;
    }
    const std::string name = device.filename().native();
    struct stat link {};
    char target[PATH_MAX];
    if (::fstatat(parent.value().get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        link.st_uid != 0) {
        return refused;
    }
    const ssize_t length = ::readlinkat(parent.value().get(), name.c_str(), target, sizeof target);
    // readlinkat() neither adds a null byte nor reports a cut. A result that fills the buffer may
    // be incomplete and is refused, and the comparison goes by the length returned.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target ||
        std::string_view(target, static_cast<std::size_t>(length)) != UnSubmittedLogsContainerLocation().native()) {
        return refused;
    }
    auto folder = openDeviceDirectoryNoFollow(kUnsubmittedLogsDevicePath);
    struct stat st {};
    // The folder reached must be root's as well, not only the link that points to it.
    if (!folder || ::fstat(folder.value().get(), &st) != 0 || st.st_uid != 0) {
        return refused;
    }
    return folder;
}

}  // namespace

// Creates a new file named after the stem, has the callback fill it, and returns its host path
// once the data is synced. The folder must already exist. The callback only borrows the
// descriptor, which is closed here, and must return false if it could not write everything.
Result<std::filesystem::path> createReportFile(std::string_view folderDevicePath, std::string_view stem,
                                               std::string_view extension,
                                               const std::function<bool(int fd)>& write) {
    auto folder = openDeviceDirectoryNoFollow(folderDevicePath);
    auto hostFolder = Roots::devicePath(folderDevicePath);
    if (!folder && folder.error().code() == ELOOP) {
        folder = openLinkedOmbrelkFolder(folderDevicePath, folder.error());
        // The returned path must name the folder the file is really in, not the link.
        hostFolder = UnSubmittedLogsContainerLocation();
    }
    if (!folder) {
        return folder.error();
    }
    qlm::UniqueFd folderFd = std::move(folder).value();
    std::string name;
    qlm::UniqueFd file;
    // Tries "a.ips", then "a-1.ips" and so on up to "a-999.ips", and stops as soon as a file is
    // open.
    for (int attempt = 0; attempt < kMaxNameAttempts && !file; ++attempt) {
        name = attempt == 0 ? format("%s%s", stem, extension) : format("%s-%d%s", stem, attempt, extension);
        // Stem and extension both come from the caller, so the finished name is checked before it
        // is used in the folder.
        if (!files::isPlainPathComponent(name)) {
            return Error::withDescription(files::kFileErrorDomain, EINVAL,
                                          format("bad report name %s", name));
        }
        // With O_EXCL the kernel decides who gets a name: two processes cannot both create it, and
        // an existing file is never overwritten. EEXIST alone leads to another attempt.
        auto opened =
            openBeneathNoFollow(folderFd.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0640);
        if (opened) {
            file = std::move(opened).value();
        } else if (opened.error().code() != EEXIST) {
            return opened.error();
        }
    }
    if (!file) {
        return errnoError(EEXIST, std::string(stem));
    }
    // Only root can hand the file to the mobile user's group, which the 0640 mode then lets read
    // it. If that group is unknown, the group is 0.
    if (::geteuid() == 0) {
        const gid_t group = DeviceUsers::shared().hostGid(DeviceUsers::kMobileId).value_or(0);
        (void)::fchown(file.get(), 0, group);
    }
    // Whatever the umask.
    (void)::fchmod(file.get(), 0640);
    if (!write(file.get()) || ::fsync(file.get()) != 0) {
        // Saved first, because unlinkat() can change errno. A callback may return false without
        // setting it, and a value of 0 is reported as EIO.
        const int error = errno;
        (void)::unlinkat(folderFd.get(), name.c_str(), 0);
        return errnoError(error ? error : EIO, name);
    }
    return hostFolder.value() / name;
}

std::string TvkOSVersion() {
    auto& device = DeviceSupport::shared();
    const std::string version = device.productVersion();
    const std::string build = device.productBuildVersion();
    // Version 1.2 with build 3A4 gives "1.2 (3A4)"; with no build the version stands alone.
    return build.empty() ? version : format("%s (%s)", version, build);
}

Value TvkGetDATaskingValue(std::string_view key) {
    const Value::Dict tasking = DeviceSupport::privateSettings(kTaskingDevicePath);
    auto it = tasking.find(key);
    // A missing key gives a null Value, so callers cannot tell it from a key stored as null.
    return it == tasking.end() ? Value() : it->second;
}

bool TvkInMultiUserMode() {
    return QnqGetBoolAnswer(kQnqMultiUserMode);
}

std::filesystem::path UnSubmittedLogsContainerLocation() {
    return Roots::devicePath(kUnsubmittedLogsDevicePath).value();
}

Value::Array GetThermalState() {
    Value::Array values;
    for (std::int64_t v : PowerState::thermalSensorValues(PowerState::sysfsBase())) {
        values.emplace_back(static_cast<long long>(v));
    }
    return values;
}

// The file starts with one line of JSON metadata, and the writer adds the body after it on the
// same descriptor. The writer does not run if the metadata could not be written, and a false from
// it removes the whole file.
bool TvkWriteLogForSubmission(std::string_view problemType, std::string_view logName,
                              const Value::Dict& options, const std::function<bool(int fd)>& writer) {
    // One reading serves both the name and the metadata, so the two agree. It is converted because
    // both formatters take seconds since the reference date.
    const double now = Date::fromUnix(static_cast<double>(std::time(nullptr))).secondsSinceReferenceDate;
    Value::Dict metadata{{"bug_type", std::string(problemType)},
                         {"name", std::string(logName)},
                         {"os_version", TvkOSVersion()},
                         {"timestamp", OrvaleErrorReport::formatReportDate(now)},
                         {"options", options}};
    auto written = createReportFile(
        kOmbrelkLogsDevicePath, format("%s-%s", logName, reportFileStamp(now)), ".ips",
        [&](int fd) { return writeAll(fd, OrvaleErrorReport::jsonText(metadata) + "\n") && writer(fd); });
    if (!written) {
        SVX_LOG_ERROR("CrashReport", "%@ not written: %@", logName, written.error().description());
    }
    // Callers learn only whether it worked; the cause is in the log.
    return bool(written);
}

OrvaleErrorReport::OrvaleErrorReport() = default;
OrvaleErrorReport::~OrvaleErrorReport() = default;

// Saves the report as lines of JSON, the metadata first and then one line per section. A report
// that is not actionable is turned away before anything is generated, so it leaves neither a file
// nor an incident ID.
Result<std::filesystem::path> OrvaleErrorReport::saveToDir(std::optional<std::string> folderDevicePath) {
    if (!isActionable()) {
        return Error::withDescription(files::kFileErrorDomain, ENODATA, "report not actionable");
    }
    // The ID is kept in the report, so saving it again writes the same one.
    if (m_incidentID.empty()) {
        m_incidentID = UUID::random().string();
    }
    const std::string prefix = reportNamePrefix();
    Value::Dict metadata{{"bug_type", problemType()},
                         {"incident_id", m_incidentID},
                         {"name", prefix},
                         {"os_version", TvkOSVersion()},
                         {"timestamp", formatReportDate(m_captureTime)},
                         {"log_limit", logLimit()}};
    if (auto csv = orvaleCareCSVFieldsWithCount(1)) {
        metadata["summary"] = *csv;
    }
    std::string text = jsonText(metadata) + "\n";
    // The callback holds the local text by reference, so it must not be kept or called after this
    // function returns.
    generateLogAtLevel(0, [&](const Value::Dict& section) {
        // Straight into the report: a section can be megabytes, not worth a copy of its own.
        appendJSONDict(text, section);
        text += '\n';
    });
    // All the text is ready before the file is created, so a section that throws leaves no partial
    // file. Without a folder argument the report goes to the default log folder.
    auto written = createReportFile(folderDevicePath.value_or(kOmbrelkLogsDevicePath),
                                    format("%s-%s", prefix, reportFileStamp(m_captureTime)), ".ips",
                                    [&](int fd) { return writeAll(fd, text); });
    if (!written) {
        SVX_LOG_ERROR("CrashReport", "report %@ not saved: %@", prefix, written.error().description());
    }
    return written;
}

std::string OrvaleErrorReport::deviceID() const {
    const Value answer = QnqCopyAnswer("InverseDeviceID");
    // An answer that is not a string gives an empty ID.
    return answer.asString() ? *answer.asString() : std::string();
}

std::string OrvaleErrorReport::hardwareModel() const {
    return DeviceSupport::shared().model();
}

std::string OrvaleErrorReport::kernelVersionDescription() const {
    return KernelDiagnostics::kernelVersionDescription();
}

bool OrvaleErrorReport::isInternalInstall() const {
    return DeviceSupport::shared().isInternalInstall();
}

bool OrvaleErrorReport::isInternalOrCarrierInstall() const {
    // No carrier builds on Linux.
    return isInternalInstall();
}

std::optional<std::string> OrvaleErrorReport::bootArgs() const {
    auto bytes = files::readFile("/proc/cmdline", 64 * 1024);
    if (!bytes) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    // Drops the line end that the kernel puts after the command line. An empty line then gives an
    // empty string, while a failed read gives nothing.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// Returns nothing when the journal cannot be opened, and an empty string when it opens but no
// entry fits. A pid of 0 and a missing sender each mean no filter.
std::optional<std::string> OrvaleErrorReport::getSyslogForPid(
    int pid, const std::optional<std::string>& sender) const {
    // The last five minutes, at most this many lines: a report holds what led up to it.
    constexpr int kMaxLines = 1000;
    constexpr std::uint64_t kWindowMicroseconds = 5ull * 60 * 1000000;
    const SystemdLibrary* systemd = SystemdLibrary::shared();
    sd_journal* journal = nullptr;
    if (systemd == nullptr || systemd->journalOpen(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) {
        return std::nullopt;
    }
    // A length of 0 makes the journal measure the string itself. Matches on different fields must
    // both hold, so a pid and a sender together narrow the result.
    if (pid != 0) {
        systemd->journalAddMatch(journal, format("_PID=%d", pid).c_str(), 0);
    }
    if (sender) {
        systemd->journalAddMatch(journal, format("SYSLOG_IDENTIFIER=%s", *sender).c_str(), 0);
    }
    std::vector<std::string> lines;
    std::uint64_t newest = 0;
    // Reads backwards from the end, so when the limit is reached it is the oldest lines that are
    // left out.
    if (systemd->journalSeekTail(journal) >= 0) {
        while (static_cast<int>(lines.size()) < kMaxLines && systemd->journalPrevious(journal) > 0) {
            std::uint64_t when = 0;
            systemd->journalGetRealtimeUsec(journal, &when);
            // The window is measured from the newest matching entry, not from the present time. An
            // entry 300 seconds older than that one is kept, and one 301 seconds older ends the
            // search.
            if (newest == 0) {
                newest = when;
            } else if (newest - when > kWindowMicroseconds) {
                break;
            }
            const void* data = nullptr;
            std::size_t length = 0;
            // The data comes as "MESSAGE=text" with no null byte, so the 8 bytes of the prefix are
            // skipped and the length bounds the copy. Empty messages add no line. The copy is made
            // at once because the journal's buffer lasts only until a later call.
            if (systemd->journalGetData(journal, "MESSAGE", &data, &length) >= 0 && length > 8) {
                lines.emplace_back(static_cast<const char*>(data) + 8, length - 8);
            }
        }
    }
    systemd->journalClose(journal);
    std::string text;
    // The lines were gathered newest first; this puts them back in the order they were logged.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        text += *it;
        text += '\n';
    }
    return text;
}

bool OrvaleErrorReport::executeWithTimeout(const std::function<void()>& task, int) {
    // The tasks given are short reads of the platform's state: they run here, so nothing they
    // touch can outlive its owner after a time-out.
    task();
    return true;
}

std::string OrvaleErrorReport::formatReportDate(double secondsSinceReferenceDate) {
    const double unix = Date{secondsSinceReferenceDate}.unixTime();
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is taken off before dividing, or the minutes would carry one too. An offset of
    // -12600 seconds gives 3 hours and 30 minutes, written "-0330".
    const long hours = (offset < 0 ? -offset : offset) / 3600;
    const long minutes = ((offset < 0 ? -offset : offset) % 3600) / 60;
    // The pattern repeats the seconds after the point.
    return format("%s.%02d %c%02ld%02ld", text, local.tm_sec, offset < 0 ? '-' : '+', hours, minutes);
}

// Adds no line end, so the report writers append their own after the metadata.
std::string OrvaleErrorReport::jsonText(const Value& value) {
    std::string out;
    appendJSON(out, value);
    return out;
}

}  // namespace svx::platform
