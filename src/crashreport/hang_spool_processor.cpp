#include "crashreport/hang_spool_processor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "crashreport/quelhang_spool_file.h"
#include "crashreport/stack_shot_report.h"
#include "platform/clock.h"
#include "platform/crash_report.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/kernel_diagnostics.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::crashreport {

namespace {

constexpr const char* kCategory = "pruvelt";
constexpr std::string_view kSpoolSuffix = ".quelhang";
constexpr std::string_view kWorkingSuffix = ".processing";
constexpr std::size_t kTrailerSize = 8;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Why someone besides root could rename or remove what lies in the directory `st` describes.
std::optional<std::string> whyNotRootsAlone(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        return std::string("not a directory");
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return platform::format("owned by user %u", static_cast<unsigned>(st.st_uid));
    }
    return platform::files::whyOthersCanChange(st, false);
}

struct Walk {
    std::size_t entries = 0;
};

void walkDirectory(int dirFd, const std::string& path, int depth, Walk& walk) {
    platform::qlm::UniqueFd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        return;
    }
    // The names first, so that renames made while processing do not disturb the listing.
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(listing.release());
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (++walk.entries > kMaxSpoolEntries) {
            SVX_LOG_ERROR(kCategory, "Spool tree has more than %zu entries: the rest is left",
                          kMaxSpoolEntries);
            break;
        }
        names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string entryPath = path + name;
        if (S_ISDIR(st.st_mode)) {
            if (depth + 1 > kMaxSpoolDepth) {
                continue;
            }
            if (auto why = whyNotRootsAlone(st)) {
                SVX_LOG_ERROR(kCategory, "Spool folder %s not walked: %s", entryPath, *why);
                continue;
            }
            auto sub = platform::openBeneathNoFollow(dirFd, name, O_PATH | O_DIRECTORY);
            if (sub) {
                walkDirectory(sub.value().get(), entryPath + "/", depth + 1, walk);
            }
            continue;
        }
        HangSpoolProcessor::emitStackshotAt(dirFd, name, entryPath, st);
    }
}

void emitReports(const QuelhangSpoolFile::Contents& contents, const std::string& processName,
                 const std::string& incident) {
    for (std::size_t j = 0; j < contents.stackshots.size(); ++j) {
        const auto& payload = contents.stackshots[j];
        const std::string* reason = j < contents.reasons.size() ? &contents.reasons[j] : nullptr;
        SVX_LOG_INFO(kCategory, "emit stackshot: %d. at 0x%llx len %u string block at: 0x%llx",
                     static_cast<int>(j),
                     static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(payload.data())),
                     static_cast<unsigned>(payload.size()),
                     static_cast<unsigned long long>(
                         reinterpret_cast<std::uintptr_t>(reason ? reason->data() : nullptr)));
        if (payload.size() < kTrailerSize) {
            // It still took its place, so the reasons after it pair with the right stackshots.
            SVX_LOG_ERROR(kCategory, "Stackshot %d. of %u bytes is shorter than its capture time: no report",
                          static_cast<int>(j), static_cast<unsigned>(payload.size()));
            continue;
        }
        const std::string reasonText = reason ? *reason : std::string(kNoReasonGiven);
        const std::int64_t code = static_cast<std::int64_t>(
            reasonText.find("launch") != std::string::npos ? kLaunchHangExceptionCode : kHangExceptionCode);
        StackShotReport report(processName, reasonText, std::span(&code, 1));
        report.setIncidentID(incident);
        std::uint64_t captured = 0;
        std::memcpy(&captured, payload.data() + payload.size() - kTrailerSize, sizeof captured);
        report.useStackshotBuffer(payload.data(), static_cast<std::uint32_t>(payload.size() - kTrailerSize),
                                  std::nullopt, platform::Clock::now().secondsSinceReferenceDate, captured,
                                  static_cast<std::uint32_t>(j));
        (void)report.saveToDir();
    }
}

}  // namespace

int HangSpoolProcessor::emitStackshot(const std::string& path, const struct stat& status) {
    return emitStackshotAt(AT_FDCWD, path, path, status);
}

int HangSpoolProcessor::emitStackshotAt(int dirFd, const std::string& name, const std::string& path,
                                        const struct stat& status) {
    if (!S_ISREG(status.st_mode) || !endsWith(path, kSpoolSuffix)) {
        return 0;
    }
    const std::string workingName = path + std::string(kWorkingSuffix);
    const std::string workingEntry = name + std::string(kWorkingSuffix);
    if (::renameat(dirFd, name.c_str(), dirFd, workingEntry.c_str()) != 0) {
        // A name too long to take the suffix (or a file that cannot be moved) would be found again at
        // every run: it goes as a bad file does.
        const int error = errno;
        SVX_LOG_ERROR(kCategory, "Failed to rename quelhang file: %s (%s)", path, std::strerror(error));
        if (error != ENOENT && ::unlinkat(dirFd, name.c_str(), 0) != 0) {
            SVX_LOG_ERROR(kCategory, "Failed to unlink quelhang file: %s (%s)", path, std::strerror(errno));
        }
        return 0;
    }
    const std::string incident = platform::UUID::random().string();

    platform::qlm::UniqueFd file(
        ::openat(dirFd, workingEntry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        SVX_LOG_ERROR(kCategory, "emitStackshot: Failed to open %s. Skipping.", workingName);
    } else if (auto contents = QuelhangSpoolFile::read(file.get(), workingName)) {
        const std::size_t slash = workingName.rfind('/');
        const std::string fileName = slash == std::string::npos ? workingName : workingName.substr(slash + 1);
        auto processName = QuelhangSpoolFile::processName(fileName);
        if (!processName) {
            SVX_LOG_ERROR(kCategory, "Malformed file name string: %s", workingName);
        } else if (!contents->stackshots.empty()) {
            emitReports(*contents, *processName, incident);
        }
    }
    file.reset();
    if (::unlinkat(dirFd, workingEntry.c_str(), 0) != 0) {
        SVX_LOG_ERROR(kCategory, "Failed to unlink quelhang file: %s (%s)", workingName,
                      std::strerror(errno));
    }
    return 0;
}

bool HangSpoolProcessor::walkSpool() {
    auto spool = platform::Roots::devicePath(kHangSpoolDevicePath);
    if (!spool) {
        return false;
    }
    // Every directory from the root down to the spool must be root's alone: nobody else may steer
    // root's renames and removals elsewhere.
    const std::filesystem::path root = platform::Roots::root();
    std::filesystem::path at = root;
    for (const auto& component : spool->lexically_relative(root)) {
        if (component.empty() || component == ".") {
            continue;
        }
        at /= component;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return errno == ENOENT;
        }
        if (auto why = whyNotRootsAlone(st)) {
            SVX_LOG_ERROR(kCategory, "Spool folder %s not walked: %s", at.string(), *why);
            return false;
        }
    }
    auto dir = platform::openDeviceDirectoryNoFollow(kHangSpoolDevicePath);
    if (!dir) {
        return false;
    }
    Walk walk;
    std::string prefix = spool->string();
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    walkDirectory(dir.value().get(), prefix, 0, walk);
    return true;
}

int HangSpoolProcessor::run() {
    auto transaction = platform::Transactions::sharedInstance().begin();
    SVX_LOG_DEBUG(kCategory, "transaction %s begun", kProcessSpoolTransaction);
    platform::KernelDiagnostics::traceEvent(kSpoolWalkBeginEvent);
    if (!walkSpool()) {
        SVX_LOG_ERROR(kCategory, "Error walking tree");
    }
    platform::KernelDiagnostics::traceEvent(kSpoolWalkEndEvent);
    transaction.end();
    return 0;
}

}  // namespace svx::crashreport
