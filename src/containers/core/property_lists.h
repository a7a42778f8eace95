// The property-list and path-string helpers every file of the container manager goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::containers {

// The largest file read as a property list: the manager's own files are small, and a larger one
// in a place a user can write is corrupt, not something to read into memory.
inline constexpr std::size_t kKqmMaxPropertyListFileSize = 1 << 20;

// Reads the file at `url`, not following a final link: a regular file of at most `maxSize` bytes
// (else the read error: ELOOP for a link, EINVAL for another kind, EFBIG), and decodes it as a
// property list (either form) whose top level must be a dictionary (else KqmGeneralErrorDomain
// 2048). With `parentMustNotBeLink`, the directory holding the file must not be a link either (a
// container its user could have swapped for one).
platform::Result<platform::Value::Dict> Kqm_dictionaryWithContentsOfURL(
    const std::filesystem::path& url, std::size_t maxSize = kKqmMaxPropertyListFileSize,
    bool parentMustNotBeLink = false);
// Encodes `dict` as a binary property list and replaces the file at `url` atomically, mode 0644,
// without data protection. Encoded bytes past `maxSize` (the bound its reader reads up to) are not
// written: a POSIX error EFBIG, the file left as it was.
platform::Result<void> Kqm_writeToURL(const platform::Value::Dict& dict, const std::filesystem::path& url,
                                      std::size_t maxSize = SIZE_MAX);

// The string a file-system representation makes (bytes that are not valid UTF-8 are replaced).
std::string stringWithFileSystemRepresentation(const char* bytes, std::size_t length);
std::string stringWithFileSystemRepresentation(const char* bytes);
// Whether one of the path's components is exactly "..".
bool containsDotDotPathComponents(std::string_view path);

}  // namespace svx::containers
