#include <algorithm>

#include "platform/log.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "CredentialStore";

struct SharedState {
    std::mutex mutex;
    std::shared_ptr<CredentialStore> replacement;
};

SharedState& sharedState() {
    static SharedState* const state = new SharedState();  // lives to the end of the process
    return *state;
}

Error storeError(std::int64_t code, std::string description) {
    return Error::withDescription(kCredentialStoreErrorDomain, code, std::move(description));
}

}  // namespace

CredentialStore& CredentialStore::shared() {
    static SQLiteCredentialStore* const standard =
        new SQLiteCredentialStore();  // lives to the end of the process
    SharedState& s = sharedState();
    std::lock_guard lock(s.mutex);
    if (s.replacement)
        return *s.replacement;
    return *standard;
}

void CredentialStore::setSharedForTesting(std::shared_ptr<CredentialStore> store) {
    SharedState& s = sharedState();
    std::lock_guard lock(s.mutex);
    s.replacement = std::move(store);
}

Result<void> CredentialStore::validate(std::string_view service, std::string_view account,
                                       std::span<const std::uint8_t> secret) {
    if (service.empty() || account.empty())
        return storeError(kCredentialStoreErrorInvalidName,
                          "A credential item needs a service and an account name");
    if (secret.size() > kMaxSecretSize)
        return storeError(kCredentialStoreErrorItemTooLarge,
                          "The secret is larger than a credential item holds");
    return {};
}

bool CredentialStore::isAvailable(CredentialProtectionClass protection, std::string_view service) const {
    if (protection != CredentialProtectionClass::WhenUnlocked)
        return true;
    const SystemMonitor& monitor = m_monitor ? *m_monitor : SystemMonitor::shared();
    if (!monitor.isLocked())
        return true;
    SVX_LOG_DEFAULT(kLogCategory, "A credential item of %s is not available while the device is locked",
                    service);
    return false;
}

// In memory.

Result<void> InMemoryCredentialStore::storeItem(std::string_view service, std::string_view account,
                                                std::span<const std::uint8_t> secret,
                                                CredentialProtectionClass protection) {
    if (auto valid = validate(service, account, secret); !valid)
        return valid;
    std::lock_guard lock(m_mutex);
    m_items[{std::string(service), std::string(account)}] =
        Item{Value::Data(secret.begin(), secret.end()), protection};
    return {};
}

std::optional<Value::Data> InMemoryCredentialStore::copyItem(std::string_view service,
                                                             std::string_view account) {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end() || !isAvailable(it->second.protection, service))
        return std::nullopt;
    return it->second.secret;
}

Result<void> InMemoryCredentialStore::removeItem(std::string_view service, std::string_view account) {
    std::lock_guard lock(m_mutex);
    m_items.erase({std::string(service), std::string(account)});
    return {};
}

Result<void> InMemoryCredentialStore::removeItemsWithService(std::string_view service) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_items, [service](const auto& entry) { return entry.first.first == service; });
    return {};
}

}  // namespace svx::platform
