/*
 * Keeps a file of map changes, each framed so that a half-written one can be recognised and cut
 * off. read() loads it through parse() and sets m_size to the end of the last valid record;
 * append() writes at exactly that offset and moves m_size on once the data is synced. open() holds
 * the descriptor between appends and makes a newly opened file's length agree with m_size. Call
 * read() before the first append() on an existing log, because m_size starts at 0 and open() cuts
 * the file to that length.
 */
#include "containers/code_signing_change_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "containers/core/logging.h"
#include "platform/file_operations.h"
#include "platform/plist.h"

namespace svx::containers {

using platform::Value;
namespace fileops = platform::fileops;

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr const char* kSetKey = "Set";
constexpr const char* kRemoveKey = "Remove";

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// the int it is otherwise promoted to. The bytes 10 01 00 00 read as 0x110, that is 272.
std::uint32_t readLE32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void appendLE32(Value::Data& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt: large payloads go in slices.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t slice = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        // The running value seeds the next call, so the sum equals that of one pass over all the
        // bytes; 3 GiB takes three slices.
        crc = ::crc32(crc, bytes.data() + at, static_cast<uInt>(slice));
        at += slice;
    }
    return static_cast<std::uint32_t>(crc);
}

// One payload as a change, or nothing when it is not one (a record of this log never is).
std::optional<KqmCodeSigningChangeLog::Change> decodeChange(std::span<const std::uint8_t> payload) {
    auto decoded = platform::plist::decode(payload);
    if (!decoded.ok()) {
        return std::nullopt;
    }
    const Value::Dict* dict = decoded->asDict();
    if (!dict) {
        return std::nullopt;
    }
    KqmCodeSigningChangeLog::Change change;
    // A missing key leaves that half of the change empty, matching record(), which leaves out
    // empty halves. A key holding the wrong kind rejects the entire payload, so a change is never
    // returned in part.
    if (auto set = dict->find(kSetKey); set != dict->end()) {
        const Value::Dict* entries = set->second.asDict();
        if (!entries) {
            return std::nullopt;
        }
        change.set = *entries;
    }
    if (auto removed = dict->find(kRemoveKey); removed != dict->end()) {
        const Value::Array* names = removed->second.asArray();
        if (!names) {
            return std::nullopt;
        }
        for (const Value& name : *names) {
            const std::string* text = name.asString();
            if (!text) {
                return std::nullopt;
            }
            change.removed.push_back(*text);
        }
    }
    return change;
}

}  // namespace

KqmCodeSigningChangeLog::KqmCodeSigningChangeLog(std::filesystem::path directory, std::string name)
    : m_directory(std::move(directory)), m_name(std::move(name)) {}

KqmCodeSigningChangeLog::Contents KqmCodeSigningChangeLog::parse(std::span<const std::uint8_t> bytes) {
    Contents contents;
    std::size_t at = 0;
    // The subtraction cannot wrap, because a record is accepted below only if it fits in what is
    // left, so at never passes the end.
    while (bytes.size() - at >= kHeaderSize) {
        const std::uint32_t length = readLE32(bytes.data() + at);
        const std::uint32_t sum = readLE32(bytes.data() + at + 4);
        // With 40 bytes, at 0 and a length of 33, 33 exceeds the 32 left after the header and
        // parsing stops.
        if (length > bytes.size() - at - kHeaderSize) {
            break;  // torn: it runs past the end
        }
        const std::span<const std::uint8_t> payload = bytes.subspan(at + kHeaderSize, length);
        // Eight zero bytes get past this check, as the CRC-32 of an empty payload is 0;
        // decodeChange() is then what has to refuse them.
        if (checksum(payload) != sum) {
            break;
        }
        std::optional<Change> change = decodeChange(payload);
        if (!change) {
            break;
        }
        contents.changes.push_back(std::move(*change));
        // Moves on once the record has passed every check, so validLength ends on a record
        // boundary: payloads of 20 and 30 bytes give 28, then 66.
        at += kHeaderSize + length;
    }
    contents.validLength = at;
    return contents;
}

Value::Data KqmCodeSigningChangeLog::record(const Change& change) {
    Value::Dict dict;
    if (!change.set.empty()) {
        dict.emplace(kSetKey, Value(change.set));
    }
    if (!change.removed.empty()) {
        dict.emplace(kRemoveKey, Value(Value::Array(change.removed.begin(), change.removed.end())));
    }
    Value::Data payload = platform::plist::encodeBinary(Value(std::move(dict))).value();
    Value::Data out;
    out.reserve(kHeaderSize + payload.size());
    appendLE32(out, static_cast<std::uint32_t>(payload.size()));
    appendLE32(out, checksum(payload));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

platform::Result<KqmCodeSigningChangeLog::Contents> KqmCodeSigningChangeLog::read(std::size_t maxSize) {
    // Without a descriptor, the next append takes the full path of open(), which cuts a torn tail;
    // nothing is cut here.
    m_fd.reset();
    m_size = 0;
    auto parent = fileops::openDirectoryByTrustedPart(m_directory);
    if (!parent.ok()) {
        if (parent.error().code() == ENOENT) {
            return Contents{};
        }
        return parent.error();
    }
    auto bytes = fileops::readFileAt(parent->get(), m_name, maxSize, url());
    if (!bytes.ok()) {
        if (bytes.error().code() == ENOENT) {
            return Contents{};
        }
        return bytes.error();
    }
    Contents contents = parse(*bytes);
    if (contents.validLength != bytes->size()) {
        KQM_LOG_ERROR("Dropping the last %zu bytes of %@: a change that was never completed",
                      bytes->size() - contents.validLength, url().native());
    }
    m_size = contents.validLength;
    return contents;
}

platform::Result<void> KqmCodeSigningChangeLog::open() {
    // With a descriptor already held, the file must still be linked and exactly as long as this
    // log left it. If m_size is 100 and another writer added 40 bytes, 140 differs from 100 and
    // the call fails with ESTALE.
    if (m_fd.valid()) {
        struct stat st {};
        if (::fstat(m_fd.get(), &st) == 0 && st.st_nlink > 0 && static_cast<std::size_t>(st.st_size) == m_size) {
            return {};
        }
        // Removed or changed under us: what it holds is not what this log wrote, so the caller
        // must write the map whole (which empties it).
        m_fd.reset();
        // At 0, the next open() empties whatever regular file has the name; clear() relies on this
        // when it retries after ESTALE.
        m_size = 0;
        return fileops::posixError(ESTALE, url(), "append");
    }
    auto parent = fileops::openDirectoryByTrustedPart(m_directory);
    if (!parent.ok() && parent.error().code() == ENOENT) {
        auto made = fileops::makeDirectoriesByTrustedPart(m_directory, 0700);
        if (!made.ok()) {
            return made.error();
        }
        parent = std::move(made->fd);
    }
    if (!parent.ok()) {
        return parent.error();
    }
    // O_APPEND is left out because Linux's pwrite() would then ignore the offset append() gives
    // it. O_TRUNC is left out too, since valid records must survive a reopening.
    auto fd = fileops::openBeneath(parent->get(), m_name, O_RDWR | O_CREAT, 0644);
    if (!fd.ok()) {
        return fd.error();
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        return fileops::posixError(errno, url(), "append");
    }
    if (!S_ISREG(st.st_mode)) {
        return fileops::posixError(EINVAL, url(), "append");
    }
    // A torn last record is cut off before anything follows it.
    if (static_cast<std::size_t>(st.st_size) != m_size &&
        (::ftruncate(fd->get(), static_cast<off_t>(m_size)) != 0 || ::fdatasync(fd->get()) != 0)) {
        return fileops::posixError(errno, url(), "truncate");
    }
    // A log made now is kept by its directory only once that is synced.
    if (st.st_size == 0 && ::fsync(parent->get()) != 0) {
        return fileops::posixError(errno, m_directory, "sync");
    }
    // Stored last, so that a failure in the steps above leaves m_fd invalid and the next call goes
    // through them all again.
    m_fd = std::move(*fd);
    return {};
}

platform::Result<void> KqmCodeSigningChangeLog::append(std::span<const std::uint8_t> record) {
    if (auto opened = open(); !opened.ok()) {
        return opened.error();
    }
    std::size_t written = 0;
    int error = 0;
    while (written < record.size()) {
        const ssize_t n = ::pwrite(m_fd.get(), record.data() + written, record.size() - written,
                                   static_cast<off_t>(m_size + written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 becomes EIO, as retrying it could loop forever; a short write just
        // continues after the bytes already taken.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fdatasync(m_fd.get()) != 0) {
        error = errno;
    }
    if (error != 0) {
        // Whatever part reached the file is no record: cut it off, or the next open will.
        if (::ftruncate(m_fd.get(), static_cast<off_t>(m_size)) != 0) {
            // Kept open, the longer file would meet the size check in open() as ESTALE; closed, it
            // is reopened and cut to m_size.
            m_fd.reset();
        }
        return fileops::posixError(error, url(), "append");
    }
    m_size += record.size();
    return {};
}

platform::Result<void> KqmCodeSigningChangeLog::clear() {
    // With no descriptor, a missing directory or file already counts as an empty log, and
    // returning early avoids creating one just to empty it.
    if (!m_fd.valid()) {
        auto parent = fileops::openDirectoryByTrustedPart(m_directory);
        if (!parent.ok()) {
            return parent.error().code() == ENOENT ? platform::Result<void>{} : platform::Result<void>(parent.error());
        }
        auto status = fileops::statusAt(parent->get(), m_name);
        if (!status.ok() && status.error().code() == ENOENT) {
            m_size = 0;
            return {};
        }
    }
    if (auto opened = open(); !opened.ok()) {
        // A log removed under us is made again, empty.
        if (opened.error().code() != ESTALE) {
            return opened.error();
        }
        if (auto again = open(); !again.ok()) {
            return again.error();
        }
    }
    if (::ftruncate(m_fd.get(), 0) != 0 || ::fdatasync(m_fd.get()) != 0) {
        return fileops::posixError(errno, url(), "truncate");
    }
    m_size = 0;
    return {};
}

}  // namespace svx::containers
