#include "installhelper/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installhelper/errors.h"
#include "installhelper/logging.h"
#include "installhelper/utilities.h"
#include "platform/contained_paths.h"
#include "platform/qlm_unique_fd.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
namespace fileops = platform::fileops;
using platform::Error;
using platform::Result;
using platform::Value;
using platform::qlm::UniqueFd;

namespace {

int codeOf(const Error& error) {
    return static_cast<int>(error.code());
}

const char* errnoText(int errnum) {
    return std::strerror(errnum);
}

// A POSIX record with no info, as an underlying error.
Error bareError(int errnum) {
    return Error(PqiPOSIXErrorDomain, errnum);
}

// Opens an item itself for its protection class: a final link is refused, a FIFO never blocks.
int openItemNoFollow(const fs::path& url) {
    return ::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

PqiFileManager& PqiFileManager::defaultManager() {
    static PqiFileManager* shared = new PqiFileManager();
    return *shared;
}

Result<void> PqiFileManager::removeItemAtURL(const fs::path& url) {
    if (url.empty()) {
        return PQI_POSIX_ERROR(EFAULT, "nil url passed to -removeItemAtURL:error:");
    }
    return removeItem(std::nullopt, url);
}

Result<void> PqiFileManager::removeItem(std::optional<HeldItem> held, const fs::path& url) {
    const char* function = "_removefile_error_callback";
    int context = 0;
    auto onError = [&](int, const std::string&, const fs::path& item, int errnum) {
        if (errnum != ENOENT) {
            PQI_LOG_ERROR_IN(function, "removefile hit error for %s : %s", item.string(), errnoText(errnum));
        }
        if (context == 0) {
            context = errnum;
        }
    };
    auto removed = held ? fileops::removeTreeAt(held->parentFd, held->name, url, onError)
                        : fileops::removeTree(url, onError);
    if (!removed.ok() && codeOf(removed.error()) != ENOENT) {
        const int e = codeOf(removed.error());
        return PQI_POSIX_ERROR(e, "removefile of %@ failed: %s", url.string(), errnoText(e));
    }
    if (context != 0 && context != ENOENT) {
        return PQI_POSIX_ERROR(context, "removefile of %@ failed: %s", url.string(), errnoText(context));
    }
    return {};
}

Result<void> PqiFileManager::createDirectoryAtURL(const fs::path& url, bool withIntermediateDirectories,
                                                  mode_t mode, std::int32_t protectionClass) {
    if (withIntermediateDirectories) {
        auto made = fileops::makePathWithModeByPath(url, mode);
        if (!made.ok() && codeOf(made.error()) != EEXIST) {
            const int e = codeOf(made.error());
            return PQI_POSIX_ERROR(e, "mkpath_np of %@ failed: %s", url.string(), errnoText(e));
        }
    } else {
        auto made = fileops::makeDirectoryWithModeByPath(url, mode);
        if (!made.ok() && codeOf(made.error()) != EEXIST) {
            const int e = codeOf(made.error());
            return PQI_POSIX_ERROR(e, "mkdir of %@ failed: %s", url.string(), errnoText(e));
        }
    }
    if (protectionClass == -1) {
        return {};
    }
    auto dir = fileops::openDirectoryNoFollow(url);
    if (!dir.ok()) {
        const int e = codeOf(dir.error());
        return PQI_POSIX_ERROR(e, "opendir of %@ failed: %s", url.string(), errnoText(e));
    }
    if (auto set = fileops::setProtectionClass(dir->get(), protectionClass); !set.ok()) {
        const int e = codeOf(set.error());
        return PQI_POSIX_ERROR(e, "Failed to setclass(%d) on directory %@: %s", protectionClass, url.string(),
                               errnoText(e));
    }
    return {};
}

Result<fs::path> PqiFileManager::createTemporaryDirectoryInDirectoryURL(const fs::path& dir) {
    const fs::path templatePath = dir / "temp.XXXXXX";
    auto made = fileops::makeTemporaryDirectoryByPath(dir, "temp.XXXXXX");
    if (!made.ok()) {
        const Error underlying = bareError(codeOf(made.error()));
        Value::Dict info{{PqiPathArgumentErrorKey, Value(templatePath.string())}};
        return PQI_ERROR(4, &underlying, &info, "Failed to create temp dir at path %s",
                         templatePath.string());
    }
    return *made;
}

Result<void> PqiFileManager::copyItemAtURL(const fs::path& from, const fs::path& to) {
    return copyItem(from, to, true);
}

Result<void> PqiFileManager::copyItemIfExistsAtURL(const fs::path& from, const fs::path& to) {
    return copyItem(from, to, false);
}

Result<void> PqiFileManager::moveItemAtURL(const fs::path& from, const fs::path& to) {
    return moveItem(from, to, true);
}

Result<void> PqiFileManager::moveItemIfExistsAtURL(const fs::path& from, const fs::path& to) {
    return moveItem(from, to, false);
}

Result<void> PqiFileManager::copyItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing) {
    return fileops::copyItem(from, to, failIfSrcMissing, [](int errnum, std::string message) {
        return PqiCreateError("_copyItemAtURL:toURL:failIfSrcMissing:error:", __LINE__, PqiPOSIXErrorDomain,
                              errnum, std::move(message));
    });
}

Result<void> PqiFileManager::moveItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing) {
    return fileops::moveItem(
        from, to, failIfSrcMissing, [this](const fs::path& source) { return removeItemAtURL(source); },
        [&from](const Error& error) {
            PQI_LOG_ERROR_IN("_moveItemAtURL:toURL:failIfSrcMissing:error:",
                             "Failed to remove move source after copy at %@ : %@", from.string(), error);
        },
        [](int errnum, std::string message) {
            return PqiCreateError("_moveItemAtURL:toURL:failIfSrcMissing:error:", __LINE__,
                                  PqiPOSIXErrorDomain, errnum, std::move(message));
        });
}

Result<void> PqiFileManager::traverseDirectory(const fs::path& root, const TraversalBlock& block) {
    return traverseDirectory(std::nullopt, root, block);
}

Result<void> PqiFileManager::traverseDirectory(std::optional<HeldItem> held, const fs::path& root,
                                               const TraversalBlock& block) {
    std::optional<Error> failure;
    const char* function = "_traverseDirectory";
    auto visitor = [&](const fileops::WalkEntry& entry) {
        if (entry.kind == fileops::WalkKind::Error || entry.kind == fileops::WalkKind::StatFailed) {
            failure = PqiCreateError(
                function, __LINE__, PqiPOSIXErrorDomain, entry.errnum,
                platform::format("Error for path %s: %s", root.string(), errnoText(entry.errnum)));
            return false;
        }
        std::optional<Error> error;
        if (!block(entry, error)) {
            failure = error ? *error
                            : PqiCreateError(function, __LINE__, PqiInstallerErrorDomain, 0, "walk stopped");
            return false;
        }
        return true;
    };
    auto walked = held ? fileops::walkTreeAt(held->parentFd, held->name, root, visitor)
                       : fileops::walkTree(root, visitor);
    if (!walked.ok()) {
        const int e = codeOf(walked.error());
        return PQI_POSIX_ERROR(e, "fts_open failed for %s with error %s", root.string(), errnoText(e));
    }
    if (failure) {
        return *failure;
    }
    return {};
}

Result<void> PqiFileManager::standardizeOwnershipAtURL(const fs::path& root, uid_t uid, gid_t gid,
                                                       bool validateSymlinks) {
    return standardizeOwnership(std::nullopt, root, uid, gid, validateSymlinks);
}

Result<void> PqiFileManager::standardizeOwnership(std::optional<HeldItem> held, const fs::path& root, uid_t uid,
                                                  gid_t gid, bool validateSymlinks) {
    const char* function = "standardizeOwnershipAtURL";
    return traverseDirectory(held, root, [&](const fileops::WalkEntry& entry, std::optional<Error>& error) {
        if (entry.kind == fileops::WalkKind::DirectoryPost) {
            return true;  // done on the way in
        }
        const std::string path = entry.path.string();
        if (entry.status.st_uid != uid || entry.status.st_gid != gid) {
            if (auto changed = fileops::changeOwnerAt(entry.parentFd, entry.name, uid, gid); !changed.ok()) {
                PQI_LOG_ERROR_IN(function, "Could not chown %s: %s", path,
                                 errnoText(codeOf(changed.error())));
            }
        }
        const bool isLink = S_ISLNK(entry.status.st_mode);
        if (validateSymlinks && isLink && !realPathForURL(entry.path, root)) {
            Value::Dict info{{PqiLegacyErrorStringKey, Value(70)}};
            error = PqiCreateAndLogError(function, __LINE__, PqiInstallerErrorDomain, 70, nullptr, &info,
                                         platform::format("invalid symlink at %s", path));
            return false;
        }
        const mode_t wanted = S_ISDIR(entry.status.st_mode) ? 0755 : 0644;
        // A link's bits are always 0777 on Linux and cannot be changed here: leave it alone.
        if (!isLink && (entry.status.st_mode & 07777) != wanted) {
            if (auto changed = fileops::changeModeAt(entry.parentFd, entry.name, wanted); !changed.ok()) {
                PQI_LOG_ERROR_IN(function, "Could not chmod %s: %s", path,
                                 errnoText(codeOf(changed.error())));
            }
        } else if (isLink) {
            (void)fileops::changeModeAt(entry.parentFd, entry.name, wanted);
        }
        return true;
    });
}

Result<std::vector<PqiDirectoryItem>> PqiFileManager::urlsForItemsInDirectoryAtURL(const fs::path& dir,
                                                                                   bool ignoringSymlinks) {
    auto fd = fileops::openDirectoryNoFollow(dir);
    if (!fd.ok()) {
        const int e = codeOf(fd.error());
        return PqiCreateError("_IterateDirectory", __LINE__, PqiPOSIXErrorDomain, e,
                              platform::format("_IterateDirectory for %s returned %s", dir.string(), errnoText(e)));
    }
    return urlsForItemsInDirectory(fd->get(), dir, ignoringSymlinks);
}

Result<std::vector<PqiDirectoryItem>> PqiFileManager::urlsForItemsInDirectory(int dirFd, const fs::path& dir,
                                                                              bool ignoringSymlinks) {
    const char* function = "_IterateDirectory";
    const std::string path = dir.string();
    // Reads through a descriptor of its own, so that the caller's keeps its position.
    UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) {
        const int e = errno;
        return PqiCreateError(function, __LINE__, PqiPOSIXErrorDomain, e,
                              platform::format("_IterateDirectory for %s returned %s", path, errnoText(e)));
    }
    const UniqueFd* fd = &own;
    std::vector<PqiDirectoryItem> items;
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
        auto n = fileops::readDirectoryEntries(fd->get(), buffer);
        if (!n.ok()) {
            const int e = codeOf(n.error());
            return PqiCreateError(
                function, __LINE__, PqiPOSIXErrorDomain, e,
                platform::format("_IterateDirectory for %s returned %s", path, errnoText(e)));
        }
        if (*n == 0) {
            break;
        }
        fileops::forEachDirectoryEntry(
            std::span<const std::uint8_t>(buffer.data(), *n), [&](const fileops::DirectoryEntry& entry) {
                if (entry.name == "." || entry.name == "..") {
                    return;
                }
                const std::string name(entry.name);
                unsigned char type = entry.type;
                if (type == DT_UNKNOWN) {
                    auto status = fileops::statusAt(fd->get(), name);
                    if (status.ok()) {
                        if (S_ISDIR(status->mode)) {
                            type = DT_DIR;
                        } else if (S_ISLNK(status->mode)) {
                            type = DT_LNK;
                        } else if (S_ISREG(status->mode)) {
                            type = DT_REG;
                        }
                    }
                }
                if (ignoringSymlinks && type == DT_LNK) {
                    PQI_LOG_NOTICE_IN(function, "Ignoring symlink at %s/%s", path, name);
                    return;
                }
                items.push_back({dir / name, type == DT_DIR});
            });
    }
    return items;
}

Result<void> PqiFileManager::createSymbolicLinkAtURL(const fs::path& link, const fs::path& destination) {
    if (::symlink(destination.c_str(), link.c_str()) != 0) {
        const int e = errno;
        return PQI_POSIX_ERROR(e, "Could not create symlink containing %s at %s: %s", destination.string(),
                               link.string(), errnoText(e));
    }
    return {};
}

Result<fs::path> PqiFileManager::destinationOfSymbolicLinkAtURL(const fs::path& link) {
    char buffer[1024];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0) {
        const int e = errno;
        return PQI_POSIX_ERROR(e, "Could not readlink %s : %s", link.string(), errnoText(e));
    }
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

bool PqiFileManager::itemExistsAtURL(const fs::path& url) {
    struct stat st {};
    if (::lstat(url.c_str(), &st) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        PQI_LOG_ERROR("Failed to determine if %@ exists: %s", url.string(), errnoText(errno));
    }
    return false;
}

bool PqiFileManager::itemDoesNotExistAtURL(const fs::path& url) {
    struct stat st {};
    if (::lstat(url.c_str(), &st) == 0) {
        return false;
    }
    if (errno == ENOENT) {
        return true;
    }
    PQI_LOG_ERROR("Failed to determine if %@ exists: %s", url.string(), errnoText(errno));
    return false;
}

Result<std::int32_t> PqiFileManager::dataProtectionClassOfItemAtURL(const fs::path& url) {
    UniqueFd fd(openItemNoFollow(url));
    if (!fd) {
        const int e = errno;
        return PQI_POSIX_ERROR(e, "Failed to open %s : %s", url.string(), errnoText(e));
    }
    auto protectionClass = fileops::protectionClass(fd.get());
    if (!protectionClass.ok()) {
        const int e = codeOf(protectionClass.error());
        return PQI_POSIX_ERROR(e, "Failed to getclass of file %s: %s", url.string(), errnoText(e));
    }
    return *protectionClass;
}

Result<void> PqiFileManager::setDataProtectionClassOfItemAtURL(
    const fs::path& url, std::int32_t protectionClass, const std::function<bool(std::int32_t)>& predicate) {
    UniqueFd fd(openItemNoFollow(url));
    if (!fd) {
        const int e = errno;
        return PQI_POSIX_ERROR(e, "Failed to open %s : %s", url.string(), errnoText(e));
    }
    if (predicate) {
        auto current = fileops::protectionClass(fd.get());
        if (!current.ok()) {
            const int e = codeOf(current.error());
            return PQI_POSIX_ERROR(e, "Failed to getclass of file %s: %s", url.string(), errnoText(e));
        }
        if (!predicate(*current)) {
            return {};
        }
    }
    if (auto set = fileops::setProtectionClass(fd.get(), protectionClass); !set.ok()) {
        const int e = codeOf(set.error());
        return PQI_POSIX_ERROR(e, "Failed to setclass(%d) on file %s: %s", protectionClass, url.string(),
                               errnoText(e));
    }
    return {};
}

bool PqiFileManager::validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                                     std::uint32_t* endingDepth) {
    return fileops::validateSymlink(path, startingDepth, endingDepth);
}

std::optional<fs::path> PqiFileManager::realPathForURL(const fs::path& item, const fs::path& base) {
    return fileops::realPathIfChildOf(item, base, PqiLogPathLine);
}

Result<void> PqiFileManager::markBundleAsPlaceholder(const fs::path& bundle) {
    const std::uint32_t one = 1;
    auto set = fileops::setItemAttributeByPath(bundle, kPqiPlaceholderAttributeName,
                                         std::span(reinterpret_cast<const std::uint8_t*>(&one), sizeof one));
    if (!set.ok()) {
        const int e = codeOf(set.error());
        const Error underlying = bareError(e);
        return PQI_ERROR(4, &underlying, nullptr, "Could't set placeholder EA on \"%s\": %s", bundle.string(),
                         errnoText(e));
    }
    return {};
}

bool PqiFileManager::bundleAtURLIsPlaceholder(const fs::path& bundle) {
    auto value = fileops::itemAttribute(bundle, kPqiPlaceholderAttributeName, sizeof(std::uint32_t));
    return value.ok() && value->size() == sizeof(std::uint32_t);
}

Result<void> PqiFileManager::setInstallType(std::uint64_t installType, const fs::path& bundle) {
    auto set = fileops::setItemAttributeByPath(
        bundle, kPqiInstallTypeAttributeName,
        std::span(reinterpret_cast<const std::uint8_t*>(&installType), sizeof installType));
    if (!set.ok()) {
        const int e = codeOf(set.error());
        const Error underlying = bareError(e);
        return PQI_ERROR(4, &underlying, nullptr, "Could't set installType EA on \"%s\": %s", bundle.string(),
                         errnoText(e));
    }
    return {};
}

Result<std::uint64_t> PqiFileManager::installTypeForBundle(const fs::path& bundle) {
    auto value = fileops::itemAttribute(bundle, kPqiInstallTypeAttributeName, sizeof(std::uint64_t));
    if (!value.ok()) {
        const int e = codeOf(value.error());
        if (e == ENODATA) {
            return std::uint64_t{0};
        }
        const Error underlying = bareError(e);
        return PQI_ERROR(4, &underlying, nullptr, "Couldn't get installType EA from \"%s\": %s",
                         bundle.string(), errnoText(e));
    }
    if (value->size() != sizeof(std::uint64_t)) {
        return PQI_ERROR(4, nullptr, nullptr, "getxattr for installType EA on %s returned %zd (expected %zu)",
                         bundle.string(), static_cast<ssize_t>(value->size()), sizeof(std::uint64_t));
    }
    std::uint64_t installType = 0;
    std::memcpy(&installType, value->data(), sizeof installType);
    return installType;
}

Result<void> PqiFileManager::captureStoreDataFromDirectory(const fs::path& from, const fs::path& to,
                                                           bool doCopy, bool failureIsFatal) {
    static const std::pair<const char*, const char*> kItems[] = {
        {"Manifest.plist", "ManifestCaptureFailed"},
        {"jorvelArtwork", "jorvelArtworkCaptureFailed"},
        {"jorvelMetadata.plist", "jorvelMetadataCaptureFailed"},
        {"GeoJSON", "GeoJSONCaptureFailed"},
    };
    for (const auto& [name, tag] : kItems) {
        const fs::path source = from / name;
        const fs::path destination = to / name;
        auto done =
            doCopy ? copyItemIfExistsAtURL(source, destination) : moveItemIfExistsAtURL(source, destination);
        if (done.ok()) {
            continue;
        }
        Value::Dict info{{PqiLegacyErrorStringKey, Value(tag)}};
        Error error = doCopy ? PQI_ERROR(24, &done.error(), &info, "Failed to copy %@ to %@", source.string(),
                                         destination.string())
                             : PQI_ERROR(24, &done.error(), &info, "Failed to move %@ to %@", source.string(),
                                         destination.string());
        if (failureIsFatal) {
            return error;
        }
    }
    return {};
}

std::uint64_t PqiFileManager::diskUsageForURL(const fs::path& url) {
    return fileops::diskUsage(url, PqiLogPathLine);
}

}  // namespace svx::installhelper
