// Preferences per domain, for the current user on any host: a dictionary of property-list values
// per domain name. FilePreferences keeps one binary property list per domain and writes every
// change through; InMemoryPreferences has the same behaviour without files, for tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kPreferencesErrorDomain = "SVXPreferencesErrorDomain";
enum PreferencesErrorCode : std::int64_t {
    kPreferencesErrorInvalidDomain = 1,  // the domain name cannot name a store
    kPreferencesErrorTooLarge = 2,       // the change would make the domain larger than a reader accepts
};

// Longest domain name accepted, in bytes.
inline constexpr std::size_t kPreferencesMaxDomainLength = 200;

class Preferences {
  public:
    virtual ~Preferences() = default;

    // Null when the key is absent or the domain name is bad (the latter is logged).
    Value copyValue(std::string_view key, std::string_view domain);
    // The keys of the domain, sorted; empty for a bad domain name.
    std::vector<std::string> copyKeyList(std::string_view domain);
    // The values of those of `keys` that are present.
    Value::Dict copyMultiple(const std::vector<std::string>& keys, std::string_view domain);
    // The whole domain, or why it cannot be read: a stored domain that is there but cannot be read
    // (too large, not a file, no permission, an I/O error) is an error here, and reads as empty
    // through the calls above (logged), but is never replaced by a write (the write fails).
    Result<Value::Dict> copyDomain(std::string_view domain);
    // A Null value removes the key.
    Result<void> setValue(std::string_view key, const Value& value, std::string_view domain);
    // Sets `toSet` (Null values remove), then removes `toRemove`, as one change.
    Result<void> setMultiple(const Value::Dict& toSet, const std::vector<std::string>& toRemove,
                             std::string_view domain);
    // Changes are already stored when a set returns; this drops what is cached, so that the next
    // read sees what another process wrote meanwhile.
    Result<void> synchronize(std::string_view domain);

    // Domain names are partly built from outside input, and name files: refuses an empty name,
    // ".", "..", a name with '/', '\\' or NUL, one starting with '.', and one longer than
    // kPreferencesMaxDomainLength bytes.
    static Result<void> validateDomain(std::string_view domain);

    // The process's store: a FilePreferences under the current root, created on first use, unless a
    // test has put another in its place. Do not keep the reference past setSharedForTesting().
    static Preferences& shared();
    // nullptr restores the default.
    static void setSharedForTesting(std::shared_ptr<Preferences> preferences);

  protected:
    // The operations below see only valid domain names.

    // The domain's dictionary (always a Value of kind Dict), or the error that keeps it from being
    // read (already logged).
    virtual Result<Value> contents(std::string_view domain) = 0;
    virtual Result<void> change(std::string_view domain, const Value::Dict& toSet,
                                const std::vector<std::string>& toRemove) = 0;
    virtual void dropCache(std::string_view domain) = 0;

    // Applies a change to `dict`; false when it changes nothing.
    static bool apply(Value::Dict& dict, const Value::Dict& toSet, const std::vector<std::string>& toRemove);

  private:
    static void logInvalidDomain(const Error& error);
    // contents(), empty when it cannot be read.
    Value readableContents(std::string_view domain);
};

// One binary property list per domain, <directory>/<domain>.plist, its top object a dictionary.
// Every change takes the domain's lock (a mutex in the process and flock on "<domain>.plist.lock"
// across processes), re-reads the file when another writer changed it, and replaces it atomically,
// so writers of different keys in different processes do not lose each other's changes. Reads
// come from a cache per domain; the directory is made (and kept) private to its owner.
//
// Nothing stored is ever lost to a write. A damaged file (not a property list, or not a dictionary)
// is logged and reads as an empty domain; the first write of the domain then first moves it aside
// to "<domain>.plist.damaged" (or ".damaged.2", ".damaged.3", …: an earlier copy is never
// replaced), with one log line. A file that cannot be read (too large, not a regular file, no
// permission, an I/O error) is a read error and makes every write of the domain fail until it is
// dealt with. A change whose file would be larger than kMaxFileSize is refused. Thread-safe.
class FilePreferences : public Preferences {
  public:
    // The modes the directory and each domain's file get, whatever the umask: the owner's alone
    // unless a store is meant to be read by other users (never written by them).
    struct Modes {
        mode_t directory = 0700;
        mode_t file = 0600;
    };

    // Files under Roots::devicePath("/var/mobile/Library/Preferences"), looked up on every call so
    // that the store follows the root a test installs.
    FilePreferences();
    // Files in `directory`.
    explicit FilePreferences(std::filesystem::path directory);
    FilePreferences(std::filesystem::path directory, Modes modes);
    ~FilePreferences() override;

    // Largest preferences file read or written.
    static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

    // Where the domain's file is (for a valid domain name).
    std::filesystem::path pathForDomain(std::string_view domain) const;

  protected:
    Result<Value> contents(std::string_view domain) override;
    Result<void> change(std::string_view domain, const Value::Dict& toSet,
                        const std::vector<std::string>& toRemove) override;
    void dropCache(std::string_view domain) override;

  private:
    struct Domain;
    std::shared_ptr<Domain> domainFor(const std::filesystem::path& file);

    std::optional<std::filesystem::path> m_directory;
    Modes m_modes;
    std::mutex m_domainsMutex;
    // Keyed by file path, so that a store that follows the root never mixes two roots' files.
    std::map<std::filesystem::path, std::shared_ptr<Domain>> m_domains;
};

class InMemoryPreferences : public Preferences {
  protected:
    Result<Value> contents(std::string_view domain) override;
    Result<void> change(std::string_view domain, const Value::Dict& toSet,
                        const std::vector<std::string>& toRemove) override;
    void dropCache(std::string_view) override {}

  private:
    std::mutex m_mutex;
    std::map<std::string, Value::Dict, std::less<>> m_domains;
};

}  // namespace svx::platform
