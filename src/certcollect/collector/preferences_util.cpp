#include "certcollect/collector/preferences_util.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "certcollect/fqzcore/logger.h"
#include "platform/preferences.h"
#include "platform/redaction.h"
#include "platform/roots.h"

namespace svx::certcollect {

namespace fs = std::filesystem;
using platform::Value;

namespace {

// Marks an item that a backup leaves out.
constexpr const char* kSkipBackupAttribute = "user.com.orvale.nubra.exclude-from-backup";

platform::FilePreferences::Modes modesFor(int containerType) {
    if (containerType == kBrvSharedContainer)
        return {.directory = 0755, .file = 0644};
    return {.directory = 0700, .file = 0600};
}

// One store per preferences directory, so that a store follows the root a test installs.
std::shared_ptr<platform::FilePreferences> storeFor(int containerType) {
    auto container = BrvPreferencesUtil::containerPathForType(containerType);
    if (!container)
        return nullptr;
    static std::mutex mutex;
    static std::map<fs::path, std::shared_ptr<platform::FilePreferences>> stores;
    const fs::path directory = *container / "Library" / "Preferences";
    std::lock_guard lock(mutex);
    auto& store = stores[directory];
    if (!store)
        store = std::make_shared<platform::FilePreferences>(directory, modesFor(containerType));
    return store;
}

std::string containerText(const std::optional<fs::path>& file) {
    return file ? file->string() : "(null)";
}

// What a log line may show of a stored value: a secret's whole record is hidden.
Value shownValue(std::string_view key, const Value& value) {
    return platform::isSecretKey(key) ? Value(platform::kRedactedText) : platform::redactedForLog(value);
}

}  // namespace

fs::path BrvPreferencesUtil::internalContainerURL() {
    return platform::Roots::devicePath(kBrvInternalContainerPath).value();
}

fs::path BrvPreferencesUtil::systemGroupContainerURL(std::string_view identifier) {
    return platform::Roots::devicePath(kBrvSharedContainersPath).value() / std::string(identifier);
}

fs::path BrvPreferencesUtil::groupContainerURL() {
    return systemGroupContainerURL(kBrvGroupContainerIdentifier);
}

std::optional<fs::path> BrvPreferencesUtil::containerPathForType(int containerType) {
    if (containerType == kBrvInternalContainer)
        return internalContainerURL();
    if (containerType == kBrvSharedContainer)
        return groupContainerURL();
    return std::nullopt;
}

std::optional<fs::path> BrvPreferencesUtil::preferencesPathURLForDomain(std::string_view domain,
                                                                        int containerType) {
    auto store = storeFor(containerType);
    if (!store || !platform::Preferences::validateDomain(domain))
        return std::nullopt;
    return store->pathForDomain(domain);
}

std::optional<Value::Dict> BrvPreferencesUtil::dictionaryInDomain(std::string_view domain,
                                                                  int containerType) {
    auto store = storeFor(containerType);
    auto file = preferencesPathURLForDomain(domain, containerType);
    std::error_code error;
    if (!store || !file || !fs::exists(*file, error))
        return std::nullopt;
    auto contents = store->copyDomain(domain);
    if (!contents)
        return std::nullopt;
    return std::move(contents).value();
}

Value BrvPreferencesUtil::objectForKey(std::string_view key, std::string_view domain, int containerType) {
    auto dict = dictionaryInDomain(domain, containerType);
    if (!dict)
        return Value();
    auto found = dict->find(key);
    Value value = found == dict->end() ? Value() : found->second;
    FQZ_LOG(6, "BrvPreferencesUtil: Reading %@ : %@", std::string(key), shownValue(key, value));
    return value;
}

std::optional<platform::Date> BrvPreferencesUtil::dateForKey(std::string_view key, std::string_view domain,
                                                             int containerType) {
    return objectForKey(key, domain, containerType).asDate();
}

std::int64_t BrvPreferencesUtil::integerForKey(std::string_view key, std::string_view domain,
                                               int containerType) {
    return objectForKey(key, domain, containerType).asIntegral().value_or(0);
}

void BrvPreferencesUtil::setObject(const Value& value, std::string_view key, std::string_view domain,
                                   int containerType) {
    auto store = storeFor(containerType);
    auto file = preferencesPathURLForDomain(domain, containerType);
    if (!store || !file)
        return;
    FQZ_LOG(6, "BrvPreferencesUtil: Writing %@ : %@ to container %@", std::string(key),
            shownValue(key, value), file->string());
    // The store makes the directory with its mode and writes the file atomically with its own.
    if (auto set = store->setValue(key, value, domain); !set) {
        std::error_code error;
        if (!fs::is_directory(file->parent_path(), error))
            FQZ_LOG(3, "Error creating the directory %@: %@", file->parent_path().string(), set.error());
        else
            FQZ_LOG(3, "BrvPreferencesUtil: Error writing %@: %@", file->string(), set.error());
    }
}

void BrvPreferencesUtil::setDate(platform::Date date, std::string_view key, std::string_view domain,
                                 int containerType) {
    setObject(Value(date), key, domain, containerType);
}

void BrvPreferencesUtil::setInteger(std::int64_t value, std::string_view key, std::string_view domain,
                                    int containerType) {
    setObject(Value(static_cast<long long>(value)), key, domain, containerType);
}

void BrvPreferencesUtil::removeKey(std::string_view key, std::string_view domain, int containerType) {
    auto store = storeFor(containerType);
    auto file = preferencesPathURLForDomain(domain, containerType);
    FQZ_LOG(6, "BrvPreferencesUtil: Removing %@ in container %@", std::string(key), containerText(file));
    if (!store || !file)
        return;
    auto dict = dictionaryInDomain(domain, containerType);
    if (!dict || !dict->contains(key))
        return;
    if (auto removed = store->setValue(key, Value(), domain); !removed)
        FQZ_LOG(3, "BrvPreferencesUtil: Error removing %@: %@", std::string(key), removed.error());
}

void BrvPreferencesUtil::synchronizeDomain(std::string_view domain, int containerType, bool backedUp) {
    auto store = storeFor(containerType);
    auto file = preferencesPathURLForDomain(domain, containerType);
    if (!store || !file)
        return;
    (void)store->synchronize(domain);
    std::error_code error;
    if (!backedUp && fs::exists(*file, error))
        addSkipBackupAttributeToItemAtPath(*file);
}

bool BrvPreferencesUtil::addSkipBackupAttributeToItemAtPath(const fs::path& path) {
    const char value = '1';
    if (::setxattr(path.c_str(), kSkipBackupAttribute, &value, 1, 0) == 0)
        return true;
    FQZ_LOG(3, "Error excluding %@ from backup %@", path.filename().string(),
            std::string(std::strerror(errno)));
    return false;
}

}  // namespace svx::certcollect
