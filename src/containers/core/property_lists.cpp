#include "containers/core/property_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "containers/core/errors.h"
#include "platform/contained_paths.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/qlm_unique_fd.h"

namespace svx::containers {

using platform::Error;
using platform::Result;
using platform::Value;

namespace {

Error readError(int errnum, const std::filesystem::path& url) {
    return KQM_POSIX_ERROR(errnum, "Failed to read %s: %s", url.string(), std::strerror(errnum));
}

}  // namespace

Result<Value::Dict> Kqm_dictionaryWithContentsOfURL(const std::filesystem::path& url, std::size_t maxSize,
                                                    bool parentMustNotBeLink) {
    // The daemon reads files in directories other users own (a container's metadata): the file is
    // reached from the part of its path nobody else can change, no link on the way or at its end,
    // and read only as a small regular file (a fifo or device put there is never opened).
    (void)parentMustNotBeLink;
    auto entry = platform::fileops::openParentByTrustedPart(url);
    if (!entry.ok()) {
        return readError(static_cast<int>(entry.error().code()), url);
    }
    auto read = platform::fileops::readFileAt(entry->parent.get(), entry->name, maxSize, url);
    if (!read.ok()) {
        const int e = static_cast<int>(read.error().code());
        // ENOTSUP and EISDIR: not a regular file.
        return readError(e == ENOTSUP || e == EISDIR ? EINVAL : e, url);
    }
    const Value::Data& bytes = *read;
    auto decoded = platform::plist::decode(bytes);
    if (!decoded.ok()) {
        return CreateAndLogError(__func__, __LINE__, KqmGeneralErrorDomain,
                                 KqmGeneralErrorPropertyListReadCorrupt, &decoded.error(), nullptr, false,
                                 platform::format("The file %s is not a property list", url.string()));
    }
    auto dict = std::move(decoded.value()).takeDict();
    if (!dict) {
        return CreateAndLogError(__func__, __LINE__, KqmGeneralErrorDomain,
                                 KqmGeneralErrorPropertyListReadCorrupt, nullptr, nullptr, false,
                                 platform::format("The file %s is not a dictionary", url.string()));
    }
    return std::move(*dict);
}

Result<void> Kqm_writeToURL(const Value::Dict& dict, const std::filesystem::path& url, std::size_t maxSize) {
    auto bytes = platform::plist::encodeBinary(Value(dict));
    if (!bytes.ok()) {
        return bytes.error();
    }
    if (bytes->size() > maxSize) {
        return KQM_POSIX_ERROR(EFBIG, "Not writing %s: %zu bytes, more than the %zu it is read up to",
                               url.string(), bytes->size(), maxSize);
    }
    // The daemon's files carry no data protection: they are read while the device is locked. They
    // are written beneath the part of the path nobody else can change, never through a link (a
    // container's metadata lies in its user's directory); a missing directory is made, 0700.
    const std::filesystem::path dir = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    auto parent = platform::fileops::openDirectoryByTrustedPart(dir);
    if (!parent.ok() && parent.error().code() == ENOENT) {
        auto made = platform::fileops::makeDirectoriesByTrustedPart(dir, 0700);
        parent = made.ok() ? Result<platform::qlm::UniqueFd>(std::move(made->fd))
                           : Result<platform::qlm::UniqueFd>(made.error());
    }
    if (!parent.ok()) {
        return platform::fileops::posixError(static_cast<int>(parent.error().code()), url, "write");
    }
    return platform::fileops::writeFileAtomicallyAt(parent->get(), url.filename().string(), *bytes, 0644, url);
}

std::string stringWithFileSystemRepresentation(const char* bytes, std::size_t length) {
    std::string out;
    if (!bytes) {
        return out;
    }
    out.reserve(length);
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    while (i < length) {
        const unsigned char c = s[i];
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = n != 0 && i + n <= length;
        for (std::size_t k = 1; valid && k < n; ++k) {
            valid = (s[i + k] & 0xC0) == 0x80;
        }
        if (valid) {
            out.append(bytes + i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string stringWithFileSystemRepresentation(const char* bytes) {
    return stringWithFileSystemRepresentation(bytes, bytes ? std::strlen(bytes) : 0);
}

bool containsDotDotPathComponents(std::string_view path) {
    return platform::fileops::containsDotDotComponent(path);
}

}  // namespace svx::containers
