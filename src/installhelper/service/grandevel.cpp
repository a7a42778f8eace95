#include "installhelper/service/grandevel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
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
#include "platform/plist.h"
#include "platform/qlm_unique_fd.h"
#include "platform/quendal.h"
#include "platform/roots.h"
#include "platform/thread_identity.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
using platform::DeviceUsers;
using platform::Error;
using platform::Value;
using platform::qlm::UniqueFd;

namespace {

constexpr const char* kMigrationVersionKey = "PqihMigrationVersionNumber";
constexpr const char* kMigrationTimeKey = "PqihMigrationTime";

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

// Removes entry `name` of the open directory and, for a directory, everything in it, each step
// through the descriptor of the directory that holds it, so that no link on the way is followed.
// A missing entry counts as removed.
platform::Result<void> removeEntryAt(int fd, const std::string& name, const fs::path& shown = {}) {
    auto removed = platform::fileops::removeTreeAt(fd, name, shown.empty() ? fs::path(name) : shown, nullptr);
    if (!removed && removed.error().code() == ENOENT) {
        return {};
    }
    return removed;
}

// The directory the service trusts for `path`: the mobile user's home for what lies in it (as the
// carrier path), the system's root otherwise; nothing beneath it may be a link.
fs::path trustedBaseFor(const fs::path& path) {
    const auto home = DeviceUsers::homeDirectory(DeviceUsers::kMobileId);
    if (home && PqiPathBeginsWith(path, *home)) {
        return *home;
    }
    const fs::path root = platform::Roots::root();
    return root.is_absolute() && PqiPathBeginsWith(path, root) ? root : fs::path("/");
}

// `directory`, opened beneath the directory the service trusts for it.
platform::Result<UniqueFd> openTrustedBeneath(const fs::path& directory) {
    return platform::fileops::openDirectoryBeneath(trustedBaseFor(directory), directory);
}

// An entry named by path, reached from its directory, which is opened beneath the directory the
// service trusts for it without following a link: every step on the entry goes through `parent`.
struct HeldEntry {
    UniqueFd parent;
    std::string name;
    fs::path path;  // as asked, for log lines
    PqiFileManager::HeldItem item() const { return {parent.get(), name}; }
};

platform::Result<HeldEntry> holdEntry(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    const fs::path named = normal.filename().empty() ? normal.parent_path() : normal;
    if (!path.is_absolute()) {
        return platform::fileops::posixError(EINVAL, path, "open");
    }
    auto entry = platform::fileops::openParentBeneath(trustedBaseFor(named.parent_path()), named);
    if (!entry) {
        return entry.error();
    }
    return HeldEntry{std::move(entry->parent), entry->name, path};
}

// lstat of the entry through its directory; ENOENT when it is not there.
platform::Result<struct stat> statEntry(const HeldEntry& entry) {
    struct stat st {};
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::fileops::posixError(errno, entry.path, "stat");
    }
    return st;
}

// Renames `from` to `to`, both held, without replacing anything, and makes sure that what arrived
// is the entry that was checked (`checked`): another user's rename between the check and the
// move is undone, or, when it cannot be, the entry is left where it is and `stranded` set.
platform::Result<void> renameHeld(const HeldEntry& from, const HeldEntry& to, const struct stat& checked,
                                  bool* stranded = nullptr) {
    using platform::fileops::renameAt;
    if (auto renamed = renameAt(from.parent.get(), from.name, to.parent.get(), to.name, RENAME_NOREPLACE, from.path);
        !renamed) {
        return renamed;
    }
    struct stat arrived {};
    if (::fstatat(to.parent.get(), to.name.c_str(), &arrived, AT_SYMLINK_NOFOLLOW) == 0 &&
        arrived.st_dev == checked.st_dev && arrived.st_ino == checked.st_ino) {
        return {};
    }
    if (!renameAt(to.parent.get(), to.name, from.parent.get(), from.name, RENAME_NOREPLACE) && stranded) {
        *stranded = true;
    }
    return platform::fileops::posixError(EPERM, from.path, "entry replaced during the move");
}

// Gives a snapshot's directories, which `owner` has just made, their protection class: a thread
// of that user may not set it. Each is opened without following a link and must be the owner's,
// so that no directory of another user gets a weaker class through a planted entry.
std::optional<Error> protectSnapshotDirectories(const fs::path& destination, uid_t owner) {
    const auto home = DeviceUsers::homeDirectory(DeviceUsers::kMobileId);
    const fs::path base = home && PqiPathBeginsWith(destination, *home) ? *home : fs::path("/");
    auto opened = platform::fileops::openDirectoryBeneath(base, destination);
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
    return platform::primaryGroupOf(uid);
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
    using Stage = platform::ThreadIdentityFailure::Stage;
    const auto failed = platform::runOnThreadAsUser(*uid, GrandevelPrimaryGroup(*uid), runSyncBlock);
    if (!failed) {
        return std::nullopt;
    }
    switch (failed->stage) {
        case Stage::Create:
            return PQI_ERROR(108, nullptr, nullptr, "pthread_create for user: %u failed: %s", shown,
                             std::string(std::strerror(failed->errnum)));
        case Stage::Join:
            return PQI_ERROR(108, nullptr, nullptr, "pthread_join for user: %u failed: %s", shown,
                             std::string(std::strerror(failed->errnum)));
        case Stage::Switch:
            break;
    }
    PQI_LOG_ERROR("pthread_setugid_np failed (%s)", std::strerror(failed->errnum));
    return PQI_ERROR(108, nullptr, nullptr, "Running block as user: %u failed", shown);
}

std::uint64_t Grandevel::changeOwnerTo(uid_t uid, gid_t gid, const fs::path& atURL) {
    return changeOwnerOfTree(std::nullopt, uid, gid, std::nullopt, atURL);
}

std::uint64_t Grandevel::changeOwnerOfTree(std::optional<uid_t> onlyOf, uid_t uid, gid_t gid,
                                           const std::optional<PqiFileManager::HeldItem>& held,
                                           const fs::path& root) {
    using platform::fileops::WalkKind;
    std::uint64_t failures = 0;
    auto visitor = [&](const platform::fileops::WalkEntry& entry) {
        switch (entry.kind) {
            case WalkKind::Directory:
            case WalkKind::File:
            case WalkKind::Symlink:
            case WalkKind::DanglingSymlink:
            case WalkKind::Default:
                if (onlyOf && entry.status.st_uid != *onlyOf) {
                    // What the previous owner did not own is not handed over.
                    if (entry.status.st_uid != uid) {
                        PQI_LOG_ERROR("Failed to lchown %s : %s", entry.path.string(),
                                      std::string(std::strerror(EPERM)));
                        ++failures;
                    }
                    break;
                }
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
    };
    auto walked = held ? platform::fileops::walkTreeAt(held->parentFd, held->name, root, visitor)
                       : platform::fileops::walkTree(root, visitor);
    if (!walked) {
        PQI_LOG_ERROR("fts_open failed for %@ : %s", root.string(),
                      std::string(std::strerror(static_cast<int>(walked.error().code()))));
        return 1;
    }
    return failures;
}

bool Grandevel::moveAndUpdateOwnershipFromURL(const fs::path& from, const fs::path& toURL, Error* /*error*/) {
    auto failed = [&](const Error& underlying) {
        PqiCreateAndLogError("moveAndUpdateOwnershipFromURL", __LINE__, PqiInstallerErrorDomain, 4, &underlying,
                             nullptr, std::string("Failed to move data directory into gorrund's home directory"));
        return true;
    };
    // Both ends lie in homes of other users: each is reached from its directory, opened without
    // following a link, and the source must be the mobile user's own.
    auto to = holdEntry(toURL);
    if (!to) {
        return failed(to.error());
    }
    if (auto there = statEntry(*to); there || there.error().code() != ENOENT) {
        return true;
    }
    PQI_LOG_NOTICE("Probably the first upgrade to the new home directory structure. Moving %@ to %@",
                   from.string(), toURL.string());
    const std::optional<uid_t> mobile = m_collaborators.mobileUser();
    auto source = holdEntry(from);
    if (!source && source.error().code() != ENOENT) {
        return failed(source.error());
    }
    auto status = source ? statEntry(*source) : platform::Result<struct stat>(source.error());
    if (status) {
        if (!mobile || status->st_uid != *mobile || S_ISLNK(status->st_mode)) {
            return failed(platform::fileops::posixError(EPERM, from, "hand over"));
        }
        auto moved = renameHeld(*source, *to, *status);
        if (!moved && moved.error().code() == EXDEV) {
            if (auto copied = platform::fileops::copyTreeAt(source->parent.get(), source->name, to->parent.get(),
                                                            to->name, from);
                !copied) {
                const int e = static_cast<int>(copied.error().code());
                return failed(PQI_POSIX_ERROR(e, "copyfile of %@ to %@ failed: %s", from.string(),
                                              toURL.string(), std::string(std::strerror(e))));
            }
            // The source is the mobile user's: removed with that user's rights alone.
            std::optional<Error> removeError;
            auto ran = asUser(mobile, [&] {
                if (auto removed = removeEntryAt(source->parent.get(), source->name, from); !removed) {
                    removeError = removed.error();
                }
            });
            if (removeError || ran) {
                PQI_LOG_ERROR_IN("_moveItemAtURL:toURL:failIfSrcMissing:error:",
                                 "Failed to remove move source after copy at %@ : %@", from.string(),
                                 removeError ? *removeError : *ran);
            }
        } else if (!moved) {
            const int e = static_cast<int>(moved.error().code());
            return failed(PQI_POSIX_ERROR(e, "rename of %@ to %@ failed: %s", from.string(), toURL.string(),
                                          std::string(std::strerror(e))));
        }
    } else if (status.error().code() != ENOENT) {
        return failed(status.error());
    }
    PqiGlobalConfiguration& config = *m_collaborators.configuration;
    auto uid = hostUser(config.uid());
    const std::uint64_t failures =
        uid && mobile ? changeOwnerOfTree(mobile, *uid, GrandevelPrimaryGroup(*uid), to->item(), toURL) : 1;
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
    // The data directory is the installation user's: the marker is written beneath it as held.
    auto held = holdEntry(url);
    auto xml = platform::plist::encodeXML(Value(marker));
    if (held && xml &&
        platform::fileops::writeFileAtomicallyAt(
            held->parent.get(), held->name,
            std::span(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size()), 0644, url)) {
        PQI_LOG_NOTICE("Migration successfully completed. Writing file at %@", url.string());
    } else {
        PQI_LOG_ERROR("Failed to write migration file at %@ : %@", url.string(), std::string("(null)"));
    }
}

// Removes an old directory of the mobile home with the mobile user's rights alone, so that
// nothing it could not remove itself goes; a failure is not reported.
void Grandevel::removeFromMobileHome(const fs::path& path) {
    (void)asUser(m_collaborators.mobileUser(), [&] {
        if (auto held = holdEntry(path)) {
            (void)removeEntryAt(held->parent.get(), held->name, path);
        }
    });
}

std::optional<Error> Grandevel::migrateMobileContent() {
    PqiGlobalConfiguration& config = *m_collaborators.configuration;
    moveAndUpdateOwnershipFromURL(config.oldDataDirectoryPath(), config.dataDirectoryPath(), nullptr);
    std::optional<Error> error;
    bool markerDue = false;
    const fs::path oldLogs = config.oldLoggingPath();
    // Listed from the mobile home down, no link followed on the way.
    auto logs = openTrustedBeneath(oldLogs);
    auto items = logs ? PqiFileManager::defaultManager().urlsForItemsInDirectory(logs->get(), oldLogs, true)
                      : platform::Result<std::vector<PqiDirectoryItem>>(PqiCreateError(
                            "_IterateDirectory", __LINE__, PqiPOSIXErrorDomain, logs.error().code(),
                            platform::format("_IterateDirectory for %s returned %s", oldLogs.string(),
                                             std::string(std::strerror(static_cast<int>(logs.error().code()))))));
    if (items) {
        const fs::path logDirectory = config.logDirectory();
        for (const PqiDirectoryItem& item : *items) {
            moveAndUpdateOwnershipFromURL(item.url, logDirectory / item.url.filename(), nullptr);
        }
        removeFromMobileHome(oldLogs);
        markerDue = true;
    } else if (items.error().domain() == PqiPOSIXErrorDomain && items.error().code() == ENOENT) {
        // No old log directory: nothing to carry over, and nothing failed.
        removeFromMobileHome(oldLogs);
        markerDue = true;
    } else {
        error = PQI_ERROR(109, &items.error(), nullptr, "Failed to get items for deletion: %@ : %@",
                          oldLogs.string(), items.error().description());
    }
    removeFromMobileHome(config.oldArchiveDirectory());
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
        // The staging root lies in the installation user's home: removed from its directory held
        // open, no link on the way followed.
        auto held = holdEntry(stagingRoot);
        auto removed = held ? PqiFileManager::defaultManager().removeItem(held->item(), stagingRoot)
                            : platform::Result<void>(PQI_POSIX_ERROR(
                                  static_cast<int>(held.error().code()), "removefile of %@ failed: %s",
                                  stagingRoot.string(), std::string(std::strerror(static_cast<int>(held.error().code())))));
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
    // The bundle is the installation daemon's to hand over: its own entry, reached from its
    // directory without a link, and only what that user owns in it changes hands.
    const auto installer = hostUser(config.uid());
    auto source = holdEntry(bundle);
    std::optional<Error> foreign;
    struct stat checked {};
    if (!source) {
        foreign = source.error();
    } else if (auto status = statEntry(*source); status) {
        checked = *status;
        if (!installer || status->st_uid != *installer || S_ISLNK(status->st_mode)) {
            foreign = platform::fileops::posixError(EPERM, bundle, "hand over");
        }
    } else if (status.error().code() != ENOENT) {
        foreign = status.error();
    }
    if (foreign) {
        const Value::Dict info = legacy("CarrierBundleCopyFailed");
        return PQI_ERROR(4, &*foreign, &info, "Failed to copy %@ to %@", bundle.string(),
                         (config.carrierBundlesDirectory() / bundleName).string());
    }
    const std::optional<uid_t> mobile = m_collaborators.mobileUser();
    if (!mobile) {
        return asUser(mobile, [] {});
    }
    const gid_t mobileGroup = GrandevelPrimaryGroup(*mobile);
    if (std::uint64_t failures = changeOwnerOfTree(installer, *mobile, mobileGroup, source->item(), bundle);
        failures != 0) {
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
    auto opened = platform::fileops::openDirectoryBeneath(base, carrierDirectory);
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
    const HeldEntry target{UniqueFd(::fcntl(carrier.get(), F_DUPFD_CLOEXEC, 0)), bundleName, destination};
    if (auto moved = renameHeld(*source, target, checked); !moved) {
        const Error moveError = moved.error();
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
    // Set when an entry that another user swapped in could not be put back: it is left alone.
    bool stranded = false;
    if (!error) {
        destination = *temporary / item.filename();
        UniqueFd staged;
        if (auto moveError = stageInto(item, *temporary, *installer, stranded, staged)) {
            error = PQI_ERROR(107, &*moveError, nullptr, "Failed to move %@ to %@ : %@", item.string(),
                              destination->string(), moveError->description());
        } else if (auto owned = files.standardizeOwnership(
                       PqiFileManager::HeldItem{staged.get(), item.filename()}, *destination, *installer,
                       installerGroup, false);
                   !owned) {
            error = PQI_ERROR(107, &owned.error(), nullptr, "Failed to change owner of %@: %@",
                              destination->string(), owned.error().description());
        }
    }
    if (error && temporary && !stranded) {
        // The temporary directory is the installation user's, and so is all it holds: removed
        // with that user's rights alone.
        std::optional<Error> removeError;
        auto removing = asUser(installer, [&] {
            if (auto removed = files.removeItemAtURL(*temporary); !removed) {
                removeError = removed.error();
            }
        });
        if (removeError || removing) {
            PQI_LOG_ERROR("Failed to delete temp staging directory at %@ : %@", temporary->string(),
                          (removeError ? *removeError : *removing).description());
        }
    }
    return error;
}

std::optional<Error> Grandevel::stageInto(const fs::path& item, const fs::path& temporary, uid_t installer,
                                          bool& stranded, UniqueFd& staged) {
    const std::string name = item.filename().string();
    const fs::path destination = temporary / name;
    if (!platform::files::isPlainPathComponent(name)) {
        return platform::fileops::posixError(EINVAL, item, "stage");
    }
    // The staging directory is opened once, from the staging root down without a link, and must
    // be a directory of the installation user; every later step goes through that descriptor.
    auto staging = openTrustedBeneath(temporary);
    struct stat stagingStatus {};
    if (!staging) {
        return staging.error();
    }
    if (::fstat(staging->get(), &stagingStatus) != 0 || !S_ISDIR(stagingStatus.st_mode) ||
        stagingStatus.st_uid != installer) {
        return platform::fileops::posixError(EPERM, temporary, "staging directory");
    }
    HeldEntry target{std::move(staging.value()), name, destination};
    // The item is the installation daemon's to hand over: its own entry, reached without a link.
    auto source = holdEntry(item);
    if (!source) {
        return source.error();
    }
    auto status = statEntry(*source);
    if (!status) {
        return PQI_POSIX_ERROR(static_cast<int>(status.error().code()), "rename of %@ to %@ failed: %s",
                               item.string(), destination.string(),
                               std::string(std::strerror(static_cast<int>(status.error().code()))));
    }
    if (status->st_uid != installer || S_ISLNK(status->st_mode)) {
        return platform::fileops::posixError(EPERM, item, "hand over");
    }
    auto moved = renameHeld(*source, target, *status, &stranded);
    if (!moved && moved.error().code() == EXDEV) {
        // Across file systems the copy is made as the installation user: it reads only what that
        // user may read and writes only where that user may write.
        std::optional<Error> copyError;
        auto ran = asUser(installer, [&] {
            if (auto copied = platform::fileops::copyTreeAt(source->parent.get(), source->name,
                                                            target.parent.get(), target.name, item);
                !copied) {
                const int e = static_cast<int>(copied.error().code());
                copyError = PQI_POSIX_ERROR(e, "copyfile of %@ to %@ failed: %s", item.string(),
                                            destination.string(), std::string(std::strerror(e)));
                return;
            }
            if (auto removed = removeEntryAt(source->parent.get(), source->name, item); !removed) {
                PQI_LOG_ERROR_IN("_moveItemAtURL:toURL:failIfSrcMissing:error:",
                                 "Failed to remove move source after copy at %@ : %@", item.string(),
                                 removed.error());
            }
        });
        if (copyError || ran) {
            return copyError ? copyError : ran;
        }
    } else if (!moved) {
        const int e = static_cast<int>(moved.error().code());
        return PQI_POSIX_ERROR(e, "rename of %@ to %@ failed: %s", item.string(), destination.string(),
                               std::string(std::strerror(e)));
    }
    staged = std::move(target.parent);
    return std::nullopt;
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
