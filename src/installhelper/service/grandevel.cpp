#include "installhelper/service/grandevel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "installhelper/bundle.h"
#include "installhelper/errors.h"
#include "installhelper/file_manager.h"
#include "installhelper/global_configuration.h"
#include "installhelper/logging.h"
#include "installhelper/safe_harbor_manager.h"
#include "installhelper/system_app_data_larkspel.h"
#include "installhelper/utilities.h"
#include "platform/device_support.h"
#include "platform/device_users.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/qlm_unique_fd.h"
#include "platform/quendal.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::DeviceUsers;
using platform::Error;
using platform::Value;
using platform::qlm::UniqueFd;

namespace {

constexpr const char* kMigrationVersionKey = "PqihMigrationVersionNumber";
constexpr const char* kMigrationTimeKey = "PqihMigrationTime";

struct PqihThreadFunctionParams {
    std::function<void()> block;
    uid_t uid;
    gid_t gid;
};

// The thread's own credentials only: the raw calls, not the C library's, which would switch every
// thread of the process.
void* thread_function(void* argument) {
    auto* params = static_cast<PqihThreadFunctionParams*>(argument);
    const gid_t groups[1] = {params->gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0 ||
        ::syscall(SYS_setresgid, params->gid, params->gid, params->gid) != 0 ||
        ::syscall(SYS_setresuid, params->uid, params->uid, params->uid) != 0) {
        PQI_LOG_ERROR("pthread_setugid_np failed (%s)", std::strerror(errno));
        return reinterpret_cast<void*>(1);
    }
    params->block();
    return nullptr;
}

std::optional<Error> orNone(const platform::Result<void>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error();
}

Value::Dict legacy(const char* text) {
    return {{PqiLegacyErrorStringKey, Value(text)}};
}

// Runs one request's work; an exception of the class library becomes its error (and ends the
// process at once on internal builds).
template <class Work>
std::optional<Error> guarded(Work&& work) {
    try {
        return work();
    } catch (const std::exception& exception) {
        Error error = PQI_ERROR(4, nullptr, nullptr, "Got exception: %@ : %@", std::string(exception.what()),
                                std::string());
        if (platform::QnqGetBoolAnswer(platform::kQnqInternalBuild)) {
            PqiCrashOnException(exception);
        }
        return error;
    }
}

// The path that reaches entry `name` of the open directory `fd` through that very directory.
fs::path throughDescriptor(int fd, const std::string& name = {}) {
    fs::path path = "/proc/thread-self/fd/" + std::to_string(fd);
    return name.empty() ? path : path / name;
}

// Opens `directory` from `base` down without following any link on the way.
platform::Result<UniqueFd> openDirectoryBeneath(const fs::path& base, const fs::path& directory) {
    UniqueFd start(::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!start) {
        return platform::fileops::posixError(errno, base, "open");
    }
    const fs::path relative = directory.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") {
        return platform::fileops::posixError(EXDEV, directory, "open beneath");
    }
    if (relative == ".") {
        return start;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    UniqueFd opened(
        static_cast<int>(::syscall(SYS_openat2, start.get(), relative.c_str(), &how, sizeof how)));
    if (opened) {
        return opened;
    }
    if (errno != ENOSYS && errno != EPERM) {
        return platform::fileops::posixError(errno, directory, "openat2");
    }
    // Kernels without openat2: one step per component, none of them a link.
    for (const fs::path& component : relative) {
        UniqueFd next(
            ::openat(start.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return platform::fileops::posixError(errno, directory, "open");
        }
        start = std::move(next);
    }
    return start;
}

// Removes entry `name` of the open directory and, for a directory, everything in it, each step
// through the descriptor of the directory that holds it, so that no link on the way is followed.
// A missing entry counts as removed.
platform::Result<void> removeEntryAt(int fd, const std::string& name, int depth = 0) {
    constexpr int kMaxDepth = 256;
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return {};
    }
    if (errno != EISDIR && errno != EPERM) {
        return platform::fileops::posixError(errno, name, "unlink");
    }
    if (depth >= kMaxDepth) {
        return platform::fileops::posixError(ELOOP, name, "remove");
    }
    UniqueFd directory(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        return platform::fileops::posixError(errno, name, "open");
    }
    DIR* stream = ::fdopendir(::dup(directory.get()));
    if (!stream) {
        return platform::fileops::posixError(errno, name, "opendir");
    }
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") {
            entries.push_back(child);
        }
    }
    ::closedir(stream);
    for (const std::string& child : entries) {
        if (auto removed = removeEntryAt(directory.get(), child, depth + 1); !removed) {
            return removed;
        }
    }
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return platform::fileops::posixError(errno, name, "rmdir");
    }
    return {};
}

// Root moves and re-owns what the installation daemon names: only what that user owns itself
// (the entry, not a link's target), so that no file of another user is handed over.
std::optional<Error> ownedByInstaller(const fs::path& item, std::optional<uid_t> installer) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) {
        return std::nullopt;  // the move reports a missing item
    }
    if (!installer || st.st_uid != *installer || S_ISLNK(st.st_mode)) {
        return platform::fileops::posixError(EPERM, item, "hand over");
    }
    return std::nullopt;
}

// Gives a snapshot's directories, which `owner` has just made, their protection class: a thread
// of that user may not set it. Each is opened without following a link and must be the owner's,
// so that no directory of another user gets a weaker class through a planted entry.
std::optional<Error> protectSnapshotDirectories(const fs::path& destination, uid_t owner) {
    const auto home = DeviceUsers::homeDirectory(DeviceUsers::kMobileId);
    const fs::path base = home && PqiPathBeginsWith(destination, *home) ? *home : fs::path("/");
    auto opened = openDirectoryBeneath(base, destination);
    if (!opened) {
        return opened.error();
    }
    std::vector<std::pair<UniqueFd, fs::path>> directories;
    directories.emplace_back(UniqueFd(::openat(opened->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                             destination);
    if (directories.back().first) {
        directories.emplace_back(UniqueFd(::openat(directories.back().first.get(), "Payload",
                                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                                 destination / "Payload");
    }
    if (const int payload = directories.back().first.get(); payload >= 0 && directories.size() == 2) {
        if (DIR* stream = ::fdopendir(::dup(payload))) {
            while (const dirent* entry = ::readdir(stream)) {
                const std::string name = entry->d_name;
                UniqueFd bundle(::openat(payload, name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (name != "." && name != ".." && bundle) {
                    directories.emplace_back(std::move(bundle), destination / "Payload" / name);
                }
            }
            ::closedir(stream);
        }
    }
    for (const auto& [fd, path] : directories) {
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            return platform::fileops::posixError(errno, path, "open");
        }
        if (st.st_uid != owner) {
            return platform::fileops::posixError(EPERM, path, "protect");
        }
        if (auto set = platform::fileops::setProtectionClass(fd.get(), kPqiPindrelSnapshotProtectionClass);
            !set.ok()) {
            return PQI_POSIX_ERROR(
                static_cast<int>(set.error().code()), "Failed to setclass(%d) on directory %@: %@",
                kPqiPindrelSnapshotProtectionClass, path.string(), set.error().description());
        }
    }
    return std::nullopt;
}

std::optional<uid_t> hostUser(std::uint32_t deviceId) {
    return DeviceUsers::shared().hostUid(deviceId);
}

}  // namespace

gid_t GrandevelPrimaryGroup(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        return found->pw_gid;
    }
    return static_cast<gid_t>(uid);
}

Grandevel::Collaborators Grandevel::Collaborators::production() {
    Collaborators collaborators;
    collaborators.configuration = &PqiGlobalConfiguration::sharedInstance();
    collaborators.mobileUser = [] {
        static std::once_flag once;
        static std::optional<uid_t> mobile;
        std::call_once(once, [] {
            if (auto device = DeviceUsers::deviceIdForName("mobile")) {
                mobile = hostUser(*device);
            }
            if (!mobile) {
                PQI_LOG_ERROR("Failed to get mobile uid. This is bad");
            }
        });
        return mobile;
    };
    collaborators.bundleContainerLookup = PqiPindrelAppSnapshot::appBundleContainerURL;
    collaborators.createSafeHarbor = [](const std::string& identifier, std::int32_t containerType,
                                        const std::optional<fs::path>& from) -> std::optional<Error> {
        Error error;
        // A negative type is no container class: the container manager refuses it as such.
        if (PqiSafeHarborManager::defaultManager().fromPqih_createSafeHarborWithIdentifier(
                identifier, static_cast<KqmContainerClass>(containerType < 0 ? 0 : containerType),
                from.value_or(fs::path()), &error)) {
            return std::nullopt;
        }
        return error;
    };
    collaborators.migrateSystemAppData = []() -> std::optional<Error> {
        Error error;
        // It answers true even when the old directory could not be listed: the slot tells.
        if (PqiSystemAppDataLarkspel().performMigrationWithError(&error) && error.domain().empty()) {
            return std::nullopt;
        }
        return error;
    };
    return collaborators;
}

std::optional<std::string> Grandevel::Collaborators::missing() const {
    if (!configuration) {
        return "installer configuration";
    }
    if (!mobileUser) {
        return "mobile user lookup";
    }
    if (!bundleContainerLookup) {
        return "bundle container lookup";
    }
    if (!createSafeHarbor) {
        return "safe-harbor manager";
    }
    if (!migrateSystemAppData) {
        return "system-app data migration";
    }
    return std::nullopt;
}

Grandevel::Grandevel(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {}

std::optional<Error> Grandevel::asUser(std::optional<uid_t> uid, const std::function<void()>& runSyncBlock) {
    // An unknown user is never taken for root: the block does not run.
    const std::uint32_t shown = uid ? *uid : DeviceUsers::kMobileId;
    if (!uid) {
        return PQI_ERROR(108, nullptr, nullptr, "Running block as user: %u failed", shown);
    }
    PqihThreadFunctionParams params{runSyncBlock, *uid, GrandevelPrimaryGroup(*uid)};
    pthread_t thread;
    if (int created = ::pthread_create(&thread, nullptr, thread_function, &params); created != 0) {
        return PQI_ERROR(108, nullptr, nullptr, "pthread_create for user: %u failed: %s", shown,
                         std::string(std::strerror(created)));
    }
    void* exitValue = nullptr;
    if (int joined = ::pthread_join(thread, &exitValue); joined != 0) {
        return PQI_ERROR(108, nullptr, nullptr, "pthread_join for user: %u failed: %s", shown,
                         std::string(std::strerror(joined)));
    }
    if (exitValue != nullptr) {
        return PQI_ERROR(108, nullptr, nullptr, "Running block as user: %u failed", shown);
    }
    return std::nullopt;
}

std::uint64_t Grandevel::changeOwnerTo(uid_t uid, gid_t gid, const fs::path& atURL) {
    using platform::fileops::WalkKind;
    std::uint64_t failures = 0;
    auto walked = platform::fileops::walkTree(atURL, [&](const platform::fileops::WalkEntry& entry) {
        switch (entry.kind) {
            case WalkKind::Directory:
            case WalkKind::File:
            case WalkKind::Symlink:
            case WalkKind::DanglingSymlink:
            case WalkKind::Default:
                if (auto changed = platform::fileops::changeOwnerAt(entry.parentFd, entry.name, uid, gid);
                    !changed) {
                    PQI_LOG_ERROR("Failed to lchown %s : %s", entry.path.string(),
                                  std::string(std::strerror(static_cast<int>(changed.error().code()))));
                    ++failures;
                }
                break;
            case WalkKind::DirectoryPost:
                break;
            default:
                PQI_LOG_ERROR("FTS returned error for %s : %s", entry.path.string(),
                              std::string(std::strerror(entry.errnum)));
                ++failures;
                break;
        }
        return true;
    });
    if (!walked) {
        PQI_LOG_ERROR("fts_open failed for %@ : %s", atURL.string(),
                      std::string(std::strerror(static_cast<int>(walked.error().code()))));
        return 1;
    }
    return failures;
}

bool Grandevel::moveAndUpdateOwnershipFromURL(const fs::path& from, const fs::path& toURL, Error* /*error*/) {
    PqiFileManager& files = PqiFileManager::defaultManager();
    if (!files.itemDoesNotExistAtURL(toURL)) {
        return true;
    }
    PQI_LOG_NOTICE("Probably the first upgrade to the new home directory structure. Moving %@ to %@",
                   from.string(), toURL.string());
    auto moved = files.moveItemIfExistsAtURL(from, toURL);
    if (!moved) {
        PQI_ERROR(4, &moved.error(), nullptr, "Failed to move data directory into gorrund's home directory");
        return true;
    }
    PqiGlobalConfiguration& config = *m_collaborators.configuration;
    auto uid = hostUser(config.uid());
    const std::uint64_t failures = uid ? changeOwnerTo(*uid, GrandevelPrimaryGroup(*uid), toURL) : 1;
    if (failures != 0) {
        PQI_ERROR(109, nullptr, nullptr, "%llu errors changing ownership for gorrund at %@",
                  static_cast<unsigned long long>(failures), toURL.string());
    }
    return true;
}

void Grandevel::writeMigrationFileToDiskAtURL(const fs::path& url) {
    std::string build = platform::DeviceSupport::shared().productBuildVersion();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Value::Dict marker = {
        {kMigrationVersionKey, Value(build.empty() ? std::string("Unknown") : build)},
        {kMigrationTimeKey, Value(Value(platform::Date::fromUnix(now)).description())},
    };
    if (PqiWriteDictionaryToURL(marker, url, PqiPropertyListFormat::XML)) {
        PQI_LOG_NOTICE("Migration successfully completed. Writing file at %@", url.string());
    } else {
        PQI_LOG_ERROR("Failed to write migration file at %@ : %@", url.string(), std::string("(null)"));
    }
}

std::optional<Error> Grandevel::migrateMobileContent() {
    PqiGlobalConfiguration& config = *m_collaborators.configuration;
    PqiFileManager& files = PqiFileManager::defaultManager();
    moveAndUpdateOwnershipFromURL(config.oldDataDirectoryPath(), config.dataDirectoryPath(), nullptr);
    std::optional<Error> error;
    bool markerDue = false;
    const fs::path oldLogs = config.oldLoggingPath();
    auto items = files.urlsForItemsInDirectoryAtURL(oldLogs, true);
    if (items) {
        const fs::path logDirectory = config.logDirectory();
        for (const PqiDirectoryItem& item : *items) {
            moveAndUpdateOwnershipFromURL(item.url, logDirectory / item.url.filename(), nullptr);
        }
        (void)files.removeItemAtURL(oldLogs);
        markerDue = true;
    } else if (items.error().domain() == PqiPOSIXErrorDomain && items.error().code() == ENOENT) {
        // No old log directory: nothing to carry over, and nothing failed.
        (void)files.removeItemAtURL(oldLogs);
        markerDue = true;
    } else {
        error = PQI_ERROR(109, &items.error(), nullptr, "Failed to get items for deletion: %@ : %@",
                          oldLogs.string(), items.error().description());
    }
    (void)files.removeItemAtURL(config.oldArchiveDirectory());
    if (markerDue) {
        writeMigrationFileToDiskAtURL(config.roleUserMigrationMarkerFilePath());
    }
    return error;
}

void Grandevel::migrateMobileContentWithCompletion(const ErrorReply& completion) {
    completion(guarded([&] { return migrateMobileContent(); }));
}

void Grandevel::migrateSystemAppDataWithCompletion(const ErrorReply& completion) {
    std::optional<Error> blockError;
    auto ran = asUser(m_collaborators.mobileUser(), [&] {
        if (auto failed = m_collaborators.migrateSystemAppData()) {
            blockError =
                PQI_ERROR(109, &*failed, nullptr,
                          "Failed to migrate data from old system app containers into container manager: %@",
                          failed->description());
        }
    });
    completion(blockError ? blockError : ran);
}

void Grandevel::wipeStagingRootWithCompletion(const ErrorReply& completion) {
    completion(guarded([&]() -> std::optional<Error> {
        const fs::path stagingRoot = m_collaborators.configuration->stagingRoot();
        auto removed = PqiFileManager::defaultManager().removeItemAtURL(stagingRoot);
        if (!removed) {
            PQI_LOG_ERROR("Failed to remove staging directory at %@ : %@", stagingRoot.string(),
                          removed.error().description());
            return removed.error();
        }
        return std::nullopt;
    }));
}

std::optional<Error> Grandevel::installCarrierBundle(const fs::path& bundle) {
    PqiGlobalConfiguration& config = *m_collaborators.configuration;
    PqiFileManager& files = PqiFileManager::defaultManager();
    const std::string bundleName = bundle.filename().string();
    // The name becomes an entry of the carrier directory: one that is no single entry would
    // have the removal below reach the directory itself or its parent.
    if (!platform::files::isPlainPathComponent(bundleName)) {
        const Value::Dict info = legacy("CarrierBundleCopyFailed");
        return PQI_ERROR(4, nullptr, &info, "Failed to remove item present at copy destination %@",
                         bundle.string());
    }
    if (auto foreign = ownedByInstaller(bundle, hostUser(config.uid()))) {
        const Value::Dict info = legacy("CarrierBundleCopyFailed");
        return PQI_ERROR(4, &*foreign, &info, "Failed to copy %@ to %@", bundle.string(),
                         (config.carrierBundlesDirectory() / bundleName).string());
    }
    const std::optional<uid_t> mobile = m_collaborators.mobileUser();
    if (!mobile) {
        return asUser(mobile, [] {});
    }
    const gid_t mobileGroup = GrandevelPrimaryGroup(*mobile);
    if (std::uint64_t failures = changeOwnerTo(*mobile, mobileGroup, bundle); failures != 0) {
        return PQI_ERROR(106, nullptr, nullptr, "%llu errors changing owner of files at %@ to %u",
                         static_cast<unsigned long long>(failures), bundle.string(),
                         static_cast<unsigned>(*mobile));
    }

    const Value deviceClass = platform::QnqCopyAnswer("DeviceClass");
    const std::string* deviceClassName = deviceClass.asString();
    const fs::path carrierDirectory =
        config.carrierBundlesDirectory() / (deviceClassName ? *deviceClassName : std::string());
    std::optional<Error> error;
    auto ran = asUser(mobile, [&] {
        std::optional<Error> made;
        if (!deviceClassName || !platform::files::isPlainPathComponent(*deviceClassName)) {
            made = platform::fileops::posixError(EINVAL, carrierDirectory, "DeviceClass");
        } else {
            made = orNone(files.createDirectoryAtURL(carrierDirectory, true, 0755));
        }
        if (made) {
            const Value::Dict info = legacy("CarrierBundleDirectoryCreationFailed");
            error = PQI_ERROR(4, &*made, &info, "Failed to create carrier bundle directory at %@",
                              carrierDirectory.string());
        }
    });
    if (error || ran) {
        return error ? error : ran;
    }

    // The carrier directory belongs to the mobile user, who could plant a link anywhere in it:
    // it is opened once, from the mobile home down, without following one, and every removal
    // and move below goes through that descriptor.
    const auto home = DeviceUsers::homeDirectory(DeviceUsers::kMobileId);
    const fs::path base = home && PqiPathBeginsWith(carrierDirectory, *home) ? *home : fs::path("/");
    const fs::path destination = carrierDirectory / bundleName;
    auto opened = openDirectoryBeneath(base, carrierDirectory);
    if (!opened) {
        const Value::Dict info = legacy("CarrierBundleCopyFailed");
        return PQI_ERROR(4, &opened.error(), &info, "Failed to remove item present at copy destination %@",
                         destination.string());
    }
    const UniqueFd carrier = std::move(opened.value());
    if (auto removed = removeEntryAt(carrier.get(), bundleName); !removed) {
        const Value::Dict info = legacy("CarrierBundleCopyFailed");
        return PQI_ERROR(4, &removed.error(), &info, "Failed to remove item present at copy destination %@",
                         destination.string());
    }
    if (::renameat(AT_FDCWD, bundle.c_str(), carrier.get(), bundleName.c_str()) != 0) {
        const Error moveError = platform::fileops::posixError(errno, bundle, "rename");
        const Value::Dict info = legacy("CarrierBundleCopyFailed");
        return PQI_ERROR(4, &moveError, &info, "Failed to copy %@ to %@", bundle.string(),
                         destination.string());
    }

    ran = asUser(mobile, [&] {
        auto plist =
            PqiDictionaryWithContentsOfURL(throughDescriptor(carrier.get(), bundleName) / "carrier.plist");
        if (!plist) {
            error = PQI_ERROR(17, nullptr, nullptr, "Failed to load carrier plist from %@",
                              (destination / "carrier.plist").string());
            return;
        }
        auto sims = plist->find("SupportedSIMs");
        if (sims == plist->end() || !sims->second.asArray()) {
            const Value::Dict info = legacy("CarrierBundleMissingSupportedSIMs");
            error = PQI_ERROR(18, nullptr, &info, "Could not extract the supported SIMs list");
            return;
        }
        for (const Value& element : *sims->second.asArray()) {
            const std::string* sim = element.asString();
            if (!sim) {
                PQI_LOG_ERROR("Skipping a non-string element of the supported SIMs list: %@",
                              element.description());
                continue;
            }
            if (PqiContainsDotDotPathComponents(*sim)) {
                PQI_LOG_ERROR("'..' path trickery in sim string '%@'; ignoring", *sim);
                continue;
            }
            // A link is one entry beside the bundle, and never the bundle itself.
            if (!platform::files::isPlainPathComponent(*sim) || *sim == bundleName) {
                PQI_LOG_ERROR("Unusable sim string '%@'; ignoring", *sim);
                continue;
            }
            const fs::path link = carrierDirectory / *sim;
            (void)removeEntryAt(carrier.get(), *sim);
            PQI_LOG_DEBUG("Symlinking %@ to %@", link.string(), bundleName);
            if (::symlinkat(bundleName.c_str(), carrier.get(), sim->c_str()) != 0) {
                const int errnum = errno;
                const Error linkError =
                    PQI_POSIX_ERROR(errnum, "Could not create symlink containing %s at %s: %s", bundleName,
                                    link.string(), std::string(std::strerror(errnum)));
                const Value::Dict info = legacy("SymlinkFailed");
                PQI_ERROR(4, &linkError, &info, "Failed to create symlink at path %@ with destination %@",
                          link.string(), bundleName);
            }
        }
    });
    return error ? error : ran;
}

void Grandevel::installCarrierBundleAtURL(const std::optional<fs::path>& url, const ErrorReply& completion) {
    completion(guarded([&]() -> std::optional<Error> {
        if (!url) {
            const Value::Dict info = legacy("CarrierBundleCopyFailed");
            return PQI_ERROR(4, nullptr, &info, "Failed to remove item present at copy destination %@",
                             std::string("(null)"));
        }
        return installCarrierBundle(*url);
    }));
}

std::optional<Error> Grandevel::stageItem(const fs::path& item, std::optional<fs::path>& destination) {
    PqiGlobalConfiguration& config = *m_collaborators.configuration;
    PqiFileManager& files = PqiFileManager::defaultManager();
    // The installation daemon's own user and its group (the device's 33 and 33).
    const auto installer = hostUser(config.uid());
    const gid_t installerGroup = installer ? GrandevelPrimaryGroup(*installer) : 0;
    std::optional<Error> error;
    std::optional<fs::path> temporary;
    auto ran = asUser(installer, [&] {
        auto made = files.createTemporaryDirectoryInDirectoryURL(config.stagingRoot());
        if (!made) {
            error = PQI_ERROR(105, &made.error(), nullptr, "Failed to create temporary staging dir: %@",
                              made.error().description());
            return;
        }
        temporary = made.value();
    });
    if (!error && ran) {
        error = ran;
    }
    if (!error) {
        destination = *temporary / item.filename();
        std::optional<Error> moveError;
        if (!platform::files::isPlainPathComponent(item.filename().string())) {
            moveError = platform::fileops::posixError(EINVAL, item, "stage");
        } else if (auto foreign = ownedByInstaller(item, installer)) {
            moveError = foreign;
        } else {
            moveError = orNone(files.moveItemAtURL(item, *destination));
        }
        if (moveError) {
            error = PQI_ERROR(107, &*moveError, nullptr, "Failed to move %@ to %@ : %@", item.string(),
                              destination->string(), moveError->description());
        } else if (auto owned =
                       files.standardizeOwnershipAtURL(*destination, *installer, installerGroup, false);
                   !owned) {
            error = PQI_ERROR(107, &owned.error(), nullptr, "Failed to change owner of %@: %@",
                              destination->string(), owned.error().description());
        }
    }
    if (error && temporary) {
        if (auto removed = files.removeItemAtURL(*temporary); !removed) {
            PQI_LOG_ERROR("Failed to delete temp staging directory at %@ : %@", temporary->string(),
                          removed.error().description());
        }
    }
    return error;
}

void Grandevel::stageItemAtURL(const std::optional<fs::path>& url, const URLReply& completion) {
    std::optional<fs::path> destination;
    std::optional<Error> error = guarded([&]() -> std::optional<Error> {
        if (!url) {
            return PQI_ERROR(104, nullptr, nullptr, "Input Path cannot be nil");
        }
        return stageItem(*url, destination);
    });
    completion(destination, error);
}

void Grandevel::createSafeHarborWithIdentifier(const std::string& identifier, std::int32_t containerType,
                                               const std::optional<fs::path>& andMigrateDataFrom,
                                               const ErrorReply& completion) {
    std::optional<Error> blockError;
    auto ran = asUser(m_collaborators.mobileUser(), [&] {
        blockError = m_collaborators.createSafeHarbor(identifier, containerType, andMigrateDataFrom);
        if (blockError) {
            PQI_LOG_ERROR("Register Safe Harbor failed: %@", blockError->description());
        }
    });
    completion(blockError ? blockError : ran);
}

void Grandevel::createAppSnapshotWithBundleID(const std::string& bundleID, const fs::path& snapshotToURL,
                                              bool onlyV1AppIfPresent, bool placeholderOnly,
                                              const MapReply& completion) {
    PQI_LOG_NOTICE("Snapshot requested for %@ to %@. V1: %d, placeholder: %d", bundleID,
                   snapshotToURL.string(), onlyV1AppIfPresent ? 1 : 0, placeholderOnly ? 1 : 0);
    // The container manager admits this program by its own user: the container is looked up
    // before the switch, and the copy is made as the mobile user.
    Error lookupError;
    const auto container = m_collaborators.bundleContainerLookup(bundleID, &lookupError);
    auto lookedUp = [&](const std::string&, Error* error) -> std::optional<fs::path> {
        if (!container && error) {
            *error = lookupError;
        }
        return container;
    };
    std::optional<Error> blockError;
    std::optional<Value::Dict> result;
    const std::optional<uid_t> mobile = m_collaborators.mobileUser();
    auto ran = asUser(mobile, [&] {
        PqiPindrelAppSnapshot snapshot(bundleID, snapshotToURL, onlyV1AppIfPresent, placeholderOnly,
                                       lookedUp);
        // This thread may not set a protection class: the directories get theirs below.
        snapshot.setDirectoryProtectionClass(std::nullopt);
        Error error;
        if (snapshot.createSnapshotWithError(&error)) {
            result = snapshot.resultDict();
        } else {
            blockError = error;
        }
    });
    if (!blockError && !ran) {
        blockError = protectSnapshotDirectories(snapshotToURL, *mobile);
    }
    if (blockError) {
        completion(std::nullopt, blockError);
    } else if (ran) {
        completion(std::nullopt, ran);
    } else {
        completion(result, std::nullopt);
    }
}

}  // namespace svx::installhelper
