#include "platform/account_store.h"

#include <algorithm>

#include "platform/format.h"

namespace svx::platform {

bool StoredAccount::boolProperty(std::string_view name) const {
    auto it = properties.find(name);
    if (it == properties.end())
        return false;
    if (auto flag = it->second.asBool())
        return *flag;
    if (auto number = it->second.asReal())
        return *number != 0;
    return false;
}

std::string StoredAccount::description() const {
    return format("<Account %@ username: %@>", identifier, username);
}

AccountStore& AccountStore::shared() {
    static AccountStore* store = new AccountStore();
    return *store;
}

std::optional<std::vector<StoredAccount>> AccountStore::accountsWithAccountType(
    std::string_view typeIdentifier) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [type, accounts] : m_types)
        if (type == typeIdentifier)
            return accounts;
    return std::nullopt;
}

void AccountStore::setAccounts(std::string typeIdentifier, std::vector<StoredAccount> accounts) {
    std::lock_guard lock(m_mutex);
    for (auto& [type, existing] : m_types) {
        if (type == typeIdentifier) {
            existing = std::move(accounts);
            return;
        }
    }
    m_types.emplace_back(std::move(typeIdentifier), std::move(accounts));
}

void AccountStore::removeAccountType(std::string_view typeIdentifier) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_types, [typeIdentifier](const auto& entry) { return entry.first == typeIdentifier; });
}

}  // namespace svx::platform
