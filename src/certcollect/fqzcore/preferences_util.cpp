#include "certcollect/fqzcore/preferences_util.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/device_users.h"
#include "platform/preferences.h"
#include "platform/roots.h"

namespace svx::certcollect {

namespace {

// The user's preferences directory under the current root: <home>/Library/Preferences.
std::optional<std::filesystem::path> preferencesDirectory(std::string_view user) {
    for (const platform::DeviceUsers::User& known : platform::DeviceUsers::users()) {
        if (known.deviceName != user || known.homeDevicePath.empty())
            continue;
        auto path = platform::Roots::devicePath(known.homeDevicePath + "/Library/Preferences");
        if (!path)
            return std::nullopt;
        return *path;
    }
    return std::nullopt;
}

// One store per directory, so that a root a test installs gets stores of its own.
std::shared_ptr<platform::FilePreferences> storeFor(std::string_view user) {
    const std::optional<std::filesystem::path> directory = preferencesDirectory(user);
    if (!directory)
        return nullptr;
    static std::mutex mutex;
    static auto* stores = new std::map<std::filesystem::path, std::shared_ptr<platform::FilePreferences>>();
    std::lock_guard lock(mutex);
    auto& store = (*stores)[*directory];
    if (!store)
        store = std::make_shared<platform::FilePreferences>(*directory);
    return store;
}

}  // namespace

platform::Value FqzPreferencesUtil::objectForKey(std::string_view key, std::string_view domain,
                                                 std::string_view user) {
    const auto store = storeFor(user);
    return store ? store->copyValue(key, domain) : platform::Value();
}

bool FqzPreferencesUtil::boolForKey(std::string_view key, std::string_view domain, std::string_view user) {
    const platform::Value value = objectForKey(key, domain, user);
    if (const std::optional<bool> flag = value.asBool())
        return *flag;
    if (const std::optional<double> number = value.asReal())
        return *number != 0;
    return false;
}

void FqzPreferencesUtil::synchronizeDomain(std::string_view domain, std::string_view user) {
    if (const auto store = storeFor(user))
        (void)store->synchronize(domain);
}

}  // namespace svx::certcollect
