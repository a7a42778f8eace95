#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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

// A domain as stored: its dictionary, and whether the file it came from is damaged (the dictionary
// is then empty, and the file must be kept aside before anything is written over it).
struct StoredDomain {
    Value contents;
    bool damaged = false;
};

// A missing file is an empty domain; a file that is not a dictionary property list is
// damaged (logged); one that cannot be read at all, a too-large one among them, gives an error,
// because writing over it would lose what it holds.
Result<StoredDomain> loadDomainFile(const fs::path& file) {
    auto bytes = files::readFile(file, FilePreferences::kMaxFileSize);
    if (!bytes) {
        if (bytes.error().code() == ENOENT) {
            return StoredDomain{Value(Value::Dict{})};
        }
        return bytes.error();
    }
    auto decoded = plist::decode(*bytes);
    if (!decoded) {
        SVX_LOG_ERROR("Preferences", "Ignoring damaged preferences file %s: %s", file.string(),
                      decoded.error().localizedDescription());
        return StoredDomain{Value(Value::Dict{}), true};
    }
    if (decoded->kind() != Value::Kind::Dict) {
        SVX_LOG_ERROR("Preferences", "Ignoring preferences file %s: its top object is not a dictionary",
                      file.string());
        return StoredDomain{Value(Value::Dict{}), true};
    }
    return StoredDomain{std::move(decoded).value()};
}

// Renames a damaged domain file to the first free "<file>.damaged[.N]", never over an earlier
// copy. The caller holds the domain's lock, so no cooperating writer replaces the file meanwhile.
Result<void> moveDamagedFileAside(const fs::path& file) {
    constexpr int kMaxCopies = 1000;
    for (int n = 1; n <= kMaxCopies; ++n) {
        fs::path aside = file.string() + ".damaged";
        if (n > 1) {
            aside += "." + std::to_string(n);
        }
        int moved = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without RENAME_NOREPLACE: link() does not replace either.
            moved = ::link(file.c_str(), aside.c_str());
            if (moved == 0 && ::unlink(file.c_str()) != 0) {
                const int code = errno;
                ::unlink(aside.c_str());
                return Error::withDescription(
                    files::kFileErrorDomain, code,
                    "Could not move " + file.string() + " aside: " + std::strerror(code));
            }
        }
        if (moved == 0) {
            SVX_LOG_ERROR("Preferences", "Moved damaged preferences file %s aside to %s", file.string(),
                          aside.string());
            return {};
        }
        if (errno != EEXIST) {
            const int code = errno;
            return Error::withDescription(
                files::kFileErrorDomain, code,
                "Could not move " + file.string() + " aside: " + std::strerror(code));
        }
    }
    return Error::withDescription(files::kFileErrorDomain, EEXIST,
                                  "Could not move " + file.string() + " aside: " +
                                      std::to_string(kMaxCopies) + " damaged copies are there already");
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
    // The file is damaged (contents is empty): the next write must move it aside first.
    bool damaged = false;
    // The version of the file `contents` came from; none when unknown, which forces a re-read
    // before the next write.
    std::optional<FileStamp> stamp;
};

FilePreferences::FilePreferences() = default;
FilePreferences::FilePreferences(fs::path directory) : m_directory(std::move(directory)) {}
FilePreferences::FilePreferences(fs::path directory, Modes modes)
    : m_directory(std::move(directory)), m_modes(modes) {}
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

Result<Value> FilePreferences::contents(std::string_view domain) {
    const fs::path file = pathForDomain(domain);
    std::shared_ptr<Domain> d = domainFor(file);
    std::lock_guard lock(d->cacheMutex);
    if (!d->loaded) {
        // Stamp first, then read: should the file be replaced in between, the stamp is older than the
        // contents and the next write merely re-reads; the other order could make it trust stale data.
        auto stamp = stampOf(file);
        auto loaded = loadDomainFile(file);
        if (!loaded) {
            // Not cached, so that the next read tries again.
            SVX_LOG_ERROR("Preferences", "Could not read preferences of domain %s: %s", std::string(domain),
                          loaded.error().localizedDescription());
            return loaded.error();
        }
        d->contents = std::move(loaded->contents);
        d->damaged = loaded->damaged;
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

    if (auto made = Roots::makeDirectory(file.parent_path(), m_modes.directory); !made) {
        return made;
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
    bool damaged = false;
    {
        std::lock_guard cacheLock(d->cacheMutex);
        if (d->loaded && d->stamp == *stamp) {
            current = *d->contents.asDict();
            damaged = d->damaged;
        }
    }
    if (!current) {
        // Another writer (or another process) changed the file since we read it: start from its version.
        auto loaded = loadDomainFile(file);
        if (!loaded) {
            return loaded.error();
        }
        current = *loaded->contents.asDict();
        damaged = loaded->damaged;
    }

    Value::Dict& dict = *current;
    std::optional<FileStamp> newStamp = *stamp;
    if (apply(dict, toSet, toRemove)) {
        auto encoded = plist::encodeBinary(Value(dict));
        if (!encoded) {
            return encoded.error();
        }
        // A file the next reader refuses would lose the whole domain.
        if (encoded->size() > kMaxFileSize) {
            return Error::withDescription(kPreferencesErrorDomain, kPreferencesErrorTooLarge,
                                          "Refusing a change of preferences domain " + std::string(domain) +
                                              ": its file would be " + std::to_string(encoded->size()) +
                                              " bytes, more than the " + std::to_string(kMaxFileSize) +
                                              " bytes a reader accepts");
        }
        if (damaged) {
            if (auto moved = moveDamagedFileAside(file); !moved) {
                return moved;
            }
        }
        if (auto written = files::writeAtomically(file, *encoded, m_modes.file); !written) {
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
    d->damaged = damaged && newStamp == *stamp;  // still the damaged file when nothing was written
    d->stamp = newStamp;
    d->loaded = true;
    return {};
}

void FilePreferences::dropCache(std::string_view domain) {
    std::shared_ptr<Domain> d = domainFor(pathForDomain(domain));
    std::lock_guard lock(d->cacheMutex);
    d->loaded = false;
    d->damaged = false;
    d->stamp.reset();
}

}  // namespace svx::platform
