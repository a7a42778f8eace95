/*
 * Parses a hang spool file into stackshot payloads and reason texts, and takes the process name
 * out of a spool file's name. The magic is checked first, then an absolute seek skips the rest of
 * the header, and blocks are read in turn until the file ends exactly at a block boundary. A
 * failed read, a wrong magic or a malformed block drops what was gathered so far and gives
 * nothing. No state is kept between calls, and the descriptor is read here but not closed.
 */
#include "crashreport/quelhang_spool_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/text.h"

namespace svx::crashreport {

namespace {

constexpr const char* kCategory = "pruvelt";

// Reads up to `size` bytes; fewer only at the end of the file. -1 on an error.
ssize_t readFully(int fd, void* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + got, size - got);
        // A signal may interrupt the read before a byte arrives; that is no failure, so the same
        // range is asked for again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::uint32_t le32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    // The copy works at any alignment, which a cast of the pointer would not.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Reports are UTF-8 throughout: a reason that is not keeps its ASCII.
std::string reasonText(const std::vector<std::uint8_t>& payload) {
    std::size_t length = 0;
    while (length < payload.size() && payload[length] != 0) {
        ++length;
    }
    std::string text(reinterpret_cast<const char*>(payload.data()), length);
    if (!platform::isValidUTF8(text)) {
        for (char& c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                c = '?';
            }
        }
    }
    return text;
}

}  // namespace

std::optional<QuelhangSpoolFile::Contents> QuelhangSpoolFile::read(int fd, const std::string& workingName) {
    std::uint8_t magic[4];
    const ssize_t got = readFully(fd, magic, sizeof magic);
    // A short read sets no errno, so the message falls back to EIO in that case.
    if (got != static_cast<ssize_t>(sizeof magic)) {
        SVX_LOG_ERROR(kCategory, "emitStackshot: truncated queltrace_file_header: %s - %s", workingName,
                      std::strerror(got < 0 ? errno : EIO));
        return std::nullopt;
    }
    if (le32(magic) != kQuelhangMagic) {
        SVX_LOG_ERROR(kCategory, "Wrong magic number in .quelhang file: %s", workingName);
        return std::nullopt;
    }
    // Needs a seekable descriptor. Seeking past the end succeeds, so a file that stops inside the
    // header gives empty Contents, not nothing.
    if (::lseek(fd, static_cast<off_t>(kQuelhangHeaderSize), SEEK_SET) < 0) {
        SVX_LOG_ERROR(kCategory, "Error reading file: %s - %s", workingName, std::strerror(errno));
        return std::nullopt;
    }
    Contents contents;
    for (;;) {
        std::uint8_t header[8];
        const ssize_t headerRead = readFully(fd, header, sizeof header);
        if (headerRead < 0) {
            SVX_LOG_ERROR(kCategory, "Error reading file: %s - %s", workingName, std::strerror(errno));
            return std::nullopt;
        }
        if (headerRead == 0) {
            return contents;
        }
        if (headerRead != static_cast<ssize_t>(sizeof header)) {
            SVX_LOG_ERROR(kCategory, "File truncted mid-block: %s", workingName);
            return std::nullopt;
        }
        const std::uint32_t type = le32(header);
        const std::uint32_t length = le32(header + 4);
        if (type != kQuelhangStackshotBlock && type != kQuelhangReasonBlock) {
            SVX_LOG_ERROR(kCategory, "Bad header type: %d.(%x)", static_cast<int>(type), type);
            return std::nullopt;
        }
        // Checked before the allocation, so a damaged length cannot ask for gigabytes. The limit
        // counts the 8-byte header: 0x400008 allows a payload of 0x400000 bytes.
        if (length > kQuelhangMaxBlockLength) {
            SVX_LOG_ERROR(kCategory, "Contents of block (type %d.) truncated. %s", static_cast<int>(type),
                          workingName);
            return std::nullopt;
        }
        // The length includes the header, so 7 would make the subtraction below wrap around; 8 is
        // accepted as an empty payload.
        if (length < sizeof header) {
            SVX_LOG_ERROR(kCategory, "Failed to allocate block for quelhang, size %d.",
                          static_cast<int>(length));
            return std::nullopt;
        }
        std::vector<std::uint8_t> payload(length - sizeof header);
        const ssize_t payloadRead = readFully(fd, payload.data(), payload.size());
        if (payloadRead != static_cast<ssize_t>(payload.size())) {
            SVX_LOG_ERROR(kCategory, "Contents of block (type %d.) truncated. %s", static_cast<int>(type),
                          workingName);
            return std::nullopt;
        }
        // Blocks past the fifth of their type are dropped, but reading goes on, so a fault further
        // on still fails the file.
        if (type == kQuelhangReasonBlock) {
            if (contents.reasons.size() < MAX_STACKSHOTS_IN_SEQUENCE) {
                contents.reasons.push_back(reasonText(payload));
            }
        } else if (contents.stackshots.size() < MAX_STACKSHOTS_IN_SEQUENCE) {
            contents.stackshots.push_back(std::move(payload));
        } else {
            SVX_LOG_ERROR(kCategory, "Ignoring stackshot - saw more than %d (MAX_STACKSHOTS_IN_SEQUENCE)",
                          static_cast<int>(MAX_STACKSHOTS_IN_SEQUENCE));
        }
    }
}

std::optional<std::string> QuelhangSpoolFile::processName(std::string_view fileName) {
    const std::size_t lastDash = fileName.rfind('-');
    if (lastDash == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t end = lastDash;
    // Walks back over digits and dashes to find where the stamp starts. For
    // "a+foo-2024-01-02-0304.x" it begins at the dash before 0304 and stops at the "o", which
    // leaves "a+foo" and then "foo". Index 0 is not examined, so "12-3" still gives "1".
    for (std::size_t k = lastDash; k > 1; --k) {
        const char c = fileName[k - 1];
        if ((c < '0' || c > '9') && c != '-') {
            break;
        }
        end = k - 1;
    }
    std::string_view rest = fileName.substr(0, end);
    const std::size_t plus = rest.rfind('+');
    return std::string(plus == std::string_view::npos ? rest : rest.substr(plus + 1));
}

}  // namespace svx::crashreport
