/*
 * Decides whether a path really lies inside a base directory, adds up the bytes a tree occupies,
 * and copies or moves items between directories held open. The containment check goes from tests
 * on the text to tests on resolved paths, because text alone cannot show where links on the way
 * lead. Copy and move open both parent directories first and hand those descriptors to each later
 * step, including the fallback from rename to copy. The examining routines explain refusals
 * through the caller's log sink, while copy and move return errors built by the caller's factory.
 */
#include "platform/contained_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <vector>

#include "platform/file_operations.h"
#include "platform/format.h"

namespace svx::platform::fileops {

namespace fs = std::filesystem;

namespace {

const char* errnoText(int errnum) {
    return std::strerror(errnum);
}

int codeOf(const Error& error) {
    return static_cast<int>(error.code());
}

// Splits at "/", dropping empty pieces but keeping a leading "/" as a part of its own: "/a//b/"
// gives "/", "a", "b". The root alone therefore gives one part, which is why callers treat a size
// of one or less as nothing to work with.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') {
        out.emplace_back("/");
    }
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > pos) {
            out.emplace_back(path.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

// Joins the parts in [from, to). An empty range gives an empty path, which
// realPathWhatExistsInPath relies on to tell that no tail is missing.
fs::path join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    fs::path out;
    for (std::size_t i = from; i < to; ++i) {
        out /= parts[i];
    }
    return out;
}

// Needs the slash after the prefix: "/private/var/x" becomes "/var/x", while "/private" alone and
// "/privateer/x" stay as they are.
std::string stripPrivate(std::string path) {
    if (path.rfind("/private/", 0) == 0) {
        path.erase(0, std::strlen("/private"));
    }
    return path;
}

// Expands to a call of whatever is named `log` where it is used, so each function using it needs a
// PathLogSink parameter of that name.
#define PATH_LOG(level, function, fmt, ...) \
    log(::svx::platform::LogLevel::level, function, ::svx::platform::format(fmt __VA_OPT__(, ) __VA_ARGS__))

// Shortens the path from the end until a prefix resolves. For "/a/b/c/d" where only "/a/b" exists
// and its real path is "/r/b", the prefixes of five and four parts fail, the one of three
// succeeds, and the result is "/r/b/c/d". The root alone is never tried, so "/missing/x" gives
// nothing.
std::optional<fs::path> realPathWhatExistsInPath(const std::string& path, const PathLogSink& log) {
    const auto parts = components(path);
    if (parts.size() <= 1) {
        return std::nullopt;
    }
    for (std::size_t n = parts.size(); n >= 2; --n) {
        const fs::path prefix = join(parts, 0, n);
        struct stat st {};
        // Prefixes that lstat cannot find are passed over quietly; without this test each of them
        // would write an error line in realPathAllowingMissing.
        if (::lstat(prefix.c_str(), &st) != 0) {
            continue;
        }
        // False here keeps the two functions from calling each other without end.
        auto real = realPathAllowingMissing(prefix, false, log);
        if (!real) {
            continue;
        }
        const fs::path rest = join(parts, n, parts.size());
        PATH_LOG(Debug, "_realPathWhatExistsInPath", "Realpathed %@ ; appending non-existing components %@",
                 real->string(), rest.string());
        // Appending an empty path would add a trailing slash to the result.
        return rest.empty() ? *real : *real / rest;
    }
    return std::nullopt;
}

}  // namespace

// Compares whole components, so names such as "a..b" or "..." do not count, while a ".." at the
// very end does.
bool containsDotDotComponent(std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(pos, end - pos) == "..") {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

bool validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                     std::uint32_t* endingDepth) {
    if (!path) {
        return false;
    }
    // Signed and wider than the parameter, so that stepping below a start of 0 gives -1 and not a
    // huge positive depth.
    std::int64_t depth = startingDepth;
    std::size_t pos = 0;
    const std::string_view p = *path;
    while (pos <= p.size()) {
        std::size_t end = p.find('/', pos);
        if (end == std::string_view::npos) {
            end = p.size();
        }
        const std::string_view component = p.substr(pos, end - pos);
        if (component == "..") {
            // Tested at each step, not only at the end: from depth 2, "a/../b" goes 3, 2, 3 and
            // passes, while "../a" drops to 1 and fails although it would finish at 2 again.
            if (--depth < static_cast<std::int64_t>(startingDepth)) {
                return false;
            }
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        pos = end + 1;
    }
    if (endingDepth) {
        *endingDepth = static_cast<std::uint32_t>(depth);
    }
    return true;
}

std::optional<fs::path> realPathAllowingMissing(const fs::path& url, bool allowNonExistent,
                                                const PathLogSink& log) {
    auto real = fileops::realPath(url);
    if (real.ok()) {
        return *real;
    }
    const int e = codeOf(real.error());
    // Only ENOENT means that something is merely missing. Any other error, such as EACCES or
    // ELOOP, is a failure even when missing components are allowed.
    if (e == ENOENT && allowNonExistent) {
        return realPathWhatExistsInPath(url.string(), log);
    }
    PATH_LOG(Error, "_realPathForURL:allowNonExistentPathComponents:", "Failed to realpath %s : %s at %s",
             url.string(), errnoText(e), url.string());
    return std::nullopt;
}

// Each test can only refuse; an item is accepted by passing them all. What comes back is the
// resolved path and not the text that was passed in. An item that names the base directory itself
// is accepted too, since equal component counts pass.
std::optional<fs::path> realPathIfChildOf(const fs::path& itemURL, const fs::path& baseURL,
                                          const PathLogSink& log) {
    const char* function = "realPathForURL:ifChildOfURL:";
    if (itemURL.empty() || baseURL.empty()) {
        PATH_LOG(Error, function, "The base path %@ and/or suspicious path %@ were nil", baseURL.string(),
                 itemURL.string());
        return std::nullopt;
    }
    // Both sides lose the prefix, so an item "/private/var/b/f" still matches a base given as
    // "/var/b".
    const std::string base = stripPrivate(baseURL.string());
    const std::string item = stripPrivate(itemURL.string());
    if (item.rfind(base, 0) != 0) {
        PATH_LOG(Error, function, "supiscious path %@ does not contain base path %@ as a prefix", item, base);
        return std::nullopt;
    }
    if (containsDotDotComponent(item)) {
        PATH_LOG(Error, function, "The suspicious path %@ contains '..' paths, which are invalid", item);
        return std::nullopt;
    }
    char content[1024];
    // This call also serves as the test for a link. EINVAL says the item is no link and ENOENT
    // that it is not there yet; both go on to the comparison of real paths, and other errors
    // refuse the item. The text comes back without a null byte, so its length must be used.
    const ssize_t length = ::readlink(item.c_str(), content, sizeof content);
    if (length >= 0) {
        const std::string link(content, static_cast<std::size_t>(length));
        if (!link.empty() && link.front() == '/') {
            PATH_LOG(Error, function, "Rejecting %@ -> %s, as absolute symlinks are not allowed", item, link);
            return std::nullopt;
        }
        std::uint32_t baseDepth = 0;
        // Starting from 0, the ending depth is the number of named components in the base: 2 for
        // "/a/b".
        if (!validateSymlink(std::string_view(base), 0, &baseDepth)) {
            PATH_LOG(Error, function, "Failed to retrieve depth of %@", base);
            return std::nullopt;
        }
        // The link's target as seen from the base: the directory that holds the link, then the text.
        std::string relative = item.substr(base.size());
        const std::size_t slash = relative.rfind('/');
        relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        // With base "/a/b" and link "/a/b/c/l", the directory part is "/c". The text "../x" gives
        // "/c/../x", whose depth runs 3, 2, 3 and passes; "../../x" runs 3, 2, 1, falls below the
        // base's 2 and is refused.
        const std::string target = relative + "/" + link;
        if (!validateSymlink(std::string_view(target), baseDepth, nullptr)) {
            PATH_LOG(Error, function, "Rejecting %@ -> %@, as it is points outside or to the base %@", item,
                     target, base);
            return std::nullopt;
        }
    } else if (errno != EINVAL && errno != ENOENT) {
        PATH_LOG(Error, function, "Readlink failed: %s", errnoText(errno));
        return std::nullopt;
    }
    // The base has to exist in full, while the item below may end in components that do not exist
    // yet.
    auto realBase = realPathAllowingMissing(base, false, log);
    if (!realBase) {
        PATH_LOG(Error, function, "Failed to retrieve realpath for base path %@ ", base);
        return std::nullopt;
    }
    auto realItem = realPathAllowingMissing(item, true, log);
    if (!realItem) {
        PATH_LOG(Error, function, "Failed to retrieve realpath for suspicious path %@", item);
        return std::nullopt;
    }
    // A validated link too is held to the real base by components: its text stays inside the base
    // only as a string, while a sibling named like the base ("/a/bc" for "/a/b") or a link it
    // leads to may point anywhere.
    const auto baseParts = components(realBase->string());
    const auto itemParts = components(realItem->string());
    // Also refuses a base whose real path is the root, since that has the single part "/".
    if (baseParts.size() <= 1 || itemParts.size() <= 1) {
        PATH_LOG(Error, function,
                 "Rejecting %@ with base %@ because real component counts don't make sense (reals %@ ; %@)",
                 item, base, realItem->string(), realBase->string());
        return std::nullopt;
    }
    // Index of the first part to compare. Resolving may bring back the "private" that stripPrivate
    // removed, and perhaps on one side only, so it is skipped along with the "/": "/private/var/b"
    // is compared from "var", and so is "/var/b".
    const auto firstReal = [](const std::vector<std::string>& parts) -> std::size_t {
        return parts.size() > 1 && parts[1] == "private" ? 2 : 1;
    };
    const std::size_t b0 = firstReal(baseParts);
    const std::size_t i0 = firstReal(itemParts);
    // Must come before the loop below, which indexes the item's parts by the base's count and has
    // no bound of its own for them.
    if (baseParts.size() - b0 > itemParts.size() - i0) {
        PATH_LOG(
            Error, function,
            "Rejecting %@ with base %@ because base component count is greater than child component count "
            "(reals %@ ; %@)",
            item, base, realItem->string(), realBase->string());
        return std::nullopt;
    }
    // For base "/a/b" and item "/a/bc/f", "a" matches, then "b" differs from "bc" and the item is
    // refused, although it passed the prefix test on the text.
    for (std::size_t i = 0; b0 + i < baseParts.size(); ++i) {
        if (baseParts[b0 + i] != itemParts[i0 + i]) {
            PATH_LOG(Error, function,
                     "Rejecting %@ with base %@ (reals %@ ; %@) because components diverge at %@ != %@", item,
                     base, realItem->string(), realBase->string(), baseParts[b0 + i], itemParts[i0 + i]);
            return std::nullopt;
        }
    }
    return realItem;
}

std::uint64_t diskUsage(const fs::path& url, const PathLogSink& log) {
    const char* function = "diskUsageForURL:";
    if (url.empty()) {
        PATH_LOG(Error, function, "Failed to get path to url %@", url.string());
        return 0;
    }
    // Each directory with the device and file id it had when its parent listed it: one that was
    // swapped for another (or a link to one) meanwhile, or lies on another device, is not entered.
    struct Pending {
        fs::path dir;
        // Unset for the root alone, which no parent listing has described.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    };
    std::deque<Pending> work{Pending{url, std::nullopt}};
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // device and file id of linked files
    std::vector<std::uint8_t> buffer(32768);
    std::uint64_t total = 0;
    std::optional<std::uint64_t> rootDevice;
    while (!work.empty()) {
        // Taken out of the queue before pop_front, so that `dir` refers to this local object. The
        // entry callback below adds to the queue while `dir` is still in use.
        const Pending pending = std::move(work.front());
        const fs::path& dir = pending.dir;
        work.pop_front();
        auto fd = openDirectoryNoFollow(dir);
        if (!fd.ok()) {
            PATH_LOG(Error, function, "Failed to open directory %@ : %s", dir.string(),
                     errnoText(codeOf(fd.error())));
            continue;
        }
        auto opened = statusAt(fd->get(), "");
        if (!opened.ok() ||
            (pending.identity && *pending.identity != std::pair(opened->device, opened->inode))) {
            PATH_LOG(Error, function, "Directory %@ changed while it was counted", dir.string());
            continue;
        }
        // The first directory taken is the root. If it cannot be opened or examined the queue is
        // already empty and the total stays 0, so the callback never sees rootDevice unset.
        if (!rootDevice) {
            rootDevice = opened->device;
        }
        // Runs on across all the batches of one directory, leaving out "." and "..", and serves
        // only to name an entry in the log lines.
        std::uint64_t index = 0;
        for (;;) {
            // Each call refills the same buffer, so a batch has to be fully handled before the
            // next read. An error ends this directory only: what was added from its earlier
            // batches stays in the total.
            auto n = readDirectoryEntries(fd->get(), buffer);
            if (!n.ok()) {
                PATH_LOG(Error, function, "getattrlistbulk on entry %llu in %@ returned error %s",
                         static_cast<unsigned long long>(index), dir.string(), errnoText(codeOf(n.error())));
                break;
            }
            if (*n == 0) {
                break;
            }
            forEachDirectoryEntry(
                std::span<const std::uint8_t>(buffer.data(), *n), [&](const DirectoryEntry& entry) {
                    if (entry.name == "." || entry.name == "..") {
                        return;
                    }
                    const std::uint64_t entryIndex = index++;
                    const std::string name(entry.name);
                    auto status = statusAt(fd->get(), name);
                    if (!status.ok()) {
                        PATH_LOG(Error, function, "Got error %s while processing entry %llu in %@",
                                 errnoText(codeOf(status.error())),
                                 static_cast<unsigned long long>(entryIndex), dir.string());
                        return;
                    }
                    if (S_ISDIR(status->mode)) {
                        // Directories on another device are not queued, so a file system mounted
                        // below the root is not walked.
                        if (status->device == *rootDevice) {
                            work.push_back(Pending{dir / name, std::pair(status->device, status->inode)});
                        }
                        return;
                    }
                    // A file with one link cannot turn up under a second name, so it need not be
                    // remembered. Others are added the first time their device and file id are
                    // seen: 4096 bytes with three names in the tree add 4096, not 12288. Names
                    // outside the tree do not reduce that amount.
                    if (status->linkCount == 1) {
                        total += status->allocatedBytes;
                        return;
                    }
                    if (!seen.insert({status->device, status->inode}).second) {
                        PATH_LOG(Debug, function, "Skipping hardlinked file at %@/%s", dir.string(), name);
                        return;
                    }
                    total += status->allocatedBytes;
                });
        }
    }
    return total;
}

namespace {

// For the if-exists forms: success doing nothing when the source is missing, the examination's
// failure, or nothing when the source is there to work on.
std::optional<Result<void>> outcomeForMissingSource(const fs::path& from, const PosixErrorFactory& error) {
    int e = 0;
    // ENOENT counts as a missing source whether it comes from reaching the parent or from
    // examining the entry. The entry itself is not followed, so a link whose target is gone is
    // still a source to work on.
    if (auto entry = openParentByTrustedPart(from); !entry.ok()) {
        e = codeOf(entry.error());
    } else if (struct stat st {}; ::fstatat(entry->parent.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e = errno;
    } else {
        return std::nullopt;
    }
    if (e == ENOENT) {
        return Result<void>();
    }
    return Result<void>(error(e, format("stat of %@ failed: %s", from.string(), errnoText(e))));
}

// The directories that hold the source and the destination, each reached from its trusted part
// without a link: whatever their owners do meanwhile, the work stays where the paths say.
struct MoveEnds {
    EntryBeneath from;
    EntryBeneath to;
};
// Returns the plain error of whichever end fails, the source being tried first. The callers put it
// into their own wording, "copyfile" or "rename".
Result<MoveEnds> openEnds(const fs::path& from, const fs::path& to) {
    auto source = openParentByTrustedPart(from);
    if (!source.ok()) {
        return source.error();
    }
    auto target = openParentByTrustedPart(to);
    if (!target.ok()) {
        return target.error();
    }
    return MoveEnds{std::move(*source), std::move(*target)};
}

Result<void> copyBetween(MoveEnds& ends, const fs::path& from, const fs::path& to, const PosixErrorFactory& error) {
    struct stat st {};
    // Has to be asked before the copy starts: afterwards, a partial result could not be told from
    // an item that was there already.
    const bool existed = ::fstatat(ends.to.parent.get(), ends.to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    auto copied = copyTreeAt(ends.from.parent.get(), ends.from.name, ends.to.parent.get(), ends.to.name, from);
    if (copied.ok()) {
        return {};
    }
    // A destination that existed beforehand is not removed after a failure, because it is not
    // solely this copy's work.
    if (!existed) {
        // Never half a copy: what this copy made goes again.
        (void)removeTreeAt(ends.to.parent.get(), ends.to.name, to, {});
    }
    // Reports why the copy failed; the outcome of the cleanup is dropped so that it cannot hide
    // that reason.
    const int e = codeOf(copied.error());
    return error(e, format("copyfile of %@ to %@ failed: %s", from.string(), to.string(), errnoText(e)));
}

}  // namespace

Result<void> copyItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing,
                      const PosixErrorFactory& error) {
    // With failIfSrcMissing set, the check is left out and a missing source shows up as an
    // ordinary failure of the steps below.
    if (!failIfSrcMissing) {
        if (auto outcome = outcomeForMissingSource(from, error)) {
            return *outcome;
        }
    }
    auto ends = openEnds(from, to);
    if (!ends.ok()) {
        const int e = codeOf(ends.error());
        return error(e, format("copyfile of %@ to %@ failed: %s", from.string(), to.string(), errnoText(e)));
    }
    return copyBetween(*ends, from, to, error);
}

Result<void> moveItem(const fs::path& from, const fs::path& to, bool failIfSrcMissing,
                      const std::function<Result<void>(const fs::path&)>& removeSource,
                      const std::function<void(const Error&)>& sourceNotRemoved,
                      const PosixErrorFactory& error) {
    if (!failIfSrcMissing) {
        if (auto outcome = outcomeForMissingSource(from, error)) {
            return *outcome;
        }
    }
    // Opened once for both attempts, so that a copy after a failed rename works on the same two
    // directories.
    auto ends = openEnds(from, to);
    if (!ends.ok()) {
        const int e = codeOf(ends.error());
        return error(e, format("rename of %@ to %@ failed: %s", from.string(), to.string(), errnoText(e)));
    }
    auto renamed = renameAt(ends->from.parent.get(), ends->from.name, ends->to.parent.get(), ends->to.name, 0, from);
    if (renamed.ok()) {
        return {};
    }
    const int e = codeOf(renamed.error());
    // EXDEV says only that the two ends lie on different file systems, which copying can overcome.
    // Any other failure goes back to the caller without trying a copy.
    if (e != EXDEV) {
        return error(e, format("rename of %@ to %@ failed: %s", from.string(), to.string(), errnoText(e)));
    }
    // The source is touched only once the copy has succeeded; returning here leaves it in place.
    if (auto copied = copyBetween(*ends, from, to, error); !copied.ok()) {
        return copied;
    }
    // The destination is complete by now, so trouble with removing the source goes to the callback
    // and the move still counts as done. The caller may then find the item, or what is left of it,
    // at the old path as well.
    if (auto removed = removeSource(from); !removed.ok()) {
        sourceNotRemoved(removed.error());
    }
    return {};
}

}  // namespace svx::platform::fileops
