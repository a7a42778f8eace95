// Paths that come from outside, checked to lie inside a base directory, and the allocated size of a
// tree: shared by the container manager's and the installer's file managers, which differ only in
// where their lines go.
//
// The containment check keeps the device's order of tests and wording: the "/private" prefix goes,
// the item's path must begin with the base's and hold no ".." component; a relative link's text
// may not climb out of the base; an absolute link is refused. Then the real item (missing trailing
// components allowed) is compared with the real base by components, for links too: a link's text
// says nothing about a sibling named like the base ("/a/bc" for "/a/b") or about a link it leads to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/log.h"

namespace svx::platform::fileops {

// Where the lines of these routines go: level, the name of the function that writes the line, and
// the line.
using PathLogSink = std::function<void(LogLevel level, std::string_view function, const std::string& line)>;

// The depth of a link's text from `startingDepth`: ".." lowers it, "", "." and "/" leave it, any
// other component raises it. False (and `endingDepth` untouched) as soon as it would fall below the
// start; false for no path.
bool validateSymlink(std::optional<std::string_view> path, std::uint32_t startingDepth,
                     std::uint32_t* endingDepth);

// Whether a component of the path, as split at "/", is exactly "..".
bool containsDotDotComponent(std::string_view path);

// realpath(3) of `path`; with `allowNonExistent`, a missing tail is appended as it is to the real
// path of the longest prefix that exists (of two components at least). Failures are logged.
std::optional<std::filesystem::path> realPathAllowingMissing(const std::filesystem::path& path,
                                                             bool allowNonExistent, const PathLogSink& log);

// The real path of `item` when it lies inside `base` (see above); none, with its line, otherwise.
std::optional<std::filesystem::path> realPathIfChildOf(const std::filesystem::path& item,
                                                       const std::filesystem::path& base,
                                                       const PathLogSink& log);

// Bytes allocated to the regular files, links and other non-directories of the tree under `root`
// (directories add nothing), a file with several names counted once; read breadth-first in bulk
// without following links. What cannot be read counts as zero, with a line.
std::uint64_t diskUsage(const std::filesystem::path& root, const PathLogSink& log);

// --- a file manager's copy and move ---------------------------------------------------------

// The caller's error record for a failed system call (the errno value and the message).
using PosixErrorFactory = std::function<Error(int errnum, std::string message)>;

// Both ends are reached through the directories that hold them, each opened from its trusted part
// (openParentByTrustedPart), never through a link: a program with more rights than the owner of
// either path works only where the paths say.
//
// copyTree from `from` to `to`. Without `failIfSrcMissing` a missing source (the item itself) is
// success with nothing done. Failures: "stat of %@ failed: %s", "copyfile of %@ to %@ failed: %s".
Result<void> copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool failIfSrcMissing, const PosixErrorFactory& error);
// Renames `from` to `to`; across file systems copies (a missing source failing) and then removes the
// source with `removeSource`, whose failure goes to `sourceNotRemoved` and leaves the move done. A
// copy that fails (ENOSPC before it would fill the volume, ENOTSUP for a fifo or device node)
// leaves no part of itself and the source as it was.
// Other failures: "rename of %@ to %@ failed: %s".
Result<void> moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool failIfSrcMissing,
                      const std::function<Result<void>(const std::filesystem::path&)>& removeSource,
                      const std::function<void(const Error&)>& sourceNotRemoved,
                      const PosixErrorFactory& error);

}  // namespace svx::platform::fileops
