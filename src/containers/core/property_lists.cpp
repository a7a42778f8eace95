#include "containers/core/property_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "containers/core/errors.h"
#include "platform/contained_paths.h"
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
    platform::qlm::UniqueFd parent;
    if (parentMustNotBeLink) {
        const std::filesystem::path dir =
            url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
        parent =
            platform::qlm::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (parent.get() < 0) {
            return readError(errno, url);
        }
    }
    // O_NONBLOCK: a fifo put where a file should be must not hang the reader.
    platform::qlm::UniqueFd fd(::openat(parentMustNotBeLink ? parent.get() : AT_FDCWD,
                                        parentMustNotBeLink ? url.filename().c_str() : url.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return readError(errno, url);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return readError(errno, url);
    }
    if (!S_ISREG(st.st_mode)) {
        return readError(EINVAL, url);
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
        return readError(EFBIG, url);
    }
    Value::Data bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return readError(errno, url);
        }
        if (n == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > maxSize) {
            return readError(EFBIG, url);  // grew while we read it
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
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
    // The daemon's files carry no data protection: they are read while the device is locked.
    return platform::files::writeAtomically(url, *bytes, 0644);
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
