#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::platform {

namespace fs = std::filesystem;

namespace {

// Identifies one version of a file: an atomic replacement gives a new inode, and ctime cannot be
// set back by anyone, so an unchanged stamp means unchanged contents.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

Result<FileStamp> stampOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return FileStamp{};
        }
        int code = errno;
        return Error::withDescription(files::kFileErrorDomain, code,
                                      "Could not examine " + file.string() + ": " + std::strerror(code));
    }
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileStamp{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The stored dictionary of a domain. A file that is damaged (not a property list, not a dictionary,
// absurdly large) reads as empty, so that the next write replaces it; a file that cannot be read
// at all gives an error, because writing over it would lose what it holds.
Result<Value> loadDomainFile(const fs::path& file, std::string_view domain) {
    auto bytes = files::readFile(file, FilePreferences::kMaxFileSize);
    if (!bytes) {
        if (bytes.error().code() == ENOENT) {
            return Value(Value::Dict{});
        }
        if (bytes.error().code() != EFBIG) {
            return bytes.error();
        }
        SVX_LOG_ERROR("Preferences", "Ignoring preferences file of domain %s: %s", std::string(domain),
                      bytes.error().localizedDescription());
        return Value(Value::Dict{});
    }
    auto decoded = plist::decode(*bytes);
    if (!decoded) {
        SVX_LOG_ERROR("Preferences", "Ignoring damaged preferences file %s: %s", file.string(),
                      decoded.error().localizedDescription());
        return Value(Value::Dict{});
    }
    if (decoded->kind() != Value::Kind::Dict) {
        SVX_LOG_ERROR("Preferences", "Ignoring preferences file %s: its top object is not a dictionary",
                      file.string());
        return Value(Value::Dict{});
    }
    return std::move(decoded).value();
}

class LockFile {
  public:
    LockFile() = default;
    ~LockFile() {
        if (m_fd >= 0) {
            ::close(m_fd);  // releases the lock
        }
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    Result<void> lock(const fs::path& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            int code = errno;
            return Error::withDescription(files::kFileErrorDomain, code,
                                          "Could not open " + path.string() + ": " + std::strerror(code));
        }
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int code = errno;
                return Error::withDescription(files::kFileErrorDomain, code,
                                              "Could not lock " + path.string() + ": " + std::strerror(code));
            }
        }
        return {};
    }

  private:
    int m_fd = -1;
};

}  // namespace

struct FilePreferences::Domain {
    // Serialises this process's writers of the domain; held across the file lock and the write.
    std::mutex writeMutex;
    // Guards the cache below; held only briefly, so reads do not wait for another writer's disk I/O.
    std::mutex cacheMutex;
    bool loaded = false;
    Value contents;  // a dictionary when loaded
    // The version of the file `contents` came from; none when unknown, which forces a re-read
    // before the next write.
    std::optional<FileStamp> stamp;
};

FilePreferences::FilePreferences() = default;
FilePreferences::FilePreferences(fs::path directory) : m_directory(std::move(directory)) {}
FilePreferences::~FilePreferences() = default;

fs::path FilePreferences::pathForDomain(std::string_view domain) const {
    fs::path directory =
        m_directory ? *m_directory : Roots::devicePath("/var/mobile/Library/Preferences").value();
    return directory / (std::string(domain) + ".plist");
}

std::shared_ptr<FilePreferences::Domain> FilePreferences::domainFor(const fs::path& file) {
    std::lock_guard lock(m_domainsMutex);
    auto& entry = m_domains[file];
    if (!entry) {
        entry = std::make_shared<Domain>();
    }
    return entry;
}

Value FilePreferences::contents(std::string_view domain) {
    const fs::path file = pathForDomain(domain);
    std::shared_ptr<Domain> d = domainFor(file);
    std::lock_guard lock(d->cacheMutex);
    if (!d->loaded) {
        // Stamp first, then read: should the file be replaced in between, the stamp is older than the
        // contents and the next write merely re-reads; the other order could make it trust stale data.
        auto stamp = stampOf(file);
        auto loaded = loadDomainFile(file, domain);
        if (!loaded) {
            // Served as empty but not cached, so that the next read tries again.
            SVX_LOG_ERROR("Preferences", "Could not read preferences of domain %s: %s", std::string(domain),
                          loaded.error().localizedDescription());
            return Value(Value::Dict{});
        }
        d->contents = std::move(loaded).value();
        d->stamp = stamp ? std::optional<FileStamp>(*stamp) : std::nullopt;
        d->loaded = true;
    }
    return d->contents;
}

Result<void> FilePreferences::change(std::string_view domain, const Value::Dict& toSet,
                                     const std::vector<std::string>& toRemove) {
    const fs::path file = pathForDomain(domain);
    std::shared_ptr<Domain> d = domainFor(file);
    std::lock_guard writeLock(d->writeMutex);

    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        return Error::withDescription(
            files::kFileErrorDomain, ec.value(),
            "Could not create directory " + file.parent_path().string() + ": " + ec.message());
    }
    LockFile lockFile;
    if (auto locked = lockFile.lock(file.string() + ".lock"); !locked) {
        return locked;
    }

    auto stamp = stampOf(file);
    if (!stamp) {
        return stamp.error();
    }
    std::optional<Value::Dict> current;
    {
        std::lock_guard cacheLock(d->cacheMutex);
        if (d->loaded && d->stamp == *stamp) {
            current = *d->contents.asDict();
        }
    }
    if (!current) {
        // Another writer (or another process) changed the file since we read it: start from its version.
        auto loaded = loadDomainFile(file, domain);
        if (!loaded) {
            return loaded.error();
        }
        current = *loaded->asDict();
    }

    Value::Dict& dict = *current;
    std::optional<FileStamp> newStamp = *stamp;
    if (apply(dict, toSet, toRemove)) {
        auto encoded = plist::encodeBinary(Value(dict));
        if (!encoded) {
            return encoded.error();
        }
        if (auto written = files::writeAtomically(file, *encoded, 0600); !written) {
            // Whatever the file holds now (most likely its old version), the next read takes it from disk.
            std::lock_guard cacheLock(d->cacheMutex);
            d->loaded = false;
            d->stamp.reset();
            return written;
        }
        auto after = stampOf(file);
        newStamp = after ? std::optional<FileStamp>(*after) : std::nullopt;
    }
    std::lock_guard cacheLock(d->cacheMutex);
    d->contents = Value(std::move(dict));
    d->stamp = newStamp;
    d->loaded = true;
    return {};
}

void FilePreferences::dropCache(std::string_view domain) {
    std::shared_ptr<Domain> d = domainFor(pathForDomain(domain));
    std::lock_guard lock(d->cacheMutex);
    d->loaded = false;
    d->stamp.reset();
}

}  // namespace svx::platform
