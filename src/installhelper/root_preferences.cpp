#include "installhelper/root_preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installhelper/logging.h"
#include "platform/file_operations.h"
#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/qlm_unique_fd.h"
#include "platform/roots.h"

namespace svx::installhelper {

namespace fs = std::filesystem;
namespace fileops = platform::fileops;
using platform::Error;
using platform::Result;
using platform::Value;
using platform::qlm::UniqueFd;

namespace {

Error refused(const fs::path& path, const std::string& why) {
    return Error::withDescription(platform::files::kFileErrorDomain, EPERM, path.string() + ": " + why);
}

// Why what `st` describes is not root's alone, or nothing.
std::optional<std::string> notRootsAlone(const struct stat& st) {
    if (st.st_uid != 0) {
        return "owned by user " + std::to_string(st.st_uid) + ", not root";
    }
    return platform::files::whyOthersCanChange(st, false);
}

// The store's directory, opened from the root down without a link, each directory on the way
// checked to be root's alone; with `create`, missing ones are made (mode 0700).
Result<UniqueFd> openStore(const fs::path& directory, bool create) {
    const fs::path top = platform::Roots::root();
    auto relative = fileops::pathBeneath(top, directory);
    if (!relative) {
        return relative.error();
    }
    auto current = fileops::openTrustedDirectory(top);
    if (!current) {
        return current.error();
    }
    fs::path reached = top;
    for (const fs::path& component : *relative) {
        if (component == ".") {
            continue;
        }
        reached /= component;
        Result<UniqueFd> next = fileops::posixError(ENOENT, reached, "open");
        if (create) {
            auto made = fileops::makeDirectoryAt(current->get(), component.string(), 0700, reached);
            if (!made) {
                return made.error();
            }
            next = std::move(made->fd);
        } else {
            next = fileops::openDirectoryBeneath(current->get(), component);
        }
        if (!next) {
            return next.error();
        }
        auto status = fileops::statOf(next->get(), reached);
        if (!status) {
            return status.error();
        }
        if (auto why = notRootsAlone(*status)) {
            return refused(reached, *why);
        }
        current = std::move(next);
    }
    return current;
}

}  // namespace

PqiRootOwnedPreferences::PqiRootOwnedPreferences()
    : PqiRootOwnedPreferences(platform::Roots::devicePath("/var/root/Library/Preferences").valueOr(fs::path())) {}

PqiRootOwnedPreferences::PqiRootOwnedPreferences(fs::path directory) : m_directory(std::move(directory)) {}

fs::path PqiRootOwnedPreferences::pathForDomain(std::string_view domain) const {
    return m_directory / (std::string(domain) + ".plist");
}

Value::Dict PqiRootOwnedPreferences::read(std::string_view domain) {
    const fs::path file = pathForDomain(domain);
    auto ignore = [&](const Error& why) {
        PQI_LOG_ERROR("Ignoring the settings in %@ and using their defaults: %@", file.string(),
                      why.localizedDescription());
        return Value::Dict{};
    };
    auto store = openStore(m_directory, false);
    if (!store) {
        return store.error().code() == ENOENT ? Value::Dict{} : ignore(store.error());
    }
    auto item = fileops::openItemBeneath(store->get(), file.filename(), O_RDONLY);
    if (!item) {
        return item.error().code() == ENOENT ? Value::Dict{} : ignore(item.error());
    }
    auto read = platform::files::readRootOwnedDictionaryOf(item->get(), file, kMaxFileSize);
    return read ? *read : ignore(read.error());
}

Result<Value> PqiRootOwnedPreferences::contents(std::string_view domain) {
    std::lock_guard lock(m_mutex);
    auto cached = m_cache.find(domain);
    if (cached == m_cache.end()) {
        cached = m_cache.emplace(std::string(domain), read(domain)).first;
    }
    return Value(cached->second);
}

Result<void> PqiRootOwnedPreferences::change(std::string_view domain, const Value::Dict& toSet,
                                             const std::vector<std::string>& toRemove) {
    std::lock_guard lock(m_mutex);
    const fs::path file = pathForDomain(domain);
    auto store = openStore(m_directory, true);
    if (!store) {
        PQI_LOG_ERROR("Not writing the settings in %@: %@", file.string(), store.error().localizedDescription());
        return store.error();
    }
    Value::Dict dict = read(domain);
    if (!apply(dict, toSet, toRemove)) {
        return {};
    }
    auto encoded = platform::plist::encodeBinary(Value(dict));
    if (!encoded) {
        return encoded.error();
    }
    if (auto written = fileops::writeFileAtomicallyAt(store->get(), file.filename(), *encoded, 0600, file);
        !written) {
        return written;
    }
    m_cache[std::string(domain)] = std::move(dict);
    return {};
}

void PqiRootOwnedPreferences::dropCache(std::string_view domain) {
    std::lock_guard lock(m_mutex);
    if (auto cached = m_cache.find(domain); cached != m_cache.end()) {
        m_cache.erase(cached);
    }
}

}  // namespace svx::installhelper
