#include "platform/push_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace fs = std::filesystem;

namespace {

using Digest = std::array<std::uint8_t, 32>;

constexpr const char* kCategory = "PushSpool";

constexpr std::uint8_t kMagic[8] = {'s', 'v', 'x', 'p', 'u', 's', 'h', '1'};
constexpr std::size_t kSequenceOffset = 8;
constexpr std::size_t kDigestOffset = 16;
// The digest covers the file from here to its end; a tombstone is the file cut here.
constexpr std::size_t kFramingOffset = kDigestOffset + 32;
constexpr std::size_t kHeaderSize = kFramingOffset + 8;

constexpr std::size_t kSequenceDigits = 20;  // every 64-bit number, zero-padded
constexpr std::string_view kEntrySuffix = ".push";
constexpr std::string_view kTombstoneSuffix = ".done";
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr const char* kUnreadableDirectory = "unreadable";

Error errnoError(int code, const std::string& what) {
    return Error::withDescription(files::kFileErrorDomain, code, what + ": " + std::strerror(code));
}

void putBigEndian(std::uint8_t* out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

std::uint64_t getBigEndian(const std::uint8_t* in, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = value << 8 | in[i];
    }
    return value;
}

std::string sequenceName(std::uint64_t sequence, std::string_view suffix) {
    char digits[kSequenceDigits + 1];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
    return std::string(digits) + std::string(suffix);
}

// The sequence a name of the spool starts with.
std::optional<std::uint64_t> leadingSequence(std::string_view name) {
    if (name.size() < kSequenceDigits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = name.data() + kSequenceDigits;
    const auto [last, error] = std::from_chars(name.data(), end, value);
    if (error != std::errc() || last != end) {
        return std::nullopt;  // not all digits, or beyond 64 bits
    }
    return value;
}

bool digestOf(std::span<const std::uint8_t> framed, std::uint8_t* out) {
    unsigned int size = 0;
    return EVP_Digest(framed.data(), framed.size(), out, &size, EVP_sha256(), nullptr) == 1 &&
           size == std::tuple_size_v<Digest>;
}

// The names in directory `path` of `dirFd` (not "." or ".."), sorted, so that entries are met
// oldest first. Empty when it cannot be listed.
std::vector<std::string> namesIn(int dirFd, const char* path) {
    std::vector<std::string> names;
    const int fd = ::openat(dirFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (stream == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// The whole regular file `name` of the spool, read without following a symbolic link.
Result<Value::Data> readSpoolFile(int dirFd, const std::string& name) {
    // O_NONBLOCK: a FIFO in the spool must not hang the start; it is refused below.
    qlm::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ELOOP) {
        return Error::withDescription(files::kFileErrorDomain, ELOOP, "a symbolic link");
    }
    if (!fd) {
        return errnoError(errno, "could not open it");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return errnoError(errno, "could not examine it");
    }
    if (!S_ISREG(st.st_mode)) {
        return Error::withDescription(files::kFileErrorDomain, EINVAL, "not a regular file");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > PushSpool::kMaxEntrySize) {
        return Error::withDescription(files::kFileErrorDomain, EFBIG,
                                      "too large (" + std::to_string(st.st_size) + " bytes)");
    }
    Value::Data bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errnoError(errno, "could not read it");
        }
        if (n == 0) {
            break;  // shrank meanwhile: the format check sees what is there
        }
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

struct ParsedFile {
    Digest digest{};
    std::string topic;
    Value::Data payload;
};

// Why `bytes` are not the entry (or with `tombstone`, the tombstone) named `sequence`; nothing
// when they are, with `out` filled in.
std::optional<std::string> parseSpoolFile(const Value::Data& bytes, std::uint64_t sequence, bool tombstone,
                                          ParsedFile& out) {
    if (bytes.size() < (tombstone ? kFramingOffset : kHeaderSize)) {
        return "truncated (" + std::to_string(bytes.size()) + " bytes)";
    }
    if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        return std::string("not an entry of the spool");
    }
    if (getBigEndian(bytes.data() + kSequenceOffset, 8) != sequence) {
        return std::string("its sequence is not the one of its name");
    }
    std::copy_n(bytes.begin() + kDigestOffset, out.digest.size(), out.digest.begin());
    // A tombstone cut short by a crash before its truncation still holds the whole entry; only
    // its digest matters.
    if (tombstone) {
        return std::nullopt;
    }
    const std::size_t topicSize = getBigEndian(bytes.data() + kFramingOffset, 4);
    const std::size_t payloadSize = getBigEndian(bytes.data() + kFramingOffset + 4, 4);
    if (kHeaderSize + topicSize + payloadSize != bytes.size()) {
        return "truncated or damaged (" + std::to_string(bytes.size()) + " bytes)";
    }
    Digest computed{};
    if (!digestOf(std::span(bytes).subspan(kFramingOffset), computed.data()) || computed != out.digest) {
        return std::string("damaged (its digest does not match)");
    }
    const auto topic = bytes.begin() + kHeaderSize;
    out.topic.assign(topic, topic + static_cast<std::ptrdiff_t>(topicSize));
    out.payload.assign(topic + static_cast<std::ptrdiff_t>(topicSize), bytes.end());
    return std::nullopt;
}

}  // namespace

PushSpool::PushSpool(fs::path directory, qlm::UniqueFd directoryFd, std::size_t rememberedDigests)
    : m_directory(std::move(directory)),
      m_directoryFd(std::move(directoryFd)),
      m_rememberedDigests(rememberedDigests) {}

PushSpool::~PushSpool() = default;

Result<std::unique_ptr<PushSpool>> PushSpool::open(fs::path directory) {
    return openWith(std::move(directory), kRememberedDigests);
}

Result<std::unique_ptr<PushSpool>> PushSpool::openForTesting(fs::path directory,
                                                             std::size_t rememberedDigests) {
    return openWith(std::move(directory), rememberedDigests);
}

Result<std::unique_ptr<PushSpool>> PushSpool::openWith(fs::path directory, std::size_t rememberedDigests) {
    if (auto made = Roots::makeDirectory(directory, Roots::kPrivateDirectoryMode); !made) {
        return made.error();
    }
    // From here on every file is reached through this descriptor, so that the directory checked is
    // the one used.
    qlm::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return errnoError(errno, "Could not open the push spool " + directory.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return errnoError(errno, "Could not examine the push spool " + directory.string());
    }
    if (st.st_uid != ::geteuid()) {
        return Error::withDescription(
            files::kFileErrorDomain, EACCES,
            "The push spool " + directory.string() + " belongs to user " + std::to_string(st.st_uid));
    }
    // Two spools on one directory would replay and remove each other's entries.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errnoError(errno, "The push spool " + directory.string() + " is in use");
    }
    std::unique_ptr<PushSpool> spool(new PushSpool(std::move(directory), std::move(fd), rememberedDigests));
    spool->load();
    return Result<std::unique_ptr<PushSpool>>(std::move(spool));
}

void PushSpool::load() {
    const int dir = m_directoryFd.get();
    std::uint64_t highest = 0;
    // What was moved aside keeps its name, and its sequence is not given out again.
    for (const std::string& name : namesIn(dir, kUnreadableDirectory)) {
        highest = std::max(highest, leadingSequence(name).value_or(0));
    }

    std::map<std::uint64_t, Digest> tombstones;
    for (const std::string& name : namesIn(dir, ".")) {
        if (name == kUnreadableDirectory) {
            continue;
        }
        struct stat st {};
        if (name.starts_with(kTemporaryPrefix) &&
            ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            // A run died writing it, before take() returned: the push was never acknowledged.
            ::unlinkat(dir, name.c_str(), 0);
            continue;
        }
        const std::optional<std::uint64_t> sequence = leadingSequence(name);
        const std::string_view suffix = std::string_view(name).substr(std::min(name.size(), kSequenceDigits));
        const bool tombstone = suffix == kTombstoneSuffix;
        if (!sequence || (suffix != kEntrySuffix && !tombstone)) {
            moveAside(name, "not a file of the spool");
            continue;
        }
        highest = std::max(highest, *sequence);
        Result<Value::Data> bytes = readSpoolFile(dir, name);
        if (!bytes) {
            moveAside(name, bytes.error().localizedDescription());
            continue;
        }
        ParsedFile parsed;
        if (auto problem = parseSpoolFile(*bytes, *sequence, tombstone, parsed)) {
            moveAside(name, *problem);
            continue;
        }
        if (tombstone) {
            tombstones[*sequence] = parsed.digest;
            continue;
        }
        m_pending[*sequence] = parsed.digest;
        m_pendingAtOpen.push_back(Entry{*sequence, std::move(parsed.topic), std::move(parsed.payload)});
    }

    std::vector<std::uint64_t> forgotten;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [sequence, digest] : m_pending) {
            ++m_known[digest];
        }
        for (const auto& [sequence, digest] : tombstones) {
            ++m_known[digest];
        }
        m_released = std::move(tombstones);
        forgetBeyondLimitLocked(forgotten);
        m_nextSequence = highest + 1;
    }
    removeTombstones(forgotten);
    if (!m_pendingAtOpen.empty()) {
        SVX_LOG_DEFAULT(kCategory, "%s: %zu pushes left pending by an earlier run, from entry %llu",
                        m_directory.string(), m_pendingAtOpen.size(), m_pendingAtOpen.front().sequence);
    }
}

void PushSpool::moveAside(const std::string& name, const std::string& reason) {
    const int dir = m_directoryFd.get();
    if (::mkdirat(dir, kUnreadableDirectory, Roots::kPrivateDirectoryMode) == 0) {
        // The umask narrowed the mode given to mkdirat().
        (void)::fchmodat(dir, kUnreadableDirectory, Roots::kPrivateDirectoryMode, 0);
    } else if (errno != EEXIST) {
        const int code = errno;
        SVX_LOG_ERROR(kCategory, "Could not move unreadable entry %s aside (%s): could not create %s: %s",
                      name, reason, kUnreadableDirectory, std::strerror(code));
        return;
    }
    qlm::UniqueFd aside(::openat(dir, kUnreadableDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int code = errno;
    // Never over something moved aside before: a later copy gets the first free ".<n>".
    for (int copy = 0; aside && copy < 1000; ++copy) {
        const std::string target = copy == 0 ? name : name + "." + std::to_string(copy);
        if (::renameat2(dir, name.c_str(), aside.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
            SVX_LOG_ERROR(kCategory, "Moved unreadable entry %s aside to %s/%s: %s", name,
                          kUnreadableDirectory, target, reason);
            return;
        }
        code = errno;
        if (code != EEXIST) {
            break;
        }
    }
    SVX_LOG_ERROR(kCategory, "Could not move unreadable entry %s aside (%s): %s", name, reason,
                  std::strerror(code));
}

PushSpool::Take PushSpool::take(std::string_view topic, std::span<const std::uint8_t> payload) {
    const std::size_t size = kHeaderSize + topic.size() + payload.size();
    if (size > kMaxEntrySize) {
        SVX_LOG_ERROR(kCategory, "Could not take a push of %zu bytes: an entry holds at most %zu", size,
                      kMaxEntrySize);
        return {};
    }
    Value::Data image(size);
    std::copy(std::begin(kMagic), std::end(kMagic), image.begin());
    putBigEndian(image.data() + kFramingOffset, topic.size(), 4);
    putBigEndian(image.data() + kFramingOffset + 4, payload.size(), 4);
    std::copy(topic.begin(), topic.end(), image.begin() + kHeaderSize);
    std::copy(payload.begin(), payload.end(),
              image.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + topic.size()));
    if (!digestOf(std::span(image).subspan(kFramingOffset), image.data() + kDigestOffset)) {
        SVX_LOG_ERROR(kCategory, "Could not take a push: no digest");
        return {};
    }
    Digest digest{};
    std::copy_n(image.begin() + kDigestOffset, digest.size(), digest.begin());

    // Held until the entry is known, so that a copy taken at the same time cannot pass the check.
    std::lock_guard takeGuard(m_takeLock);
    std::uint64_t sequence = 0;
    {
        std::lock_guard guard(m_lock);
        if (m_known.contains(digest)) {
            SVX_LOG_DEFAULT(kCategory, "A push already taken arrived again; not taken twice");
            return {Outcome::Duplicate, 0};
        }
        sequence = m_nextSequence++;
    }
    if (sequence == 0) {
        SVX_LOG_ERROR(kCategory, "Could not take a push: no sequence numbers left");
        return {};
    }
    putBigEndian(image.data() + kSequenceOffset, sequence, 8);
    if (auto written = writeEntry(sequence, image); !written) {
        SVX_LOG_ERROR(kCategory, "Could not take push entry %llu: %s", sequence,
                      written.error().localizedDescription());
        return {};
    }
    std::lock_guard guard(m_lock);
    m_pending[sequence] = digest;
    ++m_known[digest];
    return {Outcome::Taken, sequence};
}

Result<void> PushSpool::writeEntry(std::uint64_t sequence, std::span<const std::uint8_t> image) {
    const int dir = m_directoryFd.get();
    const std::string temporary = std::string(kTemporaryPrefix) + sequenceName(sequence, "");
    const std::string name = sequenceName(sequence, kEntrySuffix);
    qlm::UniqueFd file(
        ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return errnoError(errno, "could not create " + temporary);
    }
    auto fail = [&](const std::string& what) -> Result<void> {
        const int code = errno;
        file.reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        return errnoError(code, what);
    };
    // The umask narrowed the mode given to openat().
    if (::fchmod(file.get(), 0600) != 0) {
        return fail("could not set the mode of " + temporary);
    }
    for (std::size_t done = 0; done < image.size();) {
        const ssize_t n = ::write(file.get(), image.data() + done, image.size() - done);
        if (n < 0 && errno != EINTR) {
            return fail("could not write " + temporary);
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (::fsync(file.get()) != 0) {
        return fail("could not sync " + temporary);
    }
    if (::close(file.release()) != 0) {
        return fail("could not close " + temporary);
    }
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        return fail("could not rename " + temporary + " to " + name);
    }
    // Some file systems cannot sync a directory (EINVAL); the rename is then as durable as it gets.
    if (::fsync(dir) != 0 && errno != EINVAL) {
        const int code = errno;
        ::unlinkat(dir, name.c_str(), 0);
        return errnoError(code, "could not sync the spool's directory");
    }
    return {};
}

void PushSpool::release(std::uint64_t sequence) {
    Digest digest{};
    {
        std::lock_guard guard(m_lock);
        const auto pending = m_pending.find(sequence);
        if (pending == m_pending.end()) {
            return;
        }
        digest = pending->second;
        m_pending.erase(pending);
    }
    // The rename records that the entry was handled; the truncation only gives the space back.
    // Neither is synced: a process killed after this still finds the rename, and only a crash of
    // the whole system can undo it, after which the entry is replayed once more (the copy is known
    // by its digest downstream), which is the safe side. A sync here would hold up every push.
    const int dir = m_directoryFd.get();
    const std::string entry = sequenceName(sequence, kEntrySuffix);
    const std::string tombstone = sequenceName(sequence, kTombstoneSuffix);
    if (::renameat(dir, entry.c_str(), dir, tombstone.c_str()) != 0) {
        SVX_LOG_ERROR(kCategory, "Could not release entry %s: %s", entry, std::strerror(errno));
    } else {
        qlm::UniqueFd file(::openat(dir, tombstone.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file || ::ftruncate(file.get(), static_cast<off_t>(kFramingOffset)) != 0) {
            SVX_LOG_ERROR(kCategory, "Could not truncate released entry %s: %s", tombstone,
                          std::strerror(errno));
        }
    }
    std::vector<std::uint64_t> forgotten;
    {
        std::lock_guard guard(m_lock);
        m_released[sequence] = digest;
        forgetBeyondLimitLocked(forgotten);
    }
    removeTombstones(forgotten);
}

void PushSpool::forgetBeyondLimitLocked(std::vector<std::uint64_t>& forgotten) {
    while (m_released.size() > m_rememberedDigests) {
        const auto oldest = m_released.begin();
        const auto known = m_known.find(oldest->second);
        if (known != m_known.end() && --known->second == 0) {
            m_known.erase(known);
        }
        forgotten.push_back(oldest->first);
        m_released.erase(oldest);
    }
}

void PushSpool::removeTombstones(const std::vector<std::uint64_t>& sequences) {
    for (std::uint64_t sequence : sequences) {
        const std::string name = sequenceName(sequence, kTombstoneSuffix);
        // Not synced: a tombstone back after a crash is only remembered a while longer.
        if (::unlinkat(m_directoryFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            SVX_LOG_ERROR(kCategory, "Could not remove released entry %s: %s", name, std::strerror(errno));
        }
    }
}

std::optional<PushSpool::Entry> PushSpool::pendingEntry(std::uint64_t sequence) const {
    {
        std::lock_guard guard(m_lock);
        if (!m_pending.contains(sequence)) {
            return std::nullopt;
        }
    }
    Result<Value::Data> bytes = readSpoolFile(m_directoryFd.get(), sequenceName(sequence, kEntrySuffix));
    ParsedFile parsed;
    if (!bytes || parseSpoolFile(*bytes, sequence, false, parsed)) {
        return std::nullopt;
    }
    return Entry{sequence, std::move(parsed.topic), std::move(parsed.payload)};
}

std::vector<PushSpool::Entry> PushSpool::pendingAtOpen() const {
    return m_pendingAtOpen;
}

}  // namespace svx::platform
