// Small file helpers: crash-safe replacement of a file, bounded reads, and resolution of paths
// that come from outside against the directory they must stay in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform::files {

// Errors of these helpers: the code is the errno value, the description names the path.
inline constexpr const char* kFileErrorDomain = "SVXFileErrorDomain";
// Info key holding the path an error is about.
inline constexpr const char* kFileErrorPathKey = "SVXFilePath";

// Replaces `path` with `bytes` so that a crash at any moment leaves either the old or the new file:
// creates missing parent directories (mode 0700), writes the bytes to a file in the same directory
// that has no name yet (O_TMPFILE, where the file system has it; a hidden temporary name
// otherwise), syncs it, gives it a temporary name, renames that over the target and syncs the
// directory. The file gets exactly `mode`. A temporary name carries the writer's pid and start
// time, so each write also removes the temporaries that writers which died before their rename
// left in the directory (only this user's files of that exact form).
Result<void> writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             mode_t mode = 0644);

// Like writeAtomically, but only when nothing is at `path` yet: an existing file is left alone and
// gives EEXIST. Of two processes creating the same file at once, exactly one succeeds, and the
// file never holds part of each.
Result<void> createExclusively(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               mode_t mode = 0600);
// Like createExclusively, but the directory is not synced: the caller makes several files of one
// directory and syncs it once with syncDirectory when the last is in place. Until then a power cut
// may lose the new names (never a file's contents under its name).
Result<void> createExclusivelyLeavingDirectoryUnsynced(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes,
                                                       mode_t mode = 0600);
// Makes the names made in `dir` durable. A file system that cannot sync a directory counts as done.
Result<void> syncDirectory(const std::filesystem::path& dir);

// Makes `dir` and its missing parents whatever the umask: `dir` gets exactly `mode`, each parent
// made here exactly `parentMode`; parents that exist are left as they are. An existing `dir` whose
// mode is not `mode` is set to it (it must belong to this process's user, else EACCES), with a log
// line. A path on the way that is not a directory gives ENOTDIR.
Result<void> makeDirectory(const std::filesystem::path& dir, mode_t mode, mode_t parentMode);

// The bytes a process without privileges may still write on the volume that holds `path`.
Result<std::uint64_t> availableBytes(const std::filesystem::path& path);

// The whole file; refuses one larger than `maxSize` (EFBIG) or that is not a regular file.
// A missing file gives ENOENT.
Result<Value::Data> readFile(const std::filesystem::path& path, std::size_t maxSize);
// Like readFile, but a symbolic link at its end is refused (ELOOP), never followed.
Result<Value::Data> readFileNoFollow(const std::filesystem::path& path, std::size_t maxSize);
// Like readFile, but only a file of root's that nobody else can write, reached without a symbolic
// link at its end (EACCES otherwise): what decides what the device is.
Result<Value::Data> readRootOwnedFile(const std::filesystem::path& path, std::size_t maxSize);

// Why a user other than root and this process's could change what `st` describes: "owned by user
// N, neither root nor this user" or "writable by group or others (mode 0NNN)"; nothing when none
// could. With `stickyAllowed`, a sticky directory anyone may write passes (as /tmp does): in one, an
// entry can be renamed or removed only by its own owner and the directory's. The mode of a symbolic
// link means nothing and is not looked at.
std::optional<std::string> whyOthersCanChange(const struct stat& st, bool stickyAllowed);

// The dictionary of the property list at `path` (a final link not followed), trusted only as a
// regular file of root that neither group nor others can write, of at most `maxSize` bytes: whoever
// else could write it would decide what it says. None when the file is absent; otherwise an error
// whose description says why it is not trusted or not a dictionary.
Result<std::optional<Value::Dict>> readRootOwnedDictionary(const std::filesystem::path& path,
                                                           std::size_t maxSize);
// The same checks and read on an open file (opened by the caller beneath a directory it trusts);
// `path` names it in errors.
Result<Value::Dict> readRootOwnedDictionaryOf(int fd, const std::filesystem::path& path, std::size_t maxSize);

// `relative` (from outside) resolved below `root`, symbolic links followed. Refuses an empty or
// absolute path, any ".." component, a NUL byte, a dangling symbolic link on the way (its target
// would be created wherever it points) and any result that is not `root` or below it.
// The result is canonical as far as it exists. Bad syntax gives EINVAL, an escape EACCES.
Result<std::filesystem::path> resolveInside(const std::filesystem::path& root, std::string_view relative);

// Whether `name` names exactly one entry of a directory: not empty, ".", "..", nor holding "/" or
// a NUL byte. Names that come from outside must pass it before they are joined to a directory.
bool isPlainPathComponent(std::string_view name);

// A file a client hands over to us, held open from its check to its move, so that what was
// checked is what moves: a client that swaps the path for a link or another file in between gets
// its send refused, not the daemon's reading of a file it could not read itself.
struct HandedOverFile {
    qlm::UniqueFd directory;  // the directory that holds it (O_PATH)
    qlm::UniqueFd file;       // the file itself, open for reading
    std::string name;         // its name in `directory`
    struct stat status {};    // of `file`, as checked
};

// Why a client process with effective user `uid` and group `gid` may not hand the file at `path`
// over to us (to be moved away): nothing when it may. It may when the path is absolute, every
// component of it exists and none is a symbolic link, the file is a regular file of the client's
// own with no other name (one link) outside each of `ownState` (our own state directories), and
// the client could read the file and remove it from its directory itself (the owner and mode bits
// of both); root may do all of that. The path is opened once from "/" down without following a
// link (openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, one O_NOFOLLOW step per component
// otherwise), and the checks are made on the open file and its open directory; when it may,
// `opened` (if given) keeps them for takeHandedOverFile.
std::optional<std::string> whyClientMayNotHandOverFile(std::string_view path, uid_t uid, gid_t gid,
                                                       const std::vector<std::filesystem::path>& ownState,
                                                       HandedOverFile* opened = nullptr);

// What a handed-over file may take of the volume it is copied to.
struct HandOverBounds {
    // Bytes of data the copy may write; holes are not counted (nor written).
    std::uint64_t maxDataBytes = 100ull << 20;
    // The most the file may be long, holes included: what reading it through would give.
    std::uint64_t maxLength = std::numeric_limits<std::uint64_t>::max();
    // Bytes the copy must leave free on the destination's volume.
    std::uint64_t freeSpaceReserve = 64ull << 20;
};

// Takes the checked `file` into `destination`, which must not exist yet (EEXIST). The file is
// copied from the checked descriptor, never moved: a renamed file would still be the one the
// client may hold open for writing. The copy is a new file of this process's user with mode 0600,
// holding the data parts only (holes stay holes), synced before the original name goes. It is
// refused before anything is written when the data is over `bounds.maxDataBytes` or the file is
// longer than `bounds.maxLength` (EFBIG), or when the data would
// leave less than `bounds.freeSpaceReserve` free on the destination's volume (ENOSPC), and stopped
// the same way when the client grows the file while it is copied. Once copied, the original name
// must still hold the checked file (device and inode), else the copy goes and ESTALE is given;
// the name is then removed, and the result says whether that worked. A failure leaves nothing at
// `destination`.
Result<bool> takeHandedOverFile(HandedOverFile& file, const std::filesystem::path& destination,
                                const HandOverBounds& bounds = {});

namespace testing {
// While set, writeAtomically stops after the temporary file is written, synced and named, as if
// the process died before the rename: the temporary stays behind, the target is untouched and the
// call returns an error (EIO).
void setFaultBeforeRename(bool enabled);
// While set, writes never use unnamed temporary files, as on a file system without O_TMPFILE.
void setUnnamedTemporariesDisabled(bool disabled);
// The name writeAtomically would give a temporary of `targetName` in a process with `pid` and
// start time `startTime` (clock ticks since boot, as the kernel reports it).
std::string temporaryNameFor(std::string_view targetName, pid_t pid, unsigned long long startTime);
// Runs at the start of each takeHandedOverFile, after the file was checked and before it moves:
// where a test plays the client that swaps its file in between. Empty: nothing runs.
void setBeforeHandedOverFileMoves(std::function<void()> hook);
// While set, availableBytes gives this figure for every volume: a full volume without filling one.
void setAvailableBytes(std::optional<std::uint64_t> bytes);
}  // namespace testing

}  // namespace svx::platform::files
