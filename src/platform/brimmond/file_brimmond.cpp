#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/brimmond.h"
#include "platform/fd_watcher.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// The file of a name: the state, then the post counter, each 8 bytes little-endian.
constexpr std::size_t kRecordSize = 16;
// Escaped file names longer than this are replaced by a digest (NAME_MAX is 255).
constexpr std::size_t kMaxEscapedLength = 200;
// Anyone may read a record; only this user writes.
constexpr mode_t kRecordMode = 0644;
// Writers of every name serialize on this file. Only this user may open it, so no other user can
// hold the lock a writer waits for. Escaped names never start with '.', so neither it nor the
// temporary below can be the file of a name.
constexpr const char* kWriterLockName = ".lock";
constexpr mode_t kWriterLockMode = 0600;
// A new record is written here under the writer lock, then renamed over the name's file.
constexpr const char* kTemporaryName = ".record.new";

struct Record {
    std::uint64_t state = 0;
    std::uint64_t generation = 0;
};

void encode(const Record& record, std::uint8_t* out) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(record.state >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>(record.generation >> (8 * i));
    }
}

Record decode(const std::uint8_t* in) {
    Record record;
    for (int i = 0; i < 8; ++i) {
        record.state |= static_cast<std::uint64_t>(in[i]) << (8 * i);
        record.generation |= static_cast<std::uint64_t>(in[8 + i]) << (8 * i);
    }
    return record;
}

Error ioError(const std::string& what, const std::filesystem::path& path, int error) {
    return Error::withDescription(kSVXNotifyErrorDomain, static_cast<std::int64_t>(NotifyErrorCode::IOError),
                                  what + " " + path.string() + ": " + std::strerror(error));
}

Error malformedError(const std::filesystem::path& path, ssize_t size) {
    return Error::withDescription(
        kSVXNotifyErrorDomain, static_cast<std::int64_t>(NotifyErrorCode::IOError),
        "Malformed notify file " + path.string() + " (" + std::to_string(size) + " bytes)");
}

// Owns a descriptor; closing also releases the flock taken on it.
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ~ScopedFd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ScopedFd& operator=(ScopedFd&&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Opens a notify file without following a link and without blocking on a FIFO that someone put
// in its place, and refuses anything but a regular file. Gives the descriptor, or -errno.
int openRegular(const std::filesystem::path& path, int flags, mode_t mode) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0)
        return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        return -error;
    }
    return fd;
}

using RecordBytes = std::array<std::uint8_t, kRecordSize + 1>;

// Reads up to one byte more than a record, so that an overlong file is noticed, and gives the
// number of bytes read; a missing file reads as empty. No lock: a record is only ever replaced
// whole, so what is read is one writer's record, old or new.
Result<ssize_t> readRecordBytes(const std::filesystem::path& path, RecordBytes& buffer) {
    const int opened = openRegular(path, O_RDONLY, 0);
    if (opened == -ENOENT)
        return ssize_t{0};
    if (opened < 0)
        return ioError("Cannot open", path, -opened);
    ScopedFd fd(opened);
    ssize_t n;
    do {
        n = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return ioError("Cannot read", path, errno);
    return n;
}

// An empty or missing file is the record of a name nobody has used yet.
Result<Record> readRecord(const std::filesystem::path& path) {
    RecordBytes buffer{};
    auto n = readRecordBytes(path, buffer);
    if (!n)
        return n.error();
    if (*n == 0)
        return Record{};
    if (*n != static_cast<ssize_t>(kRecordSize))
        return malformedError(path, *n);
    return decode(buffer.data());
}

std::string digestHex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        std::abort();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace

struct FileBrimmond::Impl {
    // Shared between a registration and the deliveries queued for it.
    struct Dispatch {
        DispatchHandler handler;
        Queue* queue;
        std::atomic<bool> cancelled{false};
    };
    struct Registration {
        std::string fileName;
        std::optional<std::uint64_t> checkedGeneration;  // check tokens: nothing until the first check()
        std::uint64_t seenGeneration = 0;                // dispatch tokens: the last post delivered
        std::shared_ptr<Dispatch> dispatch;              // null for check tokens
    };

    std::filesystem::path directory;

    // Guards the registrations and the observer. It is held while a notify file is read for a
    // registration (reads take no lock and are short), so that a registration's baseline and the
    // observer's comparisons happen in a single order.
    std::mutex mutex;
    int nextToken = 1;
    std::map<int, Registration> registrations;

    // Observation starts with the first dispatch registration.
    int inotifyFd = -1;
    std::shared_ptr<Queue> observerQueue;
    std::shared_ptr<FdWatcher> watcher;

    std::filesystem::path pathOf(const std::string& fileName) const { return directory / fileName; }

    Result<void> ensureDirectory() {
        // Others read the notify files; only the owner of the runtime directory may add or replace them.
        if (auto made = Roots::makeDirectory(directory, Roots::kSharedDirectoryMode); !made)
            return ioError("Cannot create", directory, static_cast<int>(made.error().code()));
        return {};
    }

    // Waits for the other writers of this user; the lock is held until the descriptor is closed.
    Result<ScopedFd> lockWriters() {
        const std::filesystem::path path = pathOf(kWriterLockName);
        int opened = openRegular(path, O_RDWR | O_CREAT, kWriterLockMode);
        if (opened == -ENOENT) {  // the directory does not exist yet
            if (auto created = ensureDirectory(); !created)
                return created.error();
            opened = openRegular(path, O_RDWR | O_CREAT, kWriterLockMode);
        }
        if (opened < 0)
            return ioError("Cannot open", path, -opened);
        ScopedFd fd(opened);
        // A lock file that someone else could open could be held by them.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return ioError("Cannot examine", path, errno);
        if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            return Error::withDescription(
                kSVXNotifyErrorDomain, static_cast<std::int64_t>(NotifyErrorCode::IOError),
                "Refusing notify lock file " + path.string() + ": it is not a private file of this user");
        }
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0)
            return ioError("Cannot lock", path, errno);
        return fd;
    }

    // Puts a new file with `record` in place of the old one in one rename, so that a reader sees
    // either whole. Called under the writer lock, which also guards the temporary.
    Result<void> replaceRecord(const std::filesystem::path& path, const Record& record) {
        const std::filesystem::path temporary = pathOf(kTemporaryName);
        // Left behind by a writer that died before its rename.
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
            return ioError("Cannot remove", temporary, errno);
        const int opened = openRegular(temporary, O_WRONLY | O_CREAT | O_EXCL, kRecordMode);
        if (opened < 0)
            return ioError("Cannot create", temporary, -opened);
        ScopedFd fd(opened);
        std::array<std::uint8_t, kRecordSize> bytes{};
        encode(record, bytes.data());
        ssize_t written;
        do {
            written = ::pwrite(fd.get(), bytes.data(), bytes.size(), 0);
        } while (written < 0 && errno == EINTR);
        const auto fail = [&](const char* what, const std::filesystem::path& where, int error) {
            ::unlink(temporary.c_str());
            return ioError(what, where, error);
        };
        if (written != static_cast<ssize_t>(kRecordSize))
            return fail("Cannot write", temporary, written < 0 ? errno : EIO);
        // The umask must not keep other users from reading it.
        if (::fchmod(fd.get(), kRecordMode) != 0)
            return fail("Cannot set the mode of", temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return fail("Cannot replace", path, errno);
        return {};
    }

    Result<void> update(const std::string& fileName, const std::function<void(Record&)>& change) {
        // Both fields share the file, so each change is a read-modify-write under the writer lock:
        // a post in one process must not undo a state set in another.
        auto lock = lockWriters();
        if (!lock)
            return lock.error();
        return updateLocked(fileName, change);
    }

    // The read-modify-write of one record; the caller holds the writer lock.
    Result<void> updateLocked(const std::string& fileName, const std::function<void(Record&)>& change) {
        const std::filesystem::path path = pathOf(fileName);
        RecordBytes buffer{};
        auto n = readRecordBytes(path, buffer);
        if (!n)
            return n.error();  // a link, a FIFO, a directory: left alone
        Record record;
        if (*n == static_cast<ssize_t>(kRecordSize)) {
            record = decode(buffer.data());
        } else if (*n != 0) {
            SVX_LOG_ERROR("Notify", "Malformed notify file %s (%zd bytes), starting it over", path.c_str(),
                          *n);
        }
        change(record);
        return replaceRecord(path, record);
    }

    Result<void> startObservingLocked() {
        if (inotifyFd >= 0)
            return {};
        if (auto created = ensureDirectory(); !created)
            return created.error();
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return ioError("Cannot watch", directory, errno);
        // Writers rename each new record into place; the writes to the lock and the temporary are
        // of no interest.
        if (::inotify_add_watch(fd, directory.c_str(), IN_MOVED_TO | IN_ONLYDIR) < 0) {
            const int error = errno;
            ::close(fd);
            return ioError("Cannot watch", directory, error);
        }
        inotifyFd = fd;
        observerQueue = Queue::createSerial("svx.platform.brimmond", QoS::Default);
        watcher = FdWatcher::create(*observerQueue, fd, FdWatcher::Event::Readable, [this] { onReadable(); });
        return {};
    }

    // Drains the inotify queue and delivers every post it reveals. Runs on the observer queue.
    void onReadable() {
        std::set<std::string> changed;
        bool rescan = false;
        alignas(inotify_event) std::array<char, 8192> buffer;
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN) {
                SVX_LOG_ERROR("Notify", "Cannot read notify events: %s", std::strerror(errno));
            }
            if (n <= 0)
                break;  // EAGAIN: drained
            std::size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                const std::size_t total = sizeof(inotify_event) + event.len;
                if (offset + total > static_cast<std::size_t>(n))
                    break;
                if (event.mask & IN_Q_OVERFLOW)
                    rescan = true;
                if (event.mask & IN_IGNORED) {
                    SVX_LOG_ERROR("Notify", "Notify directory %s went away; no more posts are seen",
                                  directory.c_str());
                }
                if (event.len > 0) {
                    const char* name = buffer.data() + offset + sizeof(inotify_event);
                    changed.emplace(name, ::strnlen(name, event.len));
                }
                offset += total;
            }
        }
        if (changed.empty() && !rescan)
            return;
        deliverChanges(changed, rescan);
    }

    void deliverChanges(const std::set<std::string>& changed, bool all) {
        std::vector<std::pair<int, std::shared_ptr<Dispatch>>> deliveries;
        {
            std::lock_guard lock(mutex);
            std::map<std::string, std::optional<std::uint64_t>> generations;
            for (auto& [token, registration] : registrations) {
                if (!registration.dispatch)
                    continue;
                if (!all && !changed.count(registration.fileName))
                    continue;
                auto [it, inserted] = generations.try_emplace(registration.fileName);
                if (inserted) {
                    if (auto record = readRecord(pathOf(registration.fileName))) {
                        it->second = record->generation;
                    } else {
                        SVX_LOG_ERROR("Notify", "%@", record.error());
                    }
                }
                if (!it->second || *it->second == registration.seenGeneration)
                    continue;
                registration.seenGeneration = *it->second;
                deliveries.emplace_back(token, registration.dispatch);
            }
        }
        for (auto& [token, dispatch] : deliveries) {
            dispatch->queue->async([token = token, dispatch = dispatch] {
                if (!dispatch->cancelled)
                    dispatch->handler(token);
            });
        }
    }

    Result<int> add(std::string_view name, std::shared_ptr<Dispatch> dispatch) {
        if (auto error = checkName(name))
            return *error;
        Registration registration;
        registration.fileName = fileNameForName(name);
        registration.dispatch = std::move(dispatch);
        std::lock_guard lock(mutex);
        if (registration.dispatch) {
            if (auto started = startObservingLocked(); !started)
                return started.error();
            // The watch exists before the baseline is read, so any later post is seen.
            auto record = readRecord(pathOf(registration.fileName));
            registration.seenGeneration = record ? record->generation : 0;
        }
        const int token = nextToken++;
        registrations.emplace(token, std::move(registration));
        return token;
    }

    Result<std::string> fileNameOf(int token) {
        std::lock_guard lock(mutex);
        auto it = registrations.find(token);
        if (it == registrations.end())
            return makeError(NotifyErrorCode::InvalidToken, "Invalid notify token");
        return it->second.fileName;
    }
};

FileBrimmond::FileBrimmond() : FileBrimmond(Roots::runtimeDir() / "notify") {}

FileBrimmond::FileBrimmond(std::filesystem::path directory) : m_impl(std::make_unique<Impl>()) {
    m_impl->directory = std::move(directory);
}

FileBrimmond::~FileBrimmond() {
    std::shared_ptr<FdWatcher> watcher;
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& [token, registration] : m_impl->registrations) {
            if (registration.dispatch)
                registration.dispatch->cancelled = true;
        }
        watcher = std::move(m_impl->watcher);
        queue = std::move(m_impl->observerQueue);
    }
    if (watcher) {
        watcher->cancel();
        // A drain already running on the observer queue uses this instance; wait for it.
        if (!queue->isCurrent())
            queue->sync([] {});
        watcher.reset();
    }
    if (m_impl->inotifyFd >= 0)
        ::close(m_impl->inotifyFd);
}

std::string FileBrimmond::fileNameForName(std::string_view name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "n_";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-' || byte == '.';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
        if (out.size() > kMaxEscapedLength)
            return "h_" + digestHex(name);
    }
    return out;
}

const std::filesystem::path& FileBrimmond::directory() const {
    return m_impl->directory;
}

Result<int> FileBrimmond::registerCheck(std::string_view name) {
    return m_impl->add(name, nullptr);
}

Result<bool> FileBrimmond::check(int token) {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->registrations.find(token);
    if (it == m_impl->registrations.end())
        return makeError(NotifyErrorCode::InvalidToken, "Invalid notify token");
    auto record = readRecord(m_impl->pathOf(it->second.fileName));
    if (!record)
        return record.error();
    const bool changed = it->second.checkedGeneration != record->generation;
    it->second.checkedGeneration = record->generation;
    return changed;
}

Result<int> FileBrimmond::registerDispatch(std::string_view name, Queue& queue, DispatchHandler handler) {
    auto dispatch = std::make_shared<Impl::Dispatch>();
    dispatch->handler = std::move(handler);
    dispatch->queue = &queue;
    return m_impl->add(name, std::move(dispatch));
}

Result<void> FileBrimmond::cancel(int token) {
    std::shared_ptr<Impl::Dispatch> released;
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->registrations.find(token);
        if (it == m_impl->registrations.end())
            return makeError(NotifyErrorCode::InvalidToken, "Invalid notify token");
        released = std::move(it->second.dispatch);
        if (released)
            released->cancelled = true;
        m_impl->registrations.erase(it);
    }
    return {};
}

Result<void> FileBrimmond::post(std::string_view name) {
    if (auto error = checkName(name))
        return *error;
    return m_impl->update(fileNameForName(name), [](Record& record) { ++record.generation; });
}

Result<void> FileBrimmond::setState(int token, std::uint64_t state) {
    auto fileName = m_impl->fileNameOf(token);
    if (!fileName)
        return fileName.error();
    return m_impl->update(*fileName, [state](Record& record) { record.state = state; });
}

Result<void> FileBrimmond::publish(std::span<const Publication> publications) {
    struct Change {
        std::optional<std::string> stateFile;
        std::uint64_t state;
        std::string postFile;
    };
    Result<void> first;
    const auto keep = [&first](const Result<void>& result) {
        if (!result && first)
            first = result;
    };
    std::vector<Change> changes;
    changes.reserve(publications.size());
    for (const Publication& publication : publications) {
        std::optional<std::string> stateFile;
        if (publication.token) {
            auto fileName = m_impl->fileNameOf(*publication.token);
            if (fileName)
                stateFile = std::move(*fileName);
            else
                keep(fileName.error());
        }
        if (auto error = checkName(publication.name)) {
            keep(*error);
            if (stateFile)
                changes.push_back({std::move(stateFile), publication.state, std::string()});
            continue;
        }
        changes.push_back({std::move(stateFile), publication.state, fileNameForName(publication.name)});
    }
    auto lock = m_impl->lockWriters();
    if (!lock)
        return lock.error();
    for (const Change& change : changes) {
        if (change.stateFile && *change.stateFile == change.postFile) {
            keep(m_impl->updateLocked(change.postFile, [&change](Record& record) {
                record.state = change.state;
                ++record.generation;
            }));
            continue;
        }
        if (change.stateFile)
            keep(m_impl->updateLocked(*change.stateFile,
                                      [&change](Record& record) { record.state = change.state; }));
        if (!change.postFile.empty())
            keep(m_impl->updateLocked(change.postFile, [](Record& record) { ++record.generation; }));
    }
    return first;
}

Result<std::uint64_t> FileBrimmond::getState(int token) {
    auto fileName = m_impl->fileNameOf(token);
    if (!fileName)
        return fileName.error();
    auto record = readRecord(m_impl->pathOf(*fileName));
    if (!record)
        return record.error();
    return record->state;
}

}  // namespace svx::platform
