// Delta updates: BSDIFF40 patches (three bzip2 blocks: control tuples, diff bytes, extra bytes)
// applied through positional callbacks, and the walk that rebuilds a bundle in a staging
// directory from the installed one and a manifest, or copies a tree by hard links. Exported for
// the installation daemon; failures are logged and answered with false (-1 for patch_file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace svx::installhelper {

// The operation a patch callback is asked for.
enum PatchIOOperation : int {
    kPatchIOReadOld = 1,
    kPatchIOWriteNew = 2,
    kPatchIOReadHeader = 3,
    kPatchIOReadControl = 4,
    kPatchIOReadDiff = 5,
    kPatchIOReadExtra = 6,
};

// Moves `length` bytes at `offset` (a read into or a write from `buffer`); answers the number of
// bytes moved, or -1.
using PatchIOCallback =
    std::function<ssize_t(int operation, void* buffer, std::size_t length, std::uint64_t offset)>;

inline constexpr std::size_t kPatchHeaderSize = 32;

// Applies one BSDIFF40 patch read through `patch` to the old file read through `oldFile`, writing
// the new file through `newFile`. The sizes bound no read; a control tuple that would carry the
// new file past its declared size fails the patch.
bool patchFile(const PatchIOCallback& oldFile, std::uint64_t oldSize, const PatchIOCallback& patch,
               std::uint64_t patchSize, const PatchIOCallback& newFile);

// patchFile over the files at `oldPath` and `patchPath` (neither a link), writing at the offsets
// of `newFd`, which stays open. 0 on success, -1 on failure.
int patch_file(const char* oldPath, const char* patchPath, int newFd);

// Rebuilds the update in `destination` from the installed bundle `source` and the manifest at
// `manifestPath`, or without a manifest copies `source` into `destination` by hard links (copies
// where a link cannot be made). The expectations are checked against the manifest's header (see
// delta_manifest.h); `byteCount`, when given, gets the bytes of the source items carried over.
bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifestPath,
                             const char* expectedSourceVersion1, const char* expectedSourceVersion2,
                             const char* expectedInfoPlistHash, const void* unused,
                             const std::vector<std::string>* expectedSupportedDevices,
                             std::uint64_t* byteCount);

}  // namespace svx::installhelper
