/*
 * Holds what credential stores share, then the store that keeps its items in a map. A write enters
 * through setItem(), which asks isAvailable() about the lock state and then hands over to the
 * concrete store's storeItem(); a read goes to the concrete store, which checks the class of the
 * item it found. Failures travel as errors of one domain, and credentialStatusForError() turns
 * them into status numbers. The in-memory store guards its items, injected faults and write
 * counter with one mutex, and looks at a fault before it touches an item.
 */
#include <algorithm>

#include "platform/log.h"
#include "platform/velkor.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "CredentialStore";

// The mutex covers the pointer only, not calls made on the store it points to.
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

// The default store is constructed even while a replacement is set; its constructor touches no
// file. The lock ends on return, so the reference does not keep a replacement alive.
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

// An empty secret passes, and so does one of exactly 1048576 bytes; one byte more is refused.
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

std::int32_t credentialStatusForError(const Error& error) {
    // Codes mean something only within their domain: a 7 from elsewhere must not read as "not
    // available".
    if (error.domain() != kCredentialStoreErrorDomain)
        return kCredentialStatusFailed;
    switch (error.code()) {
        case kCredentialStoreErrorNotAvailable:
            return kCredentialStatusNotAvailable;
        case kCredentialStoreErrorNeedsMigration:
            return kCredentialStatusNeedsMigration;
        // Codes 1 to 6 end here as -1.
        default:
            return kCredentialStatusFailed;
    }
}

std::int32_t credentialStatusOf(const Result<void>& result) {
    return result ? kCredentialStatusSuccess : credentialStatusForError(result.error());
}

// These numbers are not the enum's stored values: 0 gives 3, 1 gives 1, 2 gives 4. An unknown
// number does not survive the round trip: 9 becomes Always, which goes back as 2.
CredentialProtectionClass credentialProtectionClassForNumber(std::int64_t number) {
    switch (number) {
        case 0:
            return CredentialProtectionClass::AfterFirstUnlock;
        case 1:
            return CredentialProtectionClass::WhenUnlocked;
        default:
            return CredentialProtectionClass::Always;
    }
}

std::int64_t numberForCredentialProtectionClass(CredentialProtectionClass protection) {
    switch (protection) {
        case CredentialProtectionClass::AfterFirstUnlock:
            return 0;
        case CredentialProtectionClass::WhenUnlocked:
            return 1;
        case CredentialProtectionClass::Always:
            break;
    }
    return 2;
}

Result<void> CredentialStore::setItem(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> secret,
                                      CredentialProtectionClass protection) {
    // Runs before storeItem() validates, so an empty name with a closed class reports the class,
    // not the name.
    if (!isAvailable(protection, service))
        return storeError(kCredentialStoreErrorNotAvailable,
                          "The item's protection class keeps it closed while the device is locked");
    return storeItem(service, account, secret, protection);
}

bool CredentialStore::isAvailable(CredentialProtectionClass protection, std::string_view service) const {
    // Looked up at each call, so a store without its own monitor follows the shared one.
    const SystemMonitor& monitor = m_monitor ? *m_monitor : SystemMonitor::shared();
    switch (protection) {
        case CredentialProtectionClass::WhenUnlocked:
            if (!monitor.isLocked())
                return true;
            break;
        case CredentialProtectionClass::AfterFirstUnlock:
            if (!monitor.isUnderFirstDataProtectionLock())
                return true;
            break;
        case CredentialProtectionClass::Always:
            return true;
    }
    // Also reached by a value outside the enum, which therefore counts as closed.
    SVX_LOG_DEFAULT(kLogCategory, "A credential item of %s is not available while the device is locked",
                    service);
    return false;
}

// In memory.

namespace {

// An injected status as the error a write or removal returns.
Error injectedError(std::int32_t status) {
    // Chosen so that credentialStatusForError() gives back the injected number for -25308 and
    // -34019; others, such as -25300, come out as -1.
    switch (status) {
        case kCredentialStatusNotAvailable:
            return storeError(kCredentialStoreErrorNotAvailable, "Injected: not available now");
        case kCredentialStatusNeedsMigration:
            return storeError(kCredentialStoreErrorNeedsMigration, "Injected: the store needs its migration");
        default:
            return storeError(kCredentialStoreErrorDatabase, "Injected failure");
    }
}

}  // namespace

void InMemoryCredentialStore::injectStatus(Operation operation, std::string account, std::int32_t status) {
    std::lock_guard lock(m_mutex);
    // Success is erased rather than stored, since injectedError() would turn a stored 0 into a
    // failure.
    if (status == kCredentialStatusSuccess)
        m_injected.erase({operation, std::move(account)});
    else
        m_injected[{operation, std::move(account)}] = status;
}

// Takes no lock: callers already hold m_mutex, which is not recursive.
std::optional<std::int32_t> InMemoryCredentialStore::injected(Operation operation,
                                                              std::string_view account) const {
    auto it = m_injected.find({operation, std::string(account)});
    if (it == m_injected.end())
        return std::nullopt;
    return it->second;
}

std::optional<CredentialProtectionClass> InMemoryCredentialStore::protectionClassOfItem(
    std::string_view service, std::string_view account) {
    std::lock_guard lock(m_mutex);
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end())
        return std::nullopt;
    return it->second.protection;
}

std::size_t InMemoryCredentialStore::writeCount() {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

Result<void> InMemoryCredentialStore::storeItem(std::string_view service, std::string_view account,
                                                std::span<const std::uint8_t> secret,
                                                CredentialProtectionClass protection) {
    if (auto valid = validate(service, account, secret); !valid)
        return valid;
    std::lock_guard lock(m_mutex);
    // Checked before the map changes, so a failed write leaves the old item and the counter as
    // they were.
    if (auto status = injected(Operation::Write, account))
        return injectedError(*status);
    m_items[{std::string(service), std::string(account)}] =
        Item{Value::Data(secret.begin(), secret.end()), protection};
    ++m_writes;
    return {};
}

CredentialRead InMemoryCredentialStore::readItem(std::string_view service, std::string_view account) {
    std::lock_guard lock(m_mutex);
    // The fault wins over the lookup, so it also shows for an account that has no item.
    if (auto status = injected(Operation::Read, account))
        return {std::nullopt, *status};
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end())
        return {std::nullopt, kCredentialStatusItemNotFound};
    // Comes after the lookup: a missing item reads as not found even while the device is locked.
    if (!isAvailable(it->second.protection, service))
        return {std::nullopt, kCredentialStatusNotAvailable};
    return {it->second.secret, kCredentialStatusSuccess};
}

std::vector<std::string> InMemoryCredentialStore::accountsWithService(std::string_view service) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> accounts;
    // Accounts come out sorted by name, because the map orders its keys by service, then account.
    // SQLiteCredentialStore orders by rowid instead: "b" written before "a" is listed first there,
    // second here.
    for (const auto& [names, item] : m_items)
        if (names.first == service)
            accounts.push_back(names.second);
    return accounts;
}

Result<void> InMemoryCredentialStore::removeItem(std::string_view service, std::string_view account) {
    std::lock_guard lock(m_mutex);
    if (auto status = injected(Operation::Remove, account))
        return injectedError(*status);
    // Erasing an absent key does nothing, which makes the removal succeed.
    m_items.erase({std::string(service), std::string(account)});
    return {};
}

Result<void> InMemoryCredentialStore::removeItemsWithService(std::string_view service) {
    std::lock_guard lock(m_mutex);
    // Injected Remove faults are not consulted here, as they are kept per account. In an entry,
    // first.first is the service name.
    std::erase_if(m_items, [service](const auto& entry) { return entry.first.first == service; });
    return {};
}

}  // namespace svx::platform
